// Writes recordings in the device's ".av" frame format, for fixtures, the bundled
// sample and the damaged forms that tests need. Everything is built in memory and
// can be saved to a file; the player never links this.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "h264_stream/access_units.h"

namespace avw {

using Bytes = std::vector<uint8_t>;
// Recordings carry one access unit of the video stream per data frame.
using h264::AccessUnit;
using h264::split_access_units;

// Audio word of a media-information frame: frame-size code in bits 15..13,
// sample-rate code in bits 12..10. 0x2000 = 160 samples per sub-frame at 8000 Hz.
constexpr uint16_t kAudioWord8k160 = 0x2000;

// Picture-size word: width in bits 15..4, height in bits 25..16. write_recording refuses
// larger sizes; picture_size_word and FrameBuilder keep the low bits as given.
constexpr uint32_t kMaxMediaInfoWidth = 0xFFF, kMaxMediaInfoHeight = 0x3FF;
constexpr uint32_t picture_size_word(uint32_t width, uint32_t height) {
    return ((width & 0xFFF) << 4) | ((height & 0x3FF) << 16);
}

// Low-level frame builder: appends frames exactly as given (no checks, so damaged
// and out-of-range frames can be made).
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

// ---- AMR-NB speech -------------------------------------------------------------

constexpr int kSamplesPerSubframe = 160;      // 20 ms at 8000 Hz
constexpr uint64_t kSubframeUs = 20000;
constexpr int kAmrModeDefault = 7;            // 12.2 kbit/s: 32-byte frames

// Length in bytes (header octet included) of a storage-form frame of this frame type.
int amr_frame_size(uint8_t frame_type);

// 8 kHz mono 16-bit PCM WAV (RIFF); false with a one-line reason otherwise.
bool parse_wav(const Bytes& file, std::vector<int16_t>* pcm, std::string* error);
// AMR-NB storage file with its "#!AMR\n" header; a truncated last frame is dropped.
bool parse_amr_file(const Bytes& file, std::vector<Bytes>* frames, std::string* error);
Bytes make_amr_file(const std::vector<Bytes>& frames);
// Encodes 160-sample blocks (the last one padded with silence), no DTX; mode 0..7.
std::vector<Bytes> encode_amr(const std::vector<int16_t>& pcm, int mode = kAmrModeDefault);
// Decodes storage-form frames in order with one decoder state, 160 samples each.
// Empty frames give no samples.
std::vector<int16_t> decode_amr(const std::vector<Bytes>& frames);

// ---- Recordings ----------------------------------------------------------------

// Default start of a recording on the device's clock (microseconds).
constexpr uint64_t kDefaultStartUs = 1700000000000000ull;

// A set of data-frame numbers (0 = first data frame) that a damage applies to.
// Text forms: "7", "3,9,12", "every:K" (K, 2K, 3K, ...; never frame 0), "all".
struct FrameSet {
    std::vector<uint64_t> list;
    uint64_t every = 0;
    bool all = false;
    bool empty() const { return list.empty() && every == 0 && !all; }
    bool contains(uint64_t i) const;
    static bool parse(const std::string& text, FrameSet* out);
};

struct MediaInfoInsert {
    uint64_t before_frame = 0;   // written in front of this data frame
    uint32_t width = 0, height = 0;
};

// Damaged forms. Every choice that is random comes from `seed`.
struct Damage {
    uint64_t seed = 1;
    size_t garbage_head = 0;          // bytes in front of the first frame
    FrameSet garbage_after;           // garbage after these data frames ...
    size_t garbage_len = 100;         // ... of this many bytes
    FrameSet cut;                     // video payload cut in half; the header keeps the length
    bool truncate = false;            // the file ends in the middle of the last video payload
    double flip_rate = 0;             // probability per byte that one bit of it flips
    bool flip_headers = false;        // flips also hit headers and tables, not only payloads
    FrameSet long_subframes;          // sub-frames padded to `long_subframe_len` bytes
    size_t long_subframe_len = 48;
    FrameSet many_entries;            // table grown with empty entries to `entries` entries
    size_t entries = 70;
    FrameSet big_video;               // video payload grown with filler data to `big_video_len`
    size_t big_video_len = 140000;
    FrameSet kind2_after;             // a kind-2 header (with non-zero fields) after these frames
    FrameSet other_kind_after;        // the same header with kind `other_kind` (not 0, 1 or 2)
    uint8_t other_kind = 7;
    bool zero_first_ts = false;       // the first data frame's video timestamp is 0
    FrameSet drop;                    // data frames left out (their picture and sound with them)
    FrameSet duplicate;               // data frames written twice in a row
    struct Block {
        uint64_t offset = 0, length = 4096;
    };
    std::vector<Block> zero_blocks;   // byte ranges of the finished file set to 0
    std::vector<MediaInfoInsert> media_info;
};

struct WriterInput {
    Bytes video;                 // H.264 Annex B; one access unit per data frame
    std::vector<Bytes> audio;    // storage-form AMR-NB frames, 20 ms each, in order
};

// Frame rates the writer takes: at most 1000 frames per second, and at least 1 / 1.28 s
// so that no frame interval holds more than the format's 64 sub-frames.
bool frame_rate_ok(uint32_t fps_num, uint32_t fps_den);

struct WriterOptions {
    uint32_t fps_num = 25, fps_den = 1;
    uint64_t start_us = kDefaultStartUs;   // video timestamp of the first data frame
    // Where the first sub-frame lies against the first picture: negative when the sound
    // starts before it (those sub-frames ride in the first data frame), positive when
    // later (the first data frames carry none).
    int64_t audio_offset_us = 0;
    bool video_only = false;     // ignore the audio input
    bool audio_only = false;     // ignore the video input
    uint32_t width = 0, height = 0;  // media information when there is no SPS (audio only)
    uint16_t audio_word = kAudioWord8k160;
    Damage damage;
};

// One frame as written, for manifests and tests.
struct FrameRecord {
    uint64_t offset = 0;          // first sync byte
    uint64_t size = 0;            // bytes written for it (less than declared when cut)
    uint8_t kind = 0;
    int64_t data_index = -1;      // data frames: 0, 1, 2, ...
    int64_t picture = -1;         // access unit carried, -1 for none
    uint64_t video_ts = 0, audio_ts = 0;
    uint32_t entries = 0;         // table entries (kind 0) or the audio word (kind 1)
    uint32_t video_len = 0;       // declared video length, or the picture-size word
    uint64_t audio_offset = 0;    // data frames: where the sub-frames begin ...
    uint64_t video_offset = 0;    // ... and where the video payload begins
    int64_t first_subframe = -1;  // index into WriteResult::subframes of its first sub-frame
    uint32_t subframes = 0;       // sub-frames of the input that it carries
    bool key = false;             // passes the key-frame test: payload begins 00 00 00 01, then an SPS
    std::string damage;           // comma list of what was done to it, empty when intact
};

struct WriteResult {
    Bytes bytes;
    std::vector<FrameRecord> frames;
    std::vector<Bytes> subframes;   // the sub-frames written, intact, in file order
    std::vector<AccessUnit> pictures;
    std::string error;              // set when writing failed
};

// Builds a recording in memory: one data frame per access unit, then, while sound is
// left, data frames with video length 0 at the same frame interval (video timestamp the
// interval's start). A frame without sub-frames gets its video timestamp as audio
// timestamp. Fails (error set, false) when there is nothing to write, the video holds no
// picture or no size, or the frame rate is out of range.
bool write_recording(const WriterInput& in, const WriterOptions& opt, WriteResult* out);
// The recording alone; empty when writing failed.
inline Bytes write_recording(const WriterInput& in, const WriterOptions& opt = {}) {
    WriteResult r;
    write_recording(in, opt, &r);
    return r.bytes;
}

// Tab-separated manifest: one line per frame (see FrameRecord), with a header line.
std::string manifest_text(const WriteResult& r);

// "-" reads standard input.
bool read_file(const std::string& path, Bytes* out);
bool write_file_atomic(const std::string& path, const Bytes& b);

}  // namespace avw
