// Sound output figures:
//  1. the cost of one WriteDataToBuf block on the fake device (median of single calls),
//     against a plain 320-byte copy and against the 20 ms that the block lasts;
//  2. the CPU time of SDL's device thread (which runs the buffer's callback) per second of
//     sound on the dummy driver, playing and stopped, and of the writing thread.
// Usage: audio_sound_bench [seconds of sound for part 2, default 3]
#include <dirent.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/direct_sound.h"
#include "platform/sound/fake_sound_device.h"

namespace {

constexpr uint32_t kBlock = 320;
_AUDIO_CONFIG player_format() { return {1, 1, 8000, 16000, 2, 16, 0, 0}; }

using Clock = std::chrono::steady_clock;

double ns_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}
double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * v.size()))];
}

void bench_fake_write() {
    sound::FakeBackend fake;
    fake.set_recording(false);
    sound::set_backend(&fake);
    {
        CDirectSound s;
        _AUDIO_CONFIG f = player_format();
        if (!s.CreateDSound(&f, kBlock)) {
            std::printf("fake device: creation failed\n");
            return;
        }
        s.Play(0, 1);
        std::vector<uint8_t> block(kBlock);
        for (uint32_t i = 0; i < kBlock; i++) block[i] = static_cast<uint8_t>(i * 13);
        s.WriteDataToBuf(block.data(), kBlock);  // priming

        constexpr int kCalls = 20000;
        std::vector<double> write_ns, copy_ns;
        write_ns.reserve(kCalls);
        copy_ns.reserve(kCalls);
        std::vector<uint8_t> dst(kBlock);
        int failures = 0;
        for (int i = 0; i < kCalls; i++) {
            fake.advance(kBlock);  // one notification pending: the write does not sleep
            auto t0 = Clock::now();
            failures += s.WriteDataToBuf(block.data(), kBlock) != 1;
            write_ns.push_back(ns_since(t0));
            t0 = Clock::now();
            std::memcpy(dst.data(), block.data(), kBlock);
            asm volatile("" : : "r"(dst.data()) : "memory");
            copy_ns.push_back(ns_since(t0));
        }
        const double w = median(write_ns), c = median(copy_ns);
        std::printf("fake device, WriteDataToBuf of one 320-byte block (%d calls, %d failed):\n",
                    kCalls, failures);
        std::printf("  median %.0f ns, p90 %.0f ns; plain 320-byte copy median %.0f ns (ratio %.1f)\n",
                    w, percentile(write_ns, 0.9), c, w / std::max(c, 1.0));
        std::printf("  share of the block's 20 ms: %.5f %%\n", w / 20e6 * 100);
        s.Stop();
    }
    sound::set_backend(nullptr);
}

// CPU time of a thread of this process in nanoseconds, from the scheduler's accounting.
uint64_t thread_cpu_ns(const std::string& tid) {
    std::ifstream in("/proc/self/task/" + tid + "/schedstat");
    uint64_t run = 0;
    in >> run;
    return run;
}

std::string find_thread(const char* prefix) {
    DIR* d = opendir("/proc/self/task");
    if (!d) return {};
    std::string found;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string comm;
        std::getline(in, comm);
        if (comm.rfind(prefix, 0) == 0) found = e->d_name;
    }
    closedir(d);
    return found;
}

uint64_t own_cpu_ns() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

void bench_sdl_callback(double seconds) {
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    CDirectSound s;
    _AUDIO_CONFIG f = player_format();
    if (!s.CreateDSound(&f, kBlock)) {
        std::printf("SDL dummy driver: creation failed\n");
        return;
    }
    std::string tid;  // SDL names its thread from inside it, a moment after the open
    for (int i = 0; i < 100 && tid.empty(); i++, sys::sleep_ms(10)) tid = find_thread("SDLAudio");
    if (tid.empty()) {
        std::printf("SDL dummy driver: device thread not found\n");
        return;
    }
    const auto run_ms = static_cast<uint32_t>(seconds * 1000);

    // Stopped: SDL asks for periods and the callback hands out silence.
    uint64_t c0 = thread_cpu_ns(tid);
    auto t0 = Clock::now();
    sys::sleep_ms(run_ms);
    const double stopped_s = ns_since(t0) / 1e9;
    const double stopped_ns = double(thread_cpu_ns(tid) - c0) / stopped_s;

    // Playing, with a writer feeding a tone block per notification.
    s.Play(0, 1);
    std::vector<uint8_t> block(kBlock);
    for (uint32_t i = 0; i < kBlock / 2; i++) {
        auto v = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * i / 8000.0));
        std::memcpy(&block[2 * i], &v, 2);
    }
    s.WriteDataToBuf(block.data(), kBlock);  // priming
    std::atomic<bool> run{true};
    std::atomic<int> blocks{0};
    std::atomic<uint64_t> writer_cpu{0};
    std::thread writer([&] {
        const uint64_t w0 = own_cpu_ns();
        while (run.load()) blocks += s.WriteDataToBuf(block.data(), kBlock);
        writer_cpu = own_cpu_ns() - w0;
    });
    c0 = thread_cpu_ns(tid);
    t0 = Clock::now();
    sys::sleep_ms(run_ms);
    const double playing_s = ns_since(t0) / 1e9;
    const double playing_ns = double(thread_cpu_ns(tid) - c0) / playing_s;
    run = false;
    writer.join();
    s.Stop();

    std::printf("SDL dummy driver, device thread (runs the callback), CPU per second of sound:\n");
    std::printf("  playing %.1f us/s (%.4f %% of a core), stopped %.1f us/s; playing/stopped %.2f\n",
                playing_ns / 1e3, playing_ns / 1e9 * 100, stopped_ns / 1e3,
                playing_ns / std::max(stopped_ns, 1.0));
    std::printf("  writer thread: %d blocks in %.2f s (%.1f blocks/s, 50 expected), "
                "%.1f us CPU per second\n",
                blocks.load(), playing_s, blocks.load() / playing_s,
                double(writer_cpu.load()) / 1e3 / playing_s);
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    if (!(seconds > 0.1 && seconds < 600)) {
        std::fprintf(stderr, "usage: audio_sound_bench [seconds 0.1..600]\n");
        return 2;
    }
    bench_fake_write();
    bench_sdl_callback(seconds);
    return 0;
}
