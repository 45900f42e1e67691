// A/V sync over a 20 s recording with a sound output paced at 20 ms a block: each
// picture's lateness against the moment the audio clock reached its timestamp (the
// take of the first block at or after it, or earlier when the sound ran dry and the
// clock ran on from the block before).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/engine/test_host.h"

namespace {

using host::Event;

TEST(EngineSync, PicturesFollowThePacedAudioClock) {
    fixture::TempDir dir;
    const std::string path = dir.file("sync.av");
    ASSERT_TRUE(host::recording({.frames = 500}).save(path));
    host::Host h;
    h.sound = host::Sound::kPaced;
    PlayerCallbacks cb = host::Slot<0>::table(&h, path.c_str());
    PlayerContext* ctx = AVCreate(&cb);
    ASSERT_NE(ctx, nullptr);
    ASSERT_TRUE(host::wait_for([&] { auto s = h.states(); return s.size() == 2 && s.back() == 3; }, 40000));
    AVDestroy(ctx);

    std::vector<std::pair<uint64_t, uint64_t>> blocks;  // relative time, wall time taken
    std::vector<std::pair<uint64_t, uint64_t>> pictures;  // relative time, wall time shown
    for (const Event& e : h.snapshot()) {
        if (e.kind == Event::kAudio) blocks.push_back({e.value, e.wall_us});
        if (e.kind == Event::kDisplay) pictures.push_back({e.value - fixture::kBase, e.wall_us});
    }
    ASSERT_EQ(blocks.size(), 1000u);
    ASSERT_EQ(pictures.size(), 500u);
    std::vector<int64_t> late;
    for (const auto& [rel, shown] : pictures) {
        auto next = std::lower_bound(blocks.begin(), blocks.end(), std::make_pair(rel, uint64_t{0}));
        ASSERT_NE(next, blocks.end());
        // When the sound ran dry under load, the clock ran on at wall speed from the
        // block before, so the picture was due then, before the late block came.
        uint64_t due = next->second;
        if (next != blocks.begin() && next->first != rel) {
            const auto& prev = *(next - 1);
            due = std::min(due, prev.second + (rel - prev.first));
        }
        late.push_back(static_cast<int64_t>(shown) - static_cast<int64_t>(due));
    }
    std::vector<int64_t> abs_late(late.size());
    std::transform(late.begin(), late.end(), abs_late.begin(), [](int64_t v) { return v < 0 ? -v : v; });
    std::sort(abs_late.begin(), abs_late.end());
    const int64_t median = abs_late[abs_late.size() / 2];
    const int64_t p95 = abs_late[abs_late.size() * 95 / 100];
    const int64_t worst = abs_late.back();
    const int64_t earliest = *std::min_element(late.begin(), late.end());
    std::printf("lateness over %zu pictures: median %.2f ms, 95th percentile %.2f ms, worst %.2f ms, earliest %.2f ms\n",
                late.size(), median / 1000.0, p95 / 1000.0, worst / 1000.0, earliest / 1000.0);
    // The tail depends on how busy the machine is (CI runs many real-time tests at once),
    // so it is reported, not asserted; a drift or a late clock shows in the median, and a
    // picture shown before the clock reached it in the earliest.
    EXPECT_LE(median, 20000);
    EXPECT_GE(earliest, -10000);
}

// The host's sound is heard later than the engine takes each block (its stretcher, its
// output's queue) and the host says by how much (AVSetSoundDelay): the clock then stands
// that far behind the blocks taken, so a picture is due when the block that far past it
// is taken, at 1x as at other speeds. The paced host takes a block every 20 ms whatever
// the speed; the cases run side by side, each on its own host.
struct SpeedCase {
    int num, den;
    uint32_t delay_us;
};

template <int N>
void play_at_speed(const SpeedCase& c, const std::string& path, std::vector<int64_t>* late, size_t* shown) {
    host::Host h;
    h.sound = host::Sound::kPaced;
    PlayerCallbacks cb = host::Slot<N>::table(&h, path.c_str());
    PlayerContext* ctx = AVCreate(&cb);
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(AVSetSoundDelay(ctx, c.delay_us), 1);
    ASSERT_EQ(AVSetSpeed(ctx, c.num, c.den), 1);
    h.mark(1);
    ASSERT_TRUE(host::wait_for([&] { auto s = h.states(); return s.size() == 2 && s.back() == 3; }, 40000));
    AVDestroy(ctx);
    const uint64_t delay = c.delay_us;
    std::vector<std::pair<uint64_t, uint64_t>> blocks;  // relative time, wall time taken
    uint64_t speed_set_us = 0;
    for (const Event& e : h.snapshot()) {
        if (e.kind == Event::kAudio) blocks.push_back({e.value, e.wall_us});
        if (e.kind == Event::kMark) speed_set_us = e.wall_us;
    }
    for (const Event& e : h.snapshot()) {
        if (e.kind != Event::kDisplay) continue;
        (*shown)++;
        // The engine plays from AVCreate on: until the speed was set (and the clock has
        // moved on a little since) the pictures went by the clock at 1x.
        if (blocks.empty() || e.wall_us < std::max(blocks.front().second, speed_set_us + 200000)) continue;
        const uint64_t due_rel = e.value - fixture::kBase + delay;
        auto next = std::lower_bound(blocks.begin(), blocks.end(), std::make_pair(due_rel, uint64_t{0}));
        if (next == blocks.end()) continue;  // the last pictures: no block that far past them
        uint64_t due = next->second;
        if (next != blocks.begin() && next->first != due_rel) {
            const auto& prev = *(next - 1);
            due = std::min(due, prev.second + (due_rel - prev.first) * c.den / c.num);
        }
        late->push_back(static_cast<int64_t>(e.wall_us) - static_cast<int64_t>(due));
    }
}

TEST(EngineSync, AtSpeedsPicturesFollowTheSoundAsHeard) {
    fixture::TempDir dir;
    const std::string path = dir.file("sync.av");
    ASSERT_TRUE(host::recording({.frames = 150}).save(path));
    const SpeedCase cases[] = {{1, 1, 60000}, {2, 1, 0}, {2, 1, 60000}, {1, 2, 120000}};
    std::vector<int64_t> late[4];
    size_t shown[4] = {};
    std::thread t0([&] { play_at_speed<0>(cases[0], path, &late[0], &shown[0]); });
    std::thread t1([&] { play_at_speed<1>(cases[1], path, &late[1], &shown[1]); });
    std::thread t2([&] { play_at_speed<2>(cases[2], path, &late[2], &shown[2]); });
    std::thread t3([&] { play_at_speed<3>(cases[3], path, &late[3], &shown[3]); });
    for (std::thread* t : {&t0, &t1, &t2, &t3}) t->join();
    for (int i = 0; i < 4; i++) {
        const SpeedCase& c = cases[i];
        const std::string name = std::to_string(c.num) + "/" + std::to_string(c.den) + "x, delay " +
                                 std::to_string(c.delay_us / 1000) + " ms";
        ASSERT_GE(shown[i], 135u) << name;  // above 1x a late picture may be dropped
        ASSERT_GE(late[i].size(), 120u) << name;
        std::vector<int64_t> abs_late = late[i];
        for (int64_t& v : abs_late) v = v < 0 ? -v : v;
        std::sort(abs_late.begin(), abs_late.end());
        const int64_t median = abs_late[abs_late.size() / 2];
        const int64_t earliest = *std::min_element(late[i].begin(), late[i].end());
        std::printf("%s: lateness over %zu pictures: median %.2f ms, worst %.2f ms, earliest %.2f ms\n", name.c_str(),
                    late[i].size(), median / 1000.0, abs_late.back() / 1000.0, earliest / 1000.0);
        EXPECT_LE(median, 20000) << name;
        // The host stamps a block when it is offered, a moment after the engine took it
        // and set the clock: on a busy machine that moment can stretch to several ms.
        // A delay not applied puts pictures 30 ms (60 ms at 1/2x) early.
        EXPECT_GE(earliest, -20000) << name << ": a picture came before the sound it goes with";
    }
}

}  // namespace
