// Time-stretch figures: the CPU time that the stage takes per second of 8000 Hz speech at
// each tempo, fed and drained in 20 ms blocks as the audio path does, and that time as a
// share of the second. The speech is synthetic: a glottal pulse train whose pitch glides
// between 100 and 220 Hz, shaped by two resonances, in syllables of about 200 ms with
// pauses between words, so that the stretcher's search works as hard as on a voice.
// "held ms" is the output still inside the stage after the last block: its delay.
// Usage: audio_stretch_bench [seconds of speech, default 60]
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <vector>

#include "audio/time_stretch.h"

namespace {

constexpr int kRate = audio::TimeStretch::kSampleRate;
constexpr size_t kBlock = 160;

std::vector<int16_t> synthetic_speech(double seconds) {
    std::vector<int16_t> pcm(size_t(seconds * kRate));
    double phase = 0, y1 = 0, y2 = 0, z1 = 0, z2 = 0;
    unsigned noise = 12345;
    // Two resonators (about 700 Hz and 1200 Hz, a vowel's first formants).
    auto coeffs = [](double hz, double bw, double* a1, double* a2) {
        const double r = std::exp(-std::numbers::pi * bw / kRate);
        *a1 = 2 * r * std::cos(2 * std::numbers::pi * hz / kRate);
        *a2 = -r * r;
    };
    double a1, a2, b1, b2;
    coeffs(700, 130, &a1, &a2);
    coeffs(1200, 150, &b1, &b2);
    for (size_t i = 0; i < pcm.size(); i++) {
        const double t = double(i) / kRate;
        const double pitch = 160 + 60 * std::sin(2 * std::numbers::pi * 0.7 * t);
        phase += pitch / kRate;
        double src = 0;
        if (phase >= 1) {
            phase -= 1;
            src = 1;
        }
        noise = noise * 1103515245 + 12345;
        src += 0.02 * (double(noise >> 16 & 0x7fff) / 16384.0 - 1);
        const double y = src + a1 * y1 + a2 * y2;
        y2 = y1;
        y1 = y;
        const double z = y + b1 * z1 + b2 * z2;
        z2 = z1;
        z1 = z;
        // Syllables at 5 Hz; every fourth word-length stretch is a pause.
        const double syllable = std::max(0.0, std::sin(2 * std::numbers::pi * 2.5 * t));
        const double word = std::fmod(t, 1.6) < 1.2 ? 1.0 : 0.0;
        const double v = std::clamp(z * 300 * syllable * word, -32000.0, 32000.0);
        pcm[i] = int16_t(std::lround(v));
    }
    return pcm;
}

double thread_cpu_s() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
    if (!(seconds > 0)) {
        std::fprintf(stderr, "usage: audio_stretch_bench [seconds of speech]\n");
        return 2;
    }
    const auto speech = synthetic_speech(seconds);
    std::printf("time-stretch: %.0f s of synthetic speech at %d Hz, %zu-sample blocks\n", seconds, kRate, kBlock);
    std::printf("%8s %12s %14s %12s %9s\n", "tempo", "out/in", "CPU ms per s", "CPU share", "held ms");
    std::vector<int16_t> out(8192);
    for (double tempo : {0.5, 0.75, 1.0, 1.5, 2.0, 4.0}) {
        audio::TimeStretch ts;
        ts.set_tempo(tempo);
        size_t produced = 0;
        const double t0 = thread_cpu_s();
        for (size_t pos = 0; pos + kBlock <= speech.size(); pos += kBlock) {
            ts.put(speech.data() + pos, kBlock);
            while (size_t n = ts.take(out.data(), out.size())) produced += n;
        }
        const double cpu = thread_cpu_s() - t0;
        const double fed = double(speech.size() / kBlock * kBlock);
        const double held_ms = (fed / ts.tempo() - double(produced)) * 1000 / kRate;
        std::printf("%8.2f %12.4f %14.3f %11.3f%% %9.1f%s\n", tempo, double(produced) / double(speech.size()),
                    cpu * 1000 / seconds, cpu / seconds * 100, held_ms, ts.muted() ? "  (muted)" : "");
    }
    return 0;
}
