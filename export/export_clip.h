// Export of a clip (or the whole recording) into MP4, Matroska or 3GP without
// re-encoding the pictures: the H.264 access units are copied as they stand, timed by
// the recording's own timestamps, and a record (OUT.json) with both files' SHA-256 is
// written beside the export.
//
// ExportClip runs on the caller's thread (a background thread for the window) and may
// start one helper thread of its own, which it joins before returning. It prints nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace clip {

enum class Container { kMp4, kMkv, k3gp };
enum class AudioMode {
    kAuto,  // AMR-NB copied where the container takes it (MKV, 3GP), else AAC
    kCopy,
    kAac,
    kNone,
};

// The container named by the file's extension (.mp4, .mkv, .3gp, any case); false otherwise.
bool container_of(const std::string& path, Container* out);
const char* container_name(Container c);  // "mp4", "mkv", "3gp"
const char* audio_mode_name(AudioMode m); // "auto", "copy", "aac", "none"

struct ExportRequest {
    std::string source_path;
    std::string output_path;  // its extension chooses the container
    // Elapsed milliseconds from the recording's first timestamp. The clip starts at the
    // key frame at or before `from_ms` and ends with the last picture before `to_ms`.
    uint64_t from_ms = 0;
    bool has_to = false;
    uint64_t to_ms = 0;
    AudioMode audio = AudioMode::kAuto;
    bool overwrite = false;    // replace an existing output (never the source itself)
    bool write_record = true;  // OUT.json beside the export
};

enum class ExportStatus {
    kDone,
    kCancelled,       // nothing is left behind
    kBadRequest,      // the request contradicts itself (message says how)
    kOutputExists,    // the output is there and overwrite was not asked for
    kSourceError,     // the recording cannot be read, or holds nothing in the range
    kOutputError,     // the export or its record cannot be written
};

enum class ExportStage { kWriting, kHashing };

// overall: 0..1 over the whole job; called at most a few times per second.
struct ExportProgress {
    ExportStage stage = ExportStage::kWriting;
    double overall = 0;
};
using ExportProgressFn = std::function<void(const ExportProgress&)>;

struct ExportResult {
    ExportStatus status = ExportStatus::kSourceError;
    std::string message;  // one line, translated; empty when done
    Container container = Container::kMkv;
    AudioMode audio = AudioMode::kNone;  // as carried: kCopy, kAac or kNone
    std::string record_path;             // empty when none was written

    // Recording clock, microseconds.
    uint64_t recording_start_us = 0;     // the recording's first timestamp
    uint64_t asked_from_us = 0;
    bool asked_to = false;
    uint64_t asked_to_us = 0;
    uint64_t cut_from_us = 0;            // the key frame the clip starts with
    uint64_t cut_to_us = 0;              // end of the last picture
    uint64_t key_frame_offset = 0;       // its header's file offset

    uint64_t pictures = 0;
    uint64_t sound_blocks = 0;           // AMR-NB sub-frames taken from the recording
    uint64_t skipped_pictures = 0;       // damaged, or depending on a damaged one
    uint32_t picture_sizes = 0;          // distinct runs of one picture size
    uint32_t first_width = 0, first_height = 0;

    uint64_t source_size = 0, output_size = 0;
    std::string source_sha256, output_sha256;
};

ExportResult ExportClip(const ExportRequest& request, const ExportProgressFn& progress,
                        const std::atomic<bool>* cancel);

}  // namespace clip
