// What the player window asks of the rest of the program: everything its media session
// asks (snapshots, renderer, sound output, pipeline, engine) and the video area of the
// window system. The real pieces sit behind DefaultPlayerServices(); tests give their
// own. Window thread only.
#pragma once

#include "media/session.h"
#include "platform/window/window.h"

class PlayerServices : public MediaServices {
public:
    // The video area's window for the renderer (control 1000 at area); null when the
    // window system has none. Called once at start-up.
    virtual void* VideoWindow(win::System& sys, const win::Rect& area) { return nullptr; }
    // Forget the picture shown in the video area (the idle picture goes back).
    virtual void ClearVideo(win::System& sys) { sys.set_video_shown(false); }
    // Called once at shut-down after the renderer is gone.
    virtual void ReleaseVideoWindow(win::System& sys) {}
};

// The real pipeline, engine, renderer, sound output and snapshots, and the SDL video
// area as far as it is built into this program.
PlayerServices& DefaultPlayerServices();
