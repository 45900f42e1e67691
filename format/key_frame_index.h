// The key-frame index of an open recording, built once when it is opened, and the
// seek-to-time search over it. Offsets and positions are 64-bit, so recordings above
// 2 GiB (and 4 GiB) are indexed and sought like small ones. A recording without any
// video (sound only) gets a timeline from its sound instead: its entries are data
// frames that carry sound, sampled where key frames would be, with their audio
// timestamps.
#pragma once

#include <cstdint>
#include <memory>

#include "format/av_format.h"

namespace av {

constexpr uint64_t kDenseLimitBytes = 16777216;  // files up to this size are indexed densely
constexpr uint64_t kSparseStepBytes = 4194304;   // distance between sampling points
constexpr uint32_t kIndexCapacity = 32768;       // entries
constexpr uint64_t kTailDistance1 = 32768;       // first last-timestamp walk, from the end
constexpr uint64_t kTailDistance2 = 69632;       // second one
// A walk of a sparse index or a seek that passes this many bytes without a frame header
// ends there: what follows is taken for unused space (zeros a device preallocated, the
// rest of a file cut by a power loss) or for no recording at all. Opening a file then
// reads at most the sampling walk and a few MiB more, whatever its size.
constexpr uint64_t kSearchLimitBytes = 67108864;

enum class IndexMode { kDense, kSparse };

// Built on the opening thread before any engine thread exists; read-only afterwards,
// so the reader thread reads it without a lock.
struct KeyFrameIndex {
    IndexMode mode = IndexMode::kDense;
    uint32_t count = 0;
    std::unique_ptr<uint64_t[]> offsets;     // header offset of each entry, kIndexCapacity slots
    std::unique_ptr<uint64_t[]> timestamps;  // video timestamp of each entry
    uint64_t first_timestamp = 0;            // microseconds
    uint64_t last_timestamp = 0;             // microseconds, never below first_timestamp
    // No frame with video was met, and some with sound were: the entries, the first
    // and the last timestamp are those of data frames carrying sound (audio timestamps).
    bool audio_timeline = false;
    // The first read that failed while building (an errno, 0 when none) and where: the
    // index then covers only what could be read.
    int read_error = 0;
    uint64_t read_error_offset = 0;

    // Both arrays at full capacity; false when memory is short.
    bool allocate();
    uint64_t duration_us() const { return last_timestamp - first_timestamp; }
};

// Builds the index of the source (allocated arrays required). The source's position
// is 0 afterwards. False only when the size cannot be taken.
bool build_key_frame_index(ByteSource& src, KeyFrameIndex* index);

// Positions the source at the header of the latest key frame at or before target_us
// (absolute microseconds); on an audio timeline, at the latest data frame with sound
// whose audio timestamp is at or before it. False when the target is outside first..last timestamp (the
// position is then unchanged) or the positioning fails.
bool seek_to_time(ByteSource& src, const KeyFrameIndex& index, uint64_t target_us);

}  // namespace av
