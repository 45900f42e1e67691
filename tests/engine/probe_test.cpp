// pelmar-tool probe: exit codes and the JSON report, run as a program.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "tests/engine/fixtures.h"

namespace {

using fixture::kBase;

// code stays -1 when the program could not be started or did not exit normally, a value that no
// test expects.
struct ToolRun {
    int code = -1;
    std::string out;
};

// The shell splits args at spaces, so one string can carry several arguments and an empty one adds
// none. Only standard output is kept, as the tests match nothing from standard error.
ToolRun run_tool(const std::string& args) {
    const std::string cmd = std::string(PELMAR_BINARY_DIR) + "/bin/pelmar-tool " + args + " 2>/dev/null";
    ToolRun r;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    // Called after the loop has read to the end of the output, so the program is not cut off while
    // it still writes. The status packs more than the exit code, hence the macros.
    int status = pclose(p);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

ToolRun run_probe(const std::string& args) { return run_tool("probe " + args); }

TEST(Probe, ExitCodes) {
    fixture::TempDir dir;
    const std::string garbage = dir.file("garbage.av");
    avw::FrameBuilder g;
    g.raw(fixture::Bytes(1000, 0x42));
    ASSERT_TRUE(g.save(garbage));
    const std::string empty = dir.file("empty.av");
    ASSERT_TRUE(fixture::write_sparse(empty, 0, {}));
    struct Case { std::string args; int code; };
    // 2 stands for a command line that can't be accepted: no path, two paths, an unknown option, a
    // seek value that is absent, negative or has trailing letters, or two output forms at once. 1
    // stands for a well-formed command whose file can't be opened or holds no frame.
    const Case cases[] = {
        {"--help", 0},
        {"", 2},
        {"--bogus " + garbage, 2},
        {"--seek", 2},
        {"--json --text " + garbage, 2},
        {"--sha256 " + garbage, 1},  // no frame header: nothing to fingerprint either
        {"--seek -5 " + garbage, 2},
        {"--seek 12x " + garbage, 2},
        {garbage + " " + garbage, 2},
        {dir.file("missing.av"), 1},
        {dir.file(""), 1},  // a folder
        {garbage, 1},       // no frame header
        {empty, 1},
    };
    for (const Case& c : cases) EXPECT_EQ(run_probe(c.args).code, c.code) << c.args;
}

TEST(Probe, JsonReport) {
    fixture::TempDir dir;
    const std::string path = dir.file("rec.av");
    avw::FrameBuilder b;
    // Three stray bytes push the first header to offset 3. They must come back as resync_bytes,
    // and every later position includes them.
    b.raw({1, 2, 3});
    b.media_info(640, 480);
    // The empty middle subframe still takes its 2 length bytes but is not counted: audio_subframes
    // is 2 + 1 + 0 = 3 over the three data frames.
    b.data(kBase, kBase, {fixture::amr(), {}, fixture::amr()}, fixture::key_payload(100));
    b.data(kBase + 40000, kBase + 60000, {fixture::amr()}, fixture::delta_payload(100));
    // A bare 28-byte header of kind 2, counted apart from the data frames. It also moves the
    // second key frame on by 28.
    b.header(2, 0, 0, 0, 0);
    b.data(kBase + 80000, kBase + 80000, {}, fixture::key_payload(100));
    ASSERT_TRUE(b.save(path));
    // Stray bytes, media info, two data frames and the bare header: 3 + 28 + 198 + 162 + 28 = 419.
    // A data frame is 28 bytes, 2 per subframe, the sound and the video.
    const uint64_t second_key = 3 + 28 + (28 + 6 + 64 + 100) + (28 + 2 + 32 + 100) + 28;
    // 50000 falls back to the key frame at 31, 80000 is exactly the last timestamp and still
    // succeeds, and 80001 is one microsecond past it and is refused with position 0.
    ToolRun r = run_probe("--json --seek 50000 --seek 80000 --seek 80001 " + path);
    ASSERT_EQ(r.code, 0);
    const std::string expect[] = {
        "{\"file\": \"" + path + "\", \"size\": " + std::to_string(b.bytes().size()) + ",",
        "\"index\": {\"mode\": \"dense\", \"count\": 2, \"entries\": [[31, " + std::to_string(kBase) + "], [" +
            std::to_string(second_key) + ", " + std::to_string(kBase + 80000) + "]],",
        "\"first_timestamp\": " + std::to_string(kBase) + ", \"last_timestamp\": " + std::to_string(kBase + 80000) + "},",
        "\"duration_us\": 80000,",
        "\"seeks\": [{\"offset_us\": 50000, \"ok\": true, \"position\": 31}, "
        "{\"offset_us\": 80000, \"ok\": true, \"position\": " + std::to_string(second_key) + "}, "
        "{\"offset_us\": 80001, \"ok\": false, \"position\": 0}]",
        "\"frames\": {\"data\": 3, \"media_info\": 1, \"kind2\": 1, \"other_kinds\": 0, \"video_payloads\": 3, "
        "\"audio_subframes\": 3, \"resync_bytes\": 3, \"unsearched_from\": 0, \"unsearched_bytes\": 0}",
        "\"media_info\": [{\"offset\": 3, \"width\": 640, \"height\": 480, \"samples_per_subframe\": 160, "
        "\"sample_rate\": 8000}]}",
    };
    // Each fragment is looked for on its own, so a mismatch names the part that differs, and
    // fields between the fragments may change freely.
    for (const std::string& e : expect) EXPECT_NE(r.out.find(e), std::string::npos) << e << "\nin:\n" << r.out;

    ToolRun text = run_probe(path);
    EXPECT_EQ(text.code, 0);
    EXPECT_NE(text.out.find("00:00:00"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("640 x 480"), std::string::npos) << text.out;
}

// Zeros a device preallocated, or a file that is nothing but zeros, are not walked to
// their end: the walk gives up a search limit past the last frame and says where. The
// 8 GiB file of zeros once took probe minutes; the recording's tail is still reported.
TEST(Probe, LongStretchesWithoutFramesAreNotReadToTheirEnd) {
    fixture::TempDir dir;
    avw::FrameBuilder b;
    b.media_info(640, 480);
    // Key frames fall at i = 0 and 25, and the last picture at 49 * 40000 = 1960000, the duration
    // expected below whatever the length of the tail.
    for (int i = 0; i < 50; i++)
        b.data(kBase + i * 40000, kBase + i * 40000, {fixture::amr()},
               i % 25 ? fixture::delta_payload(100) : fixture::key_payload(100));
    const fixture::Bytes rec = b.bytes();
    const std::string tail = dir.file("zero_tail.av");
    constexpr uint64_t kGiB = 1ull << 30;
    ASSERT_TRUE(fixture::write_sparse(tail, rec.size() + kGiB, {{0, rec}}));
    ToolRun r = run_probe("--json " + tail);
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("\"duration_us\": 1960000,"), std::string::npos) << r.out;
    const std::string key = "\"unsearched_from\": ";
    const size_t at = r.out.find(key);
    ASSERT_NE(at, std::string::npos) << r.out;
    // stoull stops at the first character that is not a digit, so the rest of the report can stay
    // in the string.
    const uint64_t from = std::stoull(r.out.substr(at + key.size()));
    // The walk may not give up inside the recording, and must do so within 64 MiB after it, with 1
    // MiB of slack.
    EXPECT_GE(from, rec.size());
    EXPECT_LE(from, rec.size() + (64ull << 20) + (1 << 20));
    // The two figures must add up to the file size, so that no byte goes unaccounted for between
    // the place where the walk stopped and the end.
    EXPECT_NE(r.out.find("\"unsearched_bytes\": " + std::to_string(rec.size() + kGiB - from) + "}"),
              std::string::npos) << r.out;

    const std::string zeros = dir.file("zeros.av");
    ASSERT_TRUE(fixture::write_sparse(zeros, 8 * kGiB, {}));
    // With no frame anywhere the result is the same exit code as for a garbage file.
    EXPECT_EQ(run_probe(zeros).code, 1);
}

// A recording of sound only (every data frame with video length 0): probe reports its
// duration from the audio timestamps and seeks to the data frame at or before the
// target; play seeks it once its sound has started and resumes the sound there.
TEST(SoundOnlyTools, ProbeReportsTheDurationAndPlaySeeks) {
    fixture::TempDir dir;
    const std::string path = dir.file("sound.av");
    avw::FrameBuilder b;
    b.media_info(640, 480);
    // The first timestamp, the video one, is 0 and the payload is empty, so a duration of 99 *
    // 40000 = 3960000 can only come from the audio timestamps.
    for (int i = 0; i < 100; i++) b.data(0, kBase + i * 40000, {fixture::amr(), fixture::amr()}, {});
    ASSERT_TRUE(b.save(path));
    // Header, two 2-byte lengths and two 32-byte subframes make 96 bytes. A target of 1500000 is
    // 37.5 frames in, so it rounds down to frame 37 at 28 + 37 * 96 = 3580.
    constexpr uint64_t kFrameBytes = 28 + 4 + 64;
    ToolRun probe = run_probe("--json --seek 1500000 " + path);
    ASSERT_EQ(probe.code, 0);
    const std::string expect[] = {
        "\"first_timestamp\": " + std::to_string(kBase) + ", \"last_timestamp\": " + std::to_string(kBase + 99 * 40000),
        "\"duration_us\": 3960000, \"timeline\": \"audio\",",
        "{\"offset_us\": 1500000, \"ok\": true, \"position\": " + std::to_string(28 + 37 * kFrameBytes) + "}",
    };
    for (const std::string& e : expect) EXPECT_NE(probe.out.find(e), std::string::npos) << e << "\nin:\n" << probe.out;

    // 2000 ms is exactly frame 50, so the first sound after the seek must carry the target time
    // itself, with no rounding down.
    ToolRun play = run_tool("play --audio none --display none --seek-ms 2000 " + path);
    ASSERT_EQ(play.code, 0) << play.out;
    EXPECT_NE(play.out.find("DURATION 3960\n"), std::string::npos) << play.out;
    EXPECT_NE(play.out.find("SEEK 2000\n"), std::string::npos) << play.out;
    EXPECT_NE(play.out.find("first sound after seek 2000\n"), std::string::npos) << play.out;
    EXPECT_NE(play.out.find("STOPPED\n"), std::string::npos) << play.out;
}

// --sha256 fingerprints the file as sha256sum does; --text prints the information
// panel's lines, the same facts the JSON carries.
TEST(Probe, Sha256AndThePanelText) {
    fixture::TempDir dir;
    const std::string path = dir.file("rec.av");
    avw::FrameBuilder b;
    b.media_info(320, 240);
    fixture::Bytes sps = fixture::key_payload(100);
    // Profile, constraint flags and level follow the SPS type byte in H.264: 66 is Baseline and 31
    // is level 3.1. The fixture's fill bytes would otherwise be read as these.
    sps[5] = 66, sps[6] = 0, sps[7] = 31;
    for (int i = 0; i < 50; i++)
        b.data(kBase + i * 40000, kBase + i * 40000, {fixture::amr()}, i % 25 ? fixture::delta_payload(100) : sps);
    // Four bytes after the last frame belong to no frame, so they must show up as one skipped
    // place at size - 4 and not as a cut end.
    b.raw({7, 7, 7, 7});
    ASSERT_TRUE(b.save(path));
    FILE* p = popen(("sha256sum " + path).c_str(), "r");
    ASSERT_TRUE(p);
    // 64 hex digits and a zero that fread leaves in place, so hex can be used as a C string. The
    // file name that sha256sum prints after them is not read.
    char hex[65] = {};
    ASSERT_EQ(fread(hex, 1, 64, p), 64u);
    pclose(p);

    ToolRun json = run_probe("--json --sha256 " + path);
    ASSERT_EQ(json.code, 0) << json.out;
    // kBase is 22:13:20 UTC on that day. Pictures 40000 apart give 25 per second, and key frames
    // at pictures 0 and 25 leave a single interval of 1000000, so mean and maximum agree.
    const std::string expect[] = {
        "\"sha256\": \"" + std::string(hex) + "\",",
        "\"first_time\": \"2023-11-14 22:13:20.000\", \"last_time\": \"2023-11-14 22:13:21.960\"",
        "\"sizes\": [{\"width\": 320, \"height\": 240, \"first_us\": " + std::to_string(kBase) +
            ", \"last_us\": " + std::to_string(kBase + 49 * 40000) + ", \"pictures\": 50}]",
        "\"frame_rate\": 25.000,",
        "\"key_frames\": {\"count\": 2, \"mean_interval_us\": 1000000, \"max_interval_us\": 1000000}",
        "\"sound\": {\"codec\": \"AMR-NB\", \"frame_types\": [7], \"blocks\": 50, \"empty_subframes\": 0}",
        "\"damage\": {\"skipped_bytes\": 4, \"skipped_places\": 1, \"skipped\": [[" +
            std::to_string(b.bytes().size() - 4) + ", 4]], \"cut_end\": null}",
        "\"text\": \"Baseline, level 3.1\"}",
    };
    for (const std::string& e : expect) EXPECT_NE(json.out.find(e), std::string::npos) << e << "\nin:\n" << json.out;
    // Without the option the field is still present, as null.
    EXPECT_NE(run_probe("--json " + path).out.find("\"sha256\": null,"), std::string::npos);

    ToolRun text = run_probe("--text --sha256 " + path);
    ASSERT_EQ(text.code, 0) << text.out;
    // rfind with position 0 can only match at the start, so the panel must open with this line,
    // and the name comes without its folder.
    EXPECT_EQ(text.out.rfind("Name: rec.av\n", 0), 0u) << text.out;
    for (const std::string& l : {"SHA-256: " + std::string(hex) + "\n", std::string("Profile: Baseline, level 3.1\n"),
                                 std::string("Frame rate: 25.000 per second, measured\n")})
        EXPECT_NE(text.out.find(l), std::string::npos) << l << "\nin:\n" << text.out;
    EXPECT_NE(run_probe("--sha256 " + path).out.find("sha256       " + std::string(hex) + "\n"), std::string::npos);
}

// play --sha256 prints the background fingerprint before it ends; a snapshot taken while
// it plays carries the recording, the picture's position and recording time, and (the
// small file being long hashed by then) the fingerprint.
TEST(PlayTool, Sha256AndSnapshotProvenance) {
    fixture::TempDir dir;
    const std::string rec = std::string(PELMAR_SOURCE_DIR) + "/tests/data/av/damage_base.av";
    FILE* p = popen(("sha256sum " + rec).c_str(), "r");
    ASSERT_TRUE(p);
    char hex[65] = {};
    ASSERT_EQ(fread(hex, 1, 64, p), 64u);
    pclose(p);
    // dir.file("") is the temp folder with a trailing slash, so the snapshot is removed along with
    // it.
    ToolRun play = run_tool("play --audio none --display none --sha256 --snapshot 1500 --snapshot-dir " + dir.file("") +
                            " " + rec);
    ASSERT_EQ(play.code, 0) << play.out;
    EXPECT_NE(play.out.find("SHA256 " + std::string(hex) + "\n"), std::string::npos) << play.out;
    const size_t at = play.out.find("SNAPSHOT_SAVED ");
    ASSERT_NE(at, std::string::npos) << play.out;
    // 15 is the length of the marker with its space; the path runs from there to the end of the
    // line.
    const std::string saved = play.out.substr(at + 15, play.out.find('\n', at) - at - 15);
    EXPECT_EQ(saved.find(".jpg"), saved.size() - 4) << saved;  // named as ever
    FILE* f = fopen(saved.c_str(), "rb");
    ASSERT_TRUE(f) << saved;
    std::string jpeg;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) jpeg.append(buf, n);
    fclose(f);
    // The comment segment: FF FE, a 16-bit length, the text.
    const size_t com = jpeg.find("\xFF\xFE");
    ASSERT_NE(com, std::string::npos);
    // The length is big-endian and counts its own two bytes, hence the - 2. The casts matter
    // because a plain char may be signed, and a byte of 0x80 or more would spoil the sum.
    const size_t len = (uint8_t(jpeg[com + 2]) << 8 | uint8_t(jpeg[com + 3])) - 2;
    const std::string comment = jpeg.substr(com + 4, len);
    const std::string head = "Recording: damage_base.av; position: 0:00:0";
    EXPECT_EQ(comment.rfind(head, 0), 0u) << comment;
    EXPECT_NE(comment.find("; source SHA-256: " + std::string(hex)), std::string::npos) << comment;
    // The position and the recording time name the same picture: the recording starts at
    // 2024-01-23 08:53:20.000, and the capture was asked for at 1.5 s of its 2.96 s.
    const size_t pos = comment.find("position: ") + 10, recorded = comment.find("; recorded: ") + 12;
    const std::string position = comment.substr(pos, 11), when = comment.substr(recorded, 23);
    ASSERT_EQ(position.substr(0, 5), "0:00:") << comment;
    // Reads seconds at 5 and milliseconds at 8: "0:00:01.520" gives 1 * 1000 + 520 = 1520.
    const int ms = std::stoi(position.substr(5, 2)) * 1000 + std::stoi(position.substr(8, 3));
    EXPECT_GE(ms, 1500) << comment;
    EXPECT_LE(ms, 2960) << comment;
    char want[32];
    // Rebuilds the recording time from the position: 1520 gives 08:53:21.520. Up to 2960 the
    // seconds reach 22 at most, so no carry into the minutes is needed.
    std::snprintf(want, sizeof want, "2024-01-23 08:53:%02d.%03d", 20 + ms / 1000, ms % 1000);
    EXPECT_EQ(when, want) << comment;
    // DateTimeOriginal in the EXIF block, as EXIF writes dates.
    EXPECT_NE(jpeg.find("2024:01:23 08:53:" + std::to_string(20 + ms / 1000)), std::string::npos);
}

}  // namespace
