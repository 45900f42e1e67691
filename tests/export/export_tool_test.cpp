// pelmar-tool export and verify, run as programs on the committed fixtures. Debian's
// ffmpeg and ffprobe read the exports back: the pictures must decode to the MD5s of our
// own decode of the recording, the speech to the reference PCM, and nothing may be
// reported as an error.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "export/export_clip.h"
#include "export/json_reader.h"
#include "format/sha256.h"
#include "platform/sys/sys.h"
#include "tests/engine/fixtures.h"
#include "tools/avwriter/av_writer.h"

namespace {

const std::string kData = std::string(PELMAR_SOURCE_DIR) + "/tests/data/av/";
const std::string kTool = std::string(PELMAR_BINARY_DIR) + "/bin/pelmar-tool";
constexpr uint64_t kStart640 = 1701234567000000ull;  // clean_640x480.av's first timestamp

// rc stays -1 when the command could not be started or did not exit normally, a value that no
// expected exit code in these tests equals.
struct ToolRun {
    int rc = -1;
    std::string out, err;
};

std::string read_all(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

void write_all(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << bytes;
}

ToolRun run(const std::string& cmd, const fixture::TempDir& dir) {
    // popen gives one stream only, so stderr goes to a file. The next run in the same directory
    // overwrites it, which is why it is read into the result before returning.
    const std::string err = dir.file("stderr.txt");
    ToolRun r;
    FILE* p = popen((cmd + " 2>" + err).c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    const int st = pclose(p);
    r.rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.err = read_all(err);
    return r;
}

std::string sha256(const std::string& path) {
    std::string hex;
    // The fallback word can never equal a real hex digest, so a file that cannot be read fails a
    // comparison with a recorded hash.
    return av::sha256_file(path, &hex) == av::HashResult::kDone ? hex : "unreadable";
}

// Empty lines are dropped, so counts are of lines with text, and callers may look at l[0] without
// checking the length.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (!l.empty()) out.push_back(l);
    return out;
}

// Runs `pelmar-tool export ARGS`, checking that the source is unchanged after it.
ToolRun export_clip(const std::string& args, const std::string& source, const fixture::TempDir& dir) {
    const std::string before = sha256(source);
    ToolRun r = run(kTool + " export " + args, dir);
    EXPECT_EQ(sha256(source), before) << "the source changed: " << args;
    return r;
}

// Our own decode of a recording: one MD5 per picture.
std::vector<std::string> our_md5s(const std::string& av, const fixture::TempDir& dir) {
    return lines(run(kTool + " decode --md5 " + av, dir).out);
}

// pts_s is the timestamp multiplied by the stream's time base. bytes is the size of the raw
// picture, which tells one picture size from another.
struct DecodedPicture {
    double pts_s = 0;
    size_t bytes = 0;
    std::string md5;
};

// ffmpeg's decode of the export's video, every picture in its own size.
std::vector<DecodedPicture> ffmpeg_pictures(const std::string& path, const fixture::TempDir& dir,
                                            std::string* errors) {
    // passthrough stops ffmpeg from repeating or dropping pictures to hold a constant rate, and
    // autoscale 0 stops it from scaling later pictures to the size of the first. framemd5 then
    // prints one line per decoded picture.
    const ToolRun r = run("ffmpeg -nostdin -v error -i " + path +
                          " -map 0:v -fps_mode passthrough -autoscale 0 -f framemd5 -",
                      dir);
    *errors = r.err;
    std::vector<DecodedPicture> out;
    double tb = 0;
    for (const std::string& l : lines(r.out)) {
        int num = 0, den = 0;
        // The time base comes in a header line ahead of the pictures, so tb is set before it is
        // used. With "#tb 0: 1/1000", a pts of 40 becomes 0.04 s. A zero denominator is ignored.
        if (std::sscanf(l.c_str(), "#tb 0: %d/%d", &num, &den) == 2 && den) tb = double(num) / den;
        if (l[0] == '#') continue;
        long long stream, dts, pts, duration, size;
        char md5[64] = {};
        if (std::sscanf(l.c_str(), "%lld, %lld, %lld, %lld, %lld, %63s", &stream, &dts, &pts, &duration, &size,
                        md5) == 6)
            out.push_back({static_cast<double>(pts) * tb, static_cast<size_t>(size), md5});
    }
    return out;
}

std::vector<std::string> md5s_of(const std::vector<DecodedPicture>& pics) {
    std::vector<std::string> out;
    for (const auto& p : pics) out.push_back(p.md5);
    return out;
}

clip::JsonValue ffprobe(const std::string& path, const fixture::TempDir& dir) {
    const ToolRun r = run("ffprobe -v error -show_format -show_streams -of json " + path, dir);
    clip::JsonValue v;
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_TRUE(clip::parse_json(r.out, &v)) << r.out;
    return v;
}

std::vector<int16_t> pcm_of(const std::string& bytes) {
    std::vector<int16_t> s(bytes.size() / 2);
    // Samples are little-endian: bytes 0x34 0x12 give 0x1234. Going through uint8_t keeps a low
    // byte of 0x80 or more from being sign-extended over the high byte. An odd last byte is
    // dropped by the division above.
    for (size_t i = 0; i < s.size(); i++)
        s[i] = static_cast<int16_t>(static_cast<uint8_t>(bytes[2 * i]) | static_cast<uint8_t>(bytes[2 * i + 1]) << 8);
    return s;
}

// Signal-to-noise ratio of `got` against `ref`, with got shifted by `shift` samples.
double snr_db(const std::vector<int16_t>& ref, const std::vector<int16_t>& got, int shift) {
    double signal = 0, noise = 0;
    // Leaves out 200 samples (25 ms at 8 kHz) at each end, so a shift of up to 160 either way
    // stays inside a track of the same length. A reference of 400 samples or fewer leaves nothing
    // to sum.
    for (size_t i = 200; i + 200 < ref.size(); i++) {
        const long j = static_cast<long>(i) + shift;
        // A position outside got counts as silence, so a track that is too short adds noise and is
        // not read past its end.
        const double g = j >= 0 && static_cast<size_t>(j) < got.size() ? got[static_cast<size_t>(j)] : 0;
        signal += double(ref[i]) * ref[i];
        noise += (g - ref[i]) * (g - ref[i]);
    }
    // The floor of 1 on the noise avoids a division by zero when the tracks are identical. A
    // signal 100 times the noise gives 20 dB.
    return 10 * std::log10(signal / std::max(noise, 1.0));
}

// gtest builds a new fixture object for each test, so each has its own directory and outputs of
// the same name do not meet between tests.
class ExportTool : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir_.ok()); }
    fixture::TempDir dir_;
};

TEST_F(ExportTool, EveryContainerCarriesOurPicturesBitForBit) {
    const std::string in = kData + "clean_640x480.av";
    const std::vector<std::string> ours = our_md5s(in, dir_);
    // 5 s at 25 pictures a second. Checked first, because two empty lists would also compare equal
    // further down.
    ASSERT_EQ(ours.size(), 125u);
    for (const char* ext : {"mkv", "mp4", "3gp"}) {
        const std::string out = dir_.file(std::string("whole.") + ext);
        const ToolRun r = export_clip(in + " " + out, in, dir_);
        ASSERT_EQ(r.rc, 0) << ext << ": " << r.err;
        std::string errors;
        const auto pics = ffmpeg_pictures(out, dir_, &errors);
        EXPECT_EQ(errors, "") << ext;
        // Compares count, order and content at once. The time tolerance in the loop below is just
        // over 1 ms, enough for a container that stores times rounded to milliseconds.
        EXPECT_EQ(md5s_of(pics), ours) << ext;
        // The pictures keep their times: 25 per second from 0.
        for (size_t i = 0; i < pics.size(); i++) EXPECT_NEAR(pics[i].pts_s, i * 0.04, 0.0011) << ext << " " << i;
    }
}

TEST_F(ExportTool, ProbeFindsTheStreamsDurationAndCreationTime) {
    const std::string in = kData + "clean_640x480.av";
    struct Case {
        const char* name;
        const char* args;
        std::vector<std::string> codecs;
    };
    // With no --audio option, mkv and 3gp keep the AMR speech while mp4 gets AAC. The last two
    // rows override that default.
    const Case cases[] = {
        {"a.mkv", "", {"h264", "amr_nb"}},
        {"a.3gp", "", {"h264", "amr_nb"}},
        {"a.mp4", "", {"h264", "aac"}},
        {"b.mkv", "--audio aac", {"h264", "aac"}},
        {"b.mp4", "--audio none", {"h264"}},
    };
    for (const Case& c : cases) {
        const std::string out = dir_.file(c.name);
        ASSERT_EQ(export_clip(std::string(c.args) + " " + in + " " + out, in, dir_).rc, 0) << c.name;
        const clip::JsonValue v = ffprobe(out, dir_);
        std::vector<std::string> codecs;
        for (const auto& s : v["streams"].items) codecs.push_back(s["codec_name"].text);
        // The order counts as well: the video stream has to come first, which the width check
        // below relies on.
        EXPECT_EQ(codecs, c.codecs) << c.name;
        EXPECT_EQ(v["streams"].items.at(0)["width"].number, 640) << c.name;
        // 125 pictures of 40 ms make 5.0 s; the tolerance is one picture.
        EXPECT_NEAR(std::atof(v["format"]["duration"].text.c_str()), 5.0, 0.04) << c.name;
        // The recording's first timestamp, 1701234567 s after the Unix epoch, written as UTC.
        EXPECT_EQ(v["format"]["tags"]["creation_time"].text, "2023-11-29T05:09:27.000000Z") << c.name;
    }
    // A recording without sound gets no (empty) sound track.
    const std::string silent = kData + "video_only_320x240.av", out = dir_.file("silent.mkv");
    ASSERT_EQ(export_clip(silent + " " + out, silent, dir_).rc, 0);
    const clip::JsonValue v = ffprobe(out, dir_);
    ASSERT_EQ(v["streams"].items.size(), 1u);
    EXPECT_EQ(v["streams"].items[0]["codec_name"].text, "h264");
    EXPECT_NEAR(std::atof(v["format"]["duration"].text.c_str()), 3.0, 0.034);
}

TEST_F(ExportTool, CopiedSpeechDecodesToTheReferencePcm) {
    const std::string in = kData + "clean_640x480.av";
    const std::string ref = read_all(kData + "clean_640x480.pcm");
    // 125 data frames with two sub-frames each give 250 blocks, and a block is 160 samples of 2
    // bytes, or 20 ms at 8 kHz.
    ASSERT_EQ(ref.size(), 250u * 320);
    for (const char* ext : {"mkv", "3gp"}) {
        // The exports have different names, but speech.amr is shared by both passes, so the
        // extraction below needs -y to replace the one from the first pass.
        const std::string out = dir_.file(std::string("speech.") + ext), amr = dir_.file("speech.amr");
        ASSERT_EQ(export_clip(in + " " + out, in, dir_).rc, 0) << ext;
        // The frames as the container holds them, decoded by the same decoder as the reference.
        const ToolRun r = run("ffmpeg -nostdin -v error -y -i " + out + " -map 0:a -c copy -f amr " + amr, dir_);
        ASSERT_EQ(r.rc, 0) << r.err;
        const std::string file = read_all(amr);
        std::vector<avw::Bytes> frames;
        std::string error;
        ASSERT_TRUE(avw::parse_amr_file(avw::Bytes(file.begin(), file.end()), &frames, &error)) << error;
        const std::vector<int16_t> pcm = avw::decode_amr(frames);
        // Compares the decoded samples as raw bytes with the file. An exact match is possible
        // because the speech was copied and not encoded again.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(pcm.data()), pcm.size() * 2), ref) << ext;
    }
}

TEST_F(ExportTool, SoundOnlyRecordingExportsItsSpeech) {
    const std::string in = kData + "audio_only.av", mkv = dir_.file("sound.mkv"), amr = dir_.file("sound.amr");
    const std::string ref = read_all(kData + "audio_only.pcm");
    ToolRun r = export_clip("--json " + in + " " + mkv, in, dir_);
    ASSERT_EQ(r.rc, 0) << r.err;
    clip::JsonValue s;
    ASSERT_TRUE(clip::parse_json(r.out, &s)) << r.out;
    EXPECT_EQ(s["pictures"].number, 0);
    // 150 blocks of 20 ms give the 3000 ms expected as the end of the cut.
    EXPECT_EQ(s["sound_blocks"].number, 150);
    EXPECT_EQ(s["cut"]["to_ms"].number, 3000);
    ASSERT_EQ(run("ffmpeg -nostdin -v error -i " + mkv + " -map 0:a -c copy -f amr " + amr, dir_).rc, 0);
    const std::string file = read_all(amr);
    std::vector<avw::Bytes> frames;
    std::string error;
    ASSERT_TRUE(avw::parse_amr_file(avw::Bytes(file.begin(), file.end()), &frames, &error)) << error;
    const std::vector<int16_t> pcm = avw::decode_amr(frames);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(pcm.data()), pcm.size() * 2), ref);
    // A clip of it, and the same as AAC in MP4.
    const std::string mp4 = dir_.file("sound.mp4");
    r = export_clip("--json --from 1000 --to 2000 " + in + " " + mp4, in, dir_);
    ASSERT_EQ(r.rc, 0) << r.err;
    ASSERT_TRUE(clip::parse_json(r.out, &s)) << r.out;
    // Without pictures there is no key frame to go back to, so the cut starts exactly where asked,
    // and 1000 ms of sound is 50 blocks.
    EXPECT_EQ(s["cut"]["from_ms"].number, 1000);
    EXPECT_EQ(s["sound_blocks"].number, 50);
    const clip::JsonValue v = ffprobe(mp4, dir_);
    ASSERT_EQ(v["streams"].items.size(), 1u);
    EXPECT_EQ(v["streams"].items[0]["codec_name"].text, "aac");
    EXPECT_NEAR(std::atof(v["format"]["duration"].text.c_str()), 1.0, 0.04);
}

TEST_F(ExportTool, AacOfAnMp4MatchesTheReferenceSpeechInTime) {
    const std::string in = kData + "clean_640x480.av", out = dir_.file("speech.mp4");
    ASSERT_EQ(export_clip(in + " " + out, in, dir_).rc, 0);
    // Decoded to 16-bit mono at 8000 Hz, the form of the reference, so that sample i of one stands
    // for the same moment as sample i of the other.
    const ToolRun r = run("ffmpeg -nostdin -v error -i " + out + " -map 0:a -f s16le -ac 1 -ar 8000 -", dir_);
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::vector<int16_t> ref = pcm_of(read_all(kData + "clean_640x480.pcm")), got = pcm_of(r.out);
    // Longer is allowed, as AAC works in fixed-size frames and the last one may be padded. Shorter
    // would mean that speech was lost.
    ASSERT_GE(got.size(), ref.size());
    // AAC is lossy, so the samples cannot be compared for equality. The match is measured at shift
    // 0, and each shifted comparison below must come out more than 10 dB worse, which pins the
    // timing to a single sample.
    const double snr = snr_db(ref, got, 0);
    std::printf("AAC speech against the reference: SNR %.1f dB\n", snr);
    RecordProperty("aac_snr_db", std::to_string(snr));
    EXPECT_GT(snr, 15.0);
    // Silence or a track shifted by a sample or a sub-frame would lose the match.
    for (int shift : {-160, -2, -1, 1, 2, 160}) EXPECT_GT(snr, snr_db(ref, got, shift) + 10) << shift;
}

TEST_F(ExportTool, ClipFromTheMiddleStartsAtTheKeyFrameBeforeFrom) {
    const std::string in = kData + "clean_640x480.av", out = dir_.file("clip.mkv");
    const std::vector<std::string> ours = our_md5s(in, dir_);
    ASSERT_EQ(ours.size(), 125u);
    const ToolRun r = export_clip("--from 2300 --to 3500 --json " + in + " " + out, in, dir_);
    ASSERT_EQ(r.rc, 0) << r.err;
    clip::JsonValue s;
    ASSERT_TRUE(clip::parse_json(r.out, &s)) << r.out;
    EXPECT_EQ(s["asked"]["from_ms"].number, 2300);
    EXPECT_EQ(s["asked"]["to_ms"].number, 3500);
    EXPECT_EQ(s["cut"]["from_ms"].number, 2000);  // key frames every second
    EXPECT_EQ(s["cut"]["from_clock"].text, "2023-11-29 05:09:29.000");
    EXPECT_EQ(s["cut"]["to_ms"].number, 3520);   // the picture of 3480 ms is the last one
    // Pictures at 2000, 2040 and so on up to 3480 ms: (3480 - 2000) / 40 + 1 = 38. The next one,
    // at 3520 ms, is past --to.
    EXPECT_EQ(s["pictures"].number, 38);
    EXPECT_EQ(s["sound_blocks"].number, 75);     // 2000 ms up to 3500 ms
    std::string errors;
    const auto pics = ffmpeg_pictures(out, dir_, &errors);
    EXPECT_EQ(errors, "");
    // 2000 ms / 40 ms is index 50, and 38 pictures from there end before index 88. Equality with
    // our own decode also shows that the clip can be decoded from its first picture.
    EXPECT_EQ(md5s_of(pics), std::vector<std::string>(ours.begin() + 50, ours.begin() + 88));
    EXPECT_NEAR(std::atof(ffprobe(out, dir_)["format"]["duration"].text.c_str()), 1.52, 0.04);
    // The text summary says where the clip starts.
    const ToolRun t = export_clip("--force --from 2300 --to 3500 " + in + " " + out, in, dir_);
    // The 300 ms are 2300 asked minus 2000 cut. This second run passes --force because the first
    // one left its output under the same name.
    EXPECT_NE(t.out.find("00:00:02.000 (2023-11-29 05:09:29.000), 300 ms before --from"), std::string::npos)
        << t.out;
}

TEST_F(ExportTool, DamagedRecordingsExportTheirIntactPictures) {
    const std::vector<std::string> ref = lines(read_all(kData + "damage_base.md5"));
    ASSERT_EQ(ref.size(), 75u);
    struct Case {
        const char* name;
        size_t min_pictures;  // the intact ones, and those after a damaged one from the next key frame
    };
    // Out of 75 reference pictures. A row with 75 is damage that may not cost a single picture.
    const Case cases[] = {
        {"damaged_cut", 53},        {"damaged_truncated", 74},      {"damaged_garbage", 75},
        {"damaged_zeroed", 54},     {"damaged_drop_duplicate", 50}, {"damaged_other_kind", 75},
        {"damaged_huge_count", 75}, {"damaged_big_video", 75},      {"damaged_zero_first_ts", 75},
    };
    for (const Case& c : cases) {
        const std::string in = kData + c.name + ".av", out = dir_.file(std::string(c.name) + ".mp4");
        const ToolRun r = export_clip(in + " " + out, in, dir_);
        ASSERT_EQ(r.rc, 0) << c.name << ": " << r.err;
        // Decodes the whole file and throws the result away. With no -map, the sound is decoded
        // too, which ffmpeg_pictures below leaves out.
        const ToolRun play = run("ffmpeg -nostdin -v error -i " + out + " -f null -", dir_);
        EXPECT_EQ(play.rc, 0) << c.name;
        EXPECT_EQ(play.err, "") << c.name;
        std::string errors;
        const auto pics = ffmpeg_pictures(out, dir_, &errors);
        EXPECT_GE(pics.size(), c.min_pictures) << c.name;
        // Each picture is the reference picture of its time (40 ms apart from the start).
        for (const auto& p : pics) {
            // Pictures may be missing, so the position in the list says nothing; the time does. A
            // pts of 2.121 s gives 53.025, rounded to reference picture 53.
            const size_t i = static_cast<size_t>(std::lround(p.pts_s / 0.04));
            // ASSERT, because the next line indexes ref with i. A negative time would become a
            // huge size_t and is stopped here too.
            ASSERT_LT(i, ref.size()) << c.name;
            EXPECT_EQ(p.md5, ref[i]) << c.name << " picture " << i;
        }
    }
}

TEST_F(ExportTool, SizeChangeDecodesInBothSizes) {
    const std::string in = kData + "size_change.av";
    const std::vector<std::string> ref = lines(read_all(kData + "size_change.md5"));
    ASSERT_EQ(ref.size(), 50u);
    for (const char* ext : {"mkv", "mp4"}) {
        const std::string out = dir_.file(std::string("sizes.") + ext);
        const ToolRun r = export_clip("--json " + in + " " + out, in, dir_);
        ASSERT_EQ(r.rc, 0) << r.err;
        clip::JsonValue s;
        ASSERT_TRUE(clip::parse_json(r.out, &s));
        // The recording changes size on the way, and both sizes have to end up in one video
        // stream.
        EXPECT_EQ(s["picture_sizes"].number, 2) << ext;
        std::string errors;
        const auto pics = ffmpeg_pictures(out, dir_, &errors);
        EXPECT_EQ(errors, "") << ext;
        EXPECT_EQ(md5s_of(pics), ref) << ext;
        ASSERT_EQ(pics.size(), 50u);
        // A 4:2:0 picture takes one and a half bytes per pixel: 115200 bytes for 320x240 and
        // 460800 for 640x480.
        EXPECT_EQ(pics.front().bytes, 320u * 240 * 3 / 2) << ext;
        EXPECT_EQ(pics.back().bytes, 640u * 480 * 3 / 2) << ext;
    }
}

TEST_F(ExportTool, VerifyPassesOnAFreshExportAndFailsAfterOneByteChanges) {
    // A copy of the source, so that one of its bytes can be changed.
    const std::string src = dir_.file("rec.av"), out = dir_.file("v.3gp"), rec = out + ".json";
    write_all(src, read_all(kData + "clean_640x480.av"));
    ASSERT_EQ(export_clip(src + " " + out, src, dir_).rc, 0);
    clip::JsonValue record;
    ASSERT_TRUE(clip::parse_json(read_all(rec), &record));
    // The record must hold the same hashes that the test computes from the files itself, so that
    // verify has the right values to compare with.
    EXPECT_EQ(record["source"]["sha256"].text, sha256(src));
    EXPECT_EQ(record["export"]["sha256"].text, sha256(out));
    EXPECT_EQ(record["source"]["name"].text, "rec.av");
    EXPECT_EQ(record["pictures"].number, 125);
    EXPECT_EQ(record["pelmar_version"].text.empty(), false);

    ToolRun v = run(kTool + " verify " + rec, dir_);
    EXPECT_EQ(v.rc, 0) << v.out << v.err;
    EXPECT_EQ(lines(v.out).size(), 1u);
    for (const std::string& path : {out, src}) {
        const std::string good = read_all(path);
        std::string bad = good;
        // Flipping the lowest bit always changes the byte and leaves the file length alone, so
        // only a check of the content can notice it.
        bad[bad.size() / 2] = static_cast<char>(bad[bad.size() / 2] ^ 0x01);
        write_all(path, bad);
        v = run(kTool + " verify " + rec, dir_);
        // 3 means that the content differs, as opposed to 1 further down, where the source is not
        // found.
        EXPECT_EQ(v.rc, 3) << path;
        EXPECT_NE(v.out.find("MISMATCH"), std::string::npos) << v.out;
        EXPECT_NE(v.out.find(path), std::string::npos) << v.out;
        // Puts the good bytes back, so that the second pass finds only the source changed and the
        // checks after the loop start from intact files.
        write_all(path, good);
    }
    // The source moved: --source names it.
    const std::string moved = dir_.file("moved.av");
    ASSERT_EQ(std::rename(src.c_str(), moved.c_str()), 0);
    // The record still names the old path, where there is no file now. Naming the moved copy
    // passes, and naming a different recording is a mismatch, so --source does not skip the hash
    // check.
    EXPECT_EQ(run(kTool + " verify " + rec, dir_).rc, 1);
    EXPECT_EQ(run(kTool + " verify " + rec + " --source " + moved, dir_).rc, 0);
    EXPECT_EQ(run(kTool + " verify " + rec + " --source " + kData + "damage_base.av", dir_).rc, 3);
}

TEST_F(ExportTool, RefusesBadUsageAndNeverOverwritesUnasked) {
    const std::string in = kData + "clean_640x480.av", out = dir_.file("o.mkv");
    struct Case {
        std::string args;
        int rc;
    };
    // 2 is for a command line that is wrong in itself; 1 is for a proper one that cannot be
    // carried out, such as a missing source or a range after the end.
    const Case usage[] = {
        {"", 2},
        {in, 2},
        {in + " " + dir_.file("o.avi"), 2},
        {"--audio copy " + in + " " + dir_.file("o.mp4"), 2},
        {"--audio mp3 " + in + " " + out, 2},
        {"--from 3000 --to 3000 " + in + " " + out, 2},
        {"--from abc " + in + " " + out, 2},
        {"--bogus " + in + " " + out, 2},
        {in + " " + in, 2},  // onto itself
        {dir_.file("missing.av") + " " + out, 1},
        {"--from 60000 " + in + " " + out, 1},  // after the end
        {"--audio none " + kData + "audio_only.av " + out, 1},  // nothing left to export
    };
    for (const Case& c : usage) {
        const ToolRun r = export_clip(c.args, in, dir_);
        EXPECT_EQ(r.rc, c.rc) << c.args << ": " << r.err;
        // Each refusal must give a reason on stderr and leave no output file. As out is shared by
        // the rows, a file left by one would also fail those after it.
        EXPECT_FALSE(r.err.empty()) << c.args;
        EXPECT_FALSE(sys::path_exists(out)) << c.args;
    }
    EXPECT_EQ(run(kTool + " export --help", dir_).rc, 0);

    write_all(out, "keep me");
    ToolRun r = export_clip(in + " " + out, in, dir_);
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.err.find("--force"), std::string::npos) << r.err;
    // The refusal has to come before the output is opened for writing, or the old content would
    // already be gone.
    EXPECT_EQ(read_all(out), "keep me");
    r = export_clip("--force " + in + " " + out, in, dir_);
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_NE(read_all(out), "keep me");
    // Not on a terminal: percentage lines, the last one at 100 %.
    EXPECT_EQ(lines(r.err).back(), "export: 100%") << r.err;
    // Nothing but the export and its record is left beside them.
    size_t files = 0;
    // Leaves out stderr.txt, which run() writes into the same directory. The two files left are
    // o.mkv and its record, o.mkv.json.
    for (const auto& e : std::filesystem::directory_iterator(dir_.file(""))) files += e.path().extension() != ".txt";
    EXPECT_EQ(files, 2u);
}

// Every open of the recording, by the export and by verify, is for reading only.
TEST_F(ExportTool, RecordingIsOpenedForReadingOnly) {
    if (std::system("command -v strace >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
    // Works on a copy under a name of its own, so that the lines about the recording can be picked
    // out of the trace by path.
    const std::string in = dir_.file("ro.av"), out = dir_.file("ro.mp4"), trace = dir_.file("trace.txt");
    write_all(in, read_all(kData + "clean_640x480.av"));
    // LeakSanitizer cannot run under ptrace; sanitizer builds trace without it.
    const std::string strace = "env \"ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" "
                               "strace -f -qq -e trace=open,openat,openat2,creat -o " + trace + " ";
    ASSERT_EQ(run(strace + kTool + " export " + in + " " + out, dir_).rc, 0);
    // Read before the second run, because strace -o starts trace.txt anew each time.
    std::string log = read_all(trace);
    ASSERT_EQ(run(strace + kTool + " verify " + out + ".json", dir_).rc, 0);
    log += read_all(trace);
    size_t opens = 0;
    for (const std::string& l : lines(log)) {
        // strace prints paths in quotes. Searching with the quotes included matches the whole path
        // only, not a longer one that begins the same way.
        if (l.find("\"" + in + "\"") == std::string::npos) continue;
        opens++;
        EXPECT_NE(l.find("O_RDONLY"), std::string::npos) << l;
        for (const char* flag : {"O_WRONLY", "O_RDWR", "O_CREAT", "O_TRUNC"}) EXPECT_EQ(l.find(flag), std::string::npos) << l;
    }
    EXPECT_GE(opens, 3u);  // the index, the payloads, the fingerprint, and verify's
}

TEST_F(ExportTool, VerifyRefusesWhatIsNotARecord) {
    const std::string junk = dir_.file("junk.json");
    // Well-formed JSON of another kind, so the refusal has to come from what it says and not from
    // a parse error.
    write_all(junk, "{\"kind\": \"something else\"}");
    struct Case {
        std::string args;
        int rc;
    };
    // As with export, 2 is wrong usage and 1 a file that is absent or is no record; asking for
    // help succeeds.
    const Case cases[] = {{"", 2}, {"--bogus", 2}, {junk, 1}, {dir_.file("none.json"), 1}, {"--help", 0}};
    for (const Case& c : cases) EXPECT_EQ(run(kTool + " verify " + c.args, dir_).rc, c.rc) << c.args;
}

// clean_640x480.av with the timestamps of its data frames changed by `change`.
std::string retimed_640x480(const std::function<uint64_t(int frame, int field, uint64_t t)>& change) {
    std::string bytes = read_all(kData + "clean_640x480.av");
    for (const std::string& l : lines(read_all(kData + "clean_640x480.manifest"))) {
        unsigned long long offset = 0;
        int kind = -1, frame = -1;
        // A manifest line gives offset, a number that is skipped, kind and frame. %*u is not
        // counted, hence 3 and not 4. Header lines and frames of a kind other than 0 are passed
        // over.
        if (l[0] == '#' || std::sscanf(l.c_str(), "%llu %*u %d %d", &offset, &kind, &frame) != 3 || kind != 0) continue;
        // Each data frame holds two 8-byte timestamps, at 12 and 20 bytes from its start. change
        // is called once for each and can tell them apart by field.
        for (int field : {12, 20}) {
            uint64_t t = 0;
            // Little-endian: read from the highest byte down, and written back below from the
            // lowest up. The bytes are replaced in place, so the offsets in the manifest stay
            // valid.
            for (int b = 7; b >= 0; b--) t = t << 8 | static_cast<uint8_t>(bytes[offset + field + b]);
            t = change(frame, field, t);
            for (int b = 0; b < 8; b++) bytes[offset + field + b] = static_cast<char>(t >> (8 * b));
        }
    }
    return bytes;
}

// A device clock that is no date (here 5 s after its origin) gives the container no
// creation time, and the record shows the clock as a duration.
TEST_F(ExportTool, ClockThatIsNoDateGivesNoCreationTime) {
    // Moves all timestamps by the same amount: kStart640 becomes 5000000 us, and the spacing
    // between frames is unchanged.
    const std::string bytes = retimed_640x480([](int, int, uint64_t t) { return t - (kStart640 - 5000000); });
    const std::string in = dir_.file("early.av"), out = dir_.file("early.mkv");
    write_all(in, bytes);
    const ToolRun r = export_clip("--json --from 1000 " + in + " " + out, in, dir_);
    ASSERT_EQ(r.rc, 0) << r.err;
    clip::JsonValue s;
    ASSERT_TRUE(clip::parse_json(r.out, &s)) << r.out;
    EXPECT_EQ(s["recording_start"]["clock"].text, "00:00:05.000");
    EXPECT_EQ(s["cut"]["from_clock"].text, "00:00:06.000");
    // 1000 ms falls on a key frame, so exactly the first 25 of the 125 pictures are cut away and 4
    // s are left.
    EXPECT_EQ(s["pictures"].number, 100);
    const clip::JsonValue v = ffprobe(out, dir_);
    // Looking up a tag that is absent gives a null value, which sets it apart from a tag with an
    // empty text.
    EXPECT_EQ(v["format"]["tags"]["creation_time"].type, clip::JsonValue::kNull) << r.out;
    EXPECT_NEAR(std::atof(v["format"]["duration"].text.c_str()), 4.0, 0.04);
}

// One picture whose clock is 12 days off, either way (a flipped high bit), neither ends
// the export there nor drops the pictures after it: it is timed from its neighbours.
TEST_F(ExportTool, OneLeapingClockIsTimedFromItsNeighbours) {
    const std::vector<std::string> ref = lines(read_all(kData + "clean_640x480.md5"));
    constexpr uint64_t kLeap = uint64_t{1} << 40;
    for (const bool ahead : {true, false}) {
        const std::string in = dir_.file("leap.av");
        write_all(in, retimed_640x480([&](int frame, int field, uint64_t t) {
            // Changes only the timestamp at 12 of frame 30; its other one, at 20, and the
            // neighbouring frames keep the right time.
            return frame == 30 && field == 12 ? (ahead ? t + kLeap : t - kLeap) : t;
        }));
        // With --to, a clock that leaps ahead lies beyond the end of the range, and taking it at
        // its word would stop the export at picture 30.
        for (const char* args : {"", "--to 4000 "}) {
            const std::string out = dir_.file("leap.mkv"), what = std::string(ahead ? "ahead " : "back ") + args;
            const ToolRun r = export_clip(std::string("--force ") + args + in + " " + out, in, dir_);
            ASSERT_EQ(r.rc, 0) << r.err;
            std::string errors;
            const auto pics = ffmpeg_pictures(out, dir_, &errors);
            EXPECT_EQ(errors, "") << what;
            // *args is the terminating zero for the empty string, so that case expects all 125
            // pictures. 4000 ms / 40 ms gives 100.
            ASSERT_EQ(pics.size(), *args ? 100u : 125u) << what;
            for (size_t i = 0; i < pics.size(); i++) {
                EXPECT_EQ(pics[i].md5, ref[i]) << what << i;
                // Picture 30 must come out at 1.2 s, as if its clock had never leapt.
                EXPECT_NEAR(pics[i].pts_s, i * 0.04, 0.0011) << what << i;
            }
        }
    }
}

// The interface the window calls from a background thread: progress that only grows and
// ends at 1, and a cancel that leaves nothing behind.
TEST_F(ExportTool, ApiReportsProgressAndCancelsWithoutLeavingFiles) {
    clip::ExportRequest rq;
    rq.source_path = kData + "clean_640x480.av";
    rq.output_path = dir_.file("api.mkv");
    std::vector<double> seen;
    // A null cancel pointer is for a caller that never cancels.
    const clip::ExportResult done = clip::ExportClip(
        rq, [&](const clip::ExportProgress& p) { seen.push_back(p.overall); }, nullptr);
    ASSERT_EQ(done.status, clip::ExportStatus::kDone) << done.message;
    EXPECT_EQ(done.record_path, rq.output_path + ".json");
    ASSERT_FALSE(seen.empty());
    for (size_t i = 1; i < seen.size(); i++) EXPECT_GE(seen[i], seen[i - 1]) << i;
    // Compared exactly: the last report has to be 1.0 itself, not a sum that comes close to it.
    EXPECT_EQ(seen.back(), 1.0);

    // Cancelled from inside the first progress report.
    std::atomic<bool> cancel{false};
    rq.output_path = dir_.file("cancelled.mkv");
    // The flag is set while ExportClip is running, on its first progress report, so the export has
    // already begun and may have files to clean up.
    const clip::ExportResult stopped = clip::ExportClip(
        rq, [&](const clip::ExportProgress&) { cancel.store(true); }, &cancel);
    EXPECT_EQ(stopped.status, clip::ExportStatus::kCancelled);
    // Counts names that begin with "cancelled" (rfind from position 0 is a prefix test), which
    // covers the clip, its record and partial files named after it. The finished api.mkv is not
    // counted.
    size_t left = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir_.file("")))
        left += e.path().filename().string().rfind("cancelled", 0) == 0;
    EXPECT_EQ(left, 0u);
}

}  // namespace
