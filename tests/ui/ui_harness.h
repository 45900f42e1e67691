// A player window on the fake window backend with recording stand-ins for the engine,
// pipeline, renderer, sound output and snapshots.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/player_state.h"
#include "platform/sys/sys.h"
#include "platform/window/fake_backend.h"
#include "ui/pelmar_dlg.h"

struct FakeServices : PlayerServices {
    // In call order. Tests compare these strings exactly, so a change to their wording breaks
    // expectations elsewhere. Sound writes and presented pictures are only counted, which keeps
    // them out of the sequence.
    std::vector<std::string> calls;
    int open_result = 1;
    int open_failure = 0;  // g_nOpenFailure after a failed open
    bool renderer_ok = true;
    bool sound_ok = true;
    int writes = 0;
    int presents = 0;
    uint64_t last_seek_us = 0;
    // Only the addresses are used, as distinct non-null handles. Nothing may dereference them as
    // the types they are cast to.
    int dummy_engine = 0, dummy_renderer = 0, dummy_sound = 0;

    int SetupSnapshotDir(std::string& dir) override { dir = "/snapshots"; calls.push_back("setup_dir"); return 1; }
    std::string capture_refusal;  // what Capture answers: empty, or why nothing can be saved
    std::string Capture(const std::string& dir, std::wstring& last, bool active, bool paused) override {
        calls.push_back(std::string("capture ") + (active ? "active" : "-") + (paused ? " paused" : ""));
        // The name changes only when there is a picture to save and no refusal is set; otherwise
        // the caller's last value stays as it was.
        if ((active || paused) && capture_refusal.empty()) last = L"/snapshots/20130113_142501_007.jpg";
        return capture_refusal;
    }
    VideoRenderer* CreateRenderer() override {
        calls.push_back("renderer_create");
        return renderer_ok ? reinterpret_cast<VideoRenderer*>(&dummy_renderer) : nullptr;
    }
    void DestroyRenderer(VideoRenderer*) override { calls.push_back("renderer_destroy"); }
    CDirectSound* NewSound() override { calls.push_back("sound_new"); return reinterpret_cast<CDirectSound*>(&dummy_sound); }
    int CreateSound(CDirectSound*) override { calls.push_back("sound_create"); return sound_ok ? 1 : 0; }
    void PlaySound(CDirectSound*) override { calls.push_back("sound_play"); }
    void WriteSound(CDirectSound*, const uint8_t* block, uint32_t bytes) override {
        writes++;
        // The sound written must be silence in blocks of exactly 320 bytes; anything else fails
        // the running test from in here.
        for (uint32_t i = 0; i < bytes; i++) EXPECT_EQ(block[i], 0);
        EXPECT_EQ(bytes, 320u);
    }
    void StopSound(CDirectSound*) override { calls.push_back("sound_stop"); }
    void DeleteSound(CDirectSound*) override { calls.push_back("sound_delete"); }
    int MediaOpen() override {
        calls.push_back(std::string("open ") + g_szFileNameA);
        // Set only on success, so after a failed open g_pEngine keeps its earlier value and
        // g_nOpenFailure carries the reason.
        if (open_result) g_pEngine = reinterpret_cast<PlayerContext*>(&dummy_engine);
        g_nOpenFailure = open_result ? 0 : open_failure;
        return open_result;
    }
    int Control(PlayerContext*, int op) override { calls.push_back("control " + std::to_string(op)); return 1; }
    int Seek(PlayerContext*, uint64_t us) override { last_seek_us = us; calls.push_back("seek " + std::to_string(us)); return 1; }
    int Close(PlayerContext*) override { calls.push_back("close"); return 1; }
    void HoldPicture() override { calls.push_back("hold"); }
    void PresentPicture(const uint8_t*) override { presents++; }

    // The review controls: each call recorded; a step moves the picture on screen by 40 ms.
    uint64_t shown_us = 0, last_key_us = 0;
    int step_result = 1;
    int Step(PlayerContext*, int direction) override {
        calls.push_back("step " + std::to_string(direction));
        // A step of -1 becomes a huge unsigned number, and the wrapping addition then takes 40000
        // off. From 65.040 s, a step of 1 gives 65.080 s. Results other than 1 leave the picture
        // where it is.
        if (step_result == 1) shown_us += uint64_t(int64_t(direction) * 40000);
        return step_result;
    }
    int SetSpeed(PlayerContext*, int num, int den) override {
        calls.push_back("speed " + std::to_string(num) + "/" + std::to_string(den));
        return 1;
    }
    // Logs the target and the pause flag but leaves shown_us alone; a test that needs the picture
    // to have moved sets that itself.
    int SeekExact(PlayerContext*, uint64_t us, int stay_paused) override {
        last_seek_us = us;
        calls.push_back("seek_exact " + std::to_string(us) + " " + std::to_string(stay_paused));
        return 1;
    }
    int Times(const PlayerContext* engine, AVTimes* t) override {
        // Without an engine there are no times. A last_key_us of 0 means unset, and first_us is
        // reported in its place.
        if (!engine) return -1;
        *t = AVTimes{first_us, last_us, last_key_us ? last_key_us : first_us, shown_us};
        return 1;
    }
    // The open recording's span on the device clock, as Times gives it.
    uint64_t first_us = 1700000000000000, last_us = 1700000000000000 + 500000000;

    bool called(const std::string& c) const {
        for (auto& s : calls) if (s == c) return true;
        return false;
    }
};

// The window is not created until Start, so a test can adjust services first. Some tests call
// TearDown and SetUp again for each case; services is not rebuilt then, so its settings and logged
// calls carry over unless the test clears them.
class DialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // timers fire only when a test posts WM_TIMER or moves this clock
        clock_us = 0;
        sys::set_tick_source([](void*) { return clock_us; }, nullptr);
        reset_player_state();
        auto b = std::make_unique<win::FakeBackend>();
        // Taken before ownership moves into the System; the pointer is of no use once sys has been
        // reset.
        fake = b.get();
        sys = std::make_unique<win::System>(std::move(b));
        dlg = std::make_unique<CPelmarDlg>(services);
    }
    void Start() {
        ASSERT_TRUE(dlg->Create(*sys, kDialogWidth, kDialogHeight));
        sys->pump();
    }
    void TearDown() override {
        // A test may already have ended the dialog, hence the check. The dialog goes before the
        // System it was created on, and the real clock comes back last.
        if (dlg->alive()) dlg->DestroyWindow();
        dlg.reset();
        sys.reset();
        reset_player_state();
        sys::set_tick_source(nullptr, nullptr);
    }
    void Pump() { sys->pump(); }
    void Click(int x, int y) {
        fake->mouse_move(x, y);
        fake->left_down(x, y);
        // Pumped between press and release, so the dialog handles the press before the button
        // comes up.
        Pump();
        fake->left_up(x, y);
        Pump();
    }
    void ClickControl(int id) {
        const win::Rect r = dlg->GetDlgItem(id)->rect_in_parent();
        Click((r.left + r.right) / 2, (r.top + r.bottom) / 2);
    }
    // Posts as the player would and pumps at once, so the effect can be checked as soon as this
    // returns.
    void Notify(uintptr_t wp, intptr_t lp) {
        sys->post(dlg->hwnd(), WM_PLAYER_NOTIFY, wp, lp);
        Pump();
    }
    void State(intptr_t code) { Notify(0, code); }
    // Opens "/rec/a.av" as the open-file dialog would and reports it playing, with a
    // 640 x 480 picture shown (a snapshot needs one).
    void OpenAndPlay(uint32_t duration_ms = 500000) {
        // Queued before the click, because the open-file dialog takes its answer while the click
        // is being handled.
        fake->file_answers.push_back("/rec/a.av");
        ClickControl(IDC_OPEN);
        Notify(NOTIFY_DURATION, duration_ms);
        State(NOTIFY_PLAYING);
        g_nPictureWidth = 640;
        g_nPictureHeight = 480;
    }
    size_t CountCalls(const std::string& prefix) const {
        size_t n = 0;
        // Matches only at the start of an entry, so "seek" counts both "seek 5" and "seek_exact 5
        // 0".
        for (auto& c : services.calls) n += c.rfind(prefix, 0) == 0;
        return n;
    }

    // In microseconds. Being static, it can be read by the tick source's lambda, which captures
    // nothing.
    static inline uint64_t clock_us = 0;
    FakeServices services;
    win::FakeBackend* fake = nullptr;
    std::unique_ptr<win::System> sys;
    std::unique_ptr<CPelmarDlg> dlg;
};
