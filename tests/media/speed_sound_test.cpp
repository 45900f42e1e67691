// The sound path away from 1x: speech stretched to 1 / speed of its length at its own
// pitch from 0.5x to 2x, silence of that length beyond, and 1x untouched.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "media/pipeline.h"
#include "media/player_state.h"
#include "platform/sys/sys.h"

namespace {

std::atomic<uint64_t> g_fake_us{0};
uint64_t fake_clock(void*) { return g_fake_us.load(); }

std::vector<int16_t>* g_out = nullptr;
void keep_audio(void*, const uint8_t* pcm, uint32_t bytes, uint64_t) {
    const int16_t* s = reinterpret_cast<const int16_t*>(pcm);
    g_out->insert(g_out->end(), s, s + bytes / 2);
}

constexpr double kPi = 3.14159265358979323846;

// Plays seconds of a steady tone through MediaOutputAudio without a sound output (the
// pipeline then paces by the millisecond timer), offering each block every 5 ms of the
// timer until it is taken, as the engine does. Returns what was handed on.
std::vector<int16_t> play_tone(double speed, double hz, int seconds, int* refusals, bool muted = false) {
    std::vector<int16_t> out;
    g_out = &out;
    reset_player_state();
    g_dPlaySpeed = speed;
    g_bMuted = muted ? 1 : 0;
    sys::set_tick_source(fake_clock, nullptr);
    g_fake_us = 7'000'000;
    MediaObserver o;
    o.onAudio = keep_audio;
    MediaSetObserver(&o);
    EXPECT_EQ(MediaInitDecoders(), 1);
    *refusals = 0;
    const int blocks = seconds * 50;
    for (int b = 0; b < blocks; b++) {
        int16_t pcm[160];
        for (int i = 0; i < 160; i++)
            pcm[i] = static_cast<int16_t>(8000 * std::sin(2 * kPi * hz * (b * 160 + i) / 8000.0));
        int tries = 0;
        while (!MediaOutputAudio(reinterpret_cast<uint8_t*>(pcm), 320, uint64_t(b) * 20000)) {
            (*refusals)++;
            g_fake_us += 5000;
            if (++tries > 1000) {
                ADD_FAILURE() << "block " << b << " never taken";
                b = blocks;
                break;
            }
        }
    }
    MediaExitDecoders();
    // What closing holds for a paused window is this test's to free.
    delete[] g_pHeldPicture;
    g_pHeldPicture = nullptr;
    MediaSetObserver(nullptr);
    sys::set_tick_source(nullptr, nullptr);
    g_out = nullptr;
    return out;
}

// Frequency from the rising zero crossings of the middle of the signal.
double frequency(const std::vector<int16_t>& s) {
    const size_t from = s.size() / 4, to = s.size() * 3 / 4;
    int crossings = 0;
    size_t first = 0, last = 0;
    for (size_t i = from + 1; i < to; i++)
        if (s[i - 1] < 0 && s[i] >= 0) {
            if (crossings == 0) first = i;
            last = i;
            crossings++;
        }
    return crossings > 1 ? (crossings - 1) * 8000.0 / double(last - first) : 0.0;
}

TEST(SpeedSound, LengthFollowsTheSpeedAndThePitchStays) {
    struct Case {
        double speed;
        bool audible;
    } cases[] = {{0.5, true}, {2.0, true}, {1.0, true}, {4.0, false}, {0.25, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.speed << "x");
        int refusals = 0;
        const int seconds = 10;
        const std::vector<int16_t> out = play_tone(c.speed, 400.0, seconds, &refusals);
        const double expected = seconds * 8000 / c.speed;
        EXPECT_NEAR(double(out.size()), expected, expected * 0.02);
        if (c.audible) {
            EXPECT_NEAR(frequency(out), 400.0, 8.0);
        } else {
            for (int16_t v : out) ASSERT_EQ(v, 0);
        }
        // Paced at one block of output per 20 ms: the timer ran output-length long.
        EXPECT_NEAR(refusals * 5000.0, expected / 8000.0 * 1e6, expected / 8000.0 * 1e6 * 0.03);
    }
}

// Muting keeps the pace and the length and silences every sample of the stretched sound.
TEST(SpeedSound, MuteSilencesWithoutChangingThePace) {
    for (double speed : {0.5, 2.0}) {
        SCOPED_TRACE(testing::Message() << speed << "x");
        int refusals = 0, refusals_muted = 0;
        const std::vector<int16_t> heard = play_tone(speed, 400.0, 2, &refusals);
        const std::vector<int16_t> muted = play_tone(speed, 400.0, 2, &refusals_muted, true);
        EXPECT_EQ(muted.size(), heard.size());
        EXPECT_EQ(refusals_muted, refusals);
        ASSERT_FALSE(muted.empty());
        for (int16_t v : muted) ASSERT_EQ(v, 0);
    }
}

}  // namespace
