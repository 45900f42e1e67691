// Recordings above 4 GiB: offsets past 2^32 are kept and sought exactly.
#include <gtest/gtest.h>

#include "engine/key_frame_index.h"
#include "tests/engine/fixtures.h"

using namespace av;
using fixture::kBase;

namespace {

constexpr uint64_t kSec = 1000000;

// Takes the builder's size before the key frame goes in, so the result is an offset inside this
// piece. The caller adds the place where the piece lands in the file.
uint64_t add_gop(avw::FrameBuilder& b, uint64_t ts, int deltas) {
    const uint64_t at = b.bytes().size();
    b.data(ts, ts, {fixture::amr()}, fixture::key_payload(200));
    for (int i = 1; i <= deltas; i++) b.data(ts + i * 40000, ts + i * 40000, {fixture::amr()}, fixture::delta_payload(200));
    return at;
}

struct Indexed {
    KeyFrameIndex index;
    bool built = false;
};

// Uses EXPECT because gtest's ASSERT macros return without a value and so can't stand in a
// function that returns one.
Indexed index_of_file(const std::string& path) {
    Indexed r;
    sys::ReadFile file;
    EXPECT_TRUE(file.open(path.c_str())) << path;
    FileSource src(&file);
    EXPECT_TRUE(r.index.allocate());
    r.built = build_key_frame_index(src, &r.index);
    return r;
}

// A recording above 4 GiB with frames near its start, middle and end: offsets past
// 2^32 are kept and sought exactly.
TEST(KeyFrameIndex, Above4GiB) {
    fixture::TempDir dir;
    const std::string path = dir.file("huge.av");
    const uint64_t size = 4ull * 1024 * 1024 * 1024 + 512ull * 1024 * 1024;
    avw::FrameBuilder a, m, e;
    add_gop(a, kBase, 10);
    // 2415919117 is already past 2^31, so a signed 32-bit offset would fail here, and the odd 13
    // keeps the frames off any round boundary.
    const uint64_t mid_at = size / 2 + 13;
    const uint64_t mid_key = mid_at + add_gop(m, kBase + 3600 * kSec, 10);
    const uint64_t end_key_rel = add_gop(e, kBase + 7200 * kSec, 10);
    // Eleven frames and then 1000 zero bytes end the file, so the last frame is not flush with the
    // end.
    const uint64_t end_at = size - e.bytes().size() - 1000;
    ASSERT_TRUE(fixture::write_sparse(path, size, {{0, a.bytes()}, {mid_at, m.bytes()}, {end_at, e.bytes()}}));
    Indexed r = index_of_file(path);
    ASSERT_EQ(r.index.mode, IndexMode::kSparse);
    ASSERT_EQ(r.index.count, 3u);
    EXPECT_EQ(r.index.offsets[1], mid_key);
    EXPECT_EQ(r.index.offsets[2], end_at + end_key_rel);
    EXPECT_GT(r.index.offsets[2], 1ull << 32);
    // The tenth delta frame, 10 * 40000 after the last key frame, sets the end time.
    EXPECT_EQ(r.index.last_timestamp, kBase + 7200 * kSec + 400000);
    EXPECT_EQ(r.index.duration_us(), 7200 * kSec + 400000);

    sys::ReadFile file;
    ASSERT_TRUE(file.open(path.c_str()));
    FileSource src(&file);
    // The target lies five pictures after the last key frame, and the seek must fall back to that
    // key frame. The next seek goes backwards and hits a key frame's time exactly.
    EXPECT_TRUE(seek_to_time(src, r.index, kBase + 7200 * kSec + 200000));
    EXPECT_EQ(src.tell(), static_cast<int64_t>(end_at + end_key_rel));
    EXPECT_TRUE(seek_to_time(src, r.index, kBase + 3600 * kSec));
    EXPECT_EQ(src.tell(), static_cast<int64_t>(mid_key));
}

}  // namespace
