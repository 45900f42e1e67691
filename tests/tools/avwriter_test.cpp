// The recording writer: layout, one time base for sound and pictures, AMR-NB and WAV
// input, the damaged forms, and the two programs' command lines.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>

#include "tests/tools/test_util.h"

namespace {

using avwtest::Bytes;
using avwtest::Frame;
using avwtest::Parsed;

// Builds recordings from a short H.264 stream and synthetic AMR-NB sound, reads the bytes back
// with avwtest::parse and compares frames, timestamps and payloads with the input. Input supplies
// the media, write() runs the writer, and Damaged writes the same input twice, plain and with one
// set of faults, so that a test can compare the two results. The command tests run the built
// programs through the shell and judge them by exit code and by the files they leave in a shared
// scratch directory. There a test has to write its input files before the command that reads them.
constexpr uint64_t kStart = 1712345678901234ull;

// The committed 10-picture 160x120 stream and 0.4 s of AMR-NB (20 sub-frames).
struct Input {
    // The offsets in aus point into in.video, so a test that replaces the video has to split it
    // again before using aus. Replacing only the audio, as the frame-rate test does, leaves them
    // valid.
    avw::WriterInput in;
    std::vector<avw::AccessUnit> aus;
    // The tone has 8000 * 2 / 5 = 3200 samples. At 160 samples per 20 ms block that gives exactly
    // 20 sub-frames, two for each of the ten pictures at 40 ms per picture.
    Input() {
        in.video = avwtest::load(avwtest::data_dir() + "aud_sei_slices_160x120.264");
        in.audio = avw::encode_amr(avwtest::tone(8000 * 2 / 5, 440));
        aus = avw::split_access_units(in.video);
    }
};

// For input that must be accepted. A refusal is recorded as a test failure together with the
// writer's message, but r is still returned, so the caller goes on with whatever the writer left
// in it. Tests that expect a refusal call write_recording directly.
avw::WriteResult write(const avw::WriterInput& in, const avw::WriterOptions& opt) {
    avw::WriteResult r;
    EXPECT_TRUE(avw::write_recording(in, opt, &r)) << r.error;
    return r;
}

// In a frame of kind 1 the field that otherwise holds the video length carries the packed picture
// size. The helper gives it that name; on a data frame the same value is a byte count.
uint32_t size_word(const Frame& f) { return f.video_len; }

TEST(Writer, RecordingParsesBackOnOneTimeBase) {
    Input t;
    ASSERT_EQ(t.aus.size(), 10u);
    ASSERT_EQ(t.in.audio.size(), 20u);
    avw::WriterOptions opt;
    opt.start_us = kStart;
    avw::WriteResult r = write(t.in, opt);
    Parsed p = avwtest::parse(r.bytes);
    EXPECT_TRUE(p.gaps.empty());
    // One media-information frame in front of ten data frames, which is why the loop below reads
    // frame i + 1 for picture i.
    ASSERT_EQ(p.frames.size(), 11u);
    EXPECT_EQ(p.frames[0].kind, 1);
    EXPECT_EQ(p.frames[0].count, 0x2000);
    EXPECT_EQ(size_word(p.frames[0]), avw::picture_size_word(160, 120));
    Bytes video;
    for (size_t i = 0; i < 10; i++) {
        const Frame& f = p.frames[i + 1];
        ASSERT_EQ(f.kind, 0);
        EXPECT_TRUE(f.complete);
        // Without a rate in the options or the stream the interval is 40 ms, so picture 3 is
        // stamped kStart + 120000. Its sound starts at the same instant, being sub-frames 6 and 7
        // of 20 ms each.
        EXPECT_EQ(f.video_ts, kStart + 40000 * i);
        EXPECT_EQ(f.audio_ts, kStart + 40000 * i);
        ASSERT_EQ(f.subframes.size(), 2u);
        EXPECT_EQ(f.subframes[0], t.in.audio[2 * i]);
        EXPECT_EQ(f.subframes[1], t.in.audio[2 * i + 1]);
        EXPECT_EQ(f.video, Bytes(t.in.video.begin() + t.aus[i].offset,
                                 t.in.video.begin() + t.aus[i].offset + t.aus[i].size));
        video.insert(video.end(), f.video.begin(), f.video.end());
    }
    // Joined together, the payloads must give the whole input, so no byte before, between or after
    // the access units may be lost.
    EXPECT_EQ(video, t.in.video);
    // The records describe the same bytes.
    ASSERT_EQ(r.frames.size(), p.frames.size());
    for (size_t i = 0; i < r.frames.size(); i++) {
        EXPECT_EQ(r.frames[i].offset, p.frames[i].offset);
        EXPECT_EQ(r.frames[i].kind, p.frames[i].kind);
    }
    // The result lists the sub-frames in file order. With no damage asked for, that is the input
    // list itself.
    EXPECT_EQ(r.subframes, t.in.audio);
}

// Runs every pairing of seven rates and three audio offsets. Each sub-frame has its own time,
// audio start + 20000 * k, and must sit in the frame whose interval contains that time, with none
// lost, repeated or reordered.
TEST(Writer, SubframesFallIntoTheirFrameIntervalAtEveryFrameRateAndOffset) {
    struct Rate {
        uint32_t num, den;
    };
    const Rate rates[] = {{25, 1}, {30, 1}, {30000, 1001}, {60, 1}, {10, 1}, {7, 1}, {1, 1}};
    const int64_t offsets[] = {0, -100000, 130000};
    Input t;
    t.in.audio = avw::encode_amr(avwtest::tone(8000 * 3, 300));  // 3 s: longer than the video
    ASSERT_EQ(t.in.audio.size(), 150u);
    for (const Rate& rate : rates) {
        for (int64_t offset : offsets) {
            SCOPED_TRACE(std::to_string(rate.num) + "/" + std::to_string(rate.den) + " offset " +
                         std::to_string(offset));
            avw::WriterOptions opt;
            opt.start_us = kStart;
            opt.fps_num = rate.num;
            opt.fps_den = rate.den;
            opt.audio_offset_us = offset;
            Parsed p = avwtest::parse(write(t.in, opt).bytes);
            auto frames = avwtest::data_frames(p);
            // A negative offset turns into a huge unsigned number, but unsigned addition wraps, so
            // -100000 still gives kStart - 100000.
            const uint64_t audio_start = kStart + static_cast<uint64_t>(offset);
            // Counts on across frames and is not reset per frame; at the end it must equal the
            // number of sub-frames put in.
            size_t k = 0;  // running sub-frame number
            for (size_t i = 0; i < frames.size(); i++) {
                const Frame& f = *frames[i];
                // Multiplying before dividing keeps the rounding error from adding up over the
                // frames. At 30000/1001, frame 1 begins at 1001000000 / 30000 = 33366 us, and
                // frame 30 at exactly 1001000, not at 30 * 33366 = 1000980.
                uint64_t begin = kStart + i * 1000000ull * rate.den / rate.num;
                uint64_t end = kStart + (i + 1) * 1000000ull * rate.den / rate.num;
                EXPECT_EQ(f.video_ts, begin) << i;
                EXPECT_EQ(f.video_len > 0, i < t.aus.size()) << i;
                // The fullest case is 1 fps with sound 100 ms early: the first frame takes the 5
                // early sub-frames and the 50 of its own second, 55 in all.
                EXPECT_LE(f.count, 64) << i;
                if (!f.subframes.empty()) {
                    // The audio timestamp is that of the first sub-frame, not the start of the
                    // frame. At 25 fps with offset 130000, frame 3 begins at 120000 but its sound
                    // is stamped 130000.
                    EXPECT_EQ(f.audio_ts, audio_start + 20000 * k) << i;
                }
                for (size_t j = 0; j < f.subframes.size(); j++, k++) {
                    uint64_t at = f.audio_ts + 20000 * j;
                    if (i > 0) {
                        EXPECT_GE(at, begin) << i;  // the first frame also takes earlier sound
                    }
                    EXPECT_LT(at, end) << i;
                    EXPECT_EQ(f.subframes[j], t.in.audio[k]);
                }
            }
            EXPECT_EQ(k, t.in.audio.size());
            // Sound that outlasts the pictures ends with the frame of its last sub-frame.
            ASSERT_GE(frames.size(), t.aus.size());
            // Whether the sound outlasts the pictures depends on the rate: at 25 fps the ten
            // pictures cover 0.4 s of the 3 s, while at 1 fps they cover 10 s and no frame without
            // a picture is needed.
            if (frames.size() > t.aus.size()) {
                EXPECT_FALSE(frames.back()->subframes.empty());
            }
        }
    }
    // Out of range: a frame interval, or early sound, above 64 sub-frames; over 1000 fps.
    avw::WriteResult r;
    // The options are reset to their defaults between the cases, so each refusal has a single
    // cause. Half a picture per second means 2 s per frame, or 100 sub-frames.
    avw::WriterOptions bad;
    bad.fps_num = 1;
    bad.fps_den = 2;
    EXPECT_FALSE(avw::write_recording(t.in, bad, &r));
    bad = {};
    bad.fps_num = 1001;
    EXPECT_FALSE(avw::write_recording(t.in, bad, &r));
    bad = {};
    // Sub-frames 0 to 62 start before the first picture, and numbers 63 and 64, at 10000 and 30000
    // us, fall into its 40 ms interval. That makes 65 in the first frame, one above the limit.
    bad.audio_offset_us = -1250000;
    EXPECT_FALSE(avw::write_recording(t.in, bad, &r));
    // Ten milliseconds less is just accepted: 62 early sub-frames and two more at 0 and 20000 us
    // fill the first frame to exactly 64.
    bad.audio_offset_us = -1240000;
    EXPECT_TRUE(avw::write_recording(t.in, bad, &r)) << r.error;
}

TEST(Writer, VideoOnlyAudioOnlyAndNothing) {
    Input t;
    avw::WriterOptions opt;
    // The input still contains sound; the option has to keep it out of the file, not merely cope
    // with its absence.
    opt.video_only = true;
    Parsed p = avwtest::parse(write(t.in, opt).bytes);
    auto frames = avwtest::data_frames(p);
    ASSERT_EQ(frames.size(), 10u);
    for (const Frame* f : frames) {
        EXPECT_EQ(f->count, 0);
        EXPECT_GT(f->video_len, 0u);
    }

    opt = {};
    opt.audio_only = true;
    // With the pictures left out, the size in the media-information frame comes from these options
    // and not from the 160x120 stream that is still in the input.
    opt.width = 640;
    opt.height = 480;
    p = avwtest::parse(write(t.in, opt).bytes);
    EXPECT_EQ(size_word(p.frames[0]), avw::picture_size_word(640, 480));
    size_t subs = 0;
    for (const Frame* f : avwtest::data_frames(p)) {
        EXPECT_EQ(f->video_len, 0u);
        subs += f->subframes.size();
    }
    EXPECT_EQ(subs, t.in.audio.size());

    avw::WriteResult r;
    EXPECT_FALSE(avw::write_recording(avw::WriterInput{}, {}, &r));
    EXPECT_FALSE(r.error.empty());
    avw::WriterInput garbage;
    // A run of 0x55 holds no start code, so there is no access unit to write. The call has to fail
    // instead of producing a recording without pictures.
    garbage.video = Bytes(100, 0x55);
    EXPECT_FALSE(avw::write_recording(garbage, {}, &r));
    // Parameter sets alone are valid NAL units but make no picture. The message is checked here so
    // that the refusal is known to come from that and not from a missing size.
    avw::WriterInput sets_only;
    for (const Bytes& n : {avwtest::sps(0, 2, 2), avwtest::pps(0, 0)})
        sets_only.video.insert(sets_only.video.end(), n.begin(), n.end());
    EXPECT_FALSE(avw::write_recording(sets_only, {}, &r));
    EXPECT_NE(r.error.find("no coded picture"), std::string::npos) << r.error;
    avw::WriterInput no_sps;  // a slice whose parameter sets never came
    no_sps.video = avwtest::slice(avwtest::Slice{.idr = true});
    EXPECT_FALSE(avw::write_recording(no_sps, {}, &r));
    // The stream refused just above is accepted once the caller states the size, since the writer
    // then does not need a sequence parameter set to fill in the media information.
    opt = {};
    opt.width = 320;
    opt.height = 240;
    EXPECT_TRUE(avw::write_recording(no_sps, opt, &r)) << r.error;
    opt = {};
    opt.fps_num = 0;
    EXPECT_FALSE(avw::write_recording(t.in, opt, &r));
}

// A new media-information frame belongs in front of the first picture of a different size, and
// only there. Sizes are given in macroblocks of 16 pixels: 40 x 30 is 640 x 480, and 20 x 15 is
// 320 x 240.
TEST(Writer, MediaInformationWhereThePictureSizeChanges) {
    using avwtest::Slice;
    Bytes stream;
    auto add = [&](const Bytes& n) { stream.insert(stream.end(), n.begin(), n.end()); };
    add(avwtest::sps(0, 40, 30));
    add(avwtest::pps(0, 0));
    add(avwtest::slice(Slice{.idr = true}));
    add(avwtest::slice(Slice{.frame_num = 1, .poc_lsb = 2}));
    add(avwtest::sps(0, 20, 15));
    add(avwtest::pps(0, 0));
    add(avwtest::slice(Slice{.idr = true, .idr_id = 1}));
    add(avwtest::sps(0, 20, 15));  // same size again: no new media information
    add(avwtest::pps(0, 0));
    add(avwtest::slice(Slice{.idr = true}));
    avw::WriterInput in;
    in.video = stream;
    Parsed p = avwtest::parse(write(in, {}).bytes);
    std::vector<std::pair<int, uint32_t>> kinds;
    // Data frames are entered with 0 in place of their payload length, so the comparison covers
    // the order of the frames and the announced sizes but not how large the coded slices are.
    for (const Frame& f : p.frames) kinds.push_back({f.kind, f.kind == 1 ? f.video_len : 0});
    const std::vector<std::pair<int, uint32_t>> expected = {
        {1, avw::picture_size_word(640, 480)}, {0, 0}, {0, 0}, {1, avw::picture_size_word(320, 240)}, {0, 0}, {0, 0}};
    EXPECT_EQ(kinds, expected);
}

// The picture-size word holds a width up to 4095 and a height up to 1023; a larger size
// is refused instead of being written as another one.
TEST(Writer, SizesTheMediaInformationCannotHoldAreRefused) {
    using avwtest::Slice;
    // One row describes a tiny stream by its size in macroblocks, with an optional inserted size,
    // and says whether the writer must take it.
    struct Case {
        uint32_t w_mbs, h_mbs, crop_bottom;  // crop in 2-row units
        uint32_t insert_w, insert_h;         // a media-information insert, 0: none
        const char* size;                    // the refused size in the message, null: written
    };
    // The first row is 90 * 16 = 1440 wide and 68 * 16 - 4 * 2 = 1080 high after cropping. The
    // next two go one past a single limit each. In the fourth the 32 x 32 stream itself fits, so
    // only the inserted size can cause the refusal. The last row shows that the cropped height
    // counts: 64 * 16 - 2 = 1022 is accepted where 1024 is not.
    const Case cases[] = {
        {90, 68, 4, 0, 0, "1440 x 1080"},
        {256, 2, 0, 0, 0, "4096 x 32"},
        {2, 64, 0, 0, 0, "32 x 1024"},
        {2, 2, 0, 640, 1024, "640 x 1024"},
        {255, 63, 0, 0, 0, nullptr},  // 4080 x 1008
        {2, 64, 1, 0, 0, nullptr},    // 32 x 1022
    };
    for (const Case& c : cases) {
        avw::WriterInput in;
        for (const Bytes& n : {avwtest::sps(0, c.w_mbs, c.h_mbs, 0, 0, c.crop_bottom), avwtest::pps(0, 0),
                               avwtest::slice(Slice{.idr = true})})
            in.video.insert(in.video.end(), n.begin(), n.end());
        avw::WriterOptions opt;
        if (c.insert_w) opt.damage.media_info.push_back({0, c.insert_w, c.insert_h});
        avw::WriteResult r;
        const std::string what = std::to_string(c.w_mbs) + " x " + std::to_string(c.h_mbs) + " macroblocks";
        EXPECT_EQ(avw::write_recording(in, opt, &r), c.size == nullptr) << what << ": " << r.error;
        if (c.size) {
            // A refused call must not leave part of a recording behind in the result.
            EXPECT_TRUE(r.bytes.empty()) << what;
            EXPECT_NE(r.error.find(std::string("picture size ") + c.size + " does not fit"), std::string::npos)
                << what << ": " << r.error;
            continue;
        }
        Parsed p = avwtest::parse(r.bytes);
        ASSERT_FALSE(p.frames.empty()) << what;
        const uint32_t h = c.h_mbs * 16 - 2 * c.crop_bottom;
        EXPECT_EQ(size_word(p.frames[0]), avw::picture_size_word(c.w_mbs * 16, h)) << what;
        // Reads the height straight from its ten bits, independently of picture_size_word. A
        // height of 1024 stored in this field would read back as 0.
        EXPECT_EQ((size_word(p.frames[0]) >> 16) & 0x3FF, h) << what;
    }
}

// A set is a comma-separated list of frame numbers, "every:N" or "all". "every:5" holds 5 and 10
// but not 0, so a periodic fault leaves the first data frame alone.
TEST(Writer, FrameSetText) {
    struct Case {
        const char* text;
        bool ok;
        std::vector<uint64_t> in, out;
    };
    const Case cases[] = {
        {"7", true, {7}, {0, 6, 8}},
        {"3,9,12", true, {3, 9, 12}, {0, 4, 13}},
        {"every:5", true, {5, 10, 500}, {0, 1, 4, 6}},
        {"all", true, {0, 1, 99}, {}},
        {"", false, {}, {}},
        {"x", false, {}, {}},
        {"every:0", false, {}, {}},
        {"every:", false, {}, {}},
        {"-1", false, {}, {}},
        {"3,", false, {}, {}},
        {"3,,4", false, {}, {}},
    };
    // Rows with text that must be refused have empty lists, so the two inner loops only probe sets
    // that were parsed successfully.
    for (const Case& c : cases) {
        avw::FrameSet s;
        ASSERT_EQ(avw::FrameSet::parse(c.text, &s), c.ok) << c.text;
        for (uint64_t i : c.in) EXPECT_TRUE(s.contains(i)) << c.text << " " << i;
        for (uint64_t i : c.out) EXPECT_FALSE(s.contains(i)) << c.text << " " << i;
    }
}

// ---- Damaged forms --------------------------------------------------------------

struct Damaged {
    Input t;
    // Both results come from the same input, and the options differ only in the damage. A byte
    // that differs between clean and r is therefore the work of the requested faults.
    avw::WriteResult clean, r;
    explicit Damaged(const std::function<void(avw::Damage&)>& set) {
        clean = write(t.in, {});
        avw::WriterOptions opt;
        set(opt.damage);
        r = write(t.in, opt);
    }
    // Looks a record up by data-frame number, not by its position in the file, since
    // media-information and inserted frames shift the positions. The first match is returned.
    const avw::FrameRecord& data(int64_t i) const {
        for (const auto& f : r.frames)
            if (f.data_index == i) return f;
        // The function returns a reference, so a miss needs an object that outlives the call. The
        // failure is recorded and the caller carries on with an empty record.
        static avw::FrameRecord none;
        ADD_FAILURE() << "no data frame " << i;
        return none;
    }
};

// Tests each position whose four bytes lie wholly inside [begin, end). A sync that straddles
// either edge is not found, and a range shorter than four bytes gives false.
bool holds_sync(const Bytes& b, size_t begin, size_t end) {
    for (size_t i = begin; i + 4 <= end; i++)
        if (avwtest::sync_at(b, i)) return true;
    return false;
}

TEST(Damage, GarbageBeforeAndBetweenFramesHoldsNoSync) {
    Damaged d([](avw::Damage& g) {
        g.garbage_head = 1000;
        g.garbage_after.list = {2, 5};
        g.garbage_len = 300;
        g.seed = 3;
    });
    Parsed p = avwtest::parse(d.r.bytes);
    // One gap for the 1000 bytes at the head and one of 300 bytes behind each of data frames 2 and
    // 5. The parser reports them in file order.
    ASSERT_EQ(p.gaps.size(), 3u);
    EXPECT_EQ(p.gaps[0], (std::pair<size_t, size_t>{0, 1000}));
    for (size_t g = 1; g < 3; g++) EXPECT_EQ(p.gaps[g].second - p.gaps[g].first, 300u);
    EXPECT_EQ(p.gaps[1].first, d.data(2).offset + d.data(2).size);
    EXPECT_EQ(p.gaps[2].first, d.data(5).offset + d.data(5).size);
    for (auto [b, e] : p.gaps) {
        EXPECT_FALSE(holds_sync(d.r.bytes, b, e));
        EXPECT_NE(d.r.bytes[b], 0xFF);  // cannot complete a sync begun in front of it
        EXPECT_NE(d.r.bytes[b], 0x88);
    }
    // Damage-like content: runs of FF and near-syncs.
    size_t ff = 0;
    for (size_t i = 0; i < 1000; i++) ff += d.r.bytes[i] == 0xFF;
    // Evenly distributed random bytes would hold about 1000 / 256, or four, of this value. More
    // than 30 shows that the runs are put in on purpose.
    EXPECT_GT(ff, 30u);
    // Apart from the garbage, the frames are the clean ones.
    EXPECT_EQ(avwtest::data_frames(p).size(), 10u);
    // Copies the stretches between the gaps, with pos always at the end of the last gap, and then
    // the tail. Equality with the clean file shows that garbage moves frames but does not alter
    // their headers or timestamps.
    Bytes stripped;
    size_t pos = 0;
    for (auto [b, e] : p.gaps) {
        stripped.insert(stripped.end(), d.r.bytes.begin() + pos, d.r.bytes.begin() + b);
        pos = e;
    }
    stripped.insert(stripped.end(), d.r.bytes.begin() + pos, d.r.bytes.end());
    EXPECT_EQ(stripped, d.clean.bytes);
}

// Both faults keep the first half of a payload. A cut frame is followed directly by the next
// header, while truncation ends the file there.
TEST(Damage, CutPayloadAndTruncatedFile) {
    Damaged cut([](avw::Damage& g) { g.cut.list = {4}; });
    const avw::FrameRecord& f = cut.data(4);
    EXPECT_EQ(f.damage, "cut");
    // Makes sure the payload is long enough for the missing half to matter.
    ASSERT_GT(f.video_len, 100u);
    // The header still declares the whole payload; the next header follows half-way.
    EXPECT_EQ(avwtest::le(&cut.r.bytes[f.offset + 8], 4), f.video_len);
    EXPECT_EQ(f.video_offset + f.video_len / 2, f.offset + f.size);
    EXPECT_TRUE(avwtest::sync_at(cut.r.bytes, f.offset + f.size));
    // The kept part is rounded down, so the lost part is the length minus that half: of 101 bytes,
    // 50 stay and 51 go. Writing video_len / 2 here would be one short for odd lengths.
    EXPECT_EQ(cut.r.bytes.size(), cut.clean.bytes.size() - (f.video_len - f.video_len / 2));

    Damaged tr([](avw::Damage& g) { g.truncate = true; });
    const avw::FrameRecord& last = tr.r.frames.back();
    EXPECT_EQ(last.data_index, 9);
    EXPECT_EQ(last.damage, "truncated");
    EXPECT_EQ(tr.r.bytes.size(), last.video_offset + last.video_len / 2);
    // A truncated file is an exact prefix of the clean one; nothing in front of the break may
    // differ, the last header included.
    EXPECT_EQ(Bytes(tr.clean.bytes.begin(), tr.clean.bytes.begin() + tr.r.bytes.size()), tr.r.bytes);
}

TEST(Damage, BitFlipsHitPayloadsAtTheirRateAndRepeatWithTheSeed) {
    const double rate = 0.01;
    Damaged d([&](avw::Damage& g) {
        g.flip_rate = rate;
        g.seed = 42;
    });
    ASSERT_EQ(d.r.bytes.size(), d.clean.bytes.size());
    size_t eligible = 0, flipped = 0;
    std::map<int64_t, std::string> tags;
    for (const auto& f : d.r.frames) {
        if (f.kind != 0) continue;
        // Counts the bytes that may be hit: the sound and video payloads of data frames. Headers
        // and sub-frame tables are left out because flip_headers is off here.
        eligible += f.offset + f.size - f.audio_offset;
        tags[f.data_index] = f.damage;
    }
    for (size_t i = 0; i < d.r.bytes.size(); i++) {
        uint8_t x = d.r.bytes[i] ^ d.clean.bytes[i];
        if (!x) continue;
        flipped++;
        // Clearing the lowest set bit leaves zero only if a single bit was set: 0x10 & 0x0F is 0,
        // but 0x18 & 0x17 is 0x10.
        EXPECT_EQ(x & (x - 1), 0) << "more than one bit at " << i;
        // Only payloads: find the frame and check the byte lies behind its table.
        const avw::FrameRecord* owner = nullptr;
        for (const auto& f : d.r.frames)
            if (i >= f.offset && i < f.offset + f.size) owner = &f;
        ASSERT_NE(owner, nullptr) << i;
        EXPECT_GE(i, owner->audio_offset) << i;
        EXPECT_EQ(owner->kind, 0);
        // A data frame is laid out as header, table, sound, video, so a hit before video_offset is
        // in the sound. The record must carry the tag for that part.
        const char* tag = i < owner->video_offset ? "flip-audio" : "flip-video";
        EXPECT_NE(owner->damage.find(tag), std::string::npos) << i;
    }
    // The rate counts flipped bytes per payload byte. The hits are pseudo-random, so the count is
    // only required to lie within 40 percent of the expected number.
    double expected = rate * static_cast<double>(eligible);
    EXPECT_GT(static_cast<double>(flipped), 0.6 * expected);
    EXPECT_LT(static_cast<double>(flipped), 1.4 * expected);

    Damaged same([&](avw::Damage& g) {
        g.flip_rate = rate;
        g.seed = 42;
    });
    Damaged other([&](avw::Damage& g) {
        g.flip_rate = rate;
        g.seed = 43;
    });
    // The seed alone decides where the flips fall. A damaged file can thus be made again from its
    // options, and another seed gives another file.
    EXPECT_EQ(same.r.bytes, d.r.bytes);
    EXPECT_NE(other.r.bytes, d.r.bytes);

    Damaged headers([&](avw::Damage& g) {
        g.flip_rate = 0.05;
        g.flip_headers = true;
    });
    bool header_hit = false;
    for (const auto& f : headers.r.frames) header_hit |= f.damage.find("flip-header") != std::string::npos;
    EXPECT_TRUE(header_hit);
    // The first media-information frame stays whole so the file is still recognised.
    EXPECT_EQ(Bytes(headers.r.bytes.begin(), headers.r.bytes.begin() + 28),
              Bytes(headers.clean.bytes.begin(), headers.clean.bytes.begin() + 28));
}

// Each of these faults breaks a size limit, but the declared lengths agree with the bytes written.
// The parser therefore finds every frame and no gap.
TEST(Damage, OversizeSubframesEntriesAndPayloads) {
    Damaged d([](avw::Damage& g) {
        g.long_subframes.list = {1};
        g.long_subframe_len = 48;
        g.many_entries.list = {3};
        g.entries = 70;
        g.big_video.list = {6};
        g.big_video_len = 140000;
    });
    Parsed p = avwtest::parse(d.r.bytes);
    auto frames = avwtest::data_frames(p);
    ASSERT_EQ(frames.size(), 10u);
    EXPECT_TRUE(p.gaps.empty());

    const Frame& ls = *frames[1];
    ASSERT_EQ(ls.table.size(), 2u);
    for (size_t j = 0; j < 2; j++) {
        EXPECT_EQ(ls.table[j], 48);  // above the 36-byte limit
        // Data frame 1 carries sub-frames 2 and 3 of the input. The 32 real bytes of each stay in
        // front and 16 zeros bring them to 48.
        const Bytes& orig = d.t.in.audio[2 + j];
        EXPECT_EQ(Bytes(ls.subframes[j].begin(), ls.subframes[j].begin() + orig.size()), orig);
        EXPECT_EQ(Bytes(ls.subframes[j].begin() + orig.size(), ls.subframes[j].end()), Bytes(48 - orig.size(), 0));
    }
    EXPECT_EQ(d.data(1).damage, "long-subframes");

    const Frame& me = *frames[3];
    EXPECT_EQ(me.count, 70);  // above the 64-entry limit
    EXPECT_EQ(me.table[0], 32);
    EXPECT_EQ(me.table[1], 32);
    // The two real sub-frames come first and the other 68 entries declare no bytes. The table
    // grows without adding sound, and the video behind it must still be found intact.
    for (size_t j = 2; j < 70; j++) EXPECT_EQ(me.table[j], 0);
    EXPECT_EQ(me.video, Bytes(d.t.in.video.begin() + d.t.aus[3].offset,
                              d.t.in.video.begin() + d.t.aus[3].offset + d.t.aus[3].size));
    EXPECT_EQ(d.data(3).damage, "many-entries");

    const Frame& bv = *frames[6];
    EXPECT_EQ(bv.video_len, 140000u);  // above the 131072-byte limit
    const avw::AccessUnit& au = d.t.aus[6];
    ASSERT_EQ(bv.video.size(), 140000u);
    EXPECT_EQ(Bytes(bv.video.begin(), bv.video.begin() + au.size),
              Bytes(d.t.in.video.begin() + au.offset, d.t.in.video.begin() + au.offset + au.size));
    // A start code and NAL type 12, which is filler data in H.264. The 0x80 at the very end is the
    // stop bit that closes the unit.
    EXPECT_EQ(Bytes(bv.video.begin() + au.size, bv.video.begin() + au.size + 5), (Bytes{0, 0, 0, 1, 0x0C}));
    EXPECT_EQ(bv.video.back(), 0x80);
    // A sync inside the padding would let a reader that is searching for the next frame stop in
    // the middle of this payload.
    EXPECT_FALSE(holds_sync(bv.video, 0, bv.video.size()));
    // The filler is one more NAL unit of the same access unit.
    auto aus = avw::split_access_units(bv.video);
    ASSERT_EQ(aus.size(), 1u);
    EXPECT_EQ(aus[0].size, 140000u);
}

TEST(Damage, KindTwoZeroTimestampAndFalseMediaInformation) {
    Damaged d([](avw::Damage& g) {
        g.kind2_after.every = 4;
        g.other_kind_after.list = {8};
        g.other_kind = 9;
        g.zero_first_ts = true;
        g.media_info = {{5, 4095, 1023}, {7, 160, 120}};
    });
    Parsed p = avwtest::parse(d.r.bytes);
    std::string kinds;
    // One digit per frame in file order. This works because the kinds used here are all below 10.
    for (const Frame& f : p.frames) kinds += static_cast<char>('0' + f.kind);
    // kind 2 after data frames 4 and 8; claimed 4095x1023 before 5, restored before 7;
    // kind 9 after data frame 8, behind its kind 2.
    EXPECT_EQ(kinds, "1000002" "100" "10029" "0");
    for (const Frame& f : p.frames) {
        if (f.kind != 2 && f.kind != 9) continue;
        // The count and length are not zero, yet the next sync follows directly behind the 28-byte
        // header. A reader that skipped by these fields would jump over real frames. Data frame 9
        // comes last, so there is always a next header to check.
        EXPECT_NE(f.count, 0);  // fields that must not be followed
        EXPECT_NE(f.video_len, 0u);
        EXPECT_TRUE(avwtest::sync_at(d.r.bytes, f.offset + 28));
    }
    // Index 7 follows the first media information, data frames 0 to 4 and one kind 2 frame. The
    // claimed size has its width in bits 4 to 15 and its height in bits 16 to 25, both at their
    // maximum here.
    const Frame& mi = p.frames[7];
    ASSERT_EQ(mi.kind, 1);
    EXPECT_EQ((mi.video_len >> 4) & 0xFFF, 4095u);
    EXPECT_EQ((mi.video_len >> 16) & 0x3FF, 1023u);
    auto frames = avwtest::data_frames(p);
    // Only the video timestamp of the first data frame is zeroed. Its audio timestamp and the
    // following frame keep the normal time base.
    EXPECT_EQ(frames[0]->video_ts, 0u);
    EXPECT_EQ(frames[0]->audio_ts, avw::kDefaultStartUs);
    EXPECT_EQ(frames[1]->video_ts, avw::kDefaultStartUs + 40000);
}

TEST(Damage, DroppedDuplicatedAndZeroedFrames) {
    Damaged d([](avw::Damage& g) {
        g.drop.list = {2, 3};
        g.duplicate.list = {5};
        g.zero_blocks = {{2000, 300}};
    });
    Parsed p = avwtest::parse(d.r.bytes);
    auto frames = avwtest::data_frames(p);
    ASSERT_EQ(frames.size(), 9u);  // 10 - 2 dropped + 1 copy
    std::vector<uint64_t> ts;
    // Turns each timestamp back into the original frame number. Dropped frames leave a hole in
    // time instead of moving later ones forward, and the copy keeps the timestamp of its original.
    for (const Frame* f : frames) ts.push_back((f->video_ts - avw::kDefaultStartUs) / 40000);
    EXPECT_EQ(ts, (std::vector<uint64_t>{0, 1, 4, 5, 5, 6, 7, 8, 9}));
    // With frames 2 and 3 gone, number 5 and its copy stand at positions 3 and 4.
    EXPECT_EQ(frames[3]->video, frames[4]->video);
    EXPECT_EQ(frames[3]->subframes, frames[4]->subframes);
    EXPECT_EQ(d.r.subframes.size(), 18u);  // as in the file: 20 - 4 dropped + 2 copied
    size_t subs = 0;
    for (const Frame* f : frames) subs += f->subframes.size();
    EXPECT_EQ(subs, d.r.subframes.size());
    size_t dup = 0;
    // Only one of the two equal frames is tagged, so the manifest can tell the extra one from the
    // original.
    for (const auto& f : d.r.frames) dup += f.damage.find("duplicate") != std::string::npos;
    EXPECT_EQ(dup, 1u);
    // The zeroed range, and exactly the frames it touches are tagged.
    for (size_t i = 2000; i < 2300; i++) ASSERT_EQ(d.r.bytes[i], 0) << i;
    for (const auto& f : d.r.frames) {
        // Overlap of two half-open ranges, [offset, offset + size) and [2000, 2300). A frame that
        // ends exactly at 2000, or starts at 2300, is not touched.
        bool touches = f.offset < 2300 && f.offset + f.size > 2000;
        EXPECT_EQ(f.damage.find("zeroed") != std::string::npos, touches) << f.offset;
    }
}

// ---- AMR-NB and WAV -------------------------------------------------------------

TEST(Amr, EncodesStorageFramesThatDecodeBackToTheSpeech) {
    std::vector<int16_t> pcm = avwtest::tone(8000, 440);
    // 7950 samples are 49 whole blocks of 160 and a rest of 110, so 50 samples of silence complete
    // the last block.
    pcm.resize(8000 - 50);  // the last block is padded with silence
    auto frames = avw::encode_amr(pcm);
    ASSERT_EQ(frames.size(), 50u);
    for (const Bytes& f : frames) {
        // A 20 ms frame at 12.2 kbit/s has 244 bits, which take 31 bytes, plus the one-byte frame
        // header. At 4.75 kbit/s it is 95 bits, so 12 bytes plus one.
        ASSERT_EQ(f.size(), 32u);
        EXPECT_EQ(f[0], 0x3C);  // frame type 7 (12.2 kbit/s), quality bit set
    }
    EXPECT_EQ(avw::encode_amr(pcm, 0)[10].size(), 13u);  // 4.75 kbit/s

    Bytes file = avw::make_amr_file(frames);
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 6), (Bytes{'#', '!', 'A', 'M', 'R', '\n'}));
    std::vector<Bytes> back;
    std::string err;
    ASSERT_TRUE(avw::parse_amr_file(file, &back, &err));
    EXPECT_EQ(back, frames);
    file.resize(file.size() - 5);  // a cut last frame is dropped
    ASSERT_TRUE(avw::parse_amr_file(file, &back, &err));
    // The vector still held 50 frames from the call before, so this also shows that parsing
    // replaces its contents instead of appending to them.
    EXPECT_EQ(back.size(), 49u);
    // The wide-band signature has the same first five characters as the narrow-band one, so a
    // check that stopped short of the sixth would take it.
    EXPECT_FALSE(avw::parse_amr_file(Bytes{'#', '!', 'A', 'M', 'R', '-', 'W', 'B', '\n'}, &back, &err));
    EXPECT_FALSE(err.empty());

    std::vector<int16_t> out = avw::decode_amr(frames);
    ASSERT_EQ(out.size(), 50u * 160);
    // The codec delays a little: the best correlation over small lags is high.
    double best = 0;
    // Tries each delay of up to 199 samples. Samples 1000 to 6999 are compared, which skips the
    // start of the decoded sound and keeps i + lag below the 8000 samples available. Dividing by
    // the energy of both signals makes the result independent of loudness, with 1 for equal
    // shapes.
    for (size_t lag = 0; lag < 200; lag++) {
        double xy = 0, xx = 0, yy = 0;
        for (size_t i = 1000; i < 7000; i++) {
            xy += pcm[i] * static_cast<double>(out[i + lag]);
            xx += pcm[i] * static_cast<double>(pcm[i]);
            yy += out[i + lag] * static_cast<double>(out[i + lag]);
        }
        best = std::max(best, xy / std::sqrt(xx * yy));
    }
    EXPECT_GT(best, 0.9);
}

// Builds a WAV file in memory. The default data_len stands for "use the real length"; it is one
// below UINT32_MAX because that value itself is needed for the streamed-length case.
Bytes wav(uint16_t format, uint16_t channels, uint32_t rate, uint16_t bits, const std::vector<int16_t>& pcm,
          bool list_chunk = false, uint32_t data_len = UINT32_MAX - 1) {
    Bytes b;
    auto put = [&](uint64_t v, int n) {
        // Least significant byte first, as RIFF wants it: put(8000, 4) appends 40 1F 00 00.
        for (int i = 0; i < n; i++) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    auto tag = [&](const char* t) { b.insert(b.end(), t, t + 4); };
    tag("RIFF");
    // The overall RIFF size stays 0 in all these files. The good ones must still be read, so the
    // parser cannot rely on it.
    put(0, 4);
    tag("WAVE");
    if (list_chunk) {
        tag("LIST");
        // Declares 3 bytes although 4 follow, since RIFF chunks are padded to an even length. A
        // parser that skips just 3 would look for "fmt " one byte too early.
        put(3, 4);
        b.insert(b.end(), {1, 2, 3, 0});  // odd length, padded
    }
    tag("fmt ");
    put(16, 4);
    put(format, 2);
    put(channels, 2);
    put(rate, 4);
    put(rate * channels * bits / 8, 4);
    put(channels * bits / 8, 2);
    put(bits, 2);
    tag("data");
    put(data_len == UINT32_MAX - 1 ? pcm.size() * 2 : data_len, 4);
    // The cast to 16 bits comes before the widening, so -2 is written as FE FF, its two's
    // complement form.
    for (int16_t s : pcm) put(static_cast<uint16_t>(s), 2);
    return b;
}

TEST(Amr, WavInput) {
    std::vector<int16_t> pcm = {1, -2, 300, -32768, 32767};
    struct Case {
        const char* name;
        Bytes file;
        bool ok;
    };
    // The streamed length claims far more data than the file has, as from a writer that could not
    // go back to fill it in. The samples up to the end of the file count. Each refused format row
    // differs from the plain one in a single format field.
    const Case cases[] = {
        {"plain", wav(1, 1, 8000, 16, pcm), true},
        {"chunk before fmt", wav(1, 1, 8000, 16, pcm, true), true},
        {"streamed length", wav(1, 1, 8000, 16, pcm, false, 0xFFFFFFFF), true},
        {"16 kHz", wav(1, 1, 16000, 16, pcm), false},
        {"stereo", wav(1, 2, 8000, 16, pcm), false},
        {"8-bit", wav(1, 1, 8000, 8, pcm), false},
        {"float", wav(3, 1, 8000, 16, pcm), false},
        {"not RIFF", Bytes(64, 'x'), false},
        {"empty", Bytes{}, false},
    };
    for (const Case& c : cases) {
        std::vector<int16_t> got;
        std::string err;
        EXPECT_EQ(avw::parse_wav(c.file, &got, &err), c.ok) << c.name;
        if (c.ok) EXPECT_EQ(got, pcm) << c.name;
        else EXPECT_FALSE(err.empty()) << c.name;
    }
    Bytes no_data = wav(1, 1, 8000, 16, {});
    // Without samples the file ends in the 8 bytes of the data chunk header. Removing them leaves
    // a valid fmt chunk and no data chunk at all.
    no_data.resize(no_data.size() - 8);
    std::vector<int16_t> got;
    std::string err;
    EXPECT_FALSE(avw::parse_wav(no_data, &got, &err));
}

// ---- Command lines --------------------------------------------------------------

std::string bin(const char* name) { return std::string(PELMAR_BINARY_DIR) + "/bin/" + name; }

// The program's own output is discarded and only its exit status is returned. If the shell does
// not exit normally the result is -1, which matches none of the expected codes.
int run(const std::string& cmd) {
    int st = std::system((cmd + " >/dev/null 2>&1").c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string tmp_dir() {
    std::string d = std::string(PELMAR_BINARY_DIR) + "/tests/tools/tmp";
    std::system(("mkdir -p " + d).c_str());
    return d;
}

TEST(AvwriteCommand, ExitCodes) {
    const std::string w = bin("pelmar-avwrite"), d = tmp_dir();
    const std::string stream = avwtest::data_dir() + "aud_sei_slices_160x120.264";
    avw::write_file_atomic(d + "/bad.wav", wav(1, 1, 44100, 16, {1, 2, 3}));
    // Used both as a bad AMR file and as a video without any start code.
    avw::write_file_atomic(d + "/not.amr", Bytes(20, 'x'));
    Bytes big;  // 1440 x 1080: too high for the media-information frame
    for (const Bytes& n : {avwtest::sps(0, 90, 68, 0, 0, 4), avwtest::pps(0, 0), avwtest::slice({.idr = true})})
        big.insert(big.end(), n.begin(), n.end());
    avw::write_file_atomic(d + "/big.264", big);
    // Read before any command runs, because some rows name this stream as the output or manifest
    // and must leave it alone.
    const Bytes stream_before = avwtest::load(stream);
    struct Case {
        std::string args;
        int code;
    };
    // 2 means the command line was refused, 1 that it was accepted but an input or output failed,
    // 0 success. A size that does not fit is therefore 2 when typed in --media-info, but 1 when it
    // is found in big.264.
    const Case cases[] = {
        {"--help", 0},
        {"", 2},
        {"--video " + stream, 2},  // no output
        {"--frobnicate -o " + d + "/x.av", 2},
        {"--video " + stream + " --fps 0 -o " + d + "/x.av", 2},
        {"--video " + stream + " --fps abc -o " + d + "/x.av", 2},
        {"--video " + stream + " --fps 1/2 -o " + d + "/x.av", 2},
        {"--video " + stream + " --zero-block 10:0 -o " + d + "/x.av", 2},
        {"--video " + stream + " --other-kind-after 3:2 -o " + d + "/x.av", 2},
        {"--video - --wav - -o " + d + "/x.av", 2},
        {"--video - -o " + d + "/x.av < " + stream, 0},
        {"--video " + stream + " --audio-offset-us 12x -o " + d + "/x.av", 2},
        {"--video " + stream + " --fps 30000/1001 --audio-offset-us -40000 -o " + d + "/x.av", 0},
        {"--video " + stream + " --cut every:0 -o " + d + "/x.av", 2},
        {"--video " + stream + " --media-info 3:4096x480 -o " + d + "/x.av", 2},
        {"--video " + stream + " --video-only --audio-only -o " + d + "/x.av", 2},
        {"--audio-only --video " + stream + " -o " + d + "/x.av", 2},
        {"--video " + stream + " -o " + stream, 2},  // would overwrite its input
        {"--video " + stream + " -o " + d + "/x.av --manifest " + stream, 2},
        {"--video " + stream + " -o", 2},
        {"--video " + d + "/missing.264 -o " + d + "/x.av", 1},
        {"--video " + stream + " --wav " + d + "/bad.wav -o " + d + "/x.av", 1},
        {"--video " + stream + " --amr " + d + "/not.amr -o " + d + "/x.av", 1},
        {"--video " + d + "/not.amr -o " + d + "/x.av", 1},  // no access unit in it
        {"--video " + d + "/big.264 -o " + d + "/big.av", 1},
        {"--video " + stream + " -o /nonexistent-dir/x.av", 1},
        {"--video " + stream + " -o " + d + "/x.av", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(run(w + " " + c.args), c.code) << c.args;
    EXPECT_EQ(avwtest::load(stream), stream_before) << "an input was changed";

    const std::string a = bin("pelmar-amrdecode");
    EXPECT_EQ(run(a + " --help"), 0);
    EXPECT_EQ(run(a), 2);
    EXPECT_EQ(run(a + " " + d + "/x.av"), 2);
    EXPECT_EQ(run(a + " --bogus " + d + "/x.av -o " + d + "/x.pcm"), 2);
    EXPECT_EQ(run(a + " " + d + "/missing.av -o " + d + "/x.pcm"), 1);
    EXPECT_EQ(run(a + " " + d + "/not.amr -o " + d + "/x.pcm"), 1);
}

// The stream's timing is 1 unit per tick at a scale of 60. H.264 counts two ticks per frame, so
// this is 30 pictures per second, or 33333 us apart. An explicit --fps must win over it.
TEST(AvwriteCommand, FrameRateFromTheStreamUnlessGiven) {
    using avwtest::Slice;
    const std::string d = tmp_dir();
    Bytes stream;
    for (const Bytes& n : {avwtest::sps(0, 20, 15, 0, 0, 0, 1, 60), avwtest::pps(0, 0),
                           avwtest::slice(Slice{.idr = true}), avwtest::slice(Slice{.frame_num = 1, .poc_lsb = 2})})
        stream.insert(stream.end(), n.begin(), n.end());
    ASSERT_TRUE(avw::write_file_atomic(d + "/30fps.264", stream));
    struct Case {
        const char* args;
        uint64_t interval_us;
    };
    const Case cases[] = {{"", 33333}, {" --fps 25", 40000}, {" --fps 30000/1001", 33366}};
    for (const Case& c : cases) {
        ASSERT_EQ(run(bin("pelmar-avwrite") + " --video " + d + "/30fps.264 -o " + d + "/30fps.av" + c.args), 0);
        Parsed p = avwtest::parse(avwtest::load(d + "/30fps.av"));
        auto frames = avwtest::data_frames(p);
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_EQ(frames[1]->video_ts - frames[0]->video_ts, c.interval_us) << c.args;
    }
}

TEST(AvwriteCommand, WavToRecordingAndReferencePcm) {
    const std::string d = tmp_dir();
    const std::string stream = avwtest::data_dir() + "aud_sei_slices_160x120.264";
    // One second at 8000 samples per second, hence 50 sub-frames. At two per 40 ms frame they fill
    // 25 frames, of which the last 15 have no picture.
    avw::write_file_atomic(d + "/speech.wav", wav(1, 1, 8000, 16, avwtest::tone(8000, 500)));
    ASSERT_EQ(run(bin("pelmar-avwrite") + " --video " + stream + " --wav " + d + "/speech.wav --start-us " +
                  std::to_string(kStart) + " -o " + d + "/s.av --manifest " + d + "/s.manifest --subframes-out " +
                  d + "/s.amr"),
              0);
    Parsed p = avwtest::parse(avwtest::load(d + "/s.av"));
    auto frames = avwtest::data_frames(p);
    ASSERT_EQ(frames.size(), 25u);  // 1 s of speech outlasts the ten pictures
    EXPECT_EQ(frames[0]->video_ts, kStart);
    size_t subs = 0;
    for (const Frame* f : frames) subs += f->subframes.size();
    EXPECT_EQ(subs, 50u);

    std::ifstream m(d + "/s.manifest");
    size_t lines = 0;
    // Manifest lines starting with # are comments. The others must match the frames one for one,
    // media information included.
    for (std::string line; std::getline(m, line);) lines += line[0] != '#';
    EXPECT_EQ(lines, p.frames.size());

    const std::string a = bin("pelmar-amrdecode");
    ASSERT_EQ(run(a + " " + d + "/s.av -o " + d + "/from_av.pcm"), 0);
    ASSERT_EQ(run(a + " " + d + "/s.amr -o " + d + "/from_amr.pcm"), 0);
    Bytes pcm = avwtest::load(d + "/from_av.pcm");
    // Each sub-frame decodes to 160 samples of two bytes, 320 bytes in all. Decoding the recording
    // must give the same sound as decoding the sub-frames the writer saved beside it.
    EXPECT_EQ(pcm.size(), 50u * 320);
    EXPECT_EQ(pcm, avwtest::load(d + "/from_amr.pcm"));

    // The same speech given as an AMR storage file makes the same recording.
    ASSERT_EQ(run(bin("pelmar-avwrite") + " --video " + stream + " --amr " + d + "/s.amr --start-us " +
                  std::to_string(kStart) + " -o " + d + "/s2.av"),
              0);
    // Holds only because both runs get the same --start-us; the start time goes into the
    // timestamps of the frames.
    EXPECT_EQ(avwtest::load(d + "/s2.av"), avwtest::load(d + "/s.av"));
}

}  // namespace
