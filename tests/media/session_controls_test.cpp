// The session's stepping, speed, relative-seek and mute controls against stand-in
// services: what reaches the engine's interface and what the listener hears.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "media/player_state.h"
#include "media/session.h"

namespace {

// The engine-bound calls, MediaOpen and HoldPicture go into one ordered list, so a test can
// compare the whole exchange. The renderer and sound members do nothing and leave no entry, and so
// cannot disturb those exact comparisons.
struct Services : MediaServices {
    std::vector<std::string> calls;
    int dummy_engine = 0;
    int step_result = 1;
    // The recording starts at timestamp 1000, not 0, so a position that forgets to subtract the
    // start comes out 1000 us wrong. It is 10 s long with its last key frame at 8 s; the final 0
    // means that no picture has been shown.
    AVTimes times{1000, 1000 + 10'000'000, 1000 + 8'000'000, 0};

    int SetupSnapshotDir(std::string& dir) override { dir = "/snapshots"; return 1; }
    std::string Capture(const std::string&, std::wstring&, bool, bool) override { return {}; }
    VideoRenderer* CreateRenderer() override { return nullptr; }
    void DestroyRenderer(VideoRenderer*) override {}
    CDirectSound* NewSound() override { return nullptr; }
    int CreateSound(CDirectSound*) override { return 0; }
    void PlaySound(CDirectSound*) override {}
    void WriteSound(CDirectSound*, const uint8_t*, uint32_t) override {}
    void StopSound(CDirectSound*) override {}
    void DeleteSound(CDirectSound*) override {}
    int MediaOpen() override {
        // Only the address of dummy_engine matters: it makes g_pEngine non-null, and no override
        // here looks behind the pointer it is given.
        g_pEngine = reinterpret_cast<PlayerContext*>(&dummy_engine);
        calls.push_back("open");
        return 1;
    }
    int Control(PlayerContext*, int op) override { calls.push_back("control " + std::to_string(op)); return 1; }
    int Seek(PlayerContext*, uint64_t us) override { calls.push_back("seek " + std::to_string(us)); return 1; }
    int Close(PlayerContext*) override { calls.push_back("close"); return 1; }
    void HoldPicture() override { calls.push_back("hold"); }
    void PresentPicture(const uint8_t*) override {}
    int Step(PlayerContext*, int d) override { calls.push_back("step " + std::to_string(d)); return step_result; }
    int SetSpeed(PlayerContext*, int num, int den) override {
        calls.push_back("speed " + std::to_string(num) + "/" + std::to_string(den));
        return 1;
    }
    // A non-zero stay shows as the suffix " paused", so a plain entry also proves that the flag
    // was 0.
    int SeekExact(PlayerContext*, uint64_t us, int stay) override {
        calls.push_back("exact " + std::to_string(us) + (stay ? " paused" : ""));
        return 1;
    }
    int Times(const PlayerContext*, AVTimes* out) override {
        *out = times;
        return 1;
    }
};

struct Heard : SessionListener {
    std::vector<std::string> log;
    void OnStepped(int d, int r) override { log.push_back("stepped " + std::to_string(d) + " " + std::to_string(r)); }
    void OnSpeedChanged(double s) override { log.push_back("speed " + std::to_string(s)); }
};

class SessionControls : public ::testing::Test {
protected:
    void SetUp() override {
        reset_player_state();
        session.SetListener(&heard);
    }
    // Closing comes first, while services and the listener still exist. The pointer is then
    // cleared because dummy_engine goes away with the fixture.
    void TearDown() override {
        session.Close();
        g_pEngine = nullptr;
        reset_player_state();
    }
    // The file need not exist, since MediaOpen above reads nothing. Clearing the list afterwards
    // lets each test compare only the calls made after opening.
    void Open() {
        ASSERT_TRUE(session.SetFile("/nonexistent/rec.av"));
        ASSERT_TRUE(session.Open());
        services.calls.clear();
    }
    // Both must be declared before session, which is built on services and is therefore destroyed
    // ahead of them.
    Services services;
    Heard heard;
    MediaSession session{services};
};

TEST_F(SessionControls, NothingOpenReachesNoEngine) {
    EXPECT_EQ(session.StepForward(), -1);
    EXPECT_EQ(session.StepBackward(), -1);
    EXPECT_EQ(session.SeekBy(1000), -1);
    EXPECT_EQ(session.GoToLastKeyFrame(), -1);
    EXPECT_EQ(session.ShownTimestampUs(), 0u);
    EXPECT_TRUE(services.calls.empty());
    // A step without an engine is still told to the listener, with -1 as its result.
    EXPECT_EQ(heard.log, (std::vector<std::string>{"stepped 1 -1", "stepped -1 -1"}));
}

TEST_F(SessionControls, StepsAreToldWithTheEnginesAnswer) {
    Open();
    EXPECT_EQ(session.StepForward(), 1);
    services.step_result = 0;
    EXPECT_EQ(session.StepBackward(), 0);
    // The list is exact: one hold lies between the two steps, and none follows the step answered
    // with 0.
    EXPECT_EQ(services.calls, (std::vector<std::string>{"step 1", "hold", "step -1"}));  // the shown picture kept
    EXPECT_EQ(heard.log, (std::vector<std::string>{"stepped 1 1", "stepped -1 0"}));
}

// The ladder, its ends, speeds between rungs, clamping, and the speed kept for the
// next recording; the listener hears changes only.
TEST_F(SessionControls, SpeedLadderClampsAndOutlivesTheRecording) {
    session.SpeedUp();  // nothing open: kept, and told
    EXPECT_EQ(session.Speed(), 2.0);
    EXPECT_EQ(g_dPlaySpeed.load(), 2.0);
    Open();
    // Opening applied it.
    ASSERT_TRUE(session.Open());
    // Open() emptied the list after the first opening, so it begins with the second one closing
    // that engine. The speed follows the open, as a fraction over 4096: 2.0 * 4096 = 8192.
    EXPECT_EQ(services.calls, (std::vector<std::string>{"close", "open", "speed 8192/4096"}));
    services.calls.clear();
    heard.log.clear();
    for (int i = 0; i < 4; i++) session.SpeedUp();  // 4, 8, 16, stays 16
    EXPECT_EQ(session.Speed(), 16.0);
    // Four calls give three entries: the fourth finds the speed at 16 already and reports nothing.
    EXPECT_EQ(heard.log, (std::vector<std::string>{"speed 4.000000", "speed 8.000000", "speed 16.000000"}));
    // 3 lies between the rungs 2 and 4. Stepping goes to the neighbouring rung, not to half or
    // double the value, which would be 1.5 or 6.
    session.SetSpeed(3.0);
    session.SpeedDown();
    EXPECT_EQ(session.Speed(), 2.0);
    session.SetSpeed(3.0);
    session.SpeedUp();
    EXPECT_EQ(session.Speed(), 4.0);
    // From 4, six steps reach 1/16; the other six must leave it there.
    for (int i = 0; i < 12; i++) session.SpeedDown();
    EXPECT_EQ(session.Speed(), 1.0 / 16);
    session.SetSpeed(1000);
    EXPECT_EQ(session.Speed(), 16.0);
    // Zero is clamped to the lowest rung like any value below it, so the engine gets 256/4096 and
    // never a zero numerator.
    session.SetSpeed(0);
    EXPECT_EQ(session.Speed(), 1.0 / 16);
    EXPECT_EQ(services.calls.back(), "speed 256/4096");
    session.SpeedReset();
    EXPECT_EQ(session.Speed(), 1.0);
    EXPECT_EQ(g_dPlaySpeed.load(), 1.0);
    EXPECT_EQ(services.calls.back(), "speed 4096/4096");
}

// Relative seeks from the picture on screen, clamped to the recording at both ends
// without overflow; the start and the last key frame.
TEST_F(SessionControls, RelativeSeeksAreClampedToTheRecording) {
    Open();
    // shown is an absolute timestamp, by_ms is in milliseconds, and the expected call is in
    // microseconds from the start of the recording. For the third case: 4001000 - 1000 + 3000 *
    // 1000 = 7000000.
    struct Case {
        uint64_t shown;
        // The two extreme values would overflow 64 bits if simply multiplied by 1000, yet they
        // must land on the start and the end.
        int64_t by_ms;
        const char* call;
    } cases[] = {
        {0, 3000, "exact 3000000"},                           // nothing shown yet: from the start
        {1000 + 4'000'000, -5000, "exact 0"},                 // before the start
        {1000 + 4'000'000, 3000, "exact 7000000"},
        {1000 + 4'000'000, 100000, "exact 10000000"},         // past the end
        {1000 + 4'000'000, std::numeric_limits<int64_t>::min(), "exact 0"},
        {1000 + 4'000'000, std::numeric_limits<int64_t>::max(), "exact 10000000"},
    };
    for (const Case& c : cases) {
        services.times.shown = c.shown;
        services.calls.clear();
        EXPECT_EQ(session.SeekBy(c.by_ms), 1);
        EXPECT_EQ(services.calls, (std::vector<std::string>{c.call})) << c.by_ms;
    }
    services.calls.clear();
    session.GoToStart();
    session.GoToLastKeyFrame();
    session.SeekExact(5, true);
    // The last key frame is made relative to the start, 8001000 - 1000 = 8000000, while SeekExact
    // passes its 5 on unchanged.
    EXPECT_EQ(services.calls, (std::vector<std::string>{"exact 0", "exact 8000000", "exact 5 paused"}));
    // Unlike the seek targets, this is the raw timestamp with the start of 1000 still in it, as
    // the last case left it.
    EXPECT_EQ(session.ShownTimestampUs(), 1000 + 4'000'000u);
}

TEST_F(SessionControls, MuteTogglesAndKeepsTheVolume) {
    session.SetVolume(40);
    // ToggleMute returns the new state, and works here with no recording open.
    EXPECT_TRUE(session.ToggleMute());
    EXPECT_TRUE(session.Muted());
    // Muting is kept apart from the volume, so g_nVolume still holds 40 while the sound is off.
    EXPECT_EQ(g_nVolume.load(), 40);
    EXPECT_FALSE(session.ToggleMute());
    EXPECT_FALSE(session.Muted());
}

}  // namespace
