// The sound service and CDirectSound on real SDL2 audio devices: the dummy driver (no
// output, real-time pacing) and the disk driver (writes what it plays to a file).
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "audio/direct_sound.h"
#include "platform/sound/sound_device.h"

namespace {

using sound::Result;

constexpr uint32_t kBlock = 320;
constexpr uint32_t kRing = 4 * kBlock;

_AUDIO_CONFIG player_format() { return {1, 1, 8000, 16000, 2, 16, 0, 0}; }

// Picks the driver for one test and puts the environment back afterwards.
class DriverScope {
public:
    DriverScope(const char* driver, bool force) {
        if (const char* old = std::getenv("SDL_AUDIODRIVER")) old_ = old, had_ = true;
        if (force || !had_) setenv("SDL_AUDIODRIVER", driver, 1);
    }
    ~DriverScope() {
        if (had_) setenv("SDL_AUDIODRIVER", old_.c_str(), 1);
        else unsetenv("SDL_AUDIODRIVER");
    }

private:
    std::string old_;
    bool had_ = false;
};

struct Platform {
    sound::Device* dev = nullptr;
    sound::Buffer* buf = nullptr;
    ~Platform() {
        if (buf) buf->release();
        if (dev) dev->release();
    }
};

tWAVEFORMATEX player_wave() { return {1, 1, 8000, 16000, 2, 16, 0}; }

Result make_buffer(Platform& p, const tWAVEFORMATEX& f, uint32_t bytes) {
    Result r = sound::sdl_backend().create_device(&p.dev);
    if (r != Result::ok) return r;
    sound::BufferDesc d;
    d.dwFlags = 0x00018180;
    d.dwBufferBytes = bytes;
    d.lpwfxFormat = &f;
    return p.dev->create_sound_buffer(d, &p.buf);
}

TEST(SdlSound, BufferLocksAndRefusals) {
    DriverScope drv("dummy", false);
    Platform p;
    tWAVEFORMATEX f = player_wave();
    ASSERT_EQ(make_buffer(p, f, kRing), Result::ok);

    void *p1, *p2;
    uint32_t n1, n2;
    ASSERT_EQ(p.buf->lock(960, 640, &p1, &n1, &p2, &n2, 0), Result::ok);
    EXPECT_EQ(n1, 320u);
    EXPECT_EQ(n2, 320u);
    EXPECT_EQ(static_cast<uint8_t*>(p1) - static_cast<uint8_t*>(p2), 960);
    EXPECT_EQ(p.buf->unlock(p1, n1, p2, n2), Result::ok);
    ASSERT_EQ(p.buf->lock(0, 17, &p1, &n1, &p2, &n2, sound::kLockEntireBuffer), Result::ok);
    EXPECT_EQ(n1, kRing);
    EXPECT_EQ(p2, nullptr);
    EXPECT_EQ(p.buf->unlock(p1, n1, nullptr, 0), Result::ok);
    EXPECT_EQ(p.buf->unlock(p1, n1, nullptr, 0), Result::invalid_call);  // not locked

    struct Case {
        uint32_t offset, bytes;
    };
    for (Case c : {Case{kRing, 4}, Case{0, 0}, Case{0, kRing + 1}, Case{100, 0xFFFFFFFF}})
        EXPECT_EQ(p.buf->lock(c.offset, c.bytes, &p1, &n1, &p2, &n2, 0), Result::invalid_param)
            << c.offset << " " << c.bytes;

    EXPECT_EQ(p.buf->set_volume(-10001), Result::invalid_param);
    EXPECT_EQ(p.buf->set_volume(1), Result::invalid_param);
    EXPECT_EQ(p.buf->set_volume(-600), Result::ok);
    long v = 0;
    EXPECT_EQ(p.buf->get_volume(&v), Result::ok);
    EXPECT_EQ(v, -600);

    // Formats and sizes that a buffer cannot have.
    sound::BufferDesc d;
    d.dwFlags = 0x00018180;
    d.dwBufferBytes = kRing;
    sound::Buffer* b = nullptr;
    tWAVEFORMATEX bad24 = {1, 1, 8000, 24000, 3, 24, 0};
    tWAVEFORMATEX bad_tag = {3, 1, 8000, 32000, 4, 32, 0};
    tWAVEFORMATEX bad_rate = {1, 1, 50, 100, 2, 16, 0};
    for (const tWAVEFORMATEX* w : {&bad24, &bad_tag, &bad_rate}) {
        d.lpwfxFormat = w;
        EXPECT_EQ(p.dev->create_sound_buffer(d, &b), Result::bad_format);
        EXPECT_EQ(b, nullptr);
    }
    d.lpwfxFormat = &f;
    d.dwBufferBytes = 1281;  // not whole frames
    EXPECT_EQ(p.dev->create_sound_buffer(d, &b), Result::invalid_param);
    d.dwBufferBytes = 2;
    EXPECT_EQ(p.dev->create_sound_buffer(d, &b), Result::invalid_param);
}

TEST(SdlSound, NotificationsComeInCursorOrderAndStopHoldsTheCursor) {
    DriverScope drv("dummy", false);
    Platform p;
    tWAVEFORMATEX f = player_wave();
    ASSERT_EQ(make_buffer(p, f, kRing), Result::ok);
    sound::Notify* n = nullptr;
    ASSERT_EQ(p.buf->query_notify(&n), Result::ok);
    sys::Event ev[4];
    sys::Event* evp[4] = {&ev[0], &ev[1], &ev[2], &ev[3]};
    sound::PositionNotify table[4];
    for (uint32_t i = 0; i < 4; i++) table[i] = {i * kBlock, &ev[i]};
    ASSERT_EQ(n->set_notification_positions(4, table), Result::ok);
    ASSERT_EQ(p.buf->play(sound::kPlayLooping), Result::ok);
    EXPECT_EQ(n->set_notification_positions(4, table), Result::invalid_call);

    // Each period reaches the next boundary: 1, 2, 3, 0, 1, ...
    std::vector<int> got;
    for (int k = 0; k < 8; k++) {
        int i = sys::wait_any(evp, 4, 1000);
        ASSERT_GE(i, 0) << "no notification within 1 s";
        got.push_back(i);
    }
    for (size_t k = 1; k < got.size(); k++) EXPECT_EQ(got[k], (got[k - 1] + 1) % 4) << k;

    ASSERT_EQ(p.buf->stop(), Result::ok);
    while (sys::wait_any(evp, 4, 0) != sys::kWaitTimeout) {
    }
    uint32_t a = 0, b = 0, w = 0;
    p.buf->get_current_position(&a, &w);
    EXPECT_EQ(a % kBlock, 0u);
    sys::sleep_ms(60);
    p.buf->get_current_position(&b, &w);
    EXPECT_EQ(a, b);
    EXPECT_EQ(sys::wait_any(evp, 4, 0), sys::kWaitTimeout);  // nothing signalled while stopped
    n->release();
}

// One 320-byte block of a 440 Hz tone whose loudness grows block by block, so that no two
// blocks are alike.
std::vector<uint8_t> tone_block(int k) {
    std::vector<uint8_t> out(kBlock);
    for (int i = 0; i < 160; i++) {
        const double t = (k * 160 + i) / 8000.0;
        const double amp = 3000.0 + 150.0 * k;
        auto s = static_cast<int16_t>(std::lround(amp * std::sin(2 * M_PI * 440.0 * t + 0.3)));
        std::memcpy(&out[2 * i], &s, 2);
    }
    return out;
}

TEST(SdlSound, PacedWritesOnTheDummyDriver) {
    DriverScope drv("dummy", false);
    {
        CDirectSound s;
        _AUDIO_CONFIG f = player_format();
        ASSERT_EQ(s.CreateDSound(&f, kBlock), 1);
        s.Play(0, 1);
        auto block = tone_block(0);
        ASSERT_EQ(s.WriteDataToBuf(block.data(), kBlock), 1);  // priming
        std::vector<uint64_t> t;
        for (int k = 0; k < 20; k++) {
            ASSERT_EQ(s.WriteDataToBuf(block.data(), kBlock), 1) << k;
            t.push_back(sys::tick_us());
        }
        const double mean_ms = (t.back() - t[2]) / 1000.0 / (t.size() - 3);
        std::printf("dummy driver: mean interval between writes %.2f ms\n", mean_ms);
        EXPECT_GT(mean_ms, 15.0);
        EXPECT_LT(mean_ms, 30.0);

        // Released and built again on the same instance.
        s.Stop();
        ASSERT_EQ(s.CreateDSound(&f, kBlock), 1);
        s.Play(0, 1);
        EXPECT_EQ(s.WriteDataToBuf(block.data(), kBlock), 1);
        EXPECT_EQ(s.WriteDataToBuf(block.data(), kBlock), 1);
        s.Stop();
    }
    EXPECT_EQ(CDirectSound::m_lpDirectSound, nullptr);
}

std::string temp_path(const char* stem) {
    const char* dir = std::getenv("TMPDIR");
    std::string p = std::string(dir && *dir ? dir : "/tmp") + "/" + stem + "-" +
                    std::to_string(getpid()) + ".raw";
    return p;
}

std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool is_silent(const std::vector<uint8_t>& v) {
    return std::all_of(v.begin(), v.end(), [](uint8_t x) { return x == 0; });
}

// A device file must hold silence (at least the three priming blocks) and then every
// block in the order written, block 0 included. Finds where the blocks start from the
// first block that is not silent and counts the blocks found exactly in place, reporting
// each that is not.
size_t blocks_in_place(const std::vector<uint8_t>& file, const std::vector<std::vector<uint8_t>>& blocks) {
    size_t k = 0;
    while (k < blocks.size() && is_silent(blocks[k])) k++;
    if (k == blocks.size()) {
        ADD_FAILURE() << "only silent blocks: nothing to find";
        return 0;
    }
    auto at = std::search(file.begin(), file.end(), blocks[k].begin(), blocks[k].end());
    const size_t found = size_t(at - file.begin());
    if (at == file.end() || found < k * kBlock) {
        ADD_FAILURE() << "block " << k << " not found in the device output";
        return 0;
    }
    const size_t start = found - k * kBlock;
    EXPECT_GE(start, size_t(3 * kBlock)) << "priming silence missing";
    EXPECT_TRUE(std::all_of(file.begin(), file.begin() + start, [](uint8_t x) { return x == 0; }))
        << "something other than silence before the first block";
    size_t exact = 0;
    for (size_t i = 0; i < blocks.size(); i++) {
        const size_t off = start + i * kBlock;
        if (off + kBlock <= file.size() && std::equal(blocks[i].begin(), blocks[i].end(), file.begin() + off))
            exact++;
        else
            ADD_FAILURE() << "block " << i << " lost, repeated or out of order";
    }
    return exact;
}

TEST(SdlSound, DiskDriverPlaysEveryBlockOnceInOrder) {
#if defined(__SANITIZE_THREAD__)
    // A real-time device: under the thread sanitizer's slowdown the writer can miss a
    // block's 20 ms, which this test would rightly report as a lost block. Races in
    // this path are covered by the other device tests, which do not depend on timing.
    GTEST_SKIP() << "real-time pacing is not checked under ThreadSanitizer";
#endif
    DriverScope drv("disk", true);
    const std::string out = temp_path("pelmar-disk-audio");
    setenv("SDL_DISKAUDIOFILE", out.c_str(), 1);
    constexpr int kBlocks = 50;
    std::vector<std::vector<uint8_t>> blocks;
    for (int k = 0; k < kBlocks; k++) blocks.push_back(tone_block(k));
    std::vector<uint64_t> t;
    {
        CDirectSound s;
        _AUDIO_CONFIG f = player_format();
        ASSERT_EQ(s.CreateDSound(&f, kBlock), 1) << "SDL disk audio driver unavailable";
        s.Play(0, 1);
        sys::sleep_ms(50);  // the buffer loops over silence before the first block comes
        for (int k = 0; k < kBlocks; k++) {  // the first one primes
            ASSERT_EQ(s.WriteDataToBuf(blocks[k].data(), kBlock), 1) << k;
            t.push_back(sys::tick_us());
        }
        std::vector<uint8_t> silence(kBlock, 0);
        for (int k = 0; k < 4; k++) ASSERT_EQ(s.WriteDataToBuf(silence.data(), kBlock), 1);
        sys::sleep_ms(100);
        s.Stop();
    }
    unsetenv("SDL_DISKAUDIOFILE");
    const auto file = read_file(out);
    std::remove(out.c_str());
    blocks.push_back(std::vector<uint8_t>(kBlock, 0));  // the silence written after them
    EXPECT_EQ(blocks_in_place(file, blocks), blocks.size());

    // Writes 3..50 come at the device's pace (the first ones may find blocks free).
    const double mean_ms = (t.back() - t[2]) / 1000.0 / (t.size() - 3);
    std::printf("disk driver: mean interval between writes %.2f ms over %zu writes\n", mean_ms,
                t.size() - 3);
    RecordProperty("mean_write_interval_us", std::to_string(std::lround(mean_ms * 1000)));
    EXPECT_GT(mean_ms, 18.0);
    EXPECT_LT(mean_ms, 26.0);
}

// A recording through the whole pipeline (engine, AMR-NB decoding, sound output) in
// pelmar-tool: the device file against the recording's reference decode, block by block.
TEST(SdlSound, DiskDriverPlaysEveryBlockOfARecordingInOrder) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "real-time pacing is not checked under ThreadSanitizer";
#endif
    const std::string data = std::string(PELMAR_SOURCE_DIR) + "/tests/data/av/clean_640x480";
    const std::string tool = std::string(PELMAR_BINARY_DIR) + "/bin/pelmar-tool";
    const std::string out = temp_path("pelmar-disk-recording");
    const std::string cmd = "SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=" + out + " " + tool +
                            " play --audio device --display none " + data + ".av >/dev/null 2>&1";
    const int st = std::system(cmd.c_str());
    const auto file = read_file(out);
    std::remove(out.c_str());
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << cmd;

    const auto ref = read_file(data + ".pcm");
    ASSERT_EQ(ref.size() % kBlock, 0u);
    std::vector<std::vector<uint8_t>> blocks;
    for (size_t off = 0; off < ref.size(); off += kBlock)
        blocks.emplace_back(ref.begin() + off, ref.begin() + off + kBlock);
    ASSERT_FALSE(blocks.empty());
    ASSERT_FALSE(is_silent(blocks[0])) << "the fixture must show whether block 0 is heard";
    const size_t exact = blocks_in_place(file, blocks);
    std::printf("device blocks exact: %zu of %zu\n", exact, blocks.size());
    RecordProperty("device_blocks_exact", std::to_string(exact) + "/" + std::to_string(blocks.size()));
    EXPECT_EQ(exact, blocks.size());
}

}  // namespace

namespace {

// Largest sample magnitude in a file of signed 16-bit samples.
int peak_of(const std::vector<uint8_t>& file) {
    int peak = 0;
    for (size_t i = 0; i + 1 < file.size(); i += 2) {
        int16_t s;
        std::memcpy(&s, &file[i], 2);
        peak = std::max(peak, std::abs(int(s)));
    }
    return peak;
}

TEST(SdlSound, DiskDriverVolumeAttenuates) {
    DriverScope drv("disk", true);
    struct Case {
        long volume;
        double gain;
    };
    const Case cases[] = {{0, 1.0}, {-600, 0.501}, {-10000, 0.0}};
    for (const Case& c : cases) {
        const std::string out = temp_path("pelmar-disk-volume");
        setenv("SDL_DISKAUDIOFILE", out.c_str(), 1);
        {
            CDirectSound s;
            _AUDIO_CONFIG f = player_format();
            ASSERT_EQ(s.CreateDSound(&f, kBlock), 1);
            s.SetMyVolume(c.volume);
            s.Play(0, 1);
            std::vector<uint8_t> block(kBlock);
            for (int i = 0; i < 160; i++) {  // full-scale-ish square wave, 16000 peak
                int16_t v = (i / 10) % 2 ? 16000 : -16000;
                std::memcpy(&block[2 * i], &v, 2);
            }
            ASSERT_EQ(s.WriteDataToBuf(block.data(), kBlock), 1);  // priming
            for (int k = 0; k < 8; k++) ASSERT_EQ(s.WriteDataToBuf(block.data(), kBlock), 1);
            s.Stop();
        }
        unsetenv("SDL_DISKAUDIOFILE");
        std::ifstream in(out, std::ios::binary);
        std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::remove(out.c_str());
        EXPECT_NEAR(peak_of(file), 16000 * c.gain, 16000 * 0.01) << c.volume;
    }
}

// Without a sound card the ALSA library reports every failed open on stderr, and the
// buffer tries to reopen its device every 500 ms: nothing of that may reach the terminal.
TEST(SdlSound, MissingAlsaDeviceWritesNothingToStderr) {
    DriverScope drv("alsa", true);
    const std::string path = temp_path("pelmar-alsa-stderr");
    fflush(stderr);
    const int saved = dup(2);
    ASSERT_GE(saved, 0);
    FILE* capture = std::fopen(path.c_str(), "w");
    ASSERT_NE(capture, nullptr);
    dup2(fileno(capture), 2);
    {
        Platform p;
        tWAVEFORMATEX f = player_wave();
        if (make_buffer(p, f, kRing) == Result::ok) {
            p.buf->play(sound::kPlayLooping);
            usleep(600 * 1000);  // past one reopen interval
            void *p1, *p2;
            uint32_t n1, n2;
            if (p.buf->lock(0, kBlock, &p1, &n1, &p2, &n2, 0) == Result::ok) p.buf->unlock(p1, n1, p2, n2);
        }
    }
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::fclose(capture);
    std::ifstream in(path);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(path.c_str());
    EXPECT_EQ(text.find("ALSA lib"), std::string::npos) << text;
}

}  // namespace
