// The media session: its orders against stand-in services, and whole recordings through
// the real engine and pipeline (renderer on the fake display, no sound output), driven
// as a window drives it: each posted notification handed to the session in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "media/pipeline.h"
#include "media/player_state.h"
#include "media/session.h"
#include "platform/display/fake_display.h"
#include "platform/sys/sys.h"

namespace {

// Records every call and, like the pipeline, sets g_pEngine on a successful open.
struct StandInServices : MediaServices {
    std::vector<std::string> calls;
    int open_result = 1;
    int open_failure = 0;
    int dummy_engine = 0, dummy_renderer = 0, dummy_sound = 0;

    int SetupSnapshotDir(std::string& dir) override { dir = "/snapshots"; return 1; }
    std::string Capture(const std::string&, std::wstring&, bool active, bool paused) override {
        calls.push_back(std::string("capture") + (active ? " active" : "") + (paused ? " paused" : ""));
        return {};
    }
    VideoRenderer* CreateRenderer() override { return reinterpret_cast<VideoRenderer*>(&dummy_renderer); }
    void DestroyRenderer(VideoRenderer*) override { calls.push_back("renderer_destroy"); }
    CDirectSound* NewSound() override { return reinterpret_cast<CDirectSound*>(&dummy_sound); }
    int CreateSound(CDirectSound*) override { return 1; }
    void PlaySound(CDirectSound*) override {}
    void WriteSound(CDirectSound*, const uint8_t*, uint32_t bytes) override { calls.push_back("silence " + std::to_string(bytes)); }
    void StopSound(CDirectSound*) override { calls.push_back("sound_stop"); }
    void DeleteSound(CDirectSound*) override { calls.push_back("sound_delete"); }
    int MediaOpen() override {
        calls.push_back(std::string("open ") + g_szFileNameA);
        if (open_result) g_pEngine = reinterpret_cast<PlayerContext*>(&dummy_engine);
        g_nOpenFailure = open_result ? 0 : open_failure;
        return open_result;
    }
    int Control(PlayerContext*, int op) override { calls.push_back("control " + std::to_string(op)); return 1; }
    int Seek(PlayerContext*, uint64_t us) override { calls.push_back("seek " + std::to_string(us)); return 1; }
    int Close(PlayerContext*) override { calls.push_back("close"); return 1; }
    void HoldPicture() override { calls.push_back("hold"); }
    void PresentPicture(const uint8_t*) override { calls.push_back("present"); }
};

// Writes what it hears into the same log as the services, so that orders show.
struct Heard : SessionListener {
    std::vector<std::string>* log = nullptr;
    int32_t last_position = -1;
    uint32_t duration = 0;
    void OnDuration(uint32_t ms) override { duration = ms; log->push_back("heard duration"); }
    void OnPosition(int32_t ms) override { last_position = ms; }
    void OnPlaying() override { log->push_back("heard playing"); }
    void OnPaused() override { log->push_back("heard paused"); }
    void OnStopped() override { log->push_back("heard stopped"); }
    void OnFirstPicture() override { log->push_back("heard first_picture"); }
};

class SessionOrders : public ::testing::Test {
protected:
    void SetUp() override {
        reset_player_state();
        heard.log = &services.calls;
        session.SetListener(&heard);
        ASSERT_TRUE(session.CreateOutputs(true));
        session.Publish(&window_token, &window_token);
        ASSERT_TRUE(session.SetFile("/rec/a.av"));
    }
    void TearDown() override {
        session.ShutDown();
        reset_player_state();
    }
    void OpenAndPlaying() {
        ASSERT_TRUE(session.Open());
        session.Play();
        session.HandleNotification(0, NOTIFY_PLAYING);
        services.calls.clear();
    }
    static std::vector<std::string> Silence() { return std::vector<std::string>(4, "silence 320"); }

    int window_token = 0;
    StandInServices services;
    Heard heard;
    MediaSession session{services};
};

TEST_F(SessionOrders, OpeningOverAnActiveRecordingClosesItAndReportsItStoppedFirst) {
    OpenAndPlaying();
    ASSERT_TRUE(session.SetFile("/rec/b.av"));
    ASSERT_TRUE(session.Open());
    std::vector<std::string> want{"close", "heard stopped"};
    for (const auto& s : Silence()) want.push_back(s);
    want.push_back("open /rec/b.av");
    EXPECT_EQ(services.calls, want);
    EXPECT_FALSE(session.Active());
    EXPECT_EQ(g_nDurationUs, 0u);
}

TEST_F(SessionOrders, FailedOpenLeavesNoEngineAndTheStartRoutinePlaysNothing) {
    services.open_result = 0;
    services.open_failure = kOpenNoRecording;
    EXPECT_FALSE(session.Start());
    EXPECT_EQ(services.calls, (std::vector<std::string>{"open /rec/a.av"}));
    EXPECT_EQ(session.OpenFailure(), kOpenNoRecording);
    EXPECT_FALSE(session.IsOpen());
    // without an engine the commands reach nothing
    session.Pause();
    session.Stop();
    EXPECT_EQ(session.Seek(1000), -1);
    EXPECT_EQ(services.calls.size(), 1u);
    // a path that does not fit keeps the chosen name
    EXPECT_FALSE(session.SetFile("/" + std::string(300, 'x')));
    EXPECT_STREQ(g_szFileNameA, "/rec/a.av");
}

TEST_F(SessionOrders, PauseResumeStopAndPlayAgainFollowTheReportedState) {
    OpenAndPlaying();
    session.Pause();
    EXPECT_EQ(services.calls, (std::vector<std::string>{"control 2"}));
    services.calls.clear();
    session.HandleNotification(0, NOTIFY_PAUSED);
    std::vector<std::string> want{"heard paused"};
    for (const auto& s : Silence()) want.push_back(s);
    want.push_back("hold");
    EXPECT_EQ(services.calls, want);
    EXPECT_TRUE(session.Active() && session.Paused());

    // Play from pause: the pacing starts afresh, nothing is reopened.
    services.calls.clear();
    g_bPacingStarted = 1;
    EXPECT_TRUE(session.Start());
    EXPECT_EQ(services.calls, (std::vector<std::string>{"control 1"}));
    EXPECT_EQ(g_bPacingStarted.load(), 0);
    session.HandleNotification(0, NOTIFY_PLAYING);

    // Stopped (the end of the recording): Play opens the file again from its start,
    // closing the stopped engine without another report.
    session.Stop();
    session.HandleNotification(0, NOTIFY_STOPPED);
    EXPECT_FALSE(session.Active() || session.Paused());
    services.calls.clear();
    EXPECT_TRUE(session.Start());
    EXPECT_EQ(services.calls, (std::vector<std::string>{"close", "open /rec/a.av", "control 1"}));
}

TEST_F(SessionOrders, CaptureBeforeAnyPictureAsksNothing) {
    OpenAndPlaying();
    std::wstring last;
    std::string why;
    EXPECT_EQ(session.Capture(last, &why), CaptureAnswer::kNoPicture);
    EXPECT_EQ(why, "No picture is shown yet: there is nothing to save.");
    EXPECT_TRUE(services.calls.empty());
    g_nPictureWidth = 320;
    g_nPictureHeight = 240;
    EXPECT_EQ(session.Capture(last, &why), CaptureAnswer::kDone);
    EXPECT_EQ(services.calls, (std::vector<std::string>{"capture active"}));
}

TEST_F(SessionOrders, ShutDownClosesTheEngineBeforeRendererAndSound) {
    OpenAndPlaying();
    g_pHeldPicture = new uint8_t[16];
    session.ShutDown();
    EXPECT_EQ(services.calls, (std::vector<std::string>{"close", "renderer_destroy", "sound_stop", "sound_delete"}));
    EXPECT_EQ(g_pEngine, nullptr);
    EXPECT_EQ(g_pHeldPicture, nullptr);
    EXPECT_EQ(g_pSound.load(), nullptr);
    EXPECT_EQ(g_pRenderer.load(), nullptr);
    EXPECT_EQ(g_hPlayerWnd.load(), nullptr);
    services.calls.clear();
    session.ShutDown();  // nothing is released twice
    EXPECT_TRUE(services.calls.empty());
}

// ---- whole recordings ---------------------------------------------------------------------

struct Shown {
    std::mutex lock;
    std::vector<uint8_t> last;  // the last picture handed to the renderer
    uint64_t last_timestamp = 0;
    size_t count = 0;
};
Shown* g_shown = nullptr;

void keep_shown(void*, const uint8_t* i420, int w, int h, uint64_t timestamp) {
    std::lock_guard lk(g_shown->lock);
    g_shown->last.assign(i420, i420 + picture_total_bytes(w, h));
    g_shown->last_timestamp = timestamp;
    g_shown->count++;
}

class SessionPlays : public ::testing::Test {
protected:
    void SetUp() override {
        reset_player_state();
        g_shown = &shown;
        MediaObserver o;
        o.onPresent = keep_shown;
        MediaSetObserver(&o);
        session.SetListener(&heard);
        heard.log = &log;
        ASSERT_TRUE(session.CreateOutputs(false));  // paced by the pipeline's own clock
        session.Publish(&window, &window);
    }
    void TearDown() override {
        session.ShutDown();
        MediaSetObserver(nullptr);
        g_shown = nullptr;
        g_bStopped = 0;
        reset_player_state();
    }
    // The driver's loop: every message posted so far, in order, until done() or 10 s.
    bool DriveUntil(const std::function<bool()>& done) {
        for (int i = 0; i < 1000; i++) {
            const auto m = recorder.messages();
            for (; handled < m.size(); handled++) session.HandleNotification(m[handled].wParam, m[handled].lParam);
            if (done()) return true;
            sys::sleep_ms(10);
        }
        return false;
    }
    bool HeardSince(const std::string& what, size_t from = 0) const {
        for (size_t i = from; i < log.size(); i++)
            if (log[i] == what) return true;
        return false;
    }
    void Open(const char* name) {
        ASSERT_TRUE(session.SetFile(std::string(PELMAR_SOURCE_DIR) + "/tests/data/av/" + name));
        ASSERT_TRUE(session.Open()) << name;
        session.Play();
    }

    display::FakeWindow window;
    PlayerNotifyRecorder recorder;
    size_t handled = 0;
    Shown shown;
    std::vector<std::string> log;
    Heard heard;
    MediaSession session;
};

TEST_F(SessionPlays, EndOfTheRecordingStopsAndPlayStartsItAgain) {
    Open("video_only_320x240.av");
    ASSERT_TRUE(DriveUntil([&] { return HeardSince("heard stopped"); }));
    EXPECT_EQ(log.front(), "heard playing");
    EXPECT_EQ(heard.duration, 2966u);
    EXPECT_GE(heard.last_position, 2900);
    EXPECT_FALSE(session.Active());
    EXPECT_TRUE(session.IsOpen());  // a stopped engine stays until it is replaced

    const size_t mark = log.size();
    ASSERT_TRUE(session.Start());
    // positions count from the start again
    ASSERT_TRUE(DriveUntil([&] { return HeardSince("heard first_picture", mark) && heard.last_position < 2000; }));
    EXPECT_TRUE(session.Active());
    // The same file from its start: the duration again, no stop for the closed engine.
    EXPECT_EQ(std::vector<std::string>(log.begin() + mark, log.begin() + mark + 2),
              (std::vector<std::string>{"heard playing", "heard duration"}));
    EXPECT_FALSE(HeardSince("heard stopped", mark));
}

// A seek taken while paused plays up to the picture at the target and pauses again; the
// session keeps that picture, not the one paused on before, for the window to show.
TEST_F(SessionPlays, SeekWhilePausedHoldsThePictureItStopsAt) {
    Open("clean_640x480.av");
    ASSERT_TRUE(DriveUntil([&] { return HeardSince("heard first_picture") && heard.last_position >= 500; }));
    session.Pause();
    ASSERT_TRUE(DriveUntil([&] { return session.Paused(); }));
    ASSERT_NE(g_pHeldPicture, nullptr);
    const size_t bytes = picture_total_bytes(g_nPictureWidth, g_nPictureHeight);
    const std::vector<uint8_t> before(g_pHeldPicture, g_pHeldPicture + bytes);

    const size_t mark = log.size();
    ASSERT_EQ(session.Seek(3'000'000), 1);
    ASSERT_TRUE(DriveUntil([&] { return HeardSince("heard paused", mark); }));
    EXPECT_TRUE(session.Active() && session.Paused());
    std::lock_guard lk(shown.lock);
    ASSERT_EQ(shown.last.size(), bytes);
    EXPECT_TRUE(std::equal(shown.last.begin(), shown.last.end(), g_pHeldPicture)) << "the held picture is not the one shown last";
    EXPECT_FALSE(shown.last == before) << "the seek showed no other picture";
}

}  // namespace
