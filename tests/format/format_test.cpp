// Frame headers, media-information records, the header search and the frame walk.
#include <gtest/gtest.h>

#include <random>

#include "format/av_format.h"
#include "tests/engine/fixtures.h"

using namespace av;
using fixture::Bytes;

namespace {

// Runs the reader's header search to the first header; returns the source position
// after it, or -1 when the stream ends first.
int64_t search_first(const Bytes& bytes, Bytes* header = nullptr) {
    MemorySource src(bytes.data(), bytes.size());
    HeaderSearch hs;
    for (int guard = 0; guard < 100000; guard++) {
        HeaderSearch::Result r = hs.step(src, false);
        if (r == HeaderSearch::kEnd) return -1;
        if (r == HeaderSearch::kFound) {
            if (header) header->assign(hs.header(), hs.header() + kHeaderBytes);
            return src.tell();
        }
    }
    return -2;
}

Bytes one_frame_after(const Bytes& prefix) {
    avw::FrameBuilder b;
    b.raw(prefix);
    b.data(fixture::kBase, fixture::kBase, {}, fixture::key_payload());
    return b.bytes();
}

TEST(HeaderSearch, FindsTheFirstSyncAfterGarbage) {
    struct Case { Bytes prefix; const char* what; };
    const Case cases[] = {
        {{}, "no garbage"},
        {{1, 2, 3, 4, 5}, "short garbage"},
        {Bytes(27, 0x11), "garbage one short of a read"},
        {Bytes(26, 0x11), "sync split FF FF | FF 88 across reads"},
        {Bytes(25, 0x11), "sync split FF FF FF | 88 across reads"},
        {{0xFF, 0xFF, 0x88, 0x00}, "FF FF 88 is not a sync"},
        {{0xFF}, "FF FF FF FF 88: four FF bytes are accepted"},
        {Bytes(100, 0xFF), "a long run of FF before the sync"},
        {{0x88, 0xFF, 0xFF, 0xFF, 0x00, 0x88}, "a broken run resets"},
    };
    for (const Case& c : cases) {
        Bytes file = one_frame_after(c.prefix);
        Bytes header;
        EXPECT_EQ(search_first(file, &header), static_cast<int64_t>(c.prefix.size() + kHeaderBytes)) << c.what;
        ASSERT_EQ(header.size(), kHeaderBytes) << c.what;
        EXPECT_EQ(AvFrameHeader::parse(header.data()).video_ts, fixture::kBase) << c.what;
        EXPECT_EQ(header[0] & header[1] & header[2], 0xFF) << c.what;
    }
}

TEST(HeaderSearch, RunCountCarriesAcrossReadsAndReadsShrink) {
    // 25 garbage bytes then FF FF FF: the first read of 28 ends on a run of 3, so the
    // next read asks for 25 bytes and completes the header whose 88 begins it.
    Bytes file(25, 0x42);
    Bytes frame = one_frame_after({});
    file.insert(file.end(), frame.begin(), frame.end());
    MemorySource src(file.data(), file.size());
    HeaderSearch hs;
    EXPECT_EQ(hs.step(src, true), HeaderSearch::kNoSync);
    EXPECT_EQ(hs.run_count(), 3);
    EXPECT_EQ(hs.step(src, true), HeaderSearch::kFound);
    EXPECT_EQ(src.tell(), 25 + 28);
    EXPECT_EQ(hs.run_count(), 0);
}

TEST(HeaderSearch, EndsOnEmptyOrShortReads) {
    Bytes frame = one_frame_after({});
    Bytes cut(frame.begin(), frame.begin() + 20);  // a header cut short by the end
    {
        MemorySource src(cut.data(), cut.size());
        HeaderSearch hs;
        EXPECT_EQ(hs.step(src, false), HeaderSearch::kEnd);
    }
    {
        Bytes garbage(10, 0x42);  // exact mode: a short read is the end
        MemorySource src(garbage.data(), garbage.size());
        HeaderSearch hs;
        EXPECT_EQ(hs.step(src, true), HeaderSearch::kEnd);
    }
    {
        Bytes garbage(10, 0x42);  // scans: examine the short read, then end on the empty one
        MemorySource src(garbage.data(), garbage.size());
        HeaderSearch hs;
        EXPECT_EQ(hs.step(src, false), HeaderSearch::kNoSync);
        EXPECT_EQ(hs.step(src, false), HeaderSearch::kEnd);
    }
}

TEST(FrameHeader, ParsesLittleEndianFields) {
    avw::FrameBuilder b;
    b.header(0, 0x0102, 0x03040506, 0x1122334455667788ull, 0x99AABBCCDDEEFF00ull, 7);
    AvFrameHeader h = AvFrameHeader::parse(b.bytes().data());
    EXPECT_EQ(h.reserved, 7);
    EXPECT_EQ(h.kind, 0);
    EXPECT_EQ(h.subframe_count, 0x0102);
    EXPECT_EQ(h.video_length, 0x03040506u);
    EXPECT_EQ(h.video_ts, 0x1122334455667788ull);
    EXPECT_EQ(h.audio_ts, 0x99AABBCCDDEEFF00ull);
    EXPECT_EQ(h.record[0], 0x02);
    EXPECT_EQ(h.record[5], 0x03);
}

TEST(MediaInfo, DecodesAudioAndPictureWords) {
    struct Case { uint16_t audio; uint32_t samples, rate, d_us; };
    const Case cases[] = {
        {0x2000, 160, 8000, 20000},
        {0x0000, 80, 8000, 10000},
        {0xA000, 2048, 8000, 256000},
        {0xC000, 2048, 8000, 256000},  // code 6 counts as 5
        {0xE000, 2048, 8000, 256000},  // code 7 too
        {0x2000 | (6 << 10), 160, 44100, 3628},
        {0x2000 | (7 << 10), 160, 48000, 3333},
    };
    for (const Case& c : cases) {
        uint8_t rec[6] = {static_cast<uint8_t>(c.audio), static_cast<uint8_t>(c.audio >> 8), 0, 0, 0, 0};
        MediaInfo m = MediaInfo::parse(rec);
        EXPECT_EQ(m.samples_per_subframe(), c.samples) << std::hex << c.audio;
        EXPECT_EQ(m.sample_rate(), c.rate) << std::hex << c.audio;
        EXPECT_EQ(m.subframe_duration_us(), c.d_us) << std::hex << c.audio;
    }
    const uint8_t rec[6] = {0x00, 0x20, 0x00, 0x28, 0xE0, 0x01};  // header bytes 6..11
    MediaInfo m = MediaInfo::parse(rec);
    EXPECT_EQ(m.width(), 640u);
    EXPECT_EQ(m.height(), 480u);
    const uint8_t noisy[6] = {0xFF, 0x23, 0xFF, 0xFF, 0xFF, 0xFF};  // unread bits set
    EXPECT_EQ(MediaInfo::parse(noisy).width(), 4095u);
    EXPECT_EQ(MediaInfo::parse(noisy).height(), 1023u);
    EXPECT_EQ(MediaInfo::parse(noisy).subframe_duration_us(), 20000u);
}

TEST(KeyFrame, TestTable) {
    struct Case { Bytes payload; uint32_t length; bool key; };
    const Case cases[] = {
        {{0, 0, 0, 1, 0x67, 0, 0, 0}, 8, true},
        {{0, 0, 0, 1, 0x27, 0, 0, 0}, 8, true},   // nal_ref_idc bits are ignored
        {{0, 0, 0, 1, 0x65, 0, 0, 0}, 8, false},  // IDR slice first
        {{0, 0, 1, 0x67, 0, 0, 0, 0}, 8, false},  // three-byte start code
        {{0, 0, 0, 1, 0x67}, 5, false},           // too short, whatever its bytes
        {{0, 0, 0, 1, 0x67, 0, 0}, 7, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_key_frame(c.length, c.payload.data(), c.payload.size()), c.key)
            << "length " << c.length << " byte4 " << int(c.payload[4]);
}

TEST(FrameWalk, StepsOverTablesAndPayloadsAndCountsResync) {
    avw::FrameBuilder b;
    b.raw({1, 2, 3});
    b.media_info(640, 480);
    b.data(fixture::kBase, fixture::kBase, {fixture::amr(), {}, fixture::amr()}, fixture::key_payload(100));
    b.header(2, 0, 0, 0, 0);
    b.raw({9, 9});
    // 70 table entries: only 64 are stepped over, so the walk lands inside the table
    // and resynchronises at the next header.
    b.data_raw(fixture::kBase + 1, 0, std::vector<uint16_t>(70, 1), Bytes(70, 0x11), 0, {});
    b.header(5, 1, 16, fixture::kBase + 2, 0);  // an unknown kind walks like a data frame
    b.raw({1, 0});                              // its table: one sub-frame of 1 byte
    b.raw(Bytes(1 + 16, 0x22));
    b.data(fixture::kBase + 3, 0, {}, fixture::delta_payload(20));
    const Bytes& file = b.bytes();

    MemorySource src(file.data(), file.size());
    FrameWalker walk(src, 0, true);
    WalkedFrame f;
    std::vector<std::pair<int, uint64_t>> seen;  // kind, offset
    std::vector<bool> keys;
    while (walk.next(&f)) {
        seen.push_back({f.header.kind, f.offset});
        keys.push_back(f.key);
    }
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_EQ(seen[0], std::make_pair(1, uint64_t{3}));
    EXPECT_EQ(seen[1], std::make_pair(0, uint64_t{31}));
    EXPECT_TRUE(keys[1]);
    EXPECT_EQ(seen[2].first, 2);
    EXPECT_EQ(seen[3].first, 0);
    EXPECT_EQ(seen[4].first, 5);
    EXPECT_EQ(seen[5].first, 0);
    EXPECT_FALSE(keys[5]);
    EXPECT_EQ(walk.position(), file.size());
    // 3 leading bytes, 2 between frames, and the 70-entry frame's unread rest: the
    // walk stepped 128 table bytes and 64 sub-frame bytes of its 140 + 70.
    EXPECT_EQ(walk.resync_bytes(), 3u + 2u + 12u + 6u);
}

// The buffered walk must find the same headers as the reader's 28-byte search, on
// streams full of near-syncs and splits at every possible read boundary.
TEST(FrameWalk, AgreesWithTheReadersHeaderSearch) {
    std::mt19937 rng(12345);
    const uint8_t alphabet[] = {0xFF, 0xFF, 0xFF, 0x88, 0x00, 0x42};
    for (int round = 0; round < 200; round++) {
        avw::FrameBuilder b;
        int frames = 1 + rng() % 6;
        for (int i = 0; i < frames; i++) {
            Bytes junk(rng() % 40);
            for (auto& x : junk) x = alphabet[rng() % sizeof alphabet];
            // Never a whole sync inside the junk, or the two would both (rightly) stop there.
            for (size_t k = 3; k < junk.size(); k++)
                if (junk[k] == 0x88 && junk[k - 1] == 0xFF && junk[k - 2] == 0xFF && junk[k - 3] == 0xFF) junk[k] = 0;
            if (!junk.empty() && junk.back() == 0xFF && rng() % 2) junk.back() = 0;
            b.raw(junk);
            b.header(2, 0, 0, 1000 + i, 0);
        }
        const Bytes& file = b.bytes();
        std::vector<uint64_t> by_search, by_walk;
        {
            MemorySource src(file.data(), file.size());
            HeaderSearch hs;
            for (;;) {
                auto r = hs.step(src, false);
                if (r == HeaderSearch::kEnd) break;
                if (r == HeaderSearch::kFound) {
                    by_search.push_back(AvFrameHeader::parse(hs.header()).video_ts);
                    hs.reset();
                }
            }
        }
        {
            MemorySource src(file.data(), file.size());
            FrameWalker walk(src, 0, false);
            WalkedFrame f;
            while (walk.next(&f)) by_walk.push_back(f.header.video_ts);
        }
        ASSERT_EQ(by_search, by_walk) << "round " << round;
    }
}

TEST(FrameWalk, EndsQuietlyOnCutFrames) {
    avw::FrameBuilder b;
    b.data(fixture::kBase, 0, {fixture::amr()}, fixture::key_payload(64));
    b.data(fixture::kBase + 40000, 0, {fixture::amr()}, fixture::key_payload(64));
    const Bytes full = b.bytes();
    const size_t frame = full.size() / 2;
    struct Case { size_t cut; size_t frames; };
    const Case cases[] = {
        {frame + 10, 1},       // inside the second header
        {frame + 29, 1},       // inside its table: the table read gets one byte
        {frame + 28, 1},       // right after its header: the table read gets nothing
        {frame + 28 + 2 + 32 + 4, 2},  // inside its payload: walked, the rest is beyond the end
        {frame + 28 + 2 + 32, 1},      // before its payload: the key-frame read gets nothing
    };
    for (const Case& c : cases) {
        Bytes cut(full.begin(), full.begin() + c.cut);
        MemorySource src(cut.data(), cut.size());
        FrameWalker walk(src, 0, true);
        WalkedFrame f;
        size_t n = 0;
        while (walk.next(&f)) n++;
        EXPECT_EQ(n, c.frames) << "cut at " << c.cut;
    }
}

}  // namespace
