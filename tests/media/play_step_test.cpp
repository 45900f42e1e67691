// `pelmar-tool play --step` and `--speed` on whole recordings, against the fixtures'
// reference decodes: every stepped picture bit-exact and in order, every picture shown
// at a speed one of the recording's own in their order, and the sound's length.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/media/tool_run.h"

namespace {

using toolrun::kData;
using toolrun::read_lines;
using toolrun::run;
using toolrun::ToolRun;

size_t file_size(const std::string& path) {
    std::error_code ec;
    const auto n = std::filesystem::file_size(path, ec);
    return ec ? 0 : size_t(n);
}

struct Out : toolrun::OutputDir {
    Out() : toolrun::OutputDir("play_step_") {}
};

// Positions in the reference list of each shown MD5 (-1 for one not in it); the
// fixtures' pictures are all different.
std::vector<int> places(const std::vector<std::string>& shown, const std::vector<std::string>& ref) {
    std::map<std::string, int> at;
    for (size_t i = 0; i < ref.size(); i++) at.emplace(ref[i], int(i));
    std::vector<int> out;
    for (const auto& m : shown) out.push_back(at.count(m) ? at[m] : -1);
    return out;
}

// "STEP <relative ms> <md5>" lines: the picture each step showed.
struct StepLine {
    long long ms;
    std::string md5;
};
std::vector<StepLine> steps_of(const ToolRun& r) {
    std::vector<StepLine> out;
    for (const auto& l : r.lines) {
        std::istringstream in(l);
        std::string word, md5;
        long long ms;
        if (in >> word && word == "STEP" && in >> ms >> md5) out.push_back({ms, md5});
    }
    return out;
}

// Forward and backward steps, the back ones across a key frame (one a second): each
// shows the next or the previous picture exactly; playing on shows the rest in order.
TEST(PlayStep, SteppedPicturesAreTheReferenceOnesInOrder) {
    Out out;
    const std::vector<std::string> ref = read_lines(kData + "clean_640x480.md5");
    ASSERT_EQ(ref.size(), 125u);
    const ToolRun r = run("play --audio none --display none --frames-md5 " + out("f.md5") +
                          " --step 1000:3 --step 2500:-30 --step 4000:2 " + kData + "clean_640x480.av");
    ASSERT_EQ(r.status, 0) << r.lines.back();
    const std::vector<StepLine> steps = steps_of(r);
    ASSERT_EQ(steps.size(), 35u);
    std::vector<int> idx;
    for (const StepLine& s : steps) {
        ASSERT_EQ(s.ms % 40, 0) << s.ms;
        const int i = int(s.ms / 40);
        ASSERT_LT(i, 125);
        EXPECT_EQ(s.md5, ref[size_t(i)]) << "picture " << i;
        idx.push_back(i);
    }
    const auto runs = [&](size_t from, size_t n, int by) {
        for (size_t k = from + 1; k < from + n; k++) EXPECT_EQ(idx[k], idx[k - 1] + by) << "step " << k;
    };
    runs(0, 3, +1);
    runs(3, 30, -1);
    runs(33, 2, +1);
    EXPECT_LT(idx[32], 50);  // the back steps crossed the key frame at 2 s
    EXPECT_GT(idx[3], 50);
    // Every picture shown is one of the recording's; the stepped ones appear as shown.
    const std::vector<int> shown = places(read_lines(out("f.md5")), ref);
    for (int p : shown) ASSERT_GE(p, 0);
    size_t k = 0;
    for (int p : shown)
        if (k < idx.size() && p == idx[k]) k++;
    EXPECT_EQ(k, idx.size());
    EXPECT_EQ(shown.back(), 124);
}

// At 2x and 16x every picture shown is the recording's, in order, to the last; at 2x
// and 0.5x the sound handed on is half and twice the recording's.
TEST(PlaySpeed, PicturesInOrderAndSoundOfTheStretchedLength) {
    const std::vector<std::string> ref = read_lines(kData + "clean_350x286.md5");
    const size_t ref_pcm = file_size(kData + "clean_350x286.pcm");
    ASSERT_GT(ref_pcm, 0u);
    struct Case {
        const char* speed;
        double length;
    } cases[] = {{"2", 0.5}, {"0.5", 2.0}, {"16", 1.0 / 16}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.speed);
        Out out;
        const ToolRun r = run(std::string("play --audio none --display none --speed ") + c.speed + " --frames-md5 " +
                              out("f.md5") + " --pcm " + out("a.pcm") + " " + kData + "clean_350x286.av");
        ASSERT_EQ(r.status, 0) << r.lines.back();
        const std::vector<int> shown = places(read_lines(out("f.md5")), ref);
        ASSERT_FALSE(shown.empty());
        for (size_t k = 0; k < shown.size(); k++) {
            ASSERT_GE(shown[k], 0);
            if (k) {
                ASSERT_GT(shown[k], shown[k - 1]);
            }
        }
        EXPECT_EQ(shown.back(), int(ref.size()) - 1);
        const double want = double(ref_pcm) * c.length;
        EXPECT_NEAR(double(file_size(out("a.pcm"))), want, want * 0.02 + 640);
    }
}

TEST(PlaySpeed, BadValuesAreUsageErrors) {
    for (const char* args : {"--speed 0", "--speed 17", "--speed 0.06", "--speed x", "--speed", "--step 100",
                             "--step 100:0", "--step x:1", "--step -5:1", "--step 100:1.5"}) {
        const ToolRun r = run(std::string("play --audio none --display none ") + args + " " + kData +
                              "clean_350x286.av");
        EXPECT_EQ(r.status, 2) << args;
    }
}

}  // namespace
