#include "engine/key_frame_index.h"

#include <algorithm>
#include <new>

namespace av {
namespace {
bool is_walked_as_data(const WalkedFrame& f) {
    return f.header.kind != kKindMediaInfo && f.header.kind != kKindSkipped;
}

// A data frame that gives sound: at least one non-empty sub-frame among those read.
bool carries_sound(const WalkedFrame& f) { return is_walked_as_data(f) && f.audio_subframes > 0; }

void append(KeyFrameIndex* index, uint64_t offset, uint64_t ts) {
    if (index->count >= kIndexCapacity) return;
    index->offsets[index->count] = offset;
    index->timestamps[index->count] = ts;
    index->count++;
}

// The last video timestamp met walking from start to the end of the file.
bool last_video_timestamp(FrameWalker& walk, uint64_t start, uint64_t* ts) {
    walk.restart(static_cast<int64_t>(start), false);
    WalkedFrame f;
    bool found = false;
    while (walk.next(&f)) {
        if (is_walked_as_data(f) && f.header.video_length > 0) {
            *ts = f.header.video_ts;
            found = true;
        }
    }
    return found;
}

void build_dense(ByteSource& src, KeyFrameIndex* index) {
    index->mode = IndexMode::kDense;
    FrameWalker walk(src, 0, true);
    WalkedFrame f;
    // Until the first frame with video, the frames with sound are entered as the sound
    // timeline; the first picture drops them again.
    bool video = false;
    uint64_t first_audio = 0, last_audio = 0;
    while (walk.next(&f)) {
        if (!is_walked_as_data(f)) continue;
        if (f.header.video_length > 0) {
            if (!video) index->count = 0;
            video = true;
            index->last_timestamp = f.header.video_ts;
            if (index->first_timestamp == 0) index->first_timestamp = f.header.video_ts;
        } else if (!video && carries_sound(f)) {
            last_audio = f.header.audio_ts;
            if (first_audio == 0) first_audio = f.header.audio_ts;
            if (f.header.audio_ts != 0) append(index, f.offset, f.header.audio_ts);
        }
        if (f.key) append(index, f.offset, f.header.video_ts);
    }
    if (!video && first_audio != 0) {
        index->audio_timeline = true;
        index->first_timestamp = first_audio;
        index->last_timestamp = last_audio;
    } else if (!video) {
        index->count = 0;
    }
}

// The last audio timestamp of a frame with sound met walking from start to the end;
// false as soon as a frame with video turns up (then *video is set).
bool last_audio_timestamp(FrameWalker& walk, uint64_t start, uint64_t* ts, bool* video) {
    walk.restart(static_cast<int64_t>(start), false);
    WalkedFrame f;
    bool found = false;
    while (walk.next(&f)) {
        if (!is_walked_as_data(f)) continue;
        if (f.header.video_length > 0) {
            *video = true;
            return false;
        }
        if (carries_sound(f)) {
            *ts = f.header.audio_ts;
            found = true;
        }
    }
    return found;
}

// A large recording sampled as a sound timeline: at every sampling point the first data
// frame with sound, and the tail walks for the last one. Gives up (false) at the first
// frame with video that any of these walks meets, so that a recording with video is
// indexed by its key frames exactly as before, at the cost of a walk to its first
// picture.
bool build_sparse_audio(ByteSource& src, KeyFrameIndex* index, uint64_t size) {
    index->mode = IndexMode::kSparse;
    index->count = 0;
    FrameWalker walk(src, 0, false);
    uint64_t covered = 0, last_point = 0;
    for (uint64_t point = 0; point < size && index->count < kIndexCapacity; point += kSparseStepBytes) {
        last_point = point;
        if (point < covered) continue;
        walk.restart(static_cast<int64_t>(point), false);
        WalkedFrame f;
        bool found = false;
        while (walk.next(&f)) {
            if (!is_walked_as_data(f)) continue;
            if (f.header.video_length > 0) return false;
            if (carries_sound(f) && f.header.audio_ts != 0) {
                append(index, f.offset, f.header.audio_ts);
                covered = walk.position();
                found = true;
                break;
            }
        }
        if (!found) break;
    }
    uint64_t ts = 0;
    bool found = false, video = false;
    uint64_t distance = kTailDistance1;
    for (;;) {
        uint64_t start = size > distance ? size - distance : 0;
        if (distance > kTailDistance2 && start < last_point) start = last_point;
        if (last_audio_timestamp(walk, start, &ts, &video)) {
            found = true;
            break;
        }
        if (video) return false;
        if (start <= last_point && distance != kTailDistance1) break;
        distance = distance == kTailDistance1 ? kTailDistance2 : distance * 2;
    }
    if (index->count == 0) {
        // Neither video nor sound: nothing to play, all three stay 0.
        return true;
    }
    index->audio_timeline = true;
    index->first_timestamp = index->timestamps[0];
    if (found) {
        index->last_timestamp = ts;
    } else {
        for (uint32_t i = 0; i < index->count; i++)
            index->last_timestamp = std::max(index->last_timestamp, index->timestamps[i]);
    }
    return true;
}

void build_sparse(ByteSource& src, KeyFrameIndex* index, uint64_t size) {
    if (build_sparse_audio(src, index, size)) return;
    index->mode = IndexMode::kSparse;
    index->count = 0;
    // A sampling point that the previous walk has already passed would only find the
    // same key frame again; skipping it keeps opening linear when key frames are far
    // apart (a long damaged or zero-filled stretch).
    uint64_t covered = 0;
    uint64_t last_point = 0;
    FrameWalker walk(src, 0, true);  // one buffer for every walk
    uint64_t first_video_ts = 0;     // met by the walk from the start
    for (uint64_t point = 0; point < size && index->count < kIndexCapacity; point += kSparseStepBytes) {
        last_point = point;
        if (point < covered) continue;
        walk.restart(static_cast<int64_t>(point), true);
        WalkedFrame f;
        bool found = false;
        while (walk.next(&f)) {
            if (point == 0 && first_video_ts == 0 && is_walked_as_data(f) && f.header.video_length > 0)
                first_video_ts = f.header.video_ts;
            if (is_walked_as_data(f) && f.key) {
                append(index, f.offset, f.header.video_ts);
                covered = walk.position();
                found = true;
                break;
            }
        }
        if (!found) break;
    }
    // Without any key frame, the walk from the start has crossed the whole file: the
    // recording starts at the first video timestamp it met (0 when none), so the
    // duration stays that of the recording; seeks then walk from the start.
    index->first_timestamp = index->count > 0 ? index->timestamps[0] : first_video_ts;

    // The tail walks at 32768 and 69632 bytes from the end, then at doubling distances
    // until a frame with video turns up or the walk starts at the last sampling point.
    uint64_t ts = 0;
    bool found = false;
    uint64_t distance = kTailDistance1;
    for (;;) {
        uint64_t start = size > distance ? size - distance : 0;
        if (distance > kTailDistance2 && start < last_point) start = last_point;
        if (last_video_timestamp(walk, start, &ts)) {
            found = true;
            break;
        }
        if (start <= last_point && distance != kTailDistance1) break;
        distance = distance == kTailDistance1 ? kTailDistance2 : distance * 2;
    }
    if (found) {
        index->last_timestamp = ts;
    } else {
        // Nothing with video near the end: the sampled key frames still bound the recording.
        for (uint32_t i = 0; i < index->count; i++)
            index->last_timestamp = std::max(index->last_timestamp, index->timestamps[i]);
    }
}
}  // namespace

bool KeyFrameIndex::allocate() {
    offsets.reset(new (std::nothrow) uint64_t[kIndexCapacity]);
    timestamps.reset(new (std::nothrow) uint64_t[kIndexCapacity]);
    count = 0;
    return offsets && timestamps;
}

bool build_key_frame_index(ByteSource& src, KeyFrameIndex* index) {
    index->count = 0;
    index->audio_timeline = false;
    index->first_timestamp = 0;
    index->last_timestamp = 0;
    index->read_error = 0;
    index->read_error_offset = 0;
    const int64_t size = src.size();
    if (size < 0) return false;
    if (static_cast<uint64_t>(size) <= kDenseLimitBytes)
        build_dense(src, index);
    else
        build_sparse(src, index, static_cast<uint64_t>(size));
    // A damaged end (a last frame stamped 0, or earlier than the start) would make the
    // duration wrap to about 1.8e19 us and refuse every seek.
    if (index->last_timestamp < index->first_timestamp) index->last_timestamp = index->first_timestamp;
    index->read_error = src.read_error();
    index->read_error_offset = src.read_error_offset();
    src.seek(0);
    return true;
}

bool seek_to_time(ByteSource& src, const KeyFrameIndex& index, uint64_t target) {
    if (target < index.first_timestamp || target > index.last_timestamp) return false;
    const uint64_t* offs = index.offsets.get();
    const uint64_t* tss = index.timestamps.get();
    auto seek = [&](uint64_t pos) { return pos <= static_cast<uint64_t>(INT64_MAX) && src.seek(static_cast<int64_t>(pos)); };

    if (index.audio_timeline) {
        // The latest entry at or before the target (entry 0 is the first timestamp, so
        // one always is), then forward to the latest frame with sound at or before it:
        // no walk at all in a dense index unless it filled up, at most one sampling step
        // in a sparse one.
        uint32_t i = 0;
        while (i + 1 < index.count && tss[i + 1] <= target) i++;
        const uint64_t start = index.count > 0 ? offs[i] : 0;
        // A dense index holds every such frame: the next entry already lies beyond.
        if (index.mode == IndexMode::kDense && i + 1 < index.count) return seek(start);
        FrameWalker walk(src, static_cast<int64_t>(start), false);
        WalkedFrame f;
        uint64_t best = start;
        while (walk.next(&f)) {
            if (!carries_sound(f) || f.header.audio_ts == 0) continue;
            if (f.header.audio_ts > target) break;
            best = f.offset;
        }
        return seek(best);
    }

    if (index.mode == IndexMode::kDense) {
        for (uint32_t i = 0; i < index.count; i++) {
            if (tss[i] == target) return seek(offs[i]);
            if (tss[i] > target) return seek(i > 0 ? offs[i - 1] : 0);
        }
        // After the last key frame (or in a file without any): decode from the latest
        // key frame before the target, so the end of the recording can still be shown.
        return seek(index.count > 0 ? offs[index.count - 1] : 0);
    }

    uint32_t i = 0;
    bool above = false;
    for (uint32_t k = 0; k < index.count; k++) {
        if (tss[k] == target) {
            seek(offs[k]);
            return true;
        }
        if (tss[k] > target) {
            i = k > 0 ? k - 1 : 0;
            above = true;
            break;
        }
    }
    if (!above && index.count > 0) i = index.count - 1;
    const uint64_t start = index.count > 0 ? offs[i] : 0;

    FrameWalker walk(src, static_cast<int64_t>(start), true);
    WalkedFrame f;
    bool have_below = false;
    uint64_t below = 0;
    while (walk.next(&f)) {
        if (!is_walked_as_data(f) || !f.key) continue;
        if (f.header.video_ts == target) {
            seek(f.offset);
            return true;
        }
        if (f.header.video_ts > target) break;
        below = f.offset;
        have_below = true;
    }
    // The latest key frame below the target, also when the walk reached the end of the
    // file after it; with none, back to the starting entry.
    seek(have_below ? below : start);
    return true;
}

}  // namespace av
