#include "ui/player_services.h"

#include "media/player_state.h"
#include "platform/sys/i18n.h"

#if __has_include("audio/direct_sound.h") && defined(PELMAR_HAVE_AUDIO)
#include "audio/direct_sound.h"
#define UI_HAVE_AUDIO 1
#endif
#if __has_include("media/pipeline.h") && defined(PELMAR_HAVE_MEDIA)
#include "media/pipeline.h"
#define UI_HAVE_MEDIA 1
#endif
#if __has_include("video/renderer.h") && defined(PELMAR_HAVE_VIDEO)
#include "video/renderer.h"
#define UI_HAVE_VIDEO 1
#endif
#if __has_include("media/snapshot_capture.h") && defined(PELMAR_HAVE_SNAPSHOT)
#include "media/snapshot_capture.h"
#define UI_HAVE_SNAPSHOT 1
#endif
#if defined(UI_HAVE_VIDEO)
#include <SDL.h>

#include "platform/display/display.h"
#include "platform/window/sdl_backend.h"
#endif

namespace {

class RealServices : public PlayerServices {
public:
    int SetupSnapshotDir(std::string& dir) override {
#ifdef UI_HAVE_SNAPSHOT
        return ::SetupSnapshotDir(dir);
#else
        return 0;
#endif
    }
    std::string Capture(const std::string& dir, std::wstring& last, bool active, bool paused) override {
#ifdef UI_HAVE_SNAPSHOT
        std::string why;
        if (OnCapture(CaptureMembers{dir, last, active, paused}, &why) == CaptureResult::kFolderUnwritable)
            return why.empty() ? tr("Cannot save the snapshot.") : why;
#endif
        return {};
    }
    VideoRenderer* CreateRenderer() override {
#ifdef UI_HAVE_VIDEO
        return RendererCreate();
#else
        return nullptr;
#endif
    }
    void DestroyRenderer(VideoRenderer* r) override {
#ifdef UI_HAVE_VIDEO
        RendererDestroy(r);
#endif
    }
    CDirectSound* NewSound() override {
#ifdef UI_HAVE_AUDIO
        return new (std::nothrow) CDirectSound();
#else
        return nullptr;
#endif
    }
    int CreateSound(CDirectSound* s) override {
#ifdef UI_HAVE_AUDIO
        _AUDIO_CONFIG f{};
        f.wFormatTag = 1;
        f.nChannels = 1;
        f.nSamplesPerSec = 8000;
        f.nAvgBytesPerSec = 16000;
        f.nBlockAlign = 2;
        f.wBitsPerSample = 16;
        return s ? s->CreateDSound(&f, 320) : 0;
#else
        return 0;
#endif
    }
    void PlaySound(CDirectSound* s) override {
#ifdef UI_HAVE_AUDIO
        if (s) s->Play(0, 1);
#endif
    }
    void WriteSound(CDirectSound* s, const uint8_t* block, uint32_t bytes) override {
#ifdef UI_HAVE_AUDIO
        if (s) s->WriteDataToBuf(block, bytes);
#endif
    }
    void StopSound(CDirectSound* s) override {
#ifdef UI_HAVE_AUDIO
        if (s) s->Stop();
#endif
    }
    void DeleteSound(CDirectSound* s) override {
#ifdef UI_HAVE_AUDIO
        delete s;
#endif
    }
    int MediaOpen() override {
#ifdef UI_HAVE_MEDIA
        return ::MediaOpen();
#else
        return 0;
#endif
    }
    int Control(PlayerContext* e, int op) override {
#ifdef UI_HAVE_MEDIA
        return AVControl(e, op);
#else
        return -1;
#endif
    }
    int Seek(PlayerContext* e, uint64_t us) override {
#ifdef UI_HAVE_MEDIA
        return AVSeek(e, us);
#else
        return -1;
#endif
    }
    int Close(PlayerContext* e) override {
#ifdef UI_HAVE_MEDIA
        return AVDestroy(e);
#else
        return 0;
#endif
    }
    void HoldPicture() override {
#ifdef UI_HAVE_MEDIA
        MediaHoldPicture();
#endif
    }
    void PresentPicture(const uint8_t* p) override {
#ifdef UI_HAVE_MEDIA
        MediaPresentPicture(p);
#endif
    }

#ifdef UI_HAVE_VIDEO
    void* VideoWindow(win::System& sys, const win::Rect& area) override {
        auto* sdl = dynamic_cast<win::SdlBackend*>(&sys.backend());
        if (!sdl) return nullptr;
        const display::Rect r{area.left, area.top, area.right, area.bottom};
        if (sdl->draws_on_surface()) target_ = display::video_target_create_on_surface(sdl->sdl_window(), r);
        else if (sdl->renderer()) target_ = display::video_target_create(sdl->renderer(), r);
        if (!target_) return nullptr;
        display::VideoTarget* t = target_;
        sdl->set_event_filter([t](const SDL_Event& e) { return display::video_target_handle_event(t, e); });
        sys.set_video_painter([t](void*, const win::Rect&) { display::video_target_draw(t); });
        return display::video_target_window(target_);
    }
    void ClearVideo(win::System& sys) override {
        if (target_) display::video_target_clear(target_);
        sys.set_video_shown(false);
    }
    void ReleaseVideoWindow(win::System& sys) override {
        if (auto* sdl = dynamic_cast<win::SdlBackend*>(&sys.backend())) sdl->set_event_filter(nullptr);
        sys.set_video_painter(nullptr);
        if (target_) display::video_target_destroy(target_);
        target_ = nullptr;
    }

private:
    display::VideoTarget* target_ = nullptr;
#endif
};

}  // namespace

PlayerServices& DefaultPlayerServices() {
    static RealServices services;
    return services;
}
