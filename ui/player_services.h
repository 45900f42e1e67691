// What the player window asks of the rest of the program: the snapshot folder and the
// capture command, the renderer object, the sound output, the media pipeline and the
// engine. The real pieces sit behind DefaultPlayerServices(); tests give their own.
// Window thread only.
#pragma once

#include <cstdint>
#include <string>

#include "platform/window/window.h"

class CDirectSound;
struct VideoRenderer;
struct PlayerContext;

class PlayerServices {
public:
    virtual ~PlayerServices() = default;

    virtual int SetupSnapshotDir(std::string& dir) = 0;
    // Empty, or why no snapshot can be saved (the folder cannot be made or written).
    virtual std::string Capture(const std::string& dir, std::wstring& last_snapshot, bool active, bool paused) = 0;

    virtual VideoRenderer* CreateRenderer() = 0;
    virtual void DestroyRenderer(VideoRenderer* renderer) = 0;

    // Constructs a sound output (null when none can be constructed).
    virtual CDirectSound* NewSound() = 0;
    // CreateDSound with PCM, 1 channel, 8000 samples/s, 16000 bytes/s, block align 2,
    // 16 bits, block size 320; non-zero on success.
    virtual int CreateSound(CDirectSound* sound) = 0;
    virtual void PlaySound(CDirectSound* sound) = 0;  // Play(0, 1)
    virtual void WriteSound(CDirectSound* sound, const uint8_t* block, uint32_t bytes) = 0;
    virtual void StopSound(CDirectSound* sound) = 0;
    virtual void DeleteSound(CDirectSound* sound) = 0;

    virtual int MediaOpen() = 0;                          // g_szFileNameA; sets g_pEngine
    virtual int Control(PlayerContext* engine, int operation) = 0;
    virtual int Seek(PlayerContext* engine, uint64_t offset_us) = 0;
    virtual int Close(PlayerContext* engine) = 0;
    virtual void HoldPicture() = 0;
    virtual void PresentPicture(const uint8_t* picture) = 0;

    // The video area's window for the renderer (control 1000 at area); null when the
    // window system has none. Called once at start-up.
    virtual void* VideoWindow(win::System& sys, const win::Rect& area) { return nullptr; }
    // Forget the picture shown in the video area (the idle picture goes back).
    virtual void ClearVideo(win::System& sys) { sys.set_video_shown(false); }
    // Called once at shut-down after the renderer is gone.
    virtual void ReleaseVideoWindow(win::System& sys) {}
};

// The real pipeline, engine, renderer, sound output and snapshots, as far as they are
// built into this program.
PlayerServices& DefaultPlayerServices();
