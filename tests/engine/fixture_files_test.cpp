// The index and the engine over the project's fixture recordings (tests/data/av), made
// by the recording writer with real H.264 and AMR-NB, checked against the manifests the
// writer keeps beside them (one line per frame as written).
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "format/key_frame_index.h"
#include "tests/engine/test_host.h"

namespace {

struct ManifestLine {
    uint64_t offset = 0, size = 0;
    int kind = 0;
    uint64_t video_ts = 0, audio_ts = 0;
    uint32_t video_len = 0, subframes = 0;
    bool key = false;
    std::string damage;
};

std::string data_dir() { return std::string(PELMAR_SOURCE_DIR) + "/tests/data/av/"; }

bool read_manifest(const std::string& path, std::vector<ManifestLine>* out) {
    std::ifstream in(path);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream f(line);
        ManifestLine m;
        int data, picture;
        uint32_t entries, key;
        f >> m.offset >> m.size >> m.kind >> data >> picture >> m.video_ts >> m.audio_ts >> entries >> m.video_len >>
            m.subframes >> key >> m.damage;
        m.key = key != 0;
        if (!f) return false;
        out->push_back(m);
    }
    return true;
}

struct Expected {
    std::vector<std::pair<uint64_t, uint64_t>> keys;  // offset, timestamp
    uint64_t first = 0, last = 0;
    uint32_t video_frames = 0, subframes = 0;
};

Expected expected_from(const std::vector<ManifestLine>& lines) {
    Expected e;
    for (const ManifestLine& m : lines) {
        if (m.kind != 0) continue;
        if (m.key) e.keys.push_back({m.offset, m.video_ts});
        if (m.video_len > 0) {
            if (e.first == 0) e.first = m.video_ts;
            e.last = m.video_ts;
            e.video_frames++;
        }
        e.subframes += m.subframes;
    }
    if (e.video_frames == 0) {
        // Sound only: every data frame with sound is an entry, timed by its audio.
        for (const ManifestLine& m : lines) {
            if (m.kind != 0 || m.subframes == 0) continue;
            e.keys.push_back({m.offset, m.audio_ts});
            if (e.first == 0) e.first = m.audio_ts;
            e.last = m.audio_ts;
        }
    }
    return e;
}

// Recordings whose frames all walk as written: clean ones, and damage that leaves the
// headers and tables intact or lies between frames.
const char* const kWalkable[] = {
    "clean_640x480", "clean_1280x720", "video_only_320x240", "audio_only", "size_change", "damage_base",
    "damaged_garbage", "damaged_flips", "damaged_kind2", "damaged_big_video", "damaged_long_subframes",
    "damaged_media_info", "damaged_zero_first_ts", "damaged_drop_duplicate", "demo",
};

std::string recording_path(const std::string& name) {
    return name == "demo" ? std::string(PELMAR_SOURCE_DIR) + "/samples/demo.av" : data_dir() + name + ".av";
}

TEST(FixtureRecordings, IndexMatchesTheManifests) {
    int checked = 0;
    for (const char* name : kWalkable) {
        std::vector<ManifestLine> lines;
        if (!read_manifest(data_dir() + name + ".manifest", &lines)) continue;
        const Expected e = expected_from(lines);
        sys::ReadFile file;
        ASSERT_TRUE(file.open(recording_path(name).c_str())) << name;
        av::FileSource src(&file);
        av::KeyFrameIndex idx;
        ASSERT_TRUE(idx.allocate());
        ASSERT_TRUE(av::build_key_frame_index(src, &idx));
        EXPECT_EQ(idx.mode, av::IndexMode::kDense) << name;
        ASSERT_EQ(idx.count, e.keys.size()) << name;
        for (uint32_t i = 0; i < idx.count; i++) {
            EXPECT_EQ(idx.offsets[i], e.keys[i].first) << name << " entry " << i;
            EXPECT_EQ(idx.timestamps[i], e.keys[i].second) << name << " entry " << i;
        }
        EXPECT_EQ(idx.first_timestamp, e.first) << name;
        EXPECT_EQ(idx.last_timestamp, e.last) << name;
        // Every key frame is a seek target of its own (one stamped 0 lies before the start),
        // and a target just after it lands on it too.
        for (const auto& [offset, ts] : e.keys) {
            if (ts < e.first) continue;
            for (uint64_t target : {ts, std::min(ts + 1, e.last)}) {
                src.seek(0);
                EXPECT_TRUE(av::seek_to_time(src, idx, target)) << name;
                EXPECT_EQ(src.tell(), static_cast<int64_t>(offset)) << name << " target " << target;
            }
        }
        checked++;
    }
    if (checked == 0) GTEST_SKIP() << "no fixture recordings in " << data_dir();
    EXPECT_EQ(checked, static_cast<int>(std::size(kWalkable)));
}

// The engine queues every picture and sub-frame of a clean recording and plays it out.
TEST(FixtureRecordings, EnginePlaysEveryFrame) {
    const char* const names[] = {"clean_640x480", "video_only_320x240", "audio_only", "size_change"};
    int checked = 0;
    for (const char* name : names) {
        std::vector<ManifestLine> lines;
        if (!read_manifest(data_dir() + name + ".manifest", &lines)) continue;
        const Expected e = expected_from(lines);
        host::Host h;
        const std::string path = recording_path(name);
        PlayerCallbacks cb = host::Slot<0>::table(&h, path.c_str());
        PlayerContext* ctx = AVCreate(&cb);
        ASSERT_NE(ctx, nullptr) << name;
        EXPECT_EQ(h.duration, e.last - e.first) << name;
        EXPECT_TRUE(host::wait_for([&] { auto s = h.states(); return s.size() == 2 && s.back() == 3; }, 20000)) << name;
        AVDestroy(ctx);
        EXPECT_EQ(h.video_decodes.load(), static_cast<int>(e.video_frames)) << name;
        EXPECT_EQ(h.count(host::Event::kDisplay), e.video_frames) << name;
        EXPECT_EQ(h.audio_decodes.load(), static_cast<int>(e.subframes)) << name;
        checked++;
    }
    if (checked == 0) GTEST_SKIP() << "no fixture recordings in " << data_dir();
}

// Every damaged variant plays to the end and stops.
TEST(FixtureRecordings, DamagedVariantsPlayToTheEnd) {
    const char* const names[] = {
        "damaged_cut", "damaged_truncated", "damaged_flips", "damaged_flips_headers", "damaged_long_subframes",
        "damaged_many_entries", "damaged_huge_count", "damaged_big_video", "damaged_kind2", "damaged_other_kind",
        "damaged_media_info", "damaged_zero_first_ts", "damaged_drop_duplicate", "damaged_zeroed", "damaged_garbage",
    };
    int checked = 0;
    for (const char* name : names) {
        const std::string path = recording_path(name);
        if (!sys::path_exists(path)) continue;
        host::Host h;
        PlayerCallbacks cb = host::Slot<0>::table(&h, path.c_str());
        PlayerContext* ctx = AVCreate(&cb);
        ASSERT_NE(ctx, nullptr) << name;
        EXPECT_TRUE(host::wait_for([&] { auto s = h.states(); return s.size() == 2 && s.back() == 3; }, 20000)) << name;
        EXPECT_GT(h.count(host::Event::kDisplay), 50u) << name;
        EXPECT_EQ(AVDestroy(ctx), 1);
        checked++;
    }
    if (checked == 0) GTEST_SKIP() << "no fixture recordings in " << data_dir();
}

}  // namespace
