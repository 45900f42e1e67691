// Writes recordings in the device's ".av" frame format, for fixtures, the bundled
// sample and the damaged forms that tests need. Everything is built in memory and
// can be saved to a file; the player never links this.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace avw {

using Bytes = std::vector<uint8_t>;

// Audio word of a media-information frame: frame-size code in bits 15..13,
// sample-rate code in bits 12..10. 0x2000 = 160 samples per sub-frame at 8000 Hz.
constexpr uint16_t kAudioWord8k160 = 0x2000;

// Picture-size word: width in bits 15..4, height in bits 25..16.
constexpr uint32_t picture_size_word(uint32_t width, uint32_t height) {
    return ((width & 0xFFF) << 4) | ((height & 0x3FF) << 16);
}

// Low-level frame builder: appends frames exactly as given (no checks, so damaged
// and out-of-spec frames can be made).
class FrameBuilder {
public:
    // 28-byte header with the given fields; nothing follows it for kinds 1 and 2.
    void header(uint8_t kind, uint16_t count_or_audio_word, uint32_t video_len_or_size_word,
                uint64_t video_ts, uint64_t audio_ts, uint8_t reserved = 0);
    void media_info(uint32_t width, uint32_t height, uint16_t audio_word = kAudioWord8k160);
    // Data frame: header, the length table (one entry per sub-frame; an empty
    // sub-frame gives a 0 entry), the sub-frames back to back, then the video payload.
    void data(uint64_t video_ts, uint64_t audio_ts, const std::vector<Bytes>& subframes,
              const Bytes& video);
    // Data frame whose table entries are given separately from the bytes written
    // (for entries that lie about their length, or more than 64 entries).
    void data_raw(uint64_t video_ts, uint64_t audio_ts, const std::vector<uint16_t>& table,
                  const Bytes& audio_bytes, uint32_t declared_video_len, const Bytes& video);
    void raw(const Bytes& b);              // garbage, or anything else
    const Bytes& bytes() const { return out_; }
    Bytes& bytes() { return out_; }
    bool save(const std::string& path) const;

private:
    Bytes out_;
};

}  // namespace avw
