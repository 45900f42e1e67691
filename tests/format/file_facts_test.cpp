// The facts of one walk over a recording, the recording clock's text and the panel's text.
#include <gtest/gtest.h>

#include "format/file_facts.h"
#include "format/recording_time.h"
#include "tests/engine/fixtures.h"

using namespace av;
using fixture::Bytes;
using fixture::kBase;

namespace {

// Timestamps and durations are in microseconds.
constexpr uint64_t kSec = 1000000;

TEST(RecordingTime, DatesInTheTwentyFirstCenturyElseTheClockCount) {
    struct Case { uint64_t us; const char* text; };
    // Dates run from 946684800 s up to, but not including, 4102444800 s. Outside that range the
    // hours pile up with no day part: 946684799 s is 262967 h 59 min 59 s.
    const Case cases[] = {
        {1700000006640000ull, "2023-11-14 22:13:26.640"},
        {946684800000000ull, "2000-01-01 00:00:00.000"},   // first plausible instant
        {946684799999999ull, "262967:59:59.999"},          // just before it: a count
        {4102444799999999ull, "2099-12-31 23:59:59.999"},  // last plausible instant
        {4102444800000000ull, "1139568:00:00.000"},
        {1709164800000000ull, "2024-02-29 00:00:00.000"},  // leap day
        {1709251199999000ull, "2024-02-29 23:59:59.999"},
        {0, "00:00:00.000"},
        {3723004999ull, "01:02:03.004"},                   // milliseconds truncated
    };
    for (const Case& c : cases) EXPECT_EQ(format_recording_time(c.us), c.text) << c.us;

    CivilTime t;
    ASSERT_TRUE(recording_date(1700000006640000ull, &t));
    EXPECT_EQ(std::vector<int>({t.year, t.month, t.day, t.hour, t.minute, t.second, t.millisecond}),
              std::vector<int>({2023, 11, 14, 22, 13, 26, 640}));
    // Twelve seconds lies below the date range, so the caller learns from the result that there is
    // no date to show.
    EXPECT_FALSE(recording_date(12 * kSec, &t));

    // Hours are not padded here, unlike in the clock count above: 65.04 s gives "0:01:05.040",
    // where format_recording_time would write "00:01:05.040".
    EXPECT_EQ(format_elapsed(65040000), "0:01:05.040");
    EXPECT_EQ(format_elapsed(0), "0:00:00.000");
    EXPECT_EQ(format_elapsed(36000 * kSec + 1000), "10:00:00.001");
}

TEST(ProfileLevel, NamesFromTheFixedSpsBytes) {
    struct Case { uint8_t profile, flags, level; const char* text; };
    // Level 1b has two spellings: level_idc 11 with flag 0x10 for Baseline, and level_idc 9 for
    // High. A level's zero decimal is dropped, so 30 reads "3", and a profile without a name is
    // shown by its number.
    const Case cases[] = {
        {66, 0x00, 31, "Baseline, level 3.1"},
        {66, 0xC0, 30, "Constrained Baseline, level 3"},
        {66, 0x10, 11, "Baseline, level 1b"},  // constraint_set3 with level_idc 11
        {100, 0x10, 11, "High, level 1.1"},    // ...means 1b only up to Extended
        {100, 0x00, 9, "High, level 1b"},
        {77, 0x00, 40, "Main, level 4"},
        {200, 0x00, 22, "profile 200, level 2.2"},
    };
    for (const Case& c : cases) EXPECT_EQ(profile_level_text(c.profile, c.flags, c.level), c.text) << c.text;
}

// Bytes 5 to 7 follow the four-byte start code and the 0x67 unit header, which is where an SPS
// keeps its profile, flags and level. n must be at least 8, since the writes are not checked
// against the size.
Bytes sps_payload(uint8_t profile, uint8_t flags, uint8_t level, size_t n = 100) {
    Bytes b = fixture::key_payload(n);
    b[5] = profile;
    b[6] = flags;
    b[7] = level;
    return b;
}

// AMR-NB storage-form octet of frame type t (quality bit set).
Bytes amr_of_type(int t, size_t n = 14) {
    // The type sits above the quality bit and two padding bits: type 7 gives 7 << 3 | 4 = 0x3C.
    Bytes b(n, 0x55);
    b[0] = static_cast<uint8_t>(t << 3 | 4);
    return b;
}

// Uses EXPECT_TRUE because gtest's ASSERT macros return without a value and so cannot stand in a
// function that returns one. After a failed walk the caller still gets f and goes on.
FileFacts facts_of(const Bytes& bytes, const std::string& path = "/rec/x.av") {
    MemorySource src(bytes.data(), bytes.size());
    FileFacts f;
    EXPECT_TRUE(collect_file_facts(src, path, &f));
    return f;
}

// 25 pictures a second in two runs of different sizes with a 5 s gap between them (a
// device that paused): the rate comes from the picture spacing, not the gap; key
// frames every 10 pictures, the longest interval the one across the gap.
TEST(FileFacts, TimelineSizesRateKeysSoundAndProfile) {
    avw::FrameBuilder b;
    b.media_info(640, 480);
    uint64_t ts = kBase;
    // The empty second sub-frame gives 30 empty ones over this run, while the blocks with sound
    // come to 30 here and 20 in the next run.
    for (int i = 0; i < 30; i++, ts += 40000)
        b.data(ts, ts, {amr_of_type(7), {}}, i % 10 == 0 ? sps_payload(66, 0, 31) : fixture::delta_payload(60));
    // ts already stands one step past the last picture, so the two pictures around the pause are
    // 5.04 s apart.
    ts += 5 * kSec;
    b.media_info(320, 240);
    for (int i = 0; i < 20; i++, ts += 40000)
        b.data(ts, ts, {amr_of_type(i == 3 ? 8 : 0)}, i % 10 == 0 ? sps_payload(77, 0, 40) : fixture::delta_payload(60));
    const FileFacts f = facts_of(b.bytes());

    EXPECT_EQ(f.name, "x.av");
    EXPECT_EQ(f.folder, "/rec");
    EXPECT_EQ(f.size_bytes, b.bytes().size());
    EXPECT_EQ(f.data_frames, 50u);
    EXPECT_EQ(f.media_info_frames, 2u);
    EXPECT_EQ(f.video_payloads, 50u);
    EXPECT_FALSE(f.audio_timeline);
    // Fifty pictures make 49 steps of 40 ms; with the pause, the last lies 6.96 s after the first.
    const uint64_t last = kBase + 49 * 40000 + 5 * kSec;
    EXPECT_EQ(f.first_us, kBase);
    EXPECT_EQ(f.last_us, last);
    ASSERT_EQ(f.sizes.size(), 2u);
    EXPECT_EQ(std::vector<uint64_t>({f.sizes[0].width, f.sizes[0].height, f.sizes[0].first_us, f.sizes[0].last_us,
                                     f.sizes[0].pictures}),
              std::vector<uint64_t>({640, 480, kBase, kBase + 29 * 40000, 30}));
    EXPECT_EQ(std::vector<uint64_t>({f.sizes[1].width, f.sizes[1].height, f.sizes[1].first_us, f.sizes[1].last_us,
                                     f.sizes[1].pictures}),
              std::vector<uint64_t>({320, 240, kBase + 30 * 40000 + 5 * kSec, last, 20}));
    // Dividing 49 steps by the whole 6.96 s would give about 7 a second, so this fails if the
    // pause enters the rate.
    EXPECT_DOUBLE_EQ(f.frame_rate(), 25.0);
    EXPECT_EQ(f.key_frames, 5u);
    EXPECT_EQ(f.key_interval_max_us, 400000u + 5 * kSec);
    // Key frames are pictures 0, 10, 20, 30 and 40. The last of them lies nine steps before the
    // end, so four intervals share 6.96 - 0.36 = 6.6 s, a mean of 1.65 s.
    EXPECT_EQ(f.key_interval_mean_us, (last - 9 * 40000 - kBase) / 4);
    EXPECT_EQ(f.audio_blocks, 50u);
    EXPECT_EQ(f.empty_subframes, 30u);
    // One bit per AMR frame type, however many blocks have it. Type 8 came from a single block,
    // the one at i == 3.
    EXPECT_EQ(f.amr_frame_types, (1u << 7) | (1u << 0) | (1u << 8));
    EXPECT_EQ(amr_modes_text(f.amr_frame_types), "12.2 kbit/s, 4.75 kbit/s, comfort noise");
    // The first parameter set counts.
    ASSERT_TRUE(f.has_sps);
    EXPECT_EQ(profile_level_text(f.profile_idc, f.constraint_flags, f.level_idc), "Baseline, level 3.1");
    EXPECT_EQ(f.skipped_bytes, 0u);
    EXPECT_FALSE(f.cut_end);

    const std::string text = file_facts_text(f, HashState{HashState::kDone, 1, std::string(64, 'a')});
    // Times in brackets and in the size ranges count from the first picture, so the second size
    // starts at 30 * 40 ms + 5 s = 6.2 s.
    const std::string lines[] = {
        "Name: x.av\n",
        "Folder: /rec\n",
        "SHA-256: " + std::string(64, 'a') + "\n",
        "Duration: 0:00:06.960\n",
        "First picture: 2023-11-14 22:13:20.000 (0:00:00.000)\n",
        "Last picture: 2023-11-14 22:13:26.960 (0:00:06.960)\n",
        "Picture size: 640 \u00d7 480, 0:00:00.000 to 0:00:01.160 (30 pictures)\n",
        "Picture size: 320 \u00d7 240, 0:00:06.200 to 0:00:06.960 (20 pictures)\n",
        "Frame rate: 25.000 per second, measured\n",
        "Key frames: 5, every 1.650 s on average, longest 5.400 s\n",
        "Sound: AMR-NB 12.2 kbit/s, 4.75 kbit/s, comfort noise; 50 blocks\n",
        "Damage: none\n",
        "Profile: Baseline, level 3.1\n",
    };
    // The newline at the end of each expected line makes the match reach the line's end, so extra
    // text after it fails. The order of the lines is not checked.
    for (const std::string& l : lines) EXPECT_NE(text.find(l), std::string::npos) << l << "\nin:\n" << text;
}

// Garbage before the first header and between frames is listed where it lies; the last
// frame cut by the end of the file is told with the bytes it lacks.
TEST(FileFacts, DamageIsListedWhereItLies) {
    struct Case {
        const char* what;
        int cut;  // bytes cut from the end of the file
        bool cut_end;
        uint64_t missing;
    };
    const Case cases[] = {
        {"whole", 0, false, 0},
        {"payload cut", 30, true, 30},
        {"header cut", 0, true, 0},  // a header alone, short of 28 bytes: filled in below
    };
    for (const Case& c : cases) {
        avw::FrameBuilder b;
        b.raw({1, 2, 3});
        b.media_info(640, 480);
        b.data(kBase, kBase, {fixture::amr()}, sps_payload(66, 0, 30));
        // Offsets are taken from the builder as it grows, so the expected places stay right if a
        // fixture changes its size.
        const uint64_t garbage_at = b.bytes().size();
        b.raw(Bytes(10, 0x42));
        const uint64_t last_at = b.bytes().size();
        b.data(kBase + 40000, kBase + 40000, {fixture::amr()}, fixture::delta_payload(100));
        Bytes bytes = b.bytes();
        // The 13 are the 3 bytes before the first header and the 10 between the frames.
        uint64_t missing = c.missing, expect_skipped = 13, garbage = 10;
        if (std::string(c.what) == "header cut") {
            // 20 of the last header's 28 bytes: the search passes over them with the
            // garbage before them.
            bytes.resize(last_at + 20);
            // Only 20 of 28 header bytes remain, so 8 are missing. Those 20 count twice, as part
            // of the cut end and as skipped: 33 bytes skipped in total, 30 of them in the run that
            // starts at garbage_at.
            missing = 8;
            expect_skipped += 20;
            garbage += 20;
        } else {
            // Thirty bytes come off a 100-byte payload, so the last frame's header and table are
            // still whole and the search skips nothing more.
            bytes.resize(bytes.size() - c.cut);
        }
        const FileFacts f = facts_of(bytes);
        EXPECT_EQ(f.skipped_bytes, expect_skipped) << c.what;
        // Has to be an ASSERT, as the lines below index the first two entries.
        ASSERT_GE(f.skipped.size(), 2u) << c.what;
        EXPECT_EQ(f.skipped[0].offset, 0u);
        EXPECT_EQ(f.skipped[0].bytes, 3u);
        EXPECT_EQ(f.skipped[1].offset, garbage_at);
        EXPECT_EQ(f.skipped[1].bytes, garbage);
        EXPECT_EQ(f.cut_end, c.cut_end || missing > 0) << c.what;
        if (f.cut_end) {
            // The cut frame is placed at its own header even when that header is incomplete and
            // the skipped run around it began earlier, at the garbage.
            EXPECT_EQ(f.cut_frame_offset, last_at) << c.what;
            EXPECT_EQ(f.cut_missing_bytes, missing) << c.what;
        }
        const std::string text = file_facts_text(f, {});
        EXPECT_NE(text.find("Damage: " + std::to_string(expect_skipped) + " bytes skipped by the header search in "),
                  std::string::npos) << text;
        EXPECT_NE(text.find(" 3 at 0; " + std::to_string(garbage) + " at " + std::to_string(garbage_at)), std::string::npos) << text;
        EXPECT_EQ(text.find("Cut end: ") != std::string::npos, f.cut_end) << text;
    }
}

// A table cut short by the end of the file: the header is found, the frame is not.
TEST(FileFacts, HeaderWithoutItsTableIsACutEnd) {
    avw::FrameBuilder b;
    b.data(kBase, kBase, {fixture::amr()}, sps_payload(66, 0, 30));
    const uint64_t last_at = b.bytes().size();
    b.header(0, 3, 0, kBase + 40000, kBase + 40000);  // 3 table entries that never come
    const FileFacts f = facts_of(b.bytes());
    EXPECT_TRUE(f.cut_end);
    EXPECT_EQ(f.cut_frame_offset, last_at);
    // The frame without its table is told as the cut end and is not counted among the data frames.
    EXPECT_EQ(f.data_frames, 1u);
}

TEST(FileFacts, SoundOnlyAndEmpty) {
    avw::FrameBuilder b;
    b.media_info(640, 480);
    // Video time 0 and an empty payload leave the sound timestamps as the one usable timeline. Ten
    // frames make nine steps of 40 ms, hence the 360000 below.
    for (int i = 0; i < 10; i++) b.data(0, kBase + i * 40000, {fixture::amr(), fixture::amr()}, {});
    const FileFacts f = facts_of(b.bytes());
    EXPECT_TRUE(f.audio_timeline);
    EXPECT_EQ(f.duration_us(), 360000u);
    EXPECT_EQ(f.key_frames, 0u);
    // The media information gave 640 x 480, but a size is listed for the pictures shown at it, and
    // there are none.
    EXPECT_TRUE(f.sizes.empty());
    // With no picture spacing to measure, the rate is a plain 0.
    EXPECT_EQ(f.frame_rate(), 0);
    const std::string text = file_facts_text(f, HashState{HashState::kRunning, 0.42, {}});
    EXPECT_NE(text.find("First sound: 2023-11-14 22:13:20.000 (0:00:00.000)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("SHA-256: computing, 42 %\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("First picture"), std::string::npos) << text;
    EXPECT_EQ(text.find("Profile"), std::string::npos) << text;

    const Bytes none;
    // An empty file is a successful walk with nothing found, not a failure: facts_of expects true
    // here as well.
    const FileFacts e = facts_of(none);
    EXPECT_EQ(e.headers(), 0u);
    EXPECT_FALSE(e.cut_end);
    EXPECT_NE(file_facts_text(e, {}).find("Sound: none\n"), std::string::npos);
}

TEST(FileFacts, CancelStopsTheWalk) {
    avw::FrameBuilder b;
    for (int i = 0; i < 2000; i++) b.data(kBase + i * 40000, kBase, {}, fixture::delta_payload(20));
    MemorySource src(b.bytes().data(), b.bytes().size());
    // Set before the walk starts, so the outcome does not hang on thread timing. The flag may be
    // polled once in a number of frames, as long as that happens before the 2000 are through.
    std::atomic<bool> cancel{true};
    FileFacts f;
    EXPECT_FALSE(collect_file_facts(src, "x.av", &f, &cancel));
    cancel = false;
    // Uses the same source and the same f as the cancelled walk. Exactly 2000 frames means that
    // this walk began again at the start and added nothing to counts left from the first.
    EXPECT_TRUE(collect_file_facts(src, "x.av", &f, &cancel));
    EXPECT_EQ(f.data_frames, 2000u);
}

}  // namespace
