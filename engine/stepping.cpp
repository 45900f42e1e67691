// Stepping while paused: the decoded pictures kept for stepping back, and the
// presentation thread's side of a step.
#include <algorithm>
#include <cstring>
#include <new>

#include "engine/player_context.h"

namespace engine {

namespace {

size_t picture_bytes(const DecodedPicture& pic) {
    size_t n = 0;
    for (int i = 0; i < 3; i++) {
        if (!pic.planes[i] || pic.strides[i] <= 0 || pic.lines[i] <= 0) return 0;
        n += size_t(pic.strides[i]) * size_t(pic.lines[i]);
    }
    return n;
}

void drop_kept_locked(StepCache& c) {
    for (uint32_t i = 0; i < c.slots; i++) c.entries[i].used = c.entries[i].pending = false;
    c.count = 0;
    c.prepending = false;
    c.took_over = false;
}

void drop_kept(StepCache& c) {
    std::lock_guard lk(c.lock);
    drop_kept_locked(c);
}

void forget_locked(StepCache& c, uint32_t i) {
    c.entries[i].used = c.entries[i].pending = false;
    c.count--;
}

// The entry a new picture goes into, freed for it; -1 when none may be (the oldest is
// under display, or nothing kept may give way to a picture decoded ahead). shown is the
// picture on screen.
int make_room_locked(StepCache& c, bool pending, uint64_t shown) {
    int oldest = -1, above = -1;
    for (uint32_t i = 0; i < c.slots; i++) {
        const CachedPicture& e = c.entries[i];
        // Under display, also once dropped from what is kept, an entry is not written.
        if (c.pinned == static_cast<int>(i)) continue;
        if (!e.used) return static_cast<int>(i);
        if (pending && !e.pending) {
            // Ahead of the run, the run's pictures the steps back have left behind give
            // way first, the farthest from the one shown first: the run stays whole from
            // its first picture up, and the steps back need the pictures before it.
            if (e.pic.timestamp > shown && (above < 0 || e.seq > c.entries[above].seq)) above = static_cast<int>(i);
            continue;
        }
        if (oldest < 0 || e.seq < c.entries[oldest].seq) oldest = static_cast<int>(i);
    }
    // Else the oldest picture decoded ahead gives way; the run itself holds the
    // pictures from the one shown on, which the next steps show.
    if (above >= 0) oldest = above;
    if (oldest < 0) return -1;
    forget_locked(c, static_cast<uint32_t>(oldest));
    return oldest;
}

bool kept_locked(const StepCache& c, uint64_t ts) {
    for (uint32_t i = 0; i < c.slots; i++)
        if (c.entries[i].used && !c.entries[i].pending && c.entries[i].pic.timestamp == ts) return true;
    return false;
}

}  // namespace

bool no_more_pictures(PlayerContext* ctx) {
    if (ctx->state.load(std::memory_order_acquire) == kPlayerStopped) return true;
    if (!ctx->reader_at_end.load()) return false;
    if (video_queued(ctx) != 0) return false;
    std::lock_guard lk(ctx->picture_lock);
    return !ctx->picture_ready;
}

bool keeps_for_steps(PlayerContext* ctx) {
    // Paused covers a back step's re-decode, the work ahead and forward steps; a seek on
    // its way to stay paused plays until its target, and its pictures are the ones the
    // first back steps from there show.
    return ctx->state.load(std::memory_order_acquire) == kPlayerPaused ||
           ctx->resume_paused.load(std::memory_order_acquire);
}

void cache_picture(PlayerContext* ctx, const DecodedPicture& pic, uint32_t generation) {
    StepCache& c = ctx->cache;
    if (!keeps_for_steps(ctx)) {
        // Playing: nothing is copied, and what was kept no longer leads up to the
        // pictures shown from now on.
        std::lock_guard lk(c.lock);
        if (c.generation != generation) {
            c.carry = false;
            c.generation = generation;
        }
        if (!c.carry) drop_kept_locked(c);
        return;
    }
    const size_t bytes = picture_bytes(pic);
    if (bytes == 0 || c.unavailable) {
        drop_kept(c);  // a gap: what is kept no longer leads up to the pictures after it
        return;
    }
    if (!c.storage) {
        // Once per open recording, sized by the first picture kept; its pages are
        // touched only as entries are first written.
        const uint32_t slots =
            static_cast<uint32_t>(std::clamp<size_t>(kStepCacheBytes / bytes, 1, kStepCachePictures));
        c.storage.reset(new (std::nothrow) uint8_t[size_t(slots) * bytes]);
        if (!c.storage) {
            c.unavailable = true;
            return;
        }
        std::lock_guard lk(c.lock);
        c.slot_bytes = bytes;
        c.slots = slots;
        for (uint32_t i = 0; i < slots; i++) c.entries[i].buf = c.storage.get() + size_t(i) * bytes;
    }
    if (bytes > c.slot_bytes) {
        drop_kept(c);
        return;
    }
    int idx;
    bool pending = false;
    int64_t seq;
    for (;;) {
        {
            std::lock_guard lk(c.lock);
            if (c.generation != generation) {
                const bool take_over = c.carry && generation == c.generation + 1 && c.count != 0;
                c.carry = false;
                if (take_over) {
                    // The first picture of a re-decode ahead: the run kept stays, and the
                    // pictures before it are added in front of it as they come.
                    int64_t first_seq = c.next_seq;
                    c.run_first_ts = ~uint64_t{0};
                    for (uint32_t i = 0; i < c.slots; i++) {
                        const CachedPicture& e = c.entries[i];
                        if (!e.used) continue;
                        first_seq = std::min(first_seq, e.seq);
                        c.run_first_ts = std::min(c.run_first_ts, e.pic.timestamp);
                    }
                    c.next_pending_seq = first_seq - (int64_t{1} << 32);
                    c.prepending = true;
                    c.took_over = true;
                } else {
                    drop_kept_locked(c);
                }
                c.generation = generation;
            }
            if (c.carry) return;  // decoded before the re-decode ahead took the reader elsewhere
            if (c.prepending) {
                if (pic.timestamp < c.run_first_ts) {
                    pending = true;
                } else {
                    // The pictures decoded ahead now lead up to the run: one run again.
                    for (uint32_t i = 0; i < c.slots; i++) c.entries[i].pending = false;
                    c.prepending = false;
                }
            }
            // Decoded again on the way to the target: the same picture is kept already.
            if (!pending && c.took_over && kept_locked(c, pic.timestamp)) return;
            idx = make_room_locked(c, pending, ctx->shown_ts.load());
            if (idx >= 0) {
                seq = pending ? c.next_pending_seq++ : c.next_seq++;
                break;
            }
            if (pending) return;  // no room before the run: the step back decodes it then
        }
        sys::sleep_ms(1);
        if (ctx->video_stop.load(std::memory_order_acquire)) return;
    }
    // Only this thread adds entries, and the entry at idx is unused until the copy is
    // done: no lock is needed for it.
    CachedPicture& e = c.entries[idx];
    uint8_t* dst = e.buf;
    DecodedPicture kept = pic;
    for (int i = 0; i < 3; i++) {
        const size_t n = size_t(pic.strides[i]) * size_t(pic.lines[i]);
        std::memcpy(dst, pic.planes[i], n);
        kept.planes[i] = dst;
        dst += n;
    }
    kept.planes[3] = nullptr;
    std::lock_guard lk(c.lock);
    if (c.generation != generation || c.carry) return;
    if (pending && !c.prepending) return;  // dropped meanwhile
    e.pic = kept;
    e.seq = seq;
    e.pending = pending;
    e.used = true;
    c.count++;
}

namespace {

// Which kept picture a step shows: the first after ts, or the last before it.
enum class Pick { kAfter, kBefore };

// Finds and pins the kept picture; false when there is none. The entries are in the
// stream's order by seq, so the first after ts is the next picture there, and the
// last before it the previous one.
bool pin_kept(PlayerContext* ctx, Pick pick, uint64_t ts, DecodedPicture* out) {
    StepCache& c = ctx->cache;
    const uint32_t gen = ctx->generation.load(std::memory_order_acquire);
    std::lock_guard lk(c.lock);
    const bool valid = c.generation == gen || (c.carry && gen == c.generation + 1);
    if (!valid || c.count == 0) return false;
    int found = -1;
    for (uint32_t i = 0; i < c.slots; i++) {
        const CachedPicture& e = c.entries[i];
        if (!e.used || e.pending) continue;
        const uint64_t t = e.pic.timestamp;
        const bool better = found < 0 || (pick == Pick::kAfter ? e.seq < c.entries[found].seq
                                                               : e.seq > c.entries[found].seq);
        if (better && (pick == Pick::kAfter ? t > ts : t < ts)) found = static_cast<int>(i);
    }
    if (found < 0) return false;
    c.pinned = found;
    *out = c.entries[found].pic;
    return true;
}

void unpin(PlayerContext* ctx) {
    {
        std::lock_guard lk(ctx->cache.lock);
        ctx->cache.pinned = -1;
    }
    ctx->video_wake.set();
}

// The live picture (decoded, waiting for presentation) of the current generation.
struct Live {
    bool ready = false;
    bool stale = false;
    uint64_t ts = 0;
};

Live peek_live(PlayerContext* ctx) {
    Live l;
    std::lock_guard lk(ctx->picture_lock);
    if (!ctx->picture_ready) return l;
    l.ready = true;
    l.ts = ctx->picture.timestamp;
    l.stale = ctx->picture_generation != ctx->generation.load(std::memory_order_acquire);
    return l;
}

void drop_live(PlayerContext* ctx) {
    {
        std::lock_guard lk(ctx->picture_lock);
        ctx->picture_ready = false;
    }
    ctx->video_wake.set();
    ctx->reader_wake.set();
}

// Hands a picture to the host as the presentation thread's display does: a stop or
// seek taken meanwhile waits for it to return.
void show(PlayerContext* ctx, DecodedPicture* pic) {
    const uint32_t gen = ctx->generation.load();
    ctx->displaying.store(uint64_t{gen} + 1);
    if (gen == ctx->generation.load()) {
        ctx->cb.display(pic);
        ctx->shown_ts.store(pic->timestamp);
        if (ctx->cb.onPosition && pic->timestamp >= ctx->index.first_timestamp)
            ctx->cb.onPosition(pic->timestamp - ctx->index.first_timestamp);
    }
    ctx->displaying.store(0);
    ctx->host_wake.set();
}

bool show_kept(PlayerContext* ctx, Pick pick, uint64_t ts) {
    DecodedPicture pic;
    if (!pin_kept(ctx, pick, ts, &pic)) return false;
    show(ctx, &pic);
    unpin(ctx);
    return true;
}

void show_live(PlayerContext* ctx) {
    show(ctx, &ctx->picture);
    release_picture(ctx);
}

bool finish(PlayerContext* ctx, int result) {
    ctx->step_result.store(result);
    ctx->step_command.store(0);
    ctx->host_wake.set();
    return true;
}

// A seek not yet landed while a step waits: its picture is shown without waiting for
// the clock; for a back step's re-decode, the kept picture just before the target is.
bool land_seek(PlayerContext* ctx, uint64_t target) {
    if (ctx->seek_generation.load(std::memory_order_acquire) == 0 || ctx->flush.load(std::memory_order_acquire))
        return false;  // the reader has yet to take it
    const bool back = ctx->step_back_seek.load();
    const Live live = peek_live(ctx);
    if (live.ready && (live.stale || live.ts < target)) {
        drop_live(ctx);
        return false;
    }
    if (!live.ready && !no_more_pictures(ctx)) return false;
    uint64_t expected = target;
    if (back) {
        const bool shown = show_kept(ctx, Pick::kBefore, target);
        ctx->step_back_seek.store(false);
        ctx->seek_target.compare_exchange_strong(expected, 0);
        return finish(ctx, shown ? 1 : 0);
    }
    if (live.ready) show_live(ctx);
    ctx->resume_paused.store(false, std::memory_order_release);
    ctx->seek_target.compare_exchange_strong(expected, 0);
    ctx->output_wake.set();
    return false;  // the step itself is served next
}

}  // namespace

namespace {
// The re-decode ahead has yet to bring the pictures before the run.
bool still_prepending(PlayerContext* ctx) {
    std::lock_guard lk(ctx->cache.lock);
    return ctx->cache.carry || ctx->cache.prepending;
}

// The picture shown is kept, as the last of a run from the current generation.
bool shown_kept(PlayerContext* ctx, uint64_t shown) {
    const uint32_t gen = ctx->generation.load(std::memory_order_acquire);
    std::lock_guard lk(ctx->cache.lock);
    return ctx->cache.generation == gen && kept_locked(ctx->cache, shown);
}
}  // namespace

bool settle_ahead(PlayerContext* ctx, bool end) {
    // Read in the order opposite to a new seek's writes (the taken generation first, set
    // to 0 before anything else), and the generation again: a seek the host gives
    // meanwhile is never taken for the one ahead.
    const uint32_t taken = ctx->seek_generation.load();
    const bool ahead = ctx->step_ahead_seek.load();
    const uint64_t target = ctx->seek_target.load();
    if (!ahead || target == 0) return true;
    if (taken == 0 || ctx->seek_generation.load() != taken || ctx->flush.load()) return false;
    // Pictures from before the seek go unseen; so would any before its target.
    const Live live = peek_live(ctx);
    if (live.ready && (live.stale || live.ts < target)) {
        drop_live(ctx);
        return false;
    }
    if (!live.ready && !no_more_pictures(ctx)) return false;
    // At the target: its picture stays decoded, unseen, for the next forward step.
    ctx->ahead_at_target.store(true);
    if (!end) return true;
    // Only while a step is served, when the host gives no other seek, is the target
    // cleared: a seek given meanwhile may have the same one.
    ctx->step_ahead_seek.store(false);
    uint64_t expected = target;
    ctx->seek_target.compare_exchange_strong(expected, 0);
    ctx->output_wake.set();
    return true;
}

bool plan_ahead(PlayerContext* ctx, uint64_t* target, uint64_t* from) {
    StepCache& c = ctx->cache;
    if (ctx->step_ahead_seek.load() && ctx->seek_target.load(std::memory_order_acquire) != 0 &&
        !ctx->ahead_at_target.load())
        return false;  // one is under way
    const uint64_t shown = ctx->shown_ts.load();
    const uint32_t gen = ctx->generation.load(std::memory_order_acquire);
    std::lock_guard lk(c.lock);
    if (c.count == 0 || c.generation != gen || c.carry || c.prepending) return false;
    uint64_t first = ~uint64_t{0}, next = ~uint64_t{0};
    uint32_t below = 0;
    bool shown_kept = false;
    for (uint32_t i = 0; i < c.slots; i++) {
        const CachedPicture& e = c.entries[i];
        if (!e.used) continue;
        const uint64_t t = e.pic.timestamp;
        first = std::min(first, t);
        if (t < shown) below++;
        if (t == shown) shown_kept = true;
        if (t > shown) next = std::min(next, t);
    }
    if (!shown_kept || first <= ctx->index.first_timestamp || below > kAheadWhenBelow) return false;
    // The re-decode ends on the run's first picture: the run itself is kept and is not
    // decoded again. The pictures after the one after the one shown make room for those
    // before the run.
    const uint64_t keep_to = next != ~uint64_t{0} ? next : shown;
    for (uint32_t i = 0; i < c.slots; i++)
        if (c.entries[i].used && c.entries[i].pic.timestamp > keep_to) forget_locked(c, i);
    c.carry = true;
    *target = first;
    *from = first - 1;
    return true;
}

void abandon_ahead(PlayerContext* ctx) {
    std::lock_guard lk(ctx->cache.lock);
    ctx->cache.carry = false;
}

bool serve_step(PlayerContext* ctx) {
    const int dir = ctx->step_command.load();
    if (dir == 0) return false;
    const uint64_t target = ctx->seek_target.load(std::memory_order_acquire);
    if (target != 0) {
        if (!ctx->step_ahead_seek.load()) return land_seek(ctx, target);
        // A re-decode ahead is under way: what is kept is shown at once; what is not is
        // on its way, and comes sooner than from a re-decode of its own.
        if (!settle_ahead(ctx, true)) {
            const uint64_t shown = ctx->shown_ts.load();
            // Filling after a pause, the run leads up to the picture shown only once it
            // is there: the picture before it may not be kept yet.
            if (dir < 0 && ctx->ahead_fills.load() && !shown_kept(ctx, shown)) return false;
            if (show_kept(ctx, dir > 0 ? Pick::kAfter : Pick::kBefore, shown)) return finish(ctx, 1);
            if (dir > 0 || still_prepending(ctx)) return false;
            // Further back than it reaches: a re-decode of its own, which ends this one.
            if (shown == 0 || shown <= ctx->index.first_timestamp) return finish(ctx, 0);
            ctx->redecode_asked.store(true);
            ctx->host_wake.set();
            return false;
        }
    }
    if (ctx->redecode_asked.load()) return false;  // the host sets the re-decode up
    const uint64_t shown = ctx->shown_ts.load();
    if (dir > 0) {
        const Live live = peek_live(ctx);
        if (live.ready && (live.stale || live.ts <= shown)) {
            drop_live(ctx);
            return false;
        }
        // A kept picture between the one shown and the live one: stepping forward
        // again after steps back.
        DecodedPicture pic;
        if (pin_kept(ctx, Pick::kAfter, shown, &pic)) {
            if (!live.ready || pic.timestamp < live.ts) {
                show(ctx, &pic);
                unpin(ctx);
                return finish(ctx, 1);
            }
            unpin(ctx);
        }
        if (live.ready) {
            show_live(ctx);
            return finish(ctx, 1);
        }
        return no_more_pictures(ctx) ? finish(ctx, 0) : false;
    }
    if (show_kept(ctx, Pick::kBefore, shown)) return finish(ctx, 1);
    if (shown == 0 || shown <= ctx->index.first_timestamp) return finish(ctx, 0);
    ctx->redecode_asked.store(true);
    ctx->host_wake.set();
    return false;
}

}  // namespace engine
