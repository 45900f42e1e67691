// What one walk over a whole recording finds: its name, size and timeline, the picture
// sizes and the times they hold, the frame rate measured from the timestamps, the key
// frames, the sound, the damage and the stream's profile and level. The information
// panel and pelmar-tool probe show the same facts, in the same words (file_facts_text).
//
// No threads: collect_file_facts runs on whichever thread calls it (the media session's
// background thread, or the tool's main thread) and may be cancelled from another.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "format/av_format.h"

namespace av {

// A run of pictures of one size, as the media-information frames give it (0 x 0
// before the first one).
struct PictureSizeSpan {
    uint32_t width = 0, height = 0;
    uint64_t first_us = 0, last_us = 0;  // video timestamps of its first and last picture
    uint64_t pictures = 0;
};

// Bytes that the header search passed over before it found a header (or the end).
struct SkippedBytes {
    uint64_t offset = 0;
    uint64_t bytes = 0;
};

struct MediaInfoSeen {
    uint64_t offset = 0;  // of its frame header
    MediaInfo info;
};

constexpr size_t kMaxSkippedListed = 64;  // skipped stretches kept; the rest only count

struct FileFacts {
    std::string path;  // as given
    std::string name, folder;  // the last path element and the absolute folder that holds it
    uint64_t size_bytes = 0;

    // Frames by kind and what they carry.
    uint64_t data_frames = 0, media_info_frames = 0, kind2_frames = 0, other_kind_frames = 0;
    uint64_t video_payloads = 0;
    uint64_t audio_blocks = 0;   // non-empty AMR-NB sub-frames
    uint64_t empty_subframes = 0;
    uint32_t amr_frame_types = 0;  // bit t set: some sub-frame has frame type t (0..15)
    std::vector<MediaInfoSeen> media_infos;

    // Timeline, as the key-frame index reads it: the first non-zero and the last video
    // timestamp; without video, the audio timestamps of the data frames with sound.
    bool audio_timeline = false;
    uint64_t first_us = 0, last_us = 0;
    uint64_t duration_us() const { return last_us - first_us; }

    std::vector<PictureSizeSpan> sizes;
    // Mean interval between consecutive pictures, over the intervals near the median
    // (gaps and jumps of the clock left out); 0 with fewer than two pictures.
    double frame_interval_us = 0;
    double frame_rate() const { return frame_interval_us > 0 ? 1e6 / frame_interval_us : 0; }

    uint64_t key_frames = 0;
    uint64_t key_interval_mean_us = 0, key_interval_max_us = 0;  // between key frames' timestamps

    // Damage.
    uint64_t skipped_bytes = 0;
    uint64_t skipped_places = 0;
    std::vector<SkippedBytes> skipped;  // the first kMaxSkippedListed places
    bool cut_end = false;               // the last frame is cut short by the end of the file
    uint64_t cut_frame_offset = 0;      // ...its header
    uint64_t cut_missing_bytes = 0;     // ...bytes it declares beyond the end (0 when unknown)
    // The walk stopped where a long stretch held no header (zeros a device preallocated).
    uint64_t unsearched_from = 0, unsearched_bytes = 0;
    int read_error = 0;  // errno of a read that failed part-way, 0 when none
    uint64_t read_error_offset = 0;

    // The first sequence parameter set of a key frame.
    bool has_sps = false;
    uint8_t profile_idc = 0, constraint_flags = 0, level_idc = 0;

    uint64_t headers() const { return data_frames + media_info_frames + kind2_frames + other_kind_frames; }
};

// Walks src from offset 0 to its end (or cancel). Nothing but src is read; path only
// fills the name fields. False when the size cannot be taken or cancel was raised.
bool collect_file_facts(ByteSource& src, const std::string& path, FileFacts* facts,
                        const std::atomic<bool>* cancel = nullptr);

// "Baseline, level 3.1", "Constrained Baseline, level 1b", "High, level 4",
// "profile 200, level 2.2" for a profile without a name here.
std::string profile_level_text(uint8_t profile_idc, uint8_t constraint_flags, uint8_t level_idc);

// The AMR-NB mode names of a frame-type mask: "12.2 kbit/s, 4.75 kbit/s, comfort noise".
std::string amr_modes_text(uint32_t frame_types);

// The state of the fingerprint shown with the facts.
struct HashState {
    enum Kind { kNotStarted, kRunning, kDone, kFailed } kind = kNotStarted;
    double progress = 0;  // 0..1 while running
    std::string hex;      // when done
};

// The facts as the information panel shows them and its Copy action copies them: plain
// UTF-8 lines, labels translated, each ending in '\n'.
std::string file_facts_text(const FileFacts& facts, const HashState& hash);

}  // namespace av
