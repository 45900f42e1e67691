#include "format/key_frame_index.h"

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

// A sparse index over one timeline: the video timestamps of the frames with video
// (entries: key frames), or, for a recording without video, the audio timestamps of the
// data frames with sound (entries: those frames themselves).
class SparseBuild {
public:
    enum Result { kBuilt, kHasVideo };

    SparseBuild(ByteSource& src, KeyFrameIndex* index, uint64_t size, bool audio)
        : index_(index), size_(size), audio_(audio), walk_(src, 0, !audio) {
        walk_.set_search_limit(kSearchLimitBytes);
    }

    Result run() {
        index_->mode = IndexMode::kSparse;
        index_->count = 0;
        if (!sample()) return kHasVideo;
        uint64_t first = 0, last = 0;
        bool found = false;
        // The last frames of the file, from 32768 and then 69632 bytes before its end.
        for (uint64_t distance : {kTailDistance1, kTailDistance2}) {
            if (!walk_times(size_ > distance ? size_ - distance : 0, size_, &first, &last, &found)) return kHasVideo;
            if (found) break;
        }
        if (!found && failed_saw_ && seen_) {
            // The walk from the failed sampling point crossed the data to its end.
            last = seen_last_;
            found = true;
        }
        if (!found) {
            // The data ends between the last entry and the failed sampling point (a zero
            // tail), or short of the tail walks: walk that stretch forward, so the last
            // timestamp is the last frame's and seeks reach the end.
            // The stretch is at most two sampling steps long, so no longer run without a
            // header needs crossing; the zeros after the data are not scanned again.
            const uint64_t stop = failed_ ? failed_at_ : std::min(size_, covered_ + 2 * kSparseStepBytes);
            walk_.set_search_limit(2 * kSparseStepBytes);
            const bool timeline = covered_ >= stop || walk_times(covered_, stop, &first, &last, &found);
            walk_.set_search_limit(kSearchLimitBytes);
            if (!timeline) return kHasVideo;
        }
        if (!found && seen_) {
            last = seen_last_;
            found = true;
        }
        if (audio_ && index_->count == 0) return kBuilt;  // neither video nor sound: all stays 0
        index_->audio_timeline = audio_;
        if (index_->count > 0)
            index_->first_timestamp = index_->timestamps[0];
        else
            // Without any entry the walk from the start has crossed what there is: the
            // recording starts at the first timestamp it met, or the tail's.
            index_->first_timestamp = seen_first_ != 0 ? seen_first_ : first;
        if (found) {
            index_->last_timestamp = last;
        } else {
            // Nothing timed near the end: the sampled entries still bound the recording.
            for (uint32_t i = 0; i < index_->count; i++)
                index_->last_timestamp = std::max(index_->last_timestamp, index_->timestamps[i]);
        }
        return kBuilt;
    }

private:
    // The frame's time on this timeline; false when it carries none. A frame with video
    // ends a sound timeline (video_ is set).
    bool time_of(const WalkedFrame& f, uint64_t* ts) {
        if (!is_walked_as_data(f)) return false;
        if (audio_) {
            if (f.header.video_length > 0) {
                video_ = true;
                return false;
            }
            if (!carries_sound(f)) return false;
            *ts = f.header.audio_ts;
            return true;
        }
        if (f.header.video_length == 0) return false;
        *ts = f.header.video_ts;
        return true;
    }

    // One entry per sampling point. A sampling point that the previous walk has already
    // passed would only find the same entry again; skipping it keeps opening linear when
    // entries are far apart. The first point whose walk finds nothing ends the sampling.
    // False when a sound timeline meets video.
    bool sample() {
        for (uint64_t point = 0; point < size_ && index_->count < kIndexCapacity; point += kSparseStepBytes) {
            if (point < covered_) continue;
            walk_.restart(static_cast<int64_t>(point), !audio_);
            WalkedFrame f;
            bool found = false, saw = false;
            while (walk_.next(&f)) {
                uint64_t ts = 0;
                const bool timed = time_of(f, &ts);
                if (video_) return false;
                if (!timed) continue;
                saw = true;
                if (ts != 0 && seen_first_ == 0) seen_first_ = ts;
                seen_last_ = ts;
                seen_ = true;
                if (audio_ ? ts != 0 : f.key) {
                    append(index_, f.offset, ts);
                    covered_ = walk_.position();
                    found = true;
                    break;
                }
            }
            if (!found) {
                failed_ = true;
                failed_at_ = point;
                failed_saw_ = saw;
                break;
            }
        }
        return true;
    }

    // Walks [start, stop) (frames whose header begins before stop), noting the first
    // non-zero and the last time met; *found when any. False when a sound timeline meets
    // video.
    bool walk_times(uint64_t start, uint64_t stop, uint64_t* first, uint64_t* last, bool* found) {
        walk_.restart(static_cast<int64_t>(start), false);
        WalkedFrame f;
        while (walk_.next(&f) && f.offset < stop) {
            uint64_t ts = 0;
            const bool timed = time_of(f, &ts);
            if (video_) return false;
            if (!timed) continue;
            if (*first == 0) *first = ts;
            *last = ts;
            *found = true;
        }
        return true;
    }

    KeyFrameIndex* index_;
    const uint64_t size_;
    const bool audio_;
    FrameWalker walk_;  // one buffer for every walk
    bool video_ = false;
    uint64_t covered_ = 0;  // the sampling walks have looked at everything before this
    bool failed_ = false;   // a sampling point found nothing
    uint64_t failed_at_ = 0;
    bool failed_saw_ = false;  // ...but its walk met frames of the timeline
    bool seen_ = false;        // any sampling walk met a frame of the timeline
    uint64_t seen_first_ = 0, seen_last_ = 0;
};

void build_sparse(ByteSource& src, KeyFrameIndex* index, uint64_t size) {
    // A recording with video is indexed by its key frames; the sound timeline gives up
    // at the first picture, which costs a walk from the start to it.
    if (SparseBuild(src, index, size, true).run() == SparseBuild::kBuilt) return;
    SparseBuild(src, index, size, false).run();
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
        walk.set_search_limit(kSearchLimitBytes);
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
    walk.set_search_limit(kSearchLimitBytes);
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
