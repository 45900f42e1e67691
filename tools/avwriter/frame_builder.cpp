/*
 * Appends frames to one growing byte buffer, from which they are saved or taken by the caller.
 * Well-formed data frames pass from data() through data_raw() to header(), while damaged ones
 * enter at data_raw(), header() or raw(), which write what they are told.
 */
#include <cstdio>

#include "tools/avwriter/av_writer.h"

namespace avw {
namespace {
// Least significant byte first on any machine: 0x1234 with n = 2 becomes 34 12.
void put_le(Bytes& out, uint64_t v, int n) {
    for (int i = 0; i < n; i++) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
}  // namespace

// Writes 28 bytes: 4 + 1 + 1 + 2 + 4 + 8 + 8. The recording code counts on that length.
void FrameBuilder::header(uint8_t kind, uint16_t count_or_audio_word, uint32_t video_len_or_size_word,
                          uint64_t video_ts, uint64_t audio_ts, uint8_t reserved) {
    const uint8_t sync[4] = {0xFF, 0xFF, 0xFF, 0x88};
    out_.insert(out_.end(), sync, sync + 4);
    out_.push_back(reserved);
    out_.push_back(kind);
    put_le(out_, count_or_audio_word, 2);
    put_le(out_, video_len_or_size_word, 4);
    put_le(out_, video_ts, 8);
    put_le(out_, audio_ts, 8);
}

void FrameBuilder::media_info(uint32_t width, uint32_t height, uint16_t audio_word) {
    header(1, audio_word, picture_size_word(width, height), 0, 0);
}

void FrameBuilder::data(uint64_t video_ts, uint64_t audio_ts, const std::vector<Bytes>& subframes,
                        const Bytes& video) {
    std::vector<uint16_t> table;
    Bytes audio;
    for (const Bytes& s : subframes) {
        table.push_back(static_cast<uint16_t>(s.size()));
        audio.insert(audio.end(), s.begin(), s.end());
    }
    data_raw(video_ts, audio_ts, table, audio, static_cast<uint32_t>(video.size()), video);
}

// The declared length and the table are not compared with the bytes given, so that a frame can
// promise more than it holds.
void FrameBuilder::data_raw(uint64_t video_ts, uint64_t audio_ts, const std::vector<uint16_t>& table,
                            const Bytes& audio_bytes, uint32_t declared_video_len, const Bytes& video) {
    header(0, static_cast<uint16_t>(table.size()), declared_video_len, video_ts, audio_ts);
    for (uint16_t e : table) put_le(out_, e, 2);
    out_.insert(out_.end(), audio_bytes.begin(), audio_bytes.end());
    out_.insert(out_.end(), video.begin(), video.end());
}

void FrameBuilder::raw(const Bytes& b) { out_.insert(out_.end(), b.begin(), b.end()); }

bool FrameBuilder::save(const std::string& path) const {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    // Buffered data may reach the disk as late as fclose(), so its result counts too.
    bool ok = out_.empty() || std::fwrite(out_.data(), 1, out_.size(), f) == out_.size();
    return std::fclose(f) == 0 && ok;
}

}  // namespace avw
