// Whole recordings through `pelmar-tool play`: the real engine, pipeline, decoder,
// renderer and sound output, checked against the fixtures' reference decodes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "format/av_format.h"
#include "platform/sys/sys.h"
#include "tests/media/tool_run.h"
#include "tests/snapshot/jpeg_probe.h"

namespace {

using toolrun::kData;
using toolrun::read_lines;
using toolrun::run;
using toolrun::ToolRun;

std::vector<int16_t> read_pcm(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::vector<char> b((std::istreambuf_iterator<char>(f)), {});
    std::vector<int16_t> s(b.size() / 2);
    std::memcpy(s.data(), b.data(), s.size() * 2);
    return s;
}

// The outputs of one test process, in a folder of its own.
std::string tmp(const std::string& name) {
    static toolrun::OutputDir dir("play_e2e_");
    return dir.path().empty() ? ::testing::TempDir() + "play_e2e_" + std::to_string(getpid()) + "_" + name
                              : dir.path() + name;
}

std::string dump(const ToolRun& r) {
    std::string s;
    for (const auto& l : r.lines) s += l + "\n";
    return s;
}

// The host's notification lines, in order, without the summary.
std::vector<std::string> notifications(const ToolRun& r) {
    std::vector<std::string> out;
    for (const auto& l : r.lines)
        if (l.rfind("pictures ", 0) != 0 && l.rfind("A/V offset", 0) != 0 && l.rfind("first picture", 0) != 0)
            out.push_back(l);
    return out;
}

}  // namespace

TEST(PlayRecording, EveryPictureAndEveryBlockInOrder) {
    const std::string md5 = tmp("clean.md5"), pcm = tmp("clean.pcm");
    ToolRun r = run("play --audio none --display none --frames-md5 " + md5 + " --pcm " + pcm + " " + kData +
                "clean_640x480.av");
    ASSERT_EQ(r.status, 0) << dump(r);
    EXPECT_EQ(read_lines(md5), read_lines(kData + "clean_640x480.md5"));
    EXPECT_EQ(read_pcm(pcm), read_pcm(kData + "clean_640x480.pcm"));

    // One FIRST_PICTURE, DURATION before it, positions rising, STOPPED last.
    auto n = notifications(r);
    ASSERT_FALSE(n.empty());
    EXPECT_EQ(n.back(), "STOPPED");
    int first = 0, duration_at = -1, first_at = -1;
    long last_pos = -1;
    for (size_t i = 0; i < n.size(); i++) {
        if (n[i] == "FIRST_PICTURE") first++, first_at = int(i);
        if (n[i].rfind("DURATION ", 0) == 0) duration_at = int(i);
        if (n[i].rfind("POSITION ", 0) == 0) {
            long p = std::stol(n[i].substr(9));
            EXPECT_GT(p, last_pos) << n[i];
            last_pos = p;
        }
    }
    EXPECT_EQ(first, 1);
    EXPECT_GE(duration_at, 0);
    EXPECT_LT(duration_at, first_at);
    EXPECT_TRUE(r.has("DURATION 4960")) << dump(r);
}

TEST(PlayRecording, VolumeHalvesEverySampleThroughTheSoundDevice) {
    const std::string pcm = tmp("half.pcm");
    ToolRun r = run("play --audio device --display none --volume 50 --pcm " + pcm + " " + kData + "damage_base.av");
    ASSERT_EQ(r.status, 0) << dump(r);
    auto got = read_pcm(pcm), ref = read_pcm(kData + "damage_base.pcm");
    ASSERT_EQ(got.size(), ref.size());
    for (size_t i = 0; i < ref.size(); i++)
        ASSERT_EQ(got[i], static_cast<int16_t>(ref[i] * 0.5)) << "sample " << i;
}

TEST(PlayRecording, SeekShowsTheFirstPictureAtOrAfterTheTarget) {
    // Key frames every second at 25 pictures per second: 2500 ms lies between two.
    const std::string md5 = tmp("seek.md5");
    ToolRun r = run("play --audio none --display none --seek-ms 2500 --frames-md5 " + md5 + " " + kData +
                "clean_640x480.av");
    ASSERT_EQ(r.status, 0) << dump(r);
    ASSERT_TRUE(r.has("SEEK 2500")) << dump(r);
    const auto ref = read_lines(kData + "clean_640x480.md5");
    std::string line;
    for (const auto& l : r.lines)
        if (l.rfind("first picture after seek ", 0) == 0) line = l;
    ASSERT_FALSE(line.empty()) << dump(r);
    // "first picture after seek <relative ms> <md5>": 2520 ms is picture 63.
    std::istringstream in(line.substr(25));
    long ms = 0;
    std::string digest;
    in >> ms >> digest;
    EXPECT_EQ(ms, 2520);
    ASSERT_GT(ref.size(), 63u);
    EXPECT_EQ(digest, ref[63]);
    // And playback goes on from there to the end, picture by picture.
    auto got = read_lines(md5);
    auto it = std::find(got.begin(), got.end(), ref[63]);
    ASSERT_NE(it, got.end());
    EXPECT_EQ(std::vector<std::string>(it, got.end()), std::vector<std::string>(ref.begin() + 63, ref.end()));
}

TEST(PlayRecording, EachSeekIsTimedToItsFirstPictureAtOrAfterItsTarget) {
    // Key frames every second, a picture every 40 ms: a seek forward between pictures, one
    // back (where pictures from before the seek lie beyond the target too) onto a picture,
    // and one forward from there.
    struct Case {
        long target_ms, picture;
    };
    const Case cases[] = {{2500, 63}, {600, 15}, {4010, 101}};
    std::string args = "play --audio none --display none";
    for (const Case& c : cases) args += " --seek-ms " + std::to_string(c.target_ms);
    ToolRun r = run(args + " " + kData + "clean_640x480.av");
    ASSERT_EQ(r.status, 0) << dump(r);
    const auto ref = read_lines(kData + "clean_640x480.md5");
    ASSERT_GT(ref.size(), 101u);

    // "SEEK T ms: X ms" once while playing, after its request, and once in the summary.
    const auto summary = std::find_if(r.lines.begin(), r.lines.end(),
                                      [](const std::string& l) { return l.rfind("pictures shown ", 0) == 0; });
    ASSERT_NE(summary, r.lines.end()) << dump(r);
    std::vector<std::string> firsts;
    for (auto it = summary; it != r.lines.end(); ++it)
        if (it->rfind("first picture after seek ", 0) == 0) firsts.push_back(it->substr(25));
    ASSERT_EQ(firsts.size(), std::size(cases)) << dump(r);
    auto request = r.lines.begin();
    for (size_t k = 0; k < std::size(cases); k++) {
        const Case& c = cases[k];
        const std::string prefix = "SEEK " + std::to_string(c.target_ms) + " ms: ";
        request = std::find(request, summary, "SEEK " + std::to_string(c.target_ms));
        ASSERT_NE(request, summary) << c.target_ms << "\n" << dump(r);
        std::vector<std::string> timed, summed;
        for (auto it = r.lines.begin(); it != r.lines.end(); ++it)
            if (it->rfind(prefix, 0) == 0) (it < summary ? timed : summed).push_back(*it);
        ASSERT_EQ(timed.size(), 1u) << dump(r);
        EXPECT_EQ(summed, timed);
        EXPECT_GT(std::find(r.lines.begin(), summary, timed[0]), request) << dump(r);
        // A number of milliseconds and nothing after it.
        const std::string took = timed[0].substr(prefix.size());
        ASSERT_GT(took.size(), 3u) << timed[0];
        EXPECT_EQ(took.substr(took.size() - 3), " ms") << timed[0];
        size_t used = 0;
        EXPECT_GT(std::stod(took, &used), 0.0) << timed[0];
        EXPECT_EQ(used, took.size() - 3) << timed[0];

        // The picture that timed it: the first at or after the target, as decoded.
        std::istringstream in(firsts[k]);
        long ms = -1;
        std::string digest;
        in >> ms >> digest;
        EXPECT_EQ(ms, c.picture * 40) << c.target_ms;
        EXPECT_EQ(digest, ref[size_t(c.picture)]) << c.target_ms;
    }
}

TEST(PlayRecording, PauseHoldsPictureAndClock) {
    ToolRun r = run("play --audio none --display none --pause 1000:1500 " + kData + "damage_base.av");
    ASSERT_EQ(r.status, 0) << dump(r);
    auto n = notifications(r);
    auto at = [&](const std::string& s) { return std::find(n.begin(), n.end(), s) - n.begin(); };
    ASSERT_LT(at("PAUSE"), at("PAUSED"));
    ASSERT_LT(at("PAUSED"), at("PLAY"));
    ASSERT_LT(at("PLAY"), long(n.size()));
    for (long i = at("PAUSED"); i < at("PLAY"); i++) EXPECT_NE(n[i].rfind("POSITION", 0), 0u) << n[i];
    std::string paused_pictures;
    for (const auto& l : r.lines)
        if (l.rfind("pictures while paused ", 0) == 0) paused_pictures = l;
    EXPECT_EQ(paused_pictures, "pictures while paused 0") << dump(r);
}

namespace {

double psnr(const uint8_t* a, const uint8_t* b, size_t n) {
    double se = 0;
    for (size_t i = 0; i < n; i++) se += double(a[i] - b[i]) * (a[i] - b[i]);
    if (se == 0) return 99;
    return 10 * std::log10(255.0 * 255.0 * double(n) / se);
}

}  // namespace

TEST(PlayRecording, SnapshotWhilePlayingDecodesBackToAShownPicture) {
    const std::string dir = tmp("snaps");
    sys::make_directory(dir);
    const std::string yuv = tmp("ref.yuv");
    std::remove(yuv.c_str());
    ToolRun d = run("decode --yuv " + yuv + " " + kData + "damage_base.av");
    ASSERT_EQ(d.status, 0) << dump(d);
    ToolRun r = run("play --audio none --display none --snapshot 1500 --snapshot-dir " + dir + " " + kData + "damage_base.av");
    ASSERT_EQ(r.status, 0) << dump(r);
    ASSERT_TRUE(r.has("CAPTURE")) << dump(r);
    std::string saved;
    for (const auto& l : r.lines)
        if (l.rfind("SNAPSHOT_SAVED ", 0) == 0) saved = l.substr(15);
    ASSERT_FALSE(saved.empty()) << dump(r);
    EXPECT_EQ(saved.rfind(dir, 0), 0u) << saved;
    RawPlanes planes;
    std::string error;
    ASSERT_TRUE(decode_raw_planes(saved, &planes, &error)) << error;
    const int w = planes.width, h = planes.height;
    std::vector<uint8_t> jpeg = planes.y;
    jpeg.insert(jpeg.end(), planes.u.begin(), planes.u.end());
    jpeg.insert(jpeg.end(), planes.v.begin(), planes.v.end());
    // The snapshot is the picture shown right after the request, in the full range: the
    // closest of the reference pictures, within 45 dB.
    std::ifstream f(yuv, std::ios::binary);
    std::vector<uint8_t> all((std::istreambuf_iterator<char>(f)), {});
    const size_t frame = size_t(w) * h * 3 / 2;
    ASSERT_EQ(jpeg.size(), frame);
    double best = 0;
    for (size_t off = 0; off + frame <= all.size(); off += frame)
        best = std::max(best, psnr(jpeg.data(), full_range_i420(all.data() + off, w, h).data(), frame));
    EXPECT_GE(best, 45.0);
    std::remove(saved.c_str());
}

namespace {

struct Frame {
    int picture;
    std::string damage;
};

// The data frames of a fixture's manifest: picture index and damage.
std::vector<Frame> manifest(const std::string& name) {
    std::vector<Frame> out;
    std::ifstream f(kData + name + ".manifest");
    for (std::string l; std::getline(f, l);) {
        if (l.empty() || l[0] == '#') continue;
        std::istringstream in(l);
        std::vector<std::string> c;
        for (std::string x; std::getline(in, x, '\t');) c.push_back(x);
        if (c.size() >= 11 && c[2] == "0") out.push_back({std::stoi(c[4]), c[10]});
    }
    return out;
}

std::vector<bool> key_pictures(const std::string& recording) {
    sys::ReadFile file;
    std::vector<bool> keys;
    if (!file.open((kData + recording).c_str())) return keys;
    av::FileSource src(&file);
    av::FrameWalker walk(src, 0, true);
    av::WalkedFrame fr;
    while (walk.next(&fr))
        if (fr.header.kind == 0 && fr.header.video_length > 0) keys.push_back(fr.key);
    return keys;
}

}  // namespace

// Damaged recordings play to their end, and every picture whose group of pictures
// was not damaged up to it is shown exactly as in the clean decode.
TEST(PlayRecording, DamagedRecordingsPlayToTheEndAndShowEveryUndamagedPicture) {
    const auto ref = read_lines(kData + "damage_base.md5");
    const auto keys = key_pictures("damage_base.av");
    ASSERT_EQ(keys.size(), ref.size());
    // Damage that leaves every picture intact.
    const std::set<std::string> harmless = {"-", "flip-audio", "kind2", "zero-ts", "garbage"};
    const char* variants[] = {"damaged_garbage", "damaged_cut", "damaged_flips", "damaged_flips_headers",
                              "damaged_big_video", "damaged_huge_count", "damaged_kind2",
                              "damaged_long_subframes", "damaged_many_entries", "damaged_media_info",
                              "damaged_truncated", "damaged_zero_first_ts"};
    for (const char* v : variants) {
        SCOPED_TRACE(v);
        const std::string md5 = tmp(std::string(v) + ".md5");
        ToolRun r = run("play --audio none --display none --frames-md5 " + md5 + " " + kData + v + ".av");
        ASSERT_EQ(r.status, 0) << dump(r);
        EXPECT_EQ(notifications(r).back(), "STOPPED");
        std::map<int, std::string> damage;
        for (const Frame& f : manifest(v))
            if (!harmless.count(f.damage)) damage[f.picture] = f.damage;
        // A wrong picture size shows every picture, but not at the reference size.
        if (std::string(v) == "damaged_media_info") continue;
        std::set<std::string> shown;
        for (const auto& l : read_lines(md5)) shown.insert(l);
        bool spoiled = false;
        int missing = 0;
        for (size_t p = 0; p < ref.size(); p++) {
            if (keys[p]) spoiled = false;
            if (damage.count(int(p))) spoiled = true;
            if (!spoiled && !shown.count(ref[p])) missing++, ADD_FAILURE() << "picture " << p << " not shown";
        }
        EXPECT_EQ(missing, 0);
    }
}

namespace {

std::vector<char> read_bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<char>((std::istreambuf_iterator<char>(f)), {});
}

void write_bytes(const std::string& path, const std::vector<char>& b) {
    std::ofstream f(path, std::ios::binary);
    f.write(b.data(), std::streamsize(b.size()));
}

// File offset of data frame `data` in a fixture, from its manifest.
size_t data_frame_offset(const std::string& name, int data) {
    std::ifstream f(kData + name + ".manifest");
    for (std::string l; std::getline(f, l);) {
        if (l.empty() || l[0] == '#') continue;
        std::istringstream in(l);
        std::vector<std::string> c;
        for (std::string x; std::getline(in, x, '\t');) c.push_back(x);
        if (c.size() >= 4 && c[2] == "0" && std::stoi(c[3]) == data) return std::stoul(c[0]);
    }
    return 0;
}

}  // namespace

// Each picture is shown at the size in force when its frame was read, so a size change
// resizes none of the pictures queued before it.
TEST(PlayRecording, PictureSizeChangeTakesEffectInStreamOrder) {
    const std::string md5 = tmp("size_change.md5");
    ToolRun r = run("play --audio none --display none --frames-md5 " + md5 + " " + kData + "size_change.av");
    ASSERT_EQ(r.status, 0) << dump(r);
    EXPECT_EQ(read_lines(md5), read_lines(kData + "size_change.md5"));
}

// The first media-information frame comes after data frame 2: pictures 0 to 2 have no
// size and are not shown; picture 3 is the first shown, and all after it follow.
TEST(PlayRecording, FirstPictureAfterALateMediaInformationFrameIsShown) {
    const std::vector<char> clean = read_bytes(kData + "clean_640x480.av");
    const size_t frame3 = data_frame_offset("clean_640x480", 3);
    ASSERT_GT(frame3, 28u);
    ASSERT_EQ(data_frame_offset("clean_640x480", 0), 28u);  // the media information is the first 28 bytes
    std::vector<char> late(clean.begin() + 28, clean.begin() + long(frame3));
    late.insert(late.end(), clean.begin(), clean.begin() + 28);
    late.insert(late.end(), clean.begin() + long(frame3), clean.end());
    const std::string av = tmp("late_info.av"), md5 = tmp("late_info.md5");
    write_bytes(av, late);
    const auto ref = read_lines(kData + "clean_640x480.md5");
    ASSERT_GT(ref.size(), 3u);
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        ToolRun r = run("play --audio none --display none --frames-md5 " + md5 + " " + av);
        ASSERT_EQ(r.status, 0) << dump(r);
        EXPECT_EQ(read_lines(md5), std::vector<std::string>(ref.begin() + 3, ref.end()));
    }
    std::remove(av.c_str());
}

// A file that holds no recording, or cannot be opened, is refused with one line that
// names it and says why, and exit status 1, by every subcommand that reads recordings.
TEST(PlayRecording, FileThatIsNotARecordingIsRefusedWithAReason) {
    const std::string text = tmp("text.av"), empty = tmp("empty.av"), noise = tmp("noise.av");
    const std::string missing = tmp("missing.av");
    write_bytes(text, std::vector<char>{'h', 'e', 'l', 'l', 'o', '\n'});
    write_bytes(empty, {});
    std::vector<char> bytes(4000);
    for (size_t i = 0; i < bytes.size(); i++) bytes[i] = char(i % 7 == 0 ? 0xFF : i * 13);  // FF runs, no sync
    write_bytes(noise, bytes);
    std::remove(missing.c_str());
    struct Case { std::string file, play, decode; };
    const Case cases[] = {
        {text, text + " holds no recording.", text + " holds no recording."},
        {empty, empty + " holds no recording.", empty + " holds no recording."},
        {noise, noise + " holds no recording.", noise + " holds no recording."},
        {missing, "Cannot open " + missing + ": no such file or directory",
         "Cannot open " + missing + ": no such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        ToolRun p = run("play --audio none --display none " + c.file);
        EXPECT_EQ(p.status, 1);
        EXPECT_EQ(p.lines, std::vector<std::string>{"pelmar-tool play: " + c.play});
        ToolRun d = run("decode --md5 " + c.file);
        EXPECT_EQ(d.status, 1);
        EXPECT_EQ(d.lines, std::vector<std::string>{"decode: " + c.decode});
    }
    ToolRun probe = run("probe " + missing);
    EXPECT_EQ(probe.status, 1);
    EXPECT_EQ(probe.lines, std::vector<std::string>{"pelmar-tool probe: Cannot open " + missing +
                                                    ": no such file or directory"});
    ToolRun folder = run("play --audio none --display none " + ::testing::TempDir());
    EXPECT_EQ(folder.status, 1);
    ASSERT_EQ(folder.lines.size(), 1u);
    EXPECT_NE(folder.lines[0].find(": is a directory"), std::string::npos) << folder.lines[0];
    for (const auto& f : {text, empty, noise}) std::remove(f.c_str());
}
