#include "audio/time_stretch.h"

#include <SoundTouch.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace audio {

namespace {

// Stretcher settings for speech at 8000 Hz. The stretcher cuts the input into sequences,
// finds where each one matches the previous best within the seek window, and cross-fades
// them over the overlap.
//  - Seek window 15 ms: must span a whole pitch period of the lowest voices (about 80 Hz,
//    12.5 ms) so that a match in phase is always found; wider only costs time and lets
//    the offset wander.
//  - Sequence 40 ms: a few pitch periods, but well below a syllable (100-300 ms). Longer
//    sequences (the library's choice for music at low tempo) repeat or skip audible
//    pieces of syllables at 0.5x and 2x; shorter ones smear the pitch.
//  - Overlap 8 ms: about one pitch period of an average voice; shorter clicks, longer
//    blurs consonants.
//  - Full seek rather than the quick one: at 8000 Hz mono the full search is cheap, and
//    it gives the cleaner joins.
// Fixed values (instead of the tempo-dependent automatic ones) also keep the stage's
// delay the same at every tempo.
constexpr int kSequenceMs = 40;
constexpr int kSeekWindowMs = 15;
constexpr int kOverlapMs = 8;

// The most output one sample of input can give: silence at the lowest tempo.
constexpr size_t kMaxExpansion = 16;
// The stretcher's own output comes in whole sequences; a few of them ride on top.
constexpr size_t kStretchSlack = 4096;

float to_float(int16_t s) { return static_cast<float>(s) * (1.0f / 32768.0f); }

int16_t to_s16(float f) {
    const float v = std::nearbyint(f * 32768.0f);
    if (!(v > -32768.0f)) return -32768;  // also NaN
    if (v > 32767.0f) return 32767;
    return static_cast<int16_t>(v);
}

}  // namespace

TimeStretch::TimeStretch(size_t max_block)
    : st_(std::make_unique<soundtouch::SoundTouch>()),
      max_block_(std::max<size_t>(max_block, 1)),
      scratch_(max_block_),
      out_(max_block_ * kMaxExpansion * 2 + kStretchSlack) {
    st_->setSampleRate(kSampleRate);
    st_->setChannels(1);
    st_->setSetting(SETTING_USE_AA_FILTER, 0);  // the rate never changes, only the tempo
    st_->setSetting(SETTING_USE_QUICKSEEK, 0);
    st_->setSetting(SETTING_SEQUENCE_MS, kSequenceMs);
    st_->setSetting(SETTING_SEEKWINDOW_MS, kSeekWindowMs);
    st_->setSetting(SETTING_OVERLAP_MS, kOverlapMs);

    // Run full blocks through both ends of the stretching range once, so that the
    // stretcher's internal buffers reach their working size here and not during playback.
    std::fill(scratch_.begin(), scratch_.end(), 0.0f);
    for (double t : {kMinAudibleTempo, kMaxAudibleTempo}) {
        st_->setTempo(t);
        for (int i = 0; i < 8; i++) {
            st_->putSamples(scratch_.data(), static_cast<unsigned>(max_block_));
            while (st_->receiveSamples(scratch_.data(), static_cast<unsigned>(max_block_)) > 0) {
            }
            std::fill(scratch_.begin(), scratch_.end(), 0.0f);
        }
    }
    st_->clear();
    st_->setTempo(1.0);
}

TimeStretch::~TimeStretch() = default;

TimeStretch::Mode TimeStretch::mode_for(double tempo) const {
    if (tempo == 1.0) return Mode::kPass;
    if (tempo < kMinAudibleTempo || tempo > kMaxAudibleTempo) return Mode::kMute;
    return Mode::kStretch;
}

void TimeStretch::set_tempo(double tempo) {
    if (std::isnan(tempo)) tempo = 1.0;
    tempo = std::clamp(tempo, kMinTempo, kMaxTempo);
    const Mode mode = mode_for(tempo);
    if (mode != mode_) {
        // What the stretcher still holds is played out at the old tempo, so that no speech
        // is lost and the output keeps the length of input / tempo piece by piece.
        flush();
        mute_carry_ = 0.0;
    }
    if (mode == Mode::kStretch) st_->setTempo(tempo);
    tempo_ = tempo;
    mode_ = mode;
}

size_t TimeStretch::put(const int16_t* pcm, size_t n) {
    assert(n <= max_block_);
    n = std::min(n, max_block_);
    if (n == 0) return 0;
    switch (mode_) {
    case Mode::kPass:
        append(pcm, n);
        break;
    case Mode::kMute: {
        const double exact = static_cast<double>(n) / tempo_ + mute_carry_;
        const double whole = std::floor(exact);
        mute_carry_ = exact - whole;
        append_silence(static_cast<size_t>(whole));
        break;
    }
    case Mode::kStretch:
        for (size_t i = 0; i < n; i++) scratch_[i] = to_float(pcm[i]);
        st_->putSamples(scratch_.data(), static_cast<unsigned>(n));
        stretch_expected_ += static_cast<double>(n) / tempo_;
        append_stretched(SIZE_MAX);
        break;
    }
    return n;
}

size_t TimeStretch::take(int16_t* out, size_t max) {
    const size_t n = std::min(max, available());
    std::memcpy(out, out_.data() + out_begin_, n * sizeof(int16_t));
    out_begin_ += n;
    if (out_begin_ == out_end_) out_begin_ = out_end_ = 0;
    return n;
}

void TimeStretch::flush() {
    if (mode_ == Mode::kStretch) {
        // Push silence through until the stretcher has given all that its input is worth
        // (input / tempo since the last flush or clear), and cut there. The count is kept
        // here rather than left to the library, so that it also holds across tempo changes.
        std::fill(scratch_.begin(), scratch_.end(), 0.0f);
        const auto owed = [&] {
            const double left = std::nearbyint(stretch_expected_) - static_cast<double>(stretch_produced_);
            return left > 0 ? static_cast<size_t>(left) : size_t(0);
        };
        // The stretcher's delay is far below a second; the bound only guards the loop.
        for (size_t fed = 0; owed() > 0 && fed < static_cast<size_t>(kSampleRate); fed += max_block_) {
            st_->putSamples(scratch_.data(), static_cast<unsigned>(max_block_));
            append_stretched(owed());
        }
    }
    reset_stretcher();
}

double TimeStretch::pending_output() const {
    double owed = 0.0;
    if (mode_ == Mode::kStretch) owed = std::max(0.0, stretch_expected_ - static_cast<double>(stretch_produced_));
    return static_cast<double>(available()) + owed;
}

void TimeStretch::clear() {
    reset_stretcher();
    out_begin_ = out_end_ = 0;
    mute_carry_ = 0.0;
}

void TimeStretch::reset_stretcher() {
    st_->clear();
    stretch_expected_ = 0.0;
    stretch_produced_ = 0;
}

int16_t* TimeStretch::reserve(size_t n) {
    if (out_.size() - out_end_ < n) {
        // Move the ready samples to the front; grow only when a caller stopped taking.
        const size_t ready = available();
        std::memmove(out_.data(), out_.data() + out_begin_, ready * sizeof(int16_t));
        out_begin_ = 0;
        out_end_ = ready;
        if (out_.size() - out_end_ < n) out_.resize(out_end_ + n);
    }
    int16_t* p = out_.data() + out_end_;
    out_end_ += n;
    return p;
}

void TimeStretch::append(const int16_t* pcm, size_t n) {
    std::memcpy(reserve(n), pcm, n * sizeof(int16_t));
}

void TimeStretch::append_silence(size_t n) {
    std::memset(reserve(n), 0, n * sizeof(int16_t));
}

void TimeStretch::append_stretched(size_t max) {
    while (max > 0) {
        const size_t want = std::min(max, scratch_.size());
        const size_t got = st_->receiveSamples(scratch_.data(), static_cast<unsigned>(want));
        if (got == 0) break;
        int16_t* dst = reserve(got);
        for (size_t i = 0; i < got; i++) dst[i] = to_s16(scratch_[i]);
        stretch_produced_ += got;
        max -= got;
    }
}

}  // namespace audio
