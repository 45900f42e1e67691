// Away from 1x each sound block handed on carries the recording time of its first sample
// as it comes out of the stretcher: the time the engine's clock is held back to, and the
// one the tool measures pictures against. A tone that starts at 1 s of the recording must
// come out at the block time that says 1 s, whatever the stretcher's delay.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "media/pipeline.h"
#include "media/player_state.h"
#include "platform/sys/sys.h"

namespace {

std::atomic<uint64_t> g_fake_us{0};
uint64_t fake_clock(void*) { return g_fake_us.load(); }

struct Block {
    uint64_t rel_us;
    std::vector<int16_t> pcm;
};
std::vector<Block>* g_blocks = nullptr;
void keep_block(void*, const uint8_t* pcm, uint32_t bytes, uint64_t rel_us) {
    const int16_t* s = reinterpret_cast<const int16_t*>(pcm);
    g_blocks->push_back({rel_us, std::vector<int16_t>(s, s + bytes / 2)});
}

constexpr double kPi = 3.14159265358979323846;
constexpr int kOnsetBlock = 50;  // the tone starts at 1 s

// Two seconds through MediaOutputAudio without a sound output: silence, then a tone.
std::vector<Block> play(double speed) {
    std::vector<Block> blocks;
    g_blocks = &blocks;
    reset_player_state();
    g_dPlaySpeed = speed;
    sys::set_tick_source(fake_clock, nullptr);
    g_fake_us = 7'000'000;
    MediaObserver o;
    o.onAudio = keep_block;
    MediaSetObserver(&o);
    EXPECT_EQ(MediaInitDecoders(), 1);
    for (int b = 0; b < 100; b++) {
        int16_t pcm[160] = {};
        if (b >= kOnsetBlock)
            for (int i = 0; i < 160; i++) pcm[i] = static_cast<int16_t>(8000 * std::sin(2 * kPi * 500 * i / 8000.0));
        for (int tries = 0; !MediaOutputAudio(reinterpret_cast<uint8_t*>(pcm), 320, uint64_t(b) * 20000); tries++) {
            g_fake_us += 5000;
            if (tries > 1000) {
                ADD_FAILURE() << "block " << b << " never taken";
                b = 100;
                break;
            }
        }
    }
    MediaExitDecoders();
    delete[] g_pHeldPicture;  // what closing holds for a paused window
    g_pHeldPicture = nullptr;
    MediaSetObserver(nullptr);
    sys::set_tick_source(nullptr, nullptr);
    g_blocks = nullptr;
    return blocks;
}

TEST(StretchTiming, TheToneComesOutAtTheRecordingTimeItsBlockCarries) {
    for (double speed : {0.5, 0.75, 1.0, 1.5, 2.0}) {
        const std::vector<Block> blocks = play(speed);
        bool found = false;
        for (const Block& b : blocks) {
            size_t j = 0;
            while (j < b.pcm.size() && std::abs(b.pcm[j]) < 1000) j++;
            if (j == b.pcm.size()) continue;
            // the sample's own time: 125 us of output is 125 * speed us of recording
            const double at_ms = (double(b.rel_us) + double(j) * 125.0 * speed) / 1000.0;
            std::printf("%.2fx: tone heard at %.1f ms of the recording (starts at 1000 ms)\n", speed, at_ms);
            // the stretcher joins pieces within its 15 ms seek window, cross-faded over 8 ms
            EXPECT_NEAR(at_ms, 1000.0, 20.0) << speed << "x";
            found = true;
            break;
        }
        EXPECT_TRUE(found) << speed << "x: no tone came out";
    }
}

// Beyond the stretching range the sound is silence of the stretched length: block k
// handed on stands for k * 20 ms * speed of the recording, exactly.
TEST(StretchTiming, MutedBlocksCarryTheTimeTheyStandFor) {
    for (double speed : {0.25, 4.0, 16.0}) {
        const std::vector<Block> blocks = play(speed);
        ASSERT_GT(blocks.size(), 4u) << speed << "x";
        double worst_us = 0;
        size_t worst_k = 0;
        for (size_t k = 0; k < blocks.size(); k++) {
            const double off = std::abs(double(blocks[k].rel_us) - double(k) * 20000.0 * speed);
            if (off > worst_us) worst_us = off, worst_k = k;
        }
        EXPECT_LE(worst_us, 125.0 * speed) << speed << "x, block " << worst_k;
    }
}

}  // namespace
