// The committed recordings agree with their manifests and references, the damaged
// ones hold their damage and nothing else, and the sample is what it says.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/tools/test_util.h"

namespace {

using avwtest::Bytes;

// One manifest row, with members in the order manifest() extracts them. Kind 0 rows describe data
// frames; in a kind 1 row video_len carries the packed picture size instead of a length.
struct Line {
    uint64_t offset, size;
    int kind;
    int64_t data, picture;
    uint64_t video_ts, audio_ts;
    uint32_t entries, video_len, subframes;
    int key;
    // A lone "-" marks an unchanged frame. Tags are searched as substrings, and the column cannot
    // hold spaces because >> stops at the first one.
    std::string damage;
};

// Blank lines and lines starting with # are skipped. A path that cannot be opened gives an empty
// vector without a failure here, so noticing that is left to the caller.
std::vector<Line> manifest(const std::string& path) {
    std::vector<Line> out;
    std::ifstream f(path);
    for (std::string s; std::getline(f, s);) {
        if (s.empty() || s[0] == '#') continue;
        std::istringstream in(s);
        Line l;
        in >> l.offset >> l.size >> l.kind >> l.data >> l.picture >> l.video_ts >> l.audio_ts >> l.entries >>
            l.video_len >> l.subframes >> l.key >> l.damage;
        EXPECT_FALSE(in.fail()) << path << ": " << s;
        out.push_back(l);
    }
    return out;
}

std::string av_path(const std::string& name) {
    return name == "demo" ? std::string(PELMAR_SOURCE_DIR) + "/samples/demo.av" : avwtest::data_dir() + name + ".av";
}

std::vector<std::string> lines_of(const std::string& path) {
    std::vector<std::string> v;
    std::ifstream f(path);
    for (std::string s; std::getline(f, s);) v.push_back(s);
    return v;
}

// Scanning the directory brings a new .av file into the manifest test with no list to edit, so
// each one needs a .manifest with the same stem.
std::vector<std::string> all_recordings() {
    std::vector<std::string> names = {"demo"};
    for (const auto& e : std::filesystem::directory_iterator(avwtest::data_dir()))
        if (e.path().extension() == ".av") names.push_back(e.path().stem().string());
    std::sort(names.begin(), names.end());
    return names;
}

Bytes frame_bytes(const Bytes& file, const Line& l) {
    return Bytes(file.begin() + static_cast<ptrdiff_t>(l.offset),
                 file.begin() + static_cast<ptrdiff_t>(l.offset + l.size));
}

// pos holds the end of the previous row. Rows must follow file order without overlap and the last
// must end where the file ends, so the manifest accounts for the whole recording.
TEST(Fixtures, EveryRecordingMatchesItsManifest) {
    auto names = all_recordings();
    EXPECT_GE(names.size(), 24u);
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        Bytes file = avwtest::load(av_path(name));
        std::vector<Line> m = manifest(avwtest::data_dir() + name + ".manifest");
        ASSERT_FALSE(file.empty());
        ASSERT_FALSE(m.empty());
        uint64_t pos = 0;
        for (const Line& l : m) {
            ASSERT_GE(l.offset, pos);
            if (l.offset > pos) {
                // Only garbage lies between frames, and it holds no sync.
                EXPECT_EQ(name, "damaged_garbage");
                // Tests the four-byte windows that fit inside the gap. For a gap of bytes 100 to
                // 109, i runs from 100 to 106, so the sync of the frame at 110 is not touched.
                for (uint64_t i = pos; i + 4 <= l.offset; i++) EXPECT_FALSE(avwtest::sync_at(file, i)) << i;
            }
            ASSERT_LE(l.offset + l.size, file.size());
            pos = l.offset + l.size;
            // Such a frame's header may itself be altered and cannot be held against the row; its
            // position and size were checked above.
            if (l.damage.find("flip-header") != std::string::npos || l.damage.find("zeroed") != std::string::npos)
                continue;
            const uint8_t* h = &file[l.offset];
            EXPECT_TRUE(avwtest::sync_at(file, l.offset)) << l.offset;
            EXPECT_EQ(h[5], l.kind) << l.offset;
            EXPECT_EQ(avwtest::le(h + 6, 2), l.entries) << l.offset;
            EXPECT_EQ(avwtest::le(h + 8, 4), l.video_len) << l.offset;
            EXPECT_EQ(avwtest::le(h + 12, 8), l.video_ts) << l.offset;
            EXPECT_EQ(avwtest::le(h + 20, 8), l.audio_ts) << l.offset;
            if (l.kind == 0 && l.damage == "-") {
                const uint8_t* v = &file[l.offset + l.size - l.video_len];
                // A key picture opens with a four-byte start code and a NAL unit of type 7, an
                // SPS: 0x67 & 0x1F is 7. The length test comes first so that a frame with little
                // or no video is not read past its end.
                bool key = l.video_len >= 8 && v[0] == 0 && v[1] == 0 && v[2] == 0 && v[3] == 1 && (v[4] & 0x1F) == 7;
                EXPECT_EQ(key, l.key == 1) << l.offset;
            }
            if (l.kind == 0 && l.damage == "-") {
                // Two entries, two sub-frames and 1000 bytes of video give 28 + 4 + 64 + 1000 =
                // 1096, the first 28 being the header.
                EXPECT_EQ(l.size, 28 + 2ull * l.entries + l.subframes * 32 + l.video_len);
            }
        }
        EXPECT_EQ(pos, file.size());
    }
}

struct Clean {
    const char* name;
    uint32_t width, height;
    bool video, audio;
};
const Clean kClean[] = {
    {"demo", 640, 480, true, true},           {"clean_640x480", 640, 480, true, true},
    {"clean_1280x720", 1280, 720, true, true}, {"video_only_320x240", 320, 240, true, false},
    {"audio_only", 640, 480, false, true},    {"clean_320x240_30fps", 320, 240, true, true},
    {"clean_350x286", 350, 286, true, true},    {"size_change", 320, 240, true, true},
    {"damage_base", 640, 480, true, true},
};

TEST(Fixtures, CleanRecordingsMatchTheirReferences) {
    for (const Clean& c : kClean) {
        SCOPED_TRACE(c.name);
        Bytes file = avwtest::load(av_path(c.name));
        std::vector<Line> m = manifest(avwtest::data_dir() + std::string(c.name) + ".manifest");
        ASSERT_FALSE(m.empty());
        // A clean recording opens with a kind 1 frame. Only this first size is compared, so the
        // table's width and height are the opening ones.
        EXPECT_EQ(m[0].kind, 1);
        EXPECT_EQ(m[0].video_len, avw::picture_size_word(c.width, c.height));
        size_t pictures = 0, subframes = 0;
        for (const Line& l : m) {
            EXPECT_EQ(l.damage, "-");
            pictures += l.kind == 0 && l.video_len > 0;
            subframes += l.subframes;
        }
        if (c.video) {
            // One digest line belongs to each data frame that has video. Their number and form are
            // checked here, not their values.
            auto md5 = lines_of(avwtest::data_dir() + std::string(c.name) + ".md5");
            EXPECT_EQ(md5.size(), pictures);
            for (const std::string& s : md5) EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos);
            for (const std::string& s : md5) EXPECT_EQ(s.size(), 32u);
        } else {
            EXPECT_EQ(pictures, 0u);
        }
        if (!c.audio) {
            EXPECT_EQ(subframes, 0u);
            continue;
        }
        // The reference PCM is the decode of exactly the sub-frames in the file.
        std::vector<Bytes> subs;
        // data_frames() returns pointers into this object, so it has to stay a named local that
        // outlives the loop.
        avwtest::Parsed parsed = avwtest::parse(file);
        for (const avwtest::Frame* f : avwtest::data_frames(parsed))
            subs.insert(subs.end(), f->subframes.begin(), f->subframes.end());
        EXPECT_EQ(subs.size(), subframes);
        std::vector<int16_t> pcm = avw::decode_amr(subs);
        Bytes ref = avwtest::load(avwtest::data_dir() + std::string(c.name) + ".pcm");
        // Stopping on a size mismatch keeps memcmp inside both buffers. The comparison is of raw
        // bytes, so the reference must be in the machine's own byte order.
        ASSERT_EQ(ref.size(), pcm.size() * 2);
        EXPECT_EQ(std::memcmp(ref.data(), pcm.data(), ref.size()), 0);
    }
}

TEST(Fixtures, DamagedRecordingsHoldTheirDamageAndOtherwiseTheBaseFrames) {
    struct Damaged {
        const char* name;
        const char* tag;  // at least one frame carries it; empty: the damage lies between frames
    };
    const Damaged kDamaged[] = {
        {"damaged_garbage", ""},
        {"damaged_cut", "cut"},
        {"damaged_truncated", "truncated"},
        {"damaged_flips", "flip-video"},
        {"damaged_flips_headers", "flip-"},
        {"damaged_long_subframes", "long-subframes"},
        {"damaged_many_entries", "many-entries"},
        {"damaged_huge_count", "many-entries"},
        {"damaged_big_video", "big-video"},
        {"damaged_kind2", "kind2"},
        {"damaged_other_kind", "other-kind"},
        {"damaged_media_info", "media-info"},
        {"damaged_zero_first_ts", "zero-ts"},
        {"damaged_drop_duplicate", "duplicate"},
        {"damaged_zeroed", "zeroed"},
    };
    Bytes base = avwtest::load(av_path("damage_base"));
    std::vector<Line> base_m = manifest(avwtest::data_dir() + "damage_base.manifest");
    std::vector<const Line*> base_data;
    for (const Line& l : base_m)
        if (l.kind == 0) base_data.push_back(&l);
    for (const Damaged& d : kDamaged) {
        SCOPED_TRACE(d.name);
        Bytes file = avwtest::load(av_path(d.name));
        std::vector<Line> m = manifest(avwtest::data_dir() + std::string(d.name) + ".manifest");
        size_t tagged = 0, intact = 0, data = 0;
        for (const Line& l : m) {
            // find("") succeeds at position 0 of any string, so without the *d.tag test an empty
            // tag would count each row.
            if (l.damage.find(d.tag) != std::string::npos && *d.tag) tagged++;
            if (l.kind != 0) continue;
            data++;
            // A negative index turns huge in the cast and fails here too, before it can be used on
            // base_data below.
            ASSERT_LT(static_cast<size_t>(l.data), base_data.size());
            if (l.damage != "-") continue;
            intact++;
            EXPECT_EQ(frame_bytes(file, l), frame_bytes(base, *base_data[static_cast<size_t>(l.data)])) << l.data;
        }
        if (std::string(d.name) == "damaged_drop_duplicate") {
            // Three data frames are gone and one is there twice: a base of 100 would give 98.
            EXPECT_EQ(data, base_data.size() - 3 + 1);
        } else {
            EXPECT_EQ(data, base_data.size());
        }
        if (*d.tag) {
            EXPECT_GT(tagged, 0u);
        }
        EXPECT_GT(intact, data / 2);
    }
    // What the names promise, beyond the tags.
    auto find = [](const std::vector<Line>& m, auto pred) {
        // An empty manifest yields false, so an unreadable one fails the expectation instead of
        // passing it.
        for (const Line& l : m)
            if (pred(l)) return true;
        return false;
    };
    auto m = manifest(avwtest::data_dir() + "damaged_huge_count.manifest");
    EXPECT_TRUE(find(m, [](const Line& l) { return l.kind == 0 && l.entries == 20000; }));
    m = manifest(avwtest::data_dir() + "damaged_many_entries.manifest");
    EXPECT_TRUE(find(m, [](const Line& l) { return l.kind == 0 && l.entries == 70; }));
    m = manifest(avwtest::data_dir() + "damaged_long_subframes.manifest");
    Bytes ls = avwtest::load(av_path("damaged_long_subframes"));
    EXPECT_TRUE(find(m, [&](const Line& l) {
        // Offset 28 is just past the header, where the first table entry holds the first
        // sub-frame's length. With no entries those bytes would belong to the video, hence the
        // entries test before it.
        return l.kind == 0 && l.entries > 0 && avwtest::le(&ls[l.offset + 28], 2) > 36;
    }));
    m = manifest(avwtest::data_dir() + "damaged_big_video.manifest");
    EXPECT_TRUE(find(m, [](const Line& l) { return l.kind == 0 && l.video_len > 131072; }));
    m = manifest(avwtest::data_dir() + "damaged_media_info.manifest");
    EXPECT_TRUE(find(m, [](const Line& l) { return l.kind == 1 && l.video_len == avw::picture_size_word(4095, 1023); }));
    m = manifest(avwtest::data_dir() + "damaged_kind2.manifest");
    EXPECT_TRUE(find(m, [](const Line& l) { return l.kind == 2; }));
    m = manifest(avwtest::data_dir() + "damaged_zero_first_ts.manifest");
    EXPECT_TRUE(find(m, [](const Line& l) { return l.kind == 0 && l.data == 0 && l.video_ts == 0; }));
    Bytes tr = avwtest::load(av_path("damaged_truncated"));
    EXPECT_LT(tr.size(), base.size());
}

TEST(Fixtures, SampleIsTwentySecondsOf640x480WithSpeechAndKeyFramesEverySecond) {
    Bytes file = avwtest::load(av_path("demo"));
    EXPECT_LT(file.size(), 3u * 1024 * 1024);
    avwtest::Parsed p = avwtest::parse(file);
    EXPECT_TRUE(p.gaps.empty());
    ASSERT_EQ(p.frames[0].kind, 1);
    EXPECT_EQ(p.frames[0].video_len, avw::picture_size_word(640, 480));
    auto frames = avwtest::data_frames(p);
    ASSERT_EQ(frames.size(), 500u);
    // 500 frames have 499 intervals between them, and 499 * 40000 = 19960000. In microseconds that
    // is 25 frames a second, with the span one frame short of 20 seconds.
    EXPECT_EQ(frames.back()->video_ts - frames.front()->video_ts, 19960000u);
    size_t subs = 0;
    for (size_t i = 0; i < frames.size(); i++) {
        const Bytes& v = frames[i]->video;
        ASSERT_GE(v.size(), 8u);
        bool key = v[0] == 0 && v[1] == 0 && v[2] == 0 && v[3] == 1 && (v[4] & 0x1F) == 7;
        EXPECT_EQ(key, i % 25 == 0) << i;
        subs += frames[i]->subframes.size();
    }
    // Two sub-frames per data frame on average; at AMR's 20 ms each, 1000 of them last the same 20
    // seconds.
    EXPECT_EQ(subs, 1000u);
}

}  // namespace
