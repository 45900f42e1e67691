// pelmar-tool decode as a program: usage and file errors, and per-picture MD5s of an
// Annex B fixture and of a recording.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/wait.h>

#include "test_util.h"
#include "tools/avwriter/av_writer.h"

using namespace h264test;

namespace {

const std::string kTool = std::string(PELMAR_BINARY_DIR) + "/bin/pelmar-tool";

// Runs the tool with args; returns the exit code, stdout in *out.
int run(const std::string& args, std::string* out = nullptr) {
    std::string cmd = "'" + kTool + "' decode " + args + " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) s.append(buf, n);
    int status = pclose(p);
    if (out) *out = s;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> lines(const std::string& s) {
    std::vector<std::string> v;
    size_t pos = 0, nl;
    while ((nl = s.find('\n', pos)) != std::string::npos) {
        v.push_back(s.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return v;
}

}  // namespace

TEST(H264ToolDecode, UsageAndFileErrors) {
    std::string out;
    EXPECT_EQ(run("--help", &out), 0);
    EXPECT_NE(out.find("usage: pelmar-tool decode"), std::string::npos);
    EXPECT_EQ(run(""), 2);
    EXPECT_EQ(run("--bogus x.264"), 2);
    EXPECT_EQ(run("--max-mbs 10"), 2);
    EXPECT_EQ(run("--buffers x a.264"), 2);
    EXPECT_EQ(run("a.264 b.264"), 2);
    EXPECT_EQ(run("/nonexistent/stream.264"), 1);
    EXPECT_EQ(run("/dev/null"), 1);  // empty
    EXPECT_EQ(run("--yuv /nonexistent/dir/out.yuv " + std::string(PELMAR_SOURCE_DIR) + "/tests/data/h264/qp51_qcif.264"), 1);
}

TEST(H264ToolDecode, Md5OfAnnexBStreamAndRecording) {
    const std::string data = std::string(PELMAR_SOURCE_DIR) + "/tests/data/";
    std::string out;
    ASSERT_EQ(run("--md5 " + data + "h264/crop98x66.264", &out), 0);
    EXPECT_EQ(lines(out), read_lines(data + "h264/crop98x66.md5"));
    // A recording: one Decode call per video payload. Three buffers, so that the test does
    // not depend on how many reference frames the fixture's encoder was given.
    ASSERT_EQ(run("--md5 --buffers 3 " + data + "av/clean_640x480.av", &out), 0);
    EXPECT_EQ(lines(out), read_lines(data + "av/clean_640x480.md5"));
    ASSERT_EQ(run("--stats --buffers 3 " + data + "av/clean_640x480.av", &out), 0);
    EXPECT_NE(out.find("pictures 125\nincomplete 0\n"), std::string::npos) << out;
}

TEST(H264ToolDecode, RecordingParserSkipsGarbageAndOtherFrames) {
    // A fixture's access units as the video of data frames, between garbage, a two-FF
    // false sync, a five-byte sync run, kind 1 and kind 2 headers and audio sub-frames.
    const std::string data = std::string(PELMAR_SOURCE_DIR) + "/tests/data/h264/";
    std::vector<uint8_t> stream = read_file(data + "ref4_qcif.264");
    ASSERT_FALSE(stream.empty());
    avw::FrameBuilder fb;
    fb.raw({0x12, 0x34, 0xff, 0xff, 0x88, 0x00});
    fb.media_info(176, 144);
    uint64_t ts = 1000000;
    int n = 0;
    for (const auto& au : h264::decoder_chunks(stream.data(), stream.size())) {
        avw::Bytes video(stream.begin() + long(au.offset), stream.begin() + long(au.offset + au.size));
        std::vector<avw::Bytes> audio = {avw::Bytes(32, 0x3c), avw::Bytes(32, 0xff)};
        if (n % 3 == 1) fb.raw({0xff});  // FF FF FF FF 88
        if (n % 4 == 2) fb.header(2, 0, 0, 0, 0);
        fb.data(ts, ts, audio, video);
        ts += 40000;
        n++;
    }
    std::string path = std::string(PELMAR_BINARY_DIR) + "/h264_tool_test_ref4.av";
    ASSERT_TRUE(fb.save(path));
    std::string out;
    ASSERT_EQ(run("--md5 --buffers 4 " + path, &out), 0);  // the stream has 4 reference frames
    EXPECT_EQ(lines(out), read_lines(data + "ref4_qcif.md5"));
    std::remove(path.c_str());
}
