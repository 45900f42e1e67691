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

void drop_kept(StepCache& c) {
    std::lock_guard lk(c.lock);
    c.first = c.count = 0;
}

}  // namespace

bool no_more_pictures(PlayerContext* ctx) {
    if (ctx->state.load(std::memory_order_acquire) == kPlayerStopped) return true;
    if (!ctx->reader_at_end.load()) return false;
    if (video_queued(ctx) != 0) return false;
    std::lock_guard lk(ctx->picture_lock);
    return !ctx->picture_ready;
}

void cache_picture(PlayerContext* ctx, const DecodedPicture& pic, uint32_t generation) {
    StepCache& c = ctx->cache;
    const size_t bytes = picture_bytes(pic);
    if (bytes == 0 || c.unavailable) {
        drop_kept(c);  // a gap: what is kept no longer leads up to the pictures after it
        return;
    }
    if (!c.storage) {
        // Once per open recording, sized by its first picture.
        const uint32_t slots =
            static_cast<uint32_t>(std::clamp<size_t>(kStepCacheBytes / bytes, 1, kStepCachePictures));
        c.storage.reset(new (std::nothrow) uint8_t[size_t(slots) * bytes]);
        if (!c.storage) {
            c.unavailable = true;
            return;
        }
        c.slot_bytes = bytes;
        c.slots = slots;
    }
    if (bytes > c.slot_bytes) {
        drop_kept(c);
        return;
    }
    uint32_t idx;
    for (;;) {
        {
            std::lock_guard lk(c.lock);
            if (c.generation != generation) {
                c.generation = generation;
                c.first = c.count = 0;
            }
            if (c.count == c.slots) {
                // The oldest goes, unless it is on its way to the display right now.
                if (c.pinned != static_cast<int>(c.first)) {
                    c.first = (c.first + 1) % c.slots;
                    c.count--;
                }
            }
            if (c.count < c.slots) {
                idx = (c.first + c.count) % c.slots;
                break;
            }
        }
        sys::sleep_ms(1);
        if (ctx->video_stop.load(std::memory_order_acquire)) return;
    }
    // Only this thread adds entries, and the slot at idx is outside the ring until the
    // copy is done: no lock is needed for it.
    uint8_t* dst = c.storage.get() + size_t(idx) * c.slot_bytes;
    DecodedPicture kept = pic;
    for (int i = 0; i < 3; i++) {
        const size_t n = size_t(pic.strides[i]) * size_t(pic.lines[i]);
        std::memcpy(dst, pic.planes[i], n);
        kept.planes[i] = dst;
        dst += n;
    }
    kept.planes[3] = nullptr;
    std::lock_guard lk(c.lock);
    if (c.generation != generation) return;
    c.entries[idx].pic = kept;
    c.count++;
}

namespace {

// Which kept picture a step shows: the first after ts, or the last before it.
enum class Pick { kAfter, kBefore };

// Finds and pins the kept picture; false when there is none.
bool pin_kept(PlayerContext* ctx, Pick pick, uint64_t ts, DecodedPicture* out) {
    StepCache& c = ctx->cache;
    const uint32_t gen = ctx->generation.load(std::memory_order_acquire);
    std::lock_guard lk(c.lock);
    if (c.generation != gen || c.count == 0) return false;
    int found = -1;
    for (uint32_t k = 0; k < c.count; k++) {
        const uint32_t i = (c.first + k) % c.slots;
        const uint64_t t = c.entries[i].pic.timestamp;
        if (pick == Pick::kAfter && t > ts) {
            found = static_cast<int>(i);
            break;
        }
        if (pick == Pick::kBefore && t < ts) found = static_cast<int>(i);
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

bool serve_step(PlayerContext* ctx) {
    const int dir = ctx->step_command.load();
    if (dir == 0) return false;
    const uint64_t target = ctx->seek_target.load(std::memory_order_acquire);
    if (target != 0) return land_seek(ctx, target);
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
