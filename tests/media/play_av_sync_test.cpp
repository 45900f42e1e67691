// `pelmar-tool play` at speeds: each shown picture against the moment the sound of its
// recording time is heard. Without a sound output (the pipeline paces itself, so a block
// is heard as it is accepted) the median stays within 40 ms at every speed; with the SDL
// sound output (dummy driver) as well, wherever the sound is heard.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/media/tool_run.h"

namespace {

const std::string kFixture = toolrun::kData + "clean_640x480.av";  // 5 s, speech

struct Offset {
    int status = -1;
    double median_ms = NAN, worst_ms = NAN;
    int pictures = 0;
    std::string output;
};

Offset play(const std::string& args) {
    Offset r;
    const toolrun::ToolRun t = toolrun::run("play --display none " + args + " " + kFixture, "SDL_AUDIODRIVER=dummy");
    r.status = t.status;
    for (const std::string& l : t.lines) {
        r.output += l + "\n";
        std::sscanf(l.c_str(), "A/V offset of shown pictures: median %lf ms, worst %lf ms (%d pictures)", &r.median_ms,
                    &r.worst_ms, &r.pictures);
    }
    return r;
}

const double kSpeeds[] = {1, 0.5, 2, 4, 16};
constexpr size_t kCases = std::size(kSpeeds);

// Every speed at once, each its own process: the longest (0.5x) takes 10 s.
std::vector<Offset> play_all(const std::string& audio) {
    std::vector<Offset> got(kCases);
    std::vector<std::thread> runs;
    for (size_t i = 0; i < kCases; i++)
        runs.emplace_back([&, i] { got[i] = play("--audio " + audio + " --speed " + std::to_string(kSpeeds[i])); });
    for (std::thread& t : runs) t.join();
    return got;
}

TEST(PlayAvSync, WithoutASoundOutputPicturesMeetTheirSoundWithin40msAtEverySpeed) {
    const std::vector<Offset> got = play_all("none");
    for (size_t i = 0; i < kCases; i++) {
        const Offset& r = got[i];
        ASSERT_EQ(r.status, 0) << kSpeeds[i] << "x\n" << r.output;
        std::printf("%gx without sound output: A/V offset median %.1f ms, worst %.1f ms (%d pictures)\n", kSpeeds[i],
                    r.median_ms, r.worst_ms, r.pictures);
        // 125 pictures; at 16x late ones are dropped (more of them on a busy machine)
        // and the last ones outrun the sound: enough remain for a median
        EXPECT_GE(r.pictures, 40) << kSpeeds[i] << "x: too few pictures measured\n" << r.output;
        EXPECT_LE(std::abs(r.median_ms), 40.0) << kSpeeds[i] << "x\n" << r.output;
        // the tail depends on how busy the machine is: only a gross fault fails it
        EXPECT_LE(r.worst_ms, 200.0) << kSpeeds[i] << "x\n" << r.output;
    }
}

// With the sound output the pipeline tells the engine how long its queue (blocks written
// ahead of the play cursor) holds the sound back: where speech is heard (0.5x to 2x),
// pictures meet it within 40 ms as they do without an output. Faster, it is muted.
TEST(PlayAvSync, WithTheSoundOutputPicturesMeetTheSoundHeardWithin40ms) {
    const std::vector<Offset> got = play_all("device");
    for (size_t i = 0; i < kCases; i++) {
        const Offset& r = got[i];
        ASSERT_EQ(r.status, 0) << kSpeeds[i] << "x\n" << r.output;
        std::printf("%gx with the sound output: A/V offset median %.1f ms, worst %.1f ms (%d pictures)\n", kSpeeds[i],
                    r.median_ms, r.worst_ms, r.pictures);
        EXPECT_GE(r.pictures, 40) << kSpeeds[i] << "x\n" << r.output;
        if (kSpeeds[i] > 2) continue;
        EXPECT_LE(std::abs(r.median_ms), 40.0) << kSpeeds[i] << "x\n" << r.output;
        EXPECT_LE(r.worst_ms, 200.0) << kSpeeds[i] << "x\n" << r.output;
    }
}

}  // namespace
