// 1000 random play, pause, stop and seek calls, with a few close-and-reopen cycles,
// against a playing recording: no deadlock, no crash, and every state report follows
// the state table (each report a legal change from the one before it).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

#include "engine/player_context.h"
#include "tests/engine/test_host.h"

namespace {

using host::Host;
using host::Sound;

// Counts the reports that break the state table. It is global because the state callback takes
// only the state and has no context argument.
std::atomic<int> g_illegal{0};
std::atomic<int> g_last_reported{0};

// 0 means no report since the open, so the first one must be playing. A repeated state is illegal
// too.
bool legal(int from, int to) {
    switch (from) {
        case 0: return to == kPlayerPlaying;
        case kPlayerPlaying: return to == kPlayerPaused || to == kPlayerStopped;
        case kPlayerPaused: return to == kPlayerPlaying || to == kPlayerStopped;
        case kPlayerStopped: return to == kPlayerPlaying;
    }
    return false;
}

void checking_on_state(int s) {
    // exchange stores the new state and fetches the old one in one step, so no report can slip in
    // between and be checked against the wrong predecessor.
    const int prev = g_last_reported.exchange(s);
    if (!legal(prev, s)) {
        std::fprintf(stderr, "illegal report %d -> %d\n", prev, s);
        g_illegal++;
    }
    host::Slot<0>::on_state(s);
}

TEST(EngineStress, RandomCallsKeepStatesConsistent) {
    fixture::TempDir dir;
    const std::string path = dir.file("stress.av");
    ASSERT_TRUE(host::recording({.frames = 150, .gop = 10}).save(path));

    const unsigned seed = std::random_device{}();
    std::printf("seed %u\n", seed);
    std::mt19937 rng(seed);
    Host h;
    h.sound = Sound::kPaced;

    std::atomic<int> progress{0};
    std::atomic<bool> done{false};
    // A deadlocked call would hang the test thread itself, so a second thread watches the progress
    // counter and aborts.
    std::thread watchdog([&] {
        int last = -1, still = 0;
        while (!done) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const int p = progress.load();
            still = p == last ? still + 1 : 0;
            last = p;
            if (still >= 150) {  // 15 s without a call returning
                std::fprintf(stderr, "engine call %d has not returned for 15 s (seed %u)\n", p, seed);
                std::abort();
            }
        }
    });

    auto open = [&] {
        // Reset before AVCreate, because the new context may report playing before the call
        // returns and must not be judged against the old context's last state.
        g_last_reported = 0;
        PlayerCallbacks cb = host::Slot<0>::table(&h, path.c_str());
        cb.onState = checking_on_state;
        return AVCreate(&cb);
    };
    PlayerContext* ctx = open();
    ASSERT_NE(ctx, nullptr);
    const uint64_t duration = h.duration;
    int counts[5] = {};
    for (int i = 0; i < 1000; i++) {
        // Reopens at i = 249, 499, 749 and 999: four times, so five contexts are destroyed in all.
        if (i % 250 == 249) {
            EXPECT_EQ(AVDestroy(ctx), 1);
            ctx = open();
            ASSERT_NE(ctx, nullptr);
            counts[4]++;
        }
        // Out of 100: 28 play, 28 pause, 3 stop and 41 seek.
        const int r = static_cast<int>(rng() % 100);
        if (r < 28) {
            EXPECT_EQ(AVControl(ctx, 1), 1);
            counts[0]++;
        } else if (r < 56) {
            EXPECT_EQ(AVControl(ctx, 2), 1);
            counts[1]++;
        } else if (r < 59) {
            EXPECT_EQ(AVControl(ctx, 3), 1);
            // Stop must have taken effect by the time the call returns, so there is no polling
            // here.
            EXPECT_EQ(ctx->state.load(), kPlayerStopped);
            counts[2]++;
        } else {
            // Reaches a tenth past the end: for a duration of 6000000 the range is 0 to 6600000,
            // and an offset above 6000000 must be refused with -1.
            const uint64_t off = rng() % (duration + duration / 10 + 1);
            EXPECT_EQ(AVSeek(ctx, off), off <= duration ? 1 : -1) << off;
            counts[3]++;
        }
        // Picks among the first three sound modes; kPacedOnTickClock is left out, as no TestClock
        // is installed here.
        if (rng() % 4 == 0) h.sound = static_cast<Sound>(rng() % 3);
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
        progress++;
    }
    h.sound = Sound::kAccept;
    // Let whatever the last call started settle, then the last report is the state.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(host::wait_for([&] { return g_last_reported.load() == ctx->state.load(); }, 5000));
    EXPECT_EQ(AVDestroy(ctx), 1);
    // Set only after the last AVDestroy, so the watchdog covers that call too.
    done = true;
    watchdog.join();
    EXPECT_EQ(g_illegal.load(), 0);
    // Everything shown or played came from the recording.
    for (uint64_t ts : h.shown()) ASSERT_TRUE(ts >= fixture::kBase && ts <= fixture::kBase + duration) << ts;
    for (uint64_t rel : h.audio()) ASSERT_LE(rel, duration + 20000);
    EXPECT_EQ(h.exits.load(), counts[4] + 1);
    std::printf("play %d, pause %d, stop %d, seek %d, reopen %d; %zu reports, %zu pictures, %zu blocks\n", counts[0],
                counts[1], counts[2], counts[3], counts[4], h.states().size(), h.shown().size(), h.audio().size());
}

}  // namespace
