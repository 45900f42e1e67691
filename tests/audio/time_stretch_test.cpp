// The speech time-stretch stage: lengths, pitch, pass-through, muting and clearing.
#include "audio/time_stretch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <numbers>
#include <random>
#include <vector>

namespace {

// Counts allocations on the thread that armed it, to show the steady state allocates
// nothing (the stretcher's library included: its new[] lands here too).
thread_local bool t_counting = false;
std::atomic<int> g_allocations{0};

}  // namespace

// GCC takes the malloc behind operator new for a mismatch with the free behind delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t n) {
    if (t_counting) g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

using audio::TimeStretch;

constexpr size_t kBlock = 160;  // one 20 ms speech sub-frame

std::vector<int16_t> tone(double hz, double seconds, double amplitude = 8000.0) {
    std::vector<int16_t> v(static_cast<size_t>(seconds * TimeStretch::kSampleRate));
    for (size_t i = 0; i < v.size(); i++)
        v[i] = static_cast<int16_t>(
            std::lround(amplitude * std::sin(2 * std::numbers::pi * hz * double(i) / TimeStretch::kSampleRate)));
    return v;
}

// Feeds in blocks, taking everything after each block as the audio path does; flush at
// the end when asked.
std::vector<int16_t> run(TimeStretch& ts, const std::vector<int16_t>& in, bool flush = true,
                         size_t block = kBlock) {
    std::vector<int16_t> out;
    int16_t buf[4096];
    auto drain = [&] {
        while (size_t n = ts.take(buf, std::size(buf))) out.insert(out.end(), buf, buf + n);
    };
    for (size_t pos = 0; pos < in.size(); pos += block) {
        const size_t n = std::min(block, in.size() - pos);
        EXPECT_EQ(ts.put(in.data() + pos, n), n);
        drain();
    }
    if (flush) {
        ts.flush();
        drain();
    }
    return out;
}

// Frequency from the upward zero crossings (interpolated between samples), over
// [from, to): cycles divided by the time between the first and the last crossing.
double frequency_hz(const std::vector<int16_t>& s, size_t from, size_t to) {
    double first = -1, last = -1;
    int crossings = 0;
    for (size_t i = from + 1; i < to; i++) {
        if (s[i - 1] < 0 && s[i] >= 0) {
            const double t = double(i - 1) + double(-s[i - 1]) / double(s[i] - s[i - 1]);
            if (first < 0) first = t;
            last = t;
            crossings++;
        }
    }
    if (crossings < 2) return 0;
    return (crossings - 1) * TimeStretch::kSampleRate / (last - first);
}

TEST(TimeStretch, StretchedLengthFollowsTheTempo) {
    // Streaming as the audio path does (the stretcher's delay still held back), and with
    // the rest flushed at the end.
    const auto in = tone(220, 6.0);
    for (bool flush : {false, true}) {
        for (double tempo : {2.0, 0.5, 1.5, 0.75}) {
            TimeStretch ts;
            ts.set_tempo(tempo);
            const auto out = run(ts, in, flush);
            const double expected = double(in.size()) / tempo;
            EXPECT_NEAR(double(out.size()), expected, 0.02 * expected) << "tempo " << tempo << " flush " << flush;
        }
    }
}

TEST(TimeStretch, SteadyToneKeepsItsFrequency) {
    struct Case { double tempo, hz; };
    const Case cases[] = {{2.0, 220}, {0.5, 220}, {2.0, 130}, {0.5, 440}, {1.5, 310}, {0.7, 180}};
    for (const auto& c : cases) {
        TimeStretch ts;
        ts.set_tempo(c.tempo);
        const auto out = run(ts, tone(c.hz, 4.0), /*flush=*/false);
        ASSERT_GT(out.size(), size_t(4000)) << c.tempo;
        // Skip the start (the stretcher's fade-in) and measure over the rest.
        const double f = frequency_hz(out, 800, out.size());
        EXPECT_NEAR(f, c.hz, 0.02 * c.hz) << "tempo " << c.tempo << " tone " << c.hz;
    }
}

TEST(TimeStretch, OneTimesPassesThroughBitExactWithoutDelay) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> sample(-32768, 32767), len(1, int(TimeStretch::kDefaultMaxBlock));
    TimeStretch ts;
    ts.set_tempo(0.5);  // through another mode and back
    ts.set_tempo(1.0);
    std::vector<int16_t> in(TimeStretch::kDefaultMaxBlock), out(TimeStretch::kDefaultMaxBlock);
    for (int round = 0; round < 200; round++) {
        const size_t n = size_t(len(rng));
        for (size_t i = 0; i < n; i++) in[i] = int16_t(sample(rng));
        ASSERT_EQ(ts.put(in.data(), n), n);
        ASSERT_EQ(ts.available(), n) << "round " << round;
        ASSERT_EQ(ts.take(out.data(), out.size()), n);
        for (size_t i = 0; i < n; i++) ASSERT_EQ(out[i], in[i]) << "round " << round << " sample " << i;
    }
}

TEST(TimeStretch, OutsideTheRangeIsSilenceOfTheStretchedLength) {
    const auto in = tone(220, 3.0, 20000);  // 24000 samples
    for (double tempo : {0.25, 0.49, 2.01, 3.0, 0.0625, 16.0, 0.3}) {
        TimeStretch ts;
        ts.set_tempo(tempo);
        EXPECT_TRUE(ts.muted()) << tempo;
        const auto out = run(ts, in);
        // Carried over blocks, the silence adds up to the exact length (to one sample).
        EXPECT_NEAR(double(out.size()), double(in.size()) / tempo, 1.0) << "tempo " << tempo;
        size_t loud = 0;
        for (int16_t s : out) loud += s != 0;
        EXPECT_EQ(loud, 0u) << "tempo " << tempo;
    }
}

TEST(TimeStretch, TempoIsClampedAndTheRangeEndsAreAudible) {
    struct Case { double asked, got; bool muted; };
    const Case cases[] = {{100, 16, true},   {0, 0.0625, true}, {-3, 0.0625, true}, {NAN, 1, false},
                          {0.5, 0.5, false}, {2, 2, false},     {1, 1, false}};
    for (const auto& c : cases) {
        TimeStretch ts;
        ts.set_tempo(c.asked);
        EXPECT_EQ(ts.tempo(), c.got) << c.asked;
        EXPECT_EQ(ts.muted(), c.muted) << c.asked;
    }
}

TEST(TimeStretch, ClearDropsTheBacklogAndTheStretcherHistory) {
    const auto loud = tone(300, 1.0, 20000);
    for (double tempo : {0.5, 1.0, 1.8, 4.0}) {
        TimeStretch ts;
        ts.set_tempo(tempo);
        for (size_t pos = 0; pos < loud.size(); pos += kBlock) ts.put(loud.data() + pos, kBlock);
        ASSERT_GT(ts.available(), 0u) << tempo;
        ts.clear();
        EXPECT_EQ(ts.available(), 0u) << tempo;
        // Nothing of the tone may come back after the clear, not even from the stretcher's
        // overlap: silence in gives silence out.
        const auto out = run(ts, std::vector<int16_t>(8000, 0));
        EXPECT_FALSE(out.empty()) << tempo;
        int peak = 0;
        for (int16_t s : out) peak = std::max(peak, std::abs(int(s)));
        EXPECT_EQ(peak, 0) << "tempo " << tempo;
    }
}

TEST(TimeStretch, TempoChangeKeepsTheOutputAlreadyMade) {
    const auto in = tone(250, 0.1);
    TimeStretch ts;
    ts.put(in.data(), kBlock);  // at 1x: ready at once
    ts.set_tempo(0.5);
    ts.set_tempo(1.7);
    ts.set_tempo(8);
    ASSERT_EQ(ts.available(), kBlock);
    std::vector<int16_t> out(kBlock);
    ts.take(out.data(), kBlock);
    EXPECT_EQ(out, std::vector<int16_t>(in.begin(), in.begin() + kBlock));
}

TEST(TimeStretch, LengthAddsUpAcrossTempoChanges) {
    // Each second of input at its own tempo, stretched, passed through and muted in turn:
    // nothing held in the stretcher is lost at a change of mode.
    const auto in = tone(200, 1.0);
    const double tempos[] = {0.5, 1.0, 2.0, 0.8, 4.0, 1.5, 0.25, 1.0, 0.6};
    TimeStretch ts;
    std::vector<int16_t> out;
    double expected = 0;
    for (double tempo : tempos) {
        ts.set_tempo(tempo);
        const auto part = run(ts, in, /*flush=*/false);
        out.insert(out.end(), part.begin(), part.end());
        expected += double(in.size()) / tempo;
    }
    ts.flush();
    int16_t buf[4096];
    while (size_t n = ts.take(buf, std::size(buf))) out.insert(out.end(), buf, buf + n);
    EXPECT_NEAR(double(out.size()), expected, 0.01 * expected);
}

TEST(TimeStretch, SteadyStateDoesNotAllocate) {
    // The counter must see the library's allocations, or this test proves nothing:
    // set-up makes our three buffers and the stretcher's own.
    g_allocations = 0;
    t_counting = true;
    { TimeStretch probe; }
    t_counting = false;
    ASSERT_GT(g_allocations.load(), 3);

    const auto in = tone(200, 2.0);
    for (size_t block : {kBlock, TimeStretch::kDefaultMaxBlock}) {
        for (double tempo : {0.5, 0.8, 1.0, 1.25, 2.0, 0.0625, 16.0}) {
            TimeStretch ts;
            std::vector<int16_t> out(8192);
            g_allocations = 0;
            t_counting = true;
            ts.set_tempo(tempo);
            for (int rep = 0; rep < 3; rep++) {
                for (size_t pos = 0; pos + block <= in.size(); pos += block) {
                    ts.put(in.data() + pos, block);
                    while (ts.take(out.data(), out.size()) > 0) {
                    }
                }
                if (rep == 1) {
                    ts.flush();
                    while (ts.take(out.data(), out.size()) > 0) {
                    }
                }
                ts.clear();
            }
            ts.set_tempo(tempo == 2.0 ? 0.5 : 2.0);
            ts.set_tempo(1.0);  // leaving the range flushes
            t_counting = false;
            EXPECT_EQ(g_allocations.load(), 0) << "tempo " << tempo << " block " << block;
        }
    }
}

}  // namespace
