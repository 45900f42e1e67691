// The time-stretch stage between speech decoding and the sound output: changes the
// tempo of 8000 Hz mono 16-bit speech without changing its pitch. Tempo 2 plays a
// second of speech in half a second; 0.5 in two seconds.
//
// Three modes, chosen by the tempo:
//   exactly 1        samples pass through unchanged, with no delay;
//   0.5 .. 2         time-domain stretching (overlap-add at the best-matching offset),
//                    tuned for speech; the output lags the input by some tens of ms;
//   outside that     silence of the stretched length: speech stops being intelligible,
//                    so the sound is muted while the clock keeps the tempo's pace.
//
// Use: put() a block, then take() until nothing is left, before the next put(). All
// memory is allocated by the constructor; nothing else allocates as long as the caller
// keeps taking the output (the backlog stays below backlog_capacity()). Never throws
// after construction.
//
// Threads: one owner thread (the audio path) calls everything; no locks inside.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace soundtouch {
class SoundTouch;
}

namespace audio {

class TimeStretch {
public:
    static constexpr int kSampleRate = 8000;
    static constexpr double kMinTempo = 0.0625;
    static constexpr double kMaxTempo = 16.0;
    // Stretched between these (inclusive); muted outside them.
    static constexpr double kMinAudibleTempo = 0.5;
    static constexpr double kMaxAudibleTempo = 2.0;
    static constexpr size_t kDefaultMaxBlock = 1600;  // samples, 200 ms

    // max_block: the most samples one put() takes.
    explicit TimeStretch(size_t max_block = kDefaultMaxBlock);
    ~TimeStretch();
    TimeStretch(const TimeStretch&) = delete;
    TimeStretch& operator=(const TimeStretch&) = delete;

    // Clamped to kMinTempo..kMaxTempo; NaN counts as 1. Applies to samples put from now
    // on; output already made is kept. Between two stretching tempos the change is
    // seamless; leaving the stretching range first flushes what the stretcher held.
    // Call clear() first to restart instead.
    void set_tempo(double tempo);
    double tempo() const { return tempo_; }
    bool muted() const { return tempo_ < kMinAudibleTempo || tempo_ > kMaxAudibleTempo; }

    // Feeds n samples (n <= max_block; more are cut to max_block). Returns the count taken.
    size_t put(const int16_t* pcm, size_t n);
    // Samples ready to take.
    size_t available() const { return out_end_ - out_begin_; }
    // Moves up to max ready samples to out; returns the count.
    size_t take(int16_t* out, size_t max);
    // Pushes what the stretcher still holds to the output (end of the stream), so that
    // the output since the last flush or clear is input / tempo long to the sample.
    // Nothing to do at 1x or muted.
    void flush();
    // Drops all input and output held (seeks, and tempo changes that restart the sound).
    void clear();

    // Output samples still to come for the input put so far, the ready ones included:
    // the stage's delay in samples of output. Multiplied by the tempo it is how far the
    // output's next sample lies behind the end of the input, in samples of input.
    double pending_output() const;

    // Samples the output may hold without allocating.
    size_t backlog_capacity() const { return out_.size(); }

private:
    enum class Mode { kPass, kStretch, kMute };
    Mode mode_for(double tempo) const;
    void append(const int16_t* pcm, size_t n);
    void append_silence(size_t n);
    // Moves up to max samples of the stretcher's ready output to the FIFO.
    void append_stretched(size_t max);
    void reset_stretcher();
    int16_t* reserve(size_t n);

    std::unique_ptr<soundtouch::SoundTouch> st_;
    size_t max_block_;
    double tempo_ = 1.0;
    Mode mode_ = Mode::kPass;
    // Fraction of a silent sample still owed while muted, so that the silence of many
    // blocks adds up to exactly n / tempo.
    double mute_carry_ = 0.0;
    // Output owed for the input given to the stretcher, and output taken from it, since
    // it was last emptied: flush() ends the stretched stretch at exactly the owed length.
    double stretch_expected_ = 0.0;
    uint64_t stretch_produced_ = 0;
    std::vector<float> scratch_;  // conversion buffer for the stretcher, max_block samples
    // Output FIFO: ready samples are out_[out_begin_, out_end_).
    std::vector<int16_t> out_;
    size_t out_begin_ = 0;
    size_t out_end_ = 0;
};

}  // namespace audio
