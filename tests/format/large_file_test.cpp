// Recordings above 4 GiB: offsets past 2^32 are kept and sought exactly.
#include <gtest/gtest.h>

#include <vector>

#include "format/key_frame_index.h"
#include "tests/engine/fixtures.h"

using namespace av;
using fixture::kBase;

namespace {

// Builds a sparse file of 4.5 GiB on disk, indexes it through a file source, then seeks in it
// through a second, freshly opened source. The offsets at which the pieces were written serve as
// the expected values for both the index entries and the seek positions.
constexpr uint64_t kSec = 1000000;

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

// Uses EXPECT because gtest's ASSERT macros need a function returning void; the caller judges the
// result by its mode and count.
Indexed index_of_file(const std::string& path) {
    Indexed r;
    sys::ReadFile file;
    EXPECT_TRUE(file.open(path.c_str())) << path;
    FileSource src(&file);
    EXPECT_TRUE(r.index.allocate());
    r.built = build_key_frame_index(src, &r.index);
    return r;
}

// A recording above 4 GiB as the sampling sees it: a group of pictures 2 s long at
// every sampling point, zeros between. Offsets past 2^32 are kept and sought exactly.
TEST(KeyFrameIndex, Above4GiB) {
    fixture::TempDir dir;
    const std::string path = dir.file("huge.av");
    const uint64_t size = 4ull * 1024 * 1024 * 1024 + 512ull * 1024 * 1024;
    // With a 4 MiB step this is 4608 / 4 = 1152 groups, the last starting 13 bytes past 4604 MiB,
    // above 2^32.
    const uint32_t groups = static_cast<uint32_t>(size / kSparseStepBytes);
    std::vector<std::pair<uint64_t, fixture::Bytes>> pieces;
    for (uint32_t k = 0; k < groups; k++) {
        avw::FrameBuilder b;
        add_gop(b, kBase + k * 2 * kSec, 10);
        // The 13-byte shift keeps later key frames off the sampling points, so an entry must hold
        // the frame's own offset, not the point's.
        pieces.push_back({k * kSparseStepBytes + (k == 0 ? 0 : 13), b.bytes()});
    }
    ASSERT_TRUE(fixture::write_sparse(path, size, pieces));
    Indexed r = index_of_file(path);
    ASSERT_EQ(r.index.mode, IndexMode::kSparse);
    ASSERT_EQ(r.index.count, groups);
    const uint32_t mid = groups / 2, last = groups - 1;
    EXPECT_EQ(r.index.offsets[mid], pieces[mid].first);
    EXPECT_EQ(r.index.offsets[last], pieces[last].first);
    EXPECT_GT(r.index.offsets[last], 1ull << 32);
    EXPECT_EQ(r.index.last_timestamp, kBase + last * 2 * kSec + 400000);
    EXPECT_EQ(r.index.duration_us(), last * 2 * kSec + 400000);

    sys::ReadFile file;
    ASSERT_TRUE(file.open(path.c_str()));
    FileSource src(&file);
    // 200 ms into the last group is a delta frame, so the seek lands on that group's key frame.
    EXPECT_TRUE(seek_to_time(src, r.index, kBase + last * 2 * kSec + 200000));
    EXPECT_EQ(src.tell(), static_cast<int64_t>(pieces[last].first));
    // Seeks backwards from the previous position, to an offset below 2^32.
    EXPECT_TRUE(seek_to_time(src, r.index, kBase + mid * 2 * kSec + 1));
    EXPECT_EQ(src.tell(), static_cast<int64_t>(pieces[mid].first));
}

}  // namespace
