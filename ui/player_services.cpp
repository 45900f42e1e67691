/*
 * Joins the player window to the program's media services and to the video area on the SDL window.
 * Calls about snapshots, sound and playback pass unchanged to the object PipelineServices()
 * returns; the work done here is keeping the video target. VideoWindow creates it and hooks it
 * into the window system, ClearVideo empties it, and ReleaseVideoWindow unhooks and destroys it.
 * DefaultPlayerServices() gives every caller the same object, so they share that target.
 */
#include "ui/player_services.h"

#include "platform/display/display.h"

namespace {

// The media session's real services, and the video area on the SDL window.
class RealServices : public PlayerServices {
public:
    int SetupSnapshotDir(std::string& dir) override { return media().SetupSnapshotDir(dir); }
    std::string Capture(const std::string& dir, std::wstring& last, bool active, bool paused) override {
        return media().Capture(dir, last, active, paused);
    }
    VideoRenderer* CreateRenderer() override { return media().CreateRenderer(); }
    void DestroyRenderer(VideoRenderer* r) override { media().DestroyRenderer(r); }
    CDirectSound* NewSound() override { return media().NewSound(); }
    int CreateSound(CDirectSound* s) override { return media().CreateSound(s); }
    void PlaySound(CDirectSound* s) override { media().PlaySound(s); }
    void WriteSound(CDirectSound* s, const uint8_t* block, uint32_t bytes) override {
        media().WriteSound(s, block, bytes);
    }
    void StopSound(CDirectSound* s) override { media().StopSound(s); }
    void DeleteSound(CDirectSound* s) override { media().DeleteSound(s); }
    int MediaOpen() override { return media().MediaOpen(); }
    int Control(PlayerContext* e, int op) override { return media().Control(e, op); }
    int Seek(PlayerContext* e, uint64_t us) override { return media().Seek(e, us); }
    int Close(PlayerContext* e) override { return media().Close(e); }
    void HoldPicture() override { media().HoldPicture(); }
    void PresentPicture(const uint8_t* p) override { media().PresentPicture(p); }
    int Step(PlayerContext* e, int direction) override { return media().Step(e, direction); }
    int SetSpeed(PlayerContext* e, int num, int den) override { return media().SetSpeed(e, num, den); }
    int SeekExact(PlayerContext* e, uint64_t us, int stay_paused) override {
        return media().SeekExact(e, us, stay_paused);
    }
    int Times(const PlayerContext* e, AVTimes* t) override { return media().Times(e, t); }

    void* VideoWindow(win::System& sys, const win::Rect& area) override {
        win::VideoOutput out;
        if (!sys.backend().video_output(&out)) return nullptr;
        const display::Rect r{area.left, area.top, area.right, area.bottom};
        // An output that draws on the window's surface is asked for first, a renderer second; with
        // neither, no target is made and no hook is installed.
        if (out.on_surface) target_ = display::video_target_create_on_surface(out.window, r);
        else if (out.renderer) target_ = display::video_target_create(out.renderer, r);
        if (!target_) return nullptr;
        display::VideoTarget* t = target_;
        // This hook and the painter below keep the raw pointer t, so both must be gone before the
        // target is destroyed.
        sys.backend().set_event_filter([t](const SDL_Event& e) { return display::video_target_handle_event(t, e); });
        // The painter's rectangle is the video area, or the whole screen in full screen.
        sys.set_video_painter([t, shown = area](void*, const win::Rect& dst) mutable {
            // The mutable lambda keeps shown between calls, so the target's area is set only when
            // the rectangle changes, as on entering or leaving full screen.
            if (!(dst == shown)) {
                display::video_target_set_area(t, display::Rect{dst.left, dst.top, dst.right, dst.bottom});
                shown = dst;
            }
            display::video_target_draw(t);
        });
        return display::video_target_window(target_);
    }
    void ClearVideo(win::System& sys) override {
        if (target_) display::video_target_clear(target_);
        sys.set_video_shown(false);
    }
    void ReleaseVideoWindow(win::System& sys) override {
        // The hooks go first, since either would otherwise call into a destroyed target. Nulling
        // target_ afterwards lets a second call, or a late ClearVideo, pass over it.
        sys.backend().set_event_filter(nullptr);
        sys.set_video_painter(nullptr);
        if (target_) display::video_target_destroy(target_);
        target_ = nullptr;
    }

private:
    display::VideoTarget* target_ = nullptr;

private:
    static MediaServices& media() { return PipelineServices(); }
};

}  // namespace

PlayerServices& DefaultPlayerServices() {
    static RealServices services;
    return services;
}
