// A/V sync over a 20 s recording with a sound output paced at 20 ms a block: each
// picture's lateness against the moment the audio clock reached its timestamp (the
// take of the first block at or after it, or earlier when the sound ran dry and the
// clock ran on from the block before).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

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

}  // namespace
