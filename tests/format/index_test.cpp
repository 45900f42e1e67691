// The key-frame index (dense and sparse) and the seek-to-time search.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "format/key_frame_index.h"
#include "tests/engine/fixtures.h"

using namespace av;
using fixture::Bytes;
using fixture::kBase;

namespace {

constexpr uint64_t kSec = 1000000;

struct Indexed {
    KeyFrameIndex index;
    bool built = false;
};

Indexed index_of_memory(const Bytes& bytes) {
    Indexed r;
    MemorySource src(bytes.data(), bytes.size());
    EXPECT_TRUE(r.index.allocate());
    r.built = build_key_frame_index(src, &r.index);
    return r;
}

Indexed index_of_file(const std::string& path) {
    Indexed r;
    sys::ReadFile file;
    EXPECT_TRUE(file.open(path.c_str())) << path;
    FileSource src(&file);
    EXPECT_TRUE(r.index.allocate());
    r.built = build_key_frame_index(src, &r.index);
    EXPECT_EQ(src.tell(), 0);
    return r;
}

// A group of pictures: a key frame at ts, then `deltas` frames 40 ms apart, each with
// one audio sub-frame. Returns the key frame's offset within the builder.
uint64_t add_gop(avw::FrameBuilder& b, uint64_t ts, int deltas, size_t payload = 200) {
    const uint64_t at = b.bytes().size();
    b.data(ts, ts, {fixture::amr()}, fixture::key_payload(payload));
    for (int i = 1; i <= deltas; i++) b.data(ts + i * 40000, ts + i * 40000, {fixture::amr()}, fixture::delta_payload(payload));
    return at;
}

TEST(KeyFrameIndex, DenseIndexAndFirstTimestampSkipsZero) {
    avw::FrameBuilder b;
    b.media_info(640, 480);
    b.data(0, 0, {fixture::amr()}, fixture::delta_payload());  // a first frame stamped 0
    b.data(kBase, kBase, {fixture::amr()}, {});                // audio only: no video timestamp
    const uint64_t k1 = add_gop(b, kBase + 40000, 3);
    b.data(kBase + 9 * kSec, kBase, {fixture::amr()}, {});     // audio only, late: not the last
    const uint64_t k2 = add_gop(b, kBase + kSec, 2);
    Indexed r = index_of_memory(b.bytes());
    ASSERT_TRUE(r.built);
    EXPECT_EQ(r.index.mode, IndexMode::kDense);
    ASSERT_EQ(r.index.count, 2u);
    EXPECT_EQ(r.index.offsets[0], k1);
    EXPECT_EQ(r.index.offsets[1], k2);
    EXPECT_EQ(r.index.timestamps[1], kBase + kSec);
    EXPECT_EQ(r.index.first_timestamp, kBase + 40000);
    EXPECT_EQ(r.index.last_timestamp, kBase + kSec + 80000);
}

// A recording without video is timed by its sound: the data frames' audio timestamps
// give the first and last timestamps and the entries; frames without sound, and an audio
// timestamp 0, are passed over. A file with neither keeps all three at 0.
TEST(KeyFrameIndex, SoundOnlyRecordingsAreTimedByTheirAudio) {
    avw::FrameBuilder audio;
    audio.media_info(640, 480);
    audio.data(0, 0, {fixture::amr()}, {});                       // stamped 0: not the start
    audio.data(0, kBase - 5 * kSec, {}, {});                      // no sound at all
    std::vector<uint64_t> offsets;
    for (int i = 0; i < 5; i++) {
        offsets.push_back(audio.bytes().size());
        audio.data(0, kBase + i * 40000, {fixture::amr(), fixture::amr()}, {});
    }
    audio.data(0, kBase + 9 * kSec, {}, {});                      // no sound: not the last
    Indexed r = index_of_memory(audio.bytes());
    ASSERT_TRUE(r.built);
    EXPECT_TRUE(r.index.audio_timeline);
    EXPECT_EQ(r.index.first_timestamp, kBase);
    EXPECT_EQ(r.index.last_timestamp, kBase + 160000);
    ASSERT_EQ(r.index.count, 5u);
    for (uint32_t i = 0; i < 5; i++) {
        EXPECT_EQ(r.index.offsets[i], offsets[i]) << i;
        EXPECT_EQ(r.index.timestamps[i], kBase + i * 40000) << i;
    }

    // Sound first and pictures later: a recording with video, timed by its pictures.
    avw::FrameBuilder mixed;
    for (int i = 0; i < 5; i++) mixed.data(0, kBase + i * 20000, {fixture::amr()}, {});
    const uint64_t k = add_gop(mixed, kBase + kSec, 3);
    Indexed m = index_of_memory(mixed.bytes());
    EXPECT_FALSE(m.index.audio_timeline);
    ASSERT_EQ(m.index.count, 1u);
    EXPECT_EQ(m.index.offsets[0], k);
    EXPECT_EQ(m.index.first_timestamp, kBase + kSec);

    avw::FrameBuilder headers_only;
    headers_only.media_info(640, 480);
    headers_only.data(0, kBase, {}, {});
    const Bytes nothing;
    for (const Bytes* bytes : {static_cast<const Bytes*>(&headers_only.bytes()), &nothing}) {
        Indexed e = index_of_memory(*bytes);
        EXPECT_TRUE(e.built);
        EXPECT_FALSE(e.index.audio_timeline);
        EXPECT_EQ(e.index.count, 0u);
        EXPECT_EQ(e.index.first_timestamp, 0u);
        EXPECT_EQ(e.index.last_timestamp, 0u);
    }
}

// Seeking a sound-only recording lands on the data frame at or before the target.
TEST(SeekToTime, SoundOnlyLandsOnTheFrameAtOrBeforeTheTarget) {
    avw::FrameBuilder b;
    std::vector<uint64_t> at;
    for (int i = 0; i < 50; i++) {
        at.push_back(b.bytes().size());
        b.data(0, kBase + i * 40000, {fixture::amr(), fixture::amr()}, {});
    }
    Indexed r = index_of_memory(b.bytes());
    ASSERT_TRUE(r.index.audio_timeline);
    struct Case { uint64_t offset_us; bool ok; int64_t position; };
    const Case cases[] = {
        {0, true, 0},
        {40000, true, static_cast<int64_t>(at[1])},
        {79999, true, static_cast<int64_t>(at[1])},
        {1000000, true, static_cast<int64_t>(at[25])},
        {49 * 40000, true, static_cast<int64_t>(at[49])},
        {49 * 40000 + 1, false, 777},
    };
    MemorySource src(b.bytes().data(), b.bytes().size());
    for (const Case& c : cases) {
        src.seek(777);
        EXPECT_EQ(seek_to_time(src, r.index, kBase + c.offset_us), c.ok) << c.offset_us;
        EXPECT_EQ(src.tell(), c.position) << c.offset_us;
    }
}

TEST(KeyFrameIndex, DamagedLastTimestampNeverWrapsTheDuration) {
    avw::FrameBuilder b;
    add_gop(b, kBase, 3);
    b.data(0, 0, {}, fixture::delta_payload());  // the last frame with video is stamped 0
    Indexed r = index_of_memory(b.bytes());
    EXPECT_EQ(r.index.last_timestamp, r.index.first_timestamp);
    EXPECT_EQ(r.index.duration_us(), 0u);
}

TEST(KeyFrameIndex, DenseKeepsTheFirst32768KeyFrames) {
    avw::FrameBuilder b;
    const uint32_t n = kIndexCapacity + 100;
    for (uint32_t i = 0; i < n; i++) b.data(kBase + i * 40000ull, 0, {}, fixture::key_payload(8));
    b.data(kBase + n * 40000ull, 0, {}, fixture::delta_payload(8));
    Indexed r = index_of_memory(b.bytes());
    EXPECT_EQ(r.index.mode, IndexMode::kDense);
    EXPECT_EQ(r.index.count, kIndexCapacity);
    EXPECT_EQ(r.index.timestamps[kIndexCapacity - 1], kBase + (kIndexCapacity - 1) * 40000ull);
    EXPECT_EQ(r.index.last_timestamp, kBase + n * 40000ull);
}

TEST(KeyFrameIndex, DenseUpTo16MiBSparseAbove) {
    fixture::TempDir dir;
    ASSERT_TRUE(dir.ok());
    avw::FrameBuilder b;
    add_gop(b, kBase, 5);
    const uint64_t sizes[] = {kDenseLimitBytes, kDenseLimitBytes + 1};
    const IndexMode modes[] = {IndexMode::kDense, IndexMode::kSparse};
    for (int i = 0; i < 2; i++) {
        // The same frames at the start and again near the end, zeros between.
        const std::string path = dir.file("size" + std::to_string(i) + ".av");
        avw::FrameBuilder tail;
        add_gop(tail, kBase + 10 * kSec, 5);
        ASSERT_TRUE(fixture::write_sparse(path, sizes[i], {{0, b.bytes()}, {sizes[i] - tail.bytes().size(), tail.bytes()}}));
        Indexed r = index_of_file(path);
        EXPECT_EQ(r.index.mode, modes[i]) << sizes[i];
        EXPECT_EQ(r.index.first_timestamp, kBase) << sizes[i];
        EXPECT_EQ(r.index.last_timestamp, kBase + 10 * kSec + 200000) << sizes[i];
    }
}

// Key frames at 1 s, 3 s and 5 s after the first timestamp.
TEST(SeekToTime, DenseTable) {
    avw::FrameBuilder b;
    b.data(kBase, kBase, {fixture::amr()}, fixture::delta_payload());
    const uint64_t k1 = add_gop(b, kBase + 1 * kSec, 3);
    const uint64_t k3 = add_gop(b, kBase + 3 * kSec, 3);
    const uint64_t k5 = add_gop(b, kBase + 5 * kSec, 3);
    b.data(kBase + 6 * kSec, kBase, {}, fixture::delta_payload());
    Indexed r = index_of_memory(b.bytes());
    ASSERT_EQ(r.index.count, 3u);
    struct Case { uint64_t offset_us; bool ok; int64_t position; };
    const Case cases[] = {
        {4 * kSec, true, static_cast<int64_t>(k3)},
        {5 * kSec, true, static_cast<int64_t>(k5)},
        {3 * kSec, true, static_cast<int64_t>(k3)},
        {kSec / 2, true, 0},
        {0, true, 0},
        {kSec + 1, true, static_cast<int64_t>(k1)},
        {5 * kSec + 500000, true, static_cast<int64_t>(k5)},  // after the last key frame
        {6 * kSec, true, static_cast<int64_t>(k5)},           // the last timestamp itself
        {6 * kSec + 1, false, 777},                           // beyond the end: unchanged
    };
    MemorySource src(b.bytes().data(), b.bytes().size());
    for (const Case& c : cases) {
        src.seek(777);
        EXPECT_EQ(seek_to_time(src, r.index, kBase + c.offset_us), c.ok) << c.offset_us;
        EXPECT_EQ(src.tell(), c.position) << c.offset_us;
    }
    src.seek(777);
    EXPECT_FALSE(seek_to_time(src, r.index, kBase - 1));
    EXPECT_EQ(src.tell(), 777);
}

TEST(SeekToTime, DenseWithoutKeyFramesStartsFromTheBeginning) {
    avw::FrameBuilder b;
    for (int i = 0; i < 10; i++) b.data(kBase + i * 40000, 0, {}, fixture::delta_payload());
    Indexed r = index_of_memory(b.bytes());
    EXPECT_EQ(r.index.count, 0u);
    EXPECT_EQ(r.index.duration_us(), 9u * 40000);
    MemorySource src(b.bytes().data(), b.bytes().size());
    src.seek(100);
    EXPECT_TRUE(seek_to_time(src, r.index, kBase + 200000));
    EXPECT_EQ(src.tell(), 0);
}

// Five clusters near the 4 MiB sampling points, zeros between; each cluster holds a key
// frame at k * 10 s, one at k * 10 s + 5 s, and frames up to k * 10 s + 8 s.
struct SparseFile {
    fixture::TempDir dir;
    std::string path;
    uint64_t key[5][2];
    uint64_t size = 0;
    Bytes last_cluster;
};

void make_sparse(SparseFile* f, int clusters = 5, bool video_at_end = true) {
    f->path = f->dir.file("sparse.av");
    std::vector<std::pair<uint64_t, Bytes>> pieces;
    for (int k = 0; k < clusters; k++) {
        avw::FrameBuilder b;
        b.raw({0x55, 0x66});
        const uint64_t at = k * kSparseStepBytes + (k == 0 ? 0 : 100);
        const uint64_t ts = kBase + k * 10 * kSec;
        f->key[k][0] = at + add_gop(b, ts, 124);
        f->key[k][1] = at + add_gop(b, ts + 5 * kSec, 75);
        if (!video_at_end && k == clusters - 1) {
            // 100 KiB of audio-only frames at the end: no tail walk up to 69632 bytes sees video.
            for (int i = 0; i < 1200; i++) b.data(0, ts + 8 * kSec + i * 20000, {fixture::amr(0x3C, 32), fixture::amr(0x3C, 32)}, {});
        }
        pieces.push_back({at, b.bytes()});
        f->size = at + b.bytes().size();
    }
    ASSERT_TRUE(fixture::write_sparse(f->path, f->size, pieces));
}

TEST(SeekToTime, SparseTable) {
    SparseFile f;
    make_sparse(&f);
    Indexed r = index_of_file(f.path);
    ASSERT_EQ(r.index.mode, IndexMode::kSparse);
    ASSERT_EQ(r.index.count, 5u);
    for (int k = 0; k < 5; k++) EXPECT_EQ(r.index.offsets[k], f.key[k][0]) << k;
    EXPECT_EQ(r.index.first_timestamp, kBase);
    EXPECT_EQ(r.index.last_timestamp, kBase + 48 * kSec);

    struct Case { uint64_t offset_us; uint64_t position; };
    const Case cases[] = {
        {20 * kSec, f.key[2][0]},                 // a sampled entry: taken without a walk
        {22 * kSec, f.key[2][0]},                 // walk from entry 2: the next key frame is above
        {27 * kSec, f.key[2][1]},                 // walk from entry 2 finds the 25 s key frame
        {25 * kSec, f.key[2][1]},                 // exact match during the walk
        {39 * kSec, f.key[3][1]},
        {41 * kSec, f.key[4][0]},                 // after the last entry
        {47 * kSec, f.key[4][1]},                 // after the last key frame: the walk reached the end
        {48 * kSec, f.key[4][1]},
    };
    sys::ReadFile file;
    ASSERT_TRUE(file.open(f.path.c_str()));
    FileSource src(&file);
    for (const Case& c : cases) {
        src.seek(0);
        EXPECT_TRUE(seek_to_time(src, r.index, kBase + c.offset_us)) << c.offset_us;
        EXPECT_EQ(src.tell(), static_cast<int64_t>(c.position)) << c.offset_us;
    }
    src.seek(5);
    EXPECT_FALSE(seek_to_time(src, r.index, kBase + 48 * kSec + 1));
    EXPECT_EQ(src.tell(), 5);
}

// Counts the bytes read through it.
class CountingSource final : public ByteSource {
public:
    explicit CountingSource(ByteSource& inner) : inner_(inner) {}
    size_t read(void* dst, size_t n) override {
        const size_t got = inner_.read(dst, n);
        bytes_read += got;
        return got;
    }
    bool seek(int64_t pos) override { return inner_.seek(pos); }
    int64_t tell() override { return inner_.tell(); }
    int64_t size() override { return inner_.size(); }
    uint64_t bytes_read = 0;

private:
    ByteSource& inner_;
};

// A file on disk opened as the engine opens it, read through a counting source, with its
// index built.
struct IndexedFile {
    sys::ReadFile file;
    FileSource inner{&file};
    CountingSource src{inner};
    KeyFrameIndex idx;
    bool open_and_build(const std::string& path) {
        return file.open(path.c_str()) && idx.allocate() && build_key_frame_index(src, &idx);
    }
};

// A large sound-only recording: clusters of sound at the sampling points, zeros between
// and 100 KiB of zeros at the end (beyond both fixed tail walks). Sampled like key
// frames, so opening reads a small part of the file; seeks walk from the sampled frame.
TEST(KeyFrameIndex, SparseSoundOnlyIsSampledAndSought) {
    fixture::TempDir dir;
    const std::string path = dir.file("sound.av");
    constexpr int kClusters = 5, kFrames = 1000;
    constexpr uint64_t kFrameBytes = 28 + 2 * 2 + 2 * 32;
    std::vector<std::pair<uint64_t, Bytes>> pieces;
    uint64_t cluster_at[kClusters];
    for (int k = 0; k < kClusters; k++) {
        avw::FrameBuilder b;
        for (int i = 0; i < kFrames; i++)
            b.data(0, kBase + k * 100 * kSec + i * 40000, {fixture::amr(), fixture::amr()}, {});
        ASSERT_EQ(b.bytes().size(), kFrames * kFrameBytes);
        cluster_at[k] = k * kSparseStepBytes + (k == 0 ? 0 : 100);
        pieces.push_back({cluster_at[k], b.bytes()});
    }
    const uint64_t size = cluster_at[kClusters - 1] + kFrames * kFrameBytes + 100000;
    ASSERT_TRUE(fixture::write_sparse(path, size, pieces));

    IndexedFile f;
    ASSERT_TRUE(f.open_and_build(path));
    CountingSource& src = f.src;
    const KeyFrameIndex& idx = f.idx;
    EXPECT_LT(src.bytes_read, size / 4);
    EXPECT_EQ(idx.mode, IndexMode::kSparse);
    EXPECT_TRUE(idx.audio_timeline);
    ASSERT_EQ(idx.count, static_cast<uint32_t>(kClusters));
    for (int k = 0; k < kClusters; k++) {
        EXPECT_EQ(idx.offsets[k], cluster_at[k]) << k;
        EXPECT_EQ(idx.timestamps[k], kBase + k * 100 * kSec) << k;
    }
    EXPECT_EQ(idx.first_timestamp, kBase);
    EXPECT_EQ(idx.last_timestamp, kBase + 400 * kSec + (kFrames - 1) * 40000);

    struct Case { uint64_t offset_us; uint64_t position; };
    const Case cases[] = {
        {200 * kSec, cluster_at[2]},                                 // a sampled frame
        {210 * kSec + 20000, cluster_at[2] + 250 * kFrameBytes},     // walk within the cluster
        {260 * kSec, cluster_at[2] + (kFrames - 1) * kFrameBytes},   // between clusters
        {400 * kSec + 999 * 40000, cluster_at[4] + 999 * kFrameBytes},
    };
    for (const Case& c : cases) {
        src.seek(0);
        EXPECT_TRUE(seek_to_time(src, idx, kBase + c.offset_us)) << c.offset_us;
        EXPECT_EQ(src.tell(), static_cast<int64_t>(c.position)) << c.offset_us;
    }
}

TEST(KeyFrameIndex, SparseTailWalksFallBackFurtherFromTheEnd) {
    // Audio-only frames fill the last 100 KiB: both fixed tail walks see no video; the
    // walk from further back finds the last frame with video.
    SparseFile f;
    make_sparse(&f, 5, false);
    Indexed r = index_of_file(f.path);
    EXPECT_EQ(r.index.mode, IndexMode::kSparse);
    EXPECT_EQ(r.index.last_timestamp, kBase + 48 * kSec);
    EXPECT_EQ(r.index.duration_us(), 48 * kSec);
}

TEST(KeyFrameIndex, SparseTailFrom69632Bytes) {
    SparseFile f;
    f.path = f.dir.file("tail.av");
    avw::FrameBuilder head, tail;
    add_gop(head, kBase, 10);
    add_gop(tail, kBase + 60 * kSec, 10);
    const uint64_t size = 20 * 1024 * 1024;
    // The tail GOP ends 40000 bytes before the end: only the second walk reaches it.
    const uint64_t at = size - 40000 - tail.bytes().size();
    ASSERT_TRUE(fixture::write_sparse(f.path, size, {{0, head.bytes()}, {at, tail.bytes()}}));
    Indexed r = index_of_file(f.path);
    EXPECT_EQ(r.index.last_timestamp, kBase + 60 * kSec + 400000);
}

TEST(KeyFrameIndex, SparseWithoutVideoAfterTheLastSamplingPoint) {
    SparseFile f;
    f.path = f.dir.file("novideo.av");
    avw::FrameBuilder head, mid;
    add_gop(head, kBase, 10);
    add_gop(mid, kBase + 30 * kSec, 10);
    ASSERT_TRUE(fixture::write_sparse(f.path, 24 * 1024 * 1024, {{0, head.bytes()}, {8 * 1024 * 1024 + 7, mid.bytes()}}));
    Indexed r = index_of_file(f.path);
    ASSERT_EQ(r.index.count, 2u);
    // Zeros from 8 MiB on: the walk forward from the last key frame finds the last frame.
    EXPECT_EQ(r.index.last_timestamp, kBase + 30 * kSec + 400000);
}

TEST(KeyFrameIndex, SparseWithoutKeyFrames) {
    SparseFile f;
    f.path = f.dir.file("nokey.av");
    avw::FrameBuilder b;
    for (int i = 0; i < 50; i++) b.data(kBase + i * 40000, 0, {}, fixture::delta_payload());
    ASSERT_TRUE(fixture::write_sparse(f.path, 17 * 1024 * 1024, {{16 * 1024 * 1024, b.bytes()}}));
    Indexed r = index_of_file(f.path);
    EXPECT_EQ(r.index.mode, IndexMode::kSparse);
    EXPECT_EQ(r.index.count, 0u);
    EXPECT_EQ(r.index.first_timestamp, kBase);  // the first video timestamp, not 0
    EXPECT_EQ(r.index.last_timestamp, kBase + 49 * 40000);
    EXPECT_EQ(r.index.duration_us(), 49u * 40000);
    sys::ReadFile file;
    ASSERT_TRUE(file.open(f.path.c_str()));
    FileSource src(&file);
    src.seek(123);
    EXPECT_TRUE(seek_to_time(src, r.index, kBase));
    EXPECT_EQ(src.tell(), 0);  // the refining walk starts at the beginning and finds nothing
}

// A recording of about 19.5 MiB, frames back to back, with zeros after it (a device
// that preallocates its files, a file cut by a power loss). The sampling point at
// 20 MiB lies in the zeros. The duration is still the last frame's, a seek into the
// last second lands on the latest entry before it, and opening does not read the zeros
// to their end.
TEST(KeyFrameIndex, ZeroFilledTailKeepsTheWholeRecording) {
    constexpr uint64_t kDataBytes = 5 * kSparseStepBytes - 524288;
    struct Case { bool sound_only; uint64_t zeros; };
    const Case cases[] = {
        {false, 1ull << 20},
        {false, 1ull << 30},  // sparse: no disk space
        {true, 1ull << 20},
        {true, 1ull << 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.sound_only ? "sound only, " : "video, ") << c.zeros << " zero bytes");
        // Offset and timestamp of every entry the seek may land on: key frames, or for
        // sound only every frame.
        std::vector<std::pair<uint64_t, uint64_t>> entries;
        avw::FrameBuilder b;
        uint64_t ts = kBase;
        for (int i = 0; b.bytes().size() < kDataBytes; i++, ts += 40000) {
            const uint64_t at = b.bytes().size();
            if (c.sound_only) {
                b.data(0, ts, {fixture::amr(), fixture::amr()}, {});
                entries.push_back({at, ts});
            } else if (i % 25 == 0) {
                b.data(ts, ts, {fixture::amr()}, fixture::key_payload(60000));
                entries.push_back({at, ts});
            } else {
                b.data(ts, ts, {fixture::amr()}, fixture::delta_payload(18000));
            }
        }
        const uint64_t last_ts = ts - 40000;
        fixture::TempDir dir;
        const std::string path = dir.file("tail.av");
        ASSERT_TRUE(fixture::write_sparse(path, b.bytes().size() + c.zeros, {{0, b.bytes()}}));

        IndexedFile f;
        ASSERT_TRUE(f.open_and_build(path));
        CountingSource& src = f.src;
        const KeyFrameIndex& idx = f.idx;
        EXPECT_EQ(idx.mode, IndexMode::kSparse);
        EXPECT_EQ(idx.audio_timeline, c.sound_only);
        EXPECT_EQ(idx.first_timestamp, kBase);
        EXPECT_EQ(idx.last_timestamp, last_ts);
        EXPECT_LT(src.bytes_read, b.bytes().size() + kSearchLimitBytes + 2 * kSparseStepBytes);

        const uint64_t target = last_ts - 500000;
        uint64_t expected = 0;
        for (const auto& [at, t] : entries)
            if (t <= target) expected = at;
        src.seek(0);
        EXPECT_TRUE(seek_to_time(src, idx, target));
        EXPECT_EQ(src.tell(), static_cast<int64_t>(expected));
    }
}

// A large file of zeros is found to hold no recording after reading a bounded part of
// it, not all of it (nor all of it several times over).
TEST(KeyFrameIndex, OpeningAZeroFileReadsABoundedPart) {
    fixture::TempDir dir;
    const std::string path = dir.file("zeros.av");
    ASSERT_TRUE(fixture::write_sparse(path, 8ull << 30, {}));
    IndexedFile f;
    ASSERT_TRUE(f.open_and_build(path));
    CountingSource& src = f.src;
    const KeyFrameIndex& idx = f.idx;
    EXPECT_EQ(idx.count, 0u);
    EXPECT_EQ(idx.first_timestamp, 0u);
    EXPECT_EQ(idx.last_timestamp, 0u);
    EXPECT_LT(src.bytes_read, kSearchLimitBytes + kSparseStepBytes);
}

}  // namespace

namespace {

// Damaged recordings (bit flips, cuts, stray syncs, lying lengths) never break the
// index or the seek: entries stay inside the file and in capacity, the duration never
// wraps, and a seek leaves the position inside the file or where it was.
TEST(KeyFrameIndex, DamagedRecordingsKeepTheInvariants) {
    std::mt19937 rng(777);
    avw::FrameBuilder clean;
    clean.media_info(640, 480);
    for (int g = 0; g < 8; g++) add_gop(clean, kBase + g * kSec, 24, 60);
    const uint8_t sync[4] = {0xFF, 0xFF, 0xFF, 0x88};
    for (int round = 0; round < 300; round++) {
        Bytes b = clean.bytes();
        const int damage = 1 + rng() % 20;
        for (int d = 0; d < damage; d++) {
            const size_t at = rng() % b.size();
            switch (rng() % 4) {
                case 0: b[at] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
                case 1: b[at] = 0xFF; break;
                case 2: std::copy(sync, sync + 4, b.begin() + std::min(at, b.size() - 4)); break;
                case 3: if (rng() % 4 == 0) b.resize(at + 1); break;
            }
        }
        Indexed r = index_of_memory(b);
        ASSERT_TRUE(r.built);
        EXPECT_LE(r.index.count, kIndexCapacity);
        EXPECT_GE(r.index.last_timestamp, r.index.first_timestamp) << round;
        for (uint32_t i = 0; i < r.index.count; i++) ASSERT_LT(r.index.offsets[i], b.size()) << round;
        MemorySource src(b.data(), b.size());
        for (int s = 0; s < 5; s++) {
            const uint64_t target = r.index.first_timestamp + rng() % (r.index.duration_us() + 2);
            src.seek(7);
            if (seek_to_time(src, r.index, target))
                EXPECT_LE(src.tell(), static_cast<int64_t>(b.size())) << round;
            else
                EXPECT_EQ(src.tell(), 7) << round;
        }
    }
}

}  // namespace
