// The four operations of the engine, the state changes and the rings.
#include "engine/av_engine.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <new>
#include <thread>

#include "engine/player_context.h"

namespace engine {

namespace {
// Contexts whose teardown waits for a read to return (see AVDestroy).
std::atomic<int> g_pending_teardowns{0};

// The bounds on waiting for the reader are real time, whatever clock a test installs.
struct Deadline {
    std::chrono::steady_clock::time_point at;
    explicit Deadline(uint32_t ms)
        : at(ms == std::numeric_limits<uint32_t>::max() ? std::chrono::steady_clock::time_point::max()
                                                        : std::chrono::steady_clock::now() + std::chrono::milliseconds(ms)) {}
    bool passed() const { return std::chrono::steady_clock::now() >= at; }
};

int change_state_as(PlayerContext* ctx, unsigned from_mask, int to, bool reader) {
    uint64_t ticket;
    int prev;
    {
        std::lock_guard lk(ctx->state_lock);
        prev = ctx->state.load(std::memory_order_relaxed);
        if (prev < 0 || prev > 3 || !(from_mask & bit(prev))) return 0;
        ctx->state.store(to, std::memory_order_release);
        ticket = ++ctx->reports_ticketed;
    }
    wake_all(ctx);
    // Reports leave in the order of the changes; the wait is for a report already
    // under way on another engine thread.
    while (ctx->reports_done.load(std::memory_order_acquire) != ticket - 1) std::this_thread::yield();
    if (reader) {
        ctx->reader_in_callback.store(true);
        if (!ctx->reader_stop.load()) ctx->cb.onState(to);
        ctx->reader_in_callback.store(false);
    } else {
        ctx->cb.onState(to);
    }
    ctx->reports_done.store(ticket, std::memory_order_release);
    return prev == 0 ? -1 : prev;
}
}  // namespace

int change_state(PlayerContext* ctx, unsigned from_mask, int to) { return change_state_as(ctx, from_mask, to, false); }

int reader_change_state(PlayerContext* ctx, unsigned from_mask, int to) {
    return change_state_as(ctx, from_mask, to, true);
}

void reset_clock_for_restart(PlayerContext* ctx) {
    std::lock_guard lk(ctx->clock_lock);
    ctx->audio_taken = false;
    ctx->video_anchor_valid = false;
}

// ---- rings ------------------------------------------------------------------------

VideoSlot* video_slot_for_write(PlayerContext* ctx) {
    std::lock_guard lk(ctx->video_lock);
    if (!ctx->video_ready.load(std::memory_order_acquire)) return nullptr;
    if ((ctx->video_write + 1) % kVideoSlots == ctx->video_read) return nullptr;
    return &ctx->video_slots[ctx->video_write];
}

void video_commit(PlayerContext* ctx, uint32_t length, uint64_t ts, uint32_t generation) {
    std::lock_guard lk(ctx->video_lock);
    if (!ctx->video_ready.load(std::memory_order_acquire)) return;
    VideoSlot& s = ctx->video_slots[ctx->video_write];
    s.length = length;
    s.ts = ts;
    s.generation = generation;
    ctx->video_write = (ctx->video_write + 1) % kVideoSlots;
    ctx->video_wake.set();
}

VideoSlot* video_slot_for_read(PlayerContext* ctx) {
    std::lock_guard lk(ctx->video_lock);
    if (!ctx->video_ready.load(std::memory_order_acquire) || ctx->video_read == ctx->video_write) return nullptr;
    return &ctx->video_slots[ctx->video_read];
}

void video_release(PlayerContext* ctx) {
    std::lock_guard lk(ctx->video_lock);
    ctx->video_read = (ctx->video_read + 1) % kVideoSlots;
    ctx->reader_wake.set();
}

AudioSlot* audio_slot_for_write(PlayerContext* ctx) {
    std::lock_guard lk(ctx->audio_lock);
    if (!ctx->audio_ready.load(std::memory_order_acquire)) return nullptr;
    if ((ctx->audio_write + 1) % kAudioSlots == ctx->audio_read) return nullptr;
    return &ctx->audio_slots[ctx->audio_write];
}

void audio_commit(PlayerContext* ctx, uint32_t length, uint64_t ts, uint32_t generation) {
    std::lock_guard lk(ctx->audio_lock);
    if (!ctx->audio_ready.load(std::memory_order_acquire)) return;
    AudioSlot& s = ctx->audio_slots[ctx->audio_write];
    s.length = length;
    s.ts = ts;
    s.generation = generation;
    ctx->audio_write = (ctx->audio_write + 1) % kAudioSlots;
    ctx->audio_wake.set();
}

AudioSlot* audio_slot_for_read(PlayerContext* ctx) {
    std::lock_guard lk(ctx->audio_lock);
    if (!ctx->audio_ready.load(std::memory_order_acquire) || ctx->audio_read == ctx->audio_write) return nullptr;
    return &ctx->audio_slots[ctx->audio_read];
}

void audio_release(PlayerContext* ctx) {
    std::lock_guard lk(ctx->audio_lock);
    ctx->audio_read = (ctx->audio_read + 1) % kAudioSlots;
    ctx->reader_wake.set();
}

bool drained(PlayerContext* ctx) {
    {
        std::lock_guard lk(ctx->video_lock);
        if (ctx->video_read != ctx->video_write) return false;
    }
    {
        std::lock_guard lk(ctx->audio_lock);
        if (ctx->audio_read != ctx->audio_write) return false;
    }
    {
        std::lock_guard lk(ctx->clock_lock);
        if (ctx->pcm_read != ctx->pcm_write || ctx->output_holding) return false;
    }
    std::lock_guard lk(ctx->picture_lock);
    return !ctx->picture_ready && !ctx->presenting.load(std::memory_order_relaxed);
}

uint32_t video_queued(PlayerContext* ctx) {
    std::lock_guard lk(ctx->video_lock);
    return (ctx->video_write + kVideoSlots - ctx->video_read) % kVideoSlots;
}

uint32_t audio_queued(PlayerContext* ctx) {
    std::lock_guard lk(ctx->audio_lock);
    return (ctx->audio_write + kAudioSlots - ctx->audio_read) % kAudioSlots;
}

uint32_t pcm_queued(PlayerContext* ctx) {
    std::lock_guard lk(ctx->clock_lock);
    return (ctx->pcm_write + kPcmBlocks - ctx->pcm_read) % kPcmBlocks;
}

uint64_t audio_clock(PlayerContext* ctx) {
    const uint64_t now = system_us();
    std::lock_guard lk(ctx->clock_lock);
    return clock_now_locked(ctx, now);
}

namespace {

constexpr uint32_t kInfiniteWait = std::numeric_limits<uint32_t>::max();

// After the reader took a stop or seek: a display of a picture from before it that is
// still under way returns first, so that the host sees only newer pictures once the
// call returns.
void wait_for_stale_display(PlayerContext* ctx) {
    const uint64_t fresh = uint64_t{ctx->generation.load()} + 1;
    for (;;) {
        const uint64_t d = ctx->displaying.load();
        if (d == 0 || d == fresh) return;
        ctx->host_wake.wait(5);
    }
}

bool callbacks_complete(const PlayerCallbacks* c) {
    return c && c->durationOut && c->initDecoders && c->decodeAudio && c->decodeVideo && c->exitDecoders &&
           c->onState && c->outputAudio && c->display && c->logText && c->logNumbers;
}

void free_video_buffers(PlayerContext* ctx) {
    for (VideoSlot& s : ctx->video_slots) {
        delete[] s.data;
        s.data = nullptr;
    }
}

// Ends whichever threads run and frees the rings; the end order of AVDestroy. The
// reader is waited for at most reader_wait_ms: false when it is still inside a file
// read then, and has made its last host callback; its thread and the video buffers
// it may be reading into are left running and allocated.
bool stop_threads(PlayerContext* ctx, uint32_t reader_wait_ms) {
    ctx->output_run.store(false, std::memory_order_release);
    ctx->output_wake.set();
    ctx->output_thread.join();
    ctx->present_run.store(false, std::memory_order_release);
    ctx->present_wake.set();
    ctx->present_thread.join();
    ctx->reader_stop.store(true);  // sequentially consistent, against reader_in_callback
    ctx->video_stop.store(true, std::memory_order_release);
    ctx->audio_stop.store(true, std::memory_order_release);
    ctx->flush.store(false, std::memory_order_release);
    wake_all(ctx);
    const Deadline until(reader_wait_ms);
    while (ctx->reader_alive.load(std::memory_order_acquire) && !until.passed()) ctx->host_wake.wait(1);
    const bool reader_ended = !ctx->reader_alive.load(std::memory_order_acquire);
    if (reader_ended) {
        ctx->reader_thread.join();
    } else {
        // A callback already under way finishes (they never wait long); none follows.
        while (ctx->reader_in_callback.load()) sys::sleep_ms(1);
    }

    ctx->audio_ready.store(false, std::memory_order_release);
    ctx->audio_wake.set();
    ctx->audio_thread.join();
    ctx->pcm_storage.reset();

    ctx->video_ready.store(false, std::memory_order_release);
    ctx->video_wake.set();
    ctx->video_thread.join();
    if (reader_ended) free_video_buffers(ctx);
    // The presentation thread has ended; the flag can only be left over from a
    // display that never released. Wait at most 3 s.
    for (int i = 0; i < 300 && ctx->presenting.load(std::memory_order_acquire); i++) sys::sleep_ms(10);
    return reader_ended;
}

// The reader is inside a read that has not returned: a thread of its own joins it and
// then frees what it may still touch. It is detached, so that the process can end
// while the read stays blocked; it touches nothing but the context.
void hand_over_teardown(PlayerContext* ctx) {
    g_pending_teardowns.fetch_add(1, std::memory_order_acq_rel);
    try {
        std::thread([ctx] {
            ctx->reader_thread.join();
            free_video_buffers(ctx);
            delete ctx;
            g_pending_teardowns.fetch_sub(1, std::memory_order_acq_rel);
        }).detach();
    } catch (...) {
        // No thread to be had: the context stays allocated for the reader, which still
        // uses it; a small leak instead of a use after free.
    }
}

}  // namespace
}  // namespace engine

using namespace engine;

PlayerContext* AVCreate(const PlayerCallbacks* callbacks) {
    if (!callbacks_complete(callbacks)) return nullptr;
    PlayerContext* ctx = new (std::nothrow) PlayerContext();
    if (!ctx) {
        callbacks->logText("", L"malloc fail\r\n");
        return nullptr;
    }
    ctx->cb = *callbacks;
    if (!ctx->cb.fileName || !ctx->file.open(ctx->cb.fileName)) {
        delete ctx;
        return nullptr;
    }
    if (!ctx->index.allocate()) {
        delete ctx;
        return nullptr;
    }
    av::build_key_frame_index(ctx->source, &ctx->index);
    ctx->source.seek(0);
    // The index keeps what its walks met; the reader reports what it meets itself.
    ctx->source.clear_read_error();
    *ctx->cb.durationOut = ctx->index.duration_us();

    ctx->cb.initDecoders();

    // Audio side: PCM storage, then its decode thread.
    bool ok = true;
    ctx->pcm_storage.reset(new (std::nothrow) uint8_t[kPcmBlocks * kPcmBlockBytes]());
    if (ctx->pcm_storage) {
        for (uint32_t i = 0; i < kPcmBlocks; i++) ctx->pcm[i].block = ctx->pcm_storage.get() + i * kPcmBlockBytes;
        ctx->audio_ready.store(true, std::memory_order_release);
        ok = ctx->audio_thread.start(audio_decode_main, ctx);
    } else {
        ok = false;
    }
    // Video side: the four payload buffers, then its decode thread.
    for (VideoSlot& s : ctx->video_slots) {
        s.data = ok ? new (std::nothrow) uint8_t[av::kMaxVideoBytes] : nullptr;
        if (!s.data) ok = false;
    }
    if (ok) {
        ctx->video_ready.store(true, std::memory_order_release);
        ok = ctx->video_thread.start(video_decode_main, ctx);
    }
    // Playing is set and reported before the reader starts, so that an end of file
    // found at once cannot be reported before it.
    if (ok) change_state(ctx, bit(0), kPlayerPlaying);
    if (ok) {
        ctx->reader_alive.store(true, std::memory_order_release);
        ok = ctx->reader_thread.start(reader_main, ctx);
        if (!ok) ctx->reader_alive.store(false, std::memory_order_release);
    }
    if (ok) {
        ctx->output_run.store(true, std::memory_order_release);
        ok = ctx->output_thread.start(audio_output_main, ctx);
    }
    if (ok) {
        ctx->present_run.store(true, std::memory_order_release);
        ok = ctx->present_thread.start(presentation_main, ctx);
    }
    if (!ok) {
        // No reader has read yet (or none was started): nothing can be blocked.
        stop_threads(ctx, kInfiniteWait);
        ctx->cb.exitDecoders();
        delete ctx;
        return nullptr;
    }
    return ctx;
}

int AVDestroy(PlayerContext* ctx) {
    if (!ctx) return 0;
    const bool ended = stop_threads(ctx, kReaderWaitMs);
    if (!ended)
        ctx->cb.logText("", L"close: a read of the recording has not returned; the file is closed once it does\r\n");
    ctx->cb.exitDecoders();
    if (ended)
        delete ctx;  // closes the file and frees the index
    else
        hand_over_teardown(ctx);
    return 1;
}

namespace engine {
namespace {

struct SeekHow {
    uint64_t from = 0;     // the reader positions at the key frame at or before this; 0: the target
    bool quiet = false;    // no state change
    bool stay_paused = false;
    bool back_step = false;
    bool ahead = false;    // decodes ahead for back steps, showing nothing
};

// The seek handshake with the reader; target is absolute and in range.
int seek_absolute(PlayerContext* ctx, uint64_t target, const SeekHow& how) {
    if (!ctx->reader_alive.load(std::memory_order_acquire)) return -1;
    // Before the target: whoever sees the new target sees that it is not taken yet.
    ctx->seek_generation.store(0, std::memory_order_release);
    ctx->seek_from.store(how.from);
    ctx->seek_quiet.store(how.quiet);
    ctx->seek_stay_paused.store(how.stay_paused);
    ctx->step_back_seek.store(how.back_step);
    ctx->step_ahead_seek.store(how.ahead);
    ctx->seek_target.store(target, std::memory_order_release);
    ctx->flush.store(true, std::memory_order_release);
    ctx->command.store(kCommandSeek, std::memory_order_release);
    wake_all(ctx);
    const Deadline until(kReaderWaitMs);
    while (ctx->command.load(std::memory_order_acquire) != kCommandNone &&
           ctx->reader_alive.load(std::memory_order_acquire) && !until.passed())
        ctx->host_wake.wait(10);
    ctx->flush.store(false, std::memory_order_release);
    if (ctx->command.load(std::memory_order_acquire) != kCommandNone &&
        ctx->reader_alive.load(std::memory_order_acquire)) {
        // The reader is inside a read that has not returned; it takes the seek after it.
        return 1;
    }
    if (ctx->command.exchange(kCommandNone, std::memory_order_acq_rel) != kCommandNone) {
        // The reader ended without taking it.
        ctx->seek_target.store(0, std::memory_order_release);
        return -1;
    }
    wait_for_stale_display(ctx);
    return 1;
}

int seek_offset(PlayerContext* ctx, uint64_t offset_us, const SeekHow& how) {
    if (!ctx || !ctx->file.is_open()) return -1;
    const uint64_t target = ctx->index.first_timestamp + offset_us;
    if (target > ctx->index.last_timestamp || target < ctx->index.first_timestamp) return -1;
    // The seek sets the position anew: playing on does not go back to a stepped picture.
    ctx->stepped.store(false);
    return seek_absolute(ctx, target, how);
}

// After a back step, with few pictures kept before the one shown: the pictures before
// them are decoded while the host waits for the next step, so that it finds them kept.
// Returns once the reader has taken the seek; the decoding goes on without the host.
void step_ahead(PlayerContext* ctx) {
    SeekHow how;
    uint64_t target = 0;
    if (!plan_ahead(ctx, &target, &how.from)) return;
    how.quiet = true;
    how.ahead = true;
    ctx->ahead_fills.store(false);
    ctx->ahead_at_target.store(false);
    if (seek_absolute(ctx, target, how) != 1) abandon_ahead(ctx);
}

// Paused from playing, nothing is kept yet: the pictures up to the one shown are decoded
// again from the key frame before it, showing nothing, so that the first back steps
// find them kept; the one after it stays decoded for a forward step. The key frame lies
// before the picture shown also when that is one itself: the first back step is then
// kept as well.
void fill_after_pause(PlayerContext* ctx) {
    const uint64_t shown = ctx->shown_ts.load();
    if (ctx->index.audio_timeline || IndexHoldsNoRecording(ctx->index)) return;
    if (shown == 0 || shown < ctx->index.first_timestamp) return;
    // A seek still on its way lands first; its picture was never shown.
    if (ctx->seek_target.load(std::memory_order_acquire) != 0) return;
    SeekHow how;
    how.from = shown - 1;
    how.quiet = true;
    how.ahead = true;
    ctx->ahead_fills.store(true);
    ctx->ahead_at_target.store(false);
    // The sound and the decoder stand elsewhere now: playing on seeks back to here.
    ctx->stepped.store(true);
    seek_absolute(ctx, shown + 1, how);
}

}  // namespace
}  // namespace engine

int AVControl(PlayerContext* ctx, int operation) {
    if (!ctx || !ctx->file.is_open()) return -1;
    switch (operation) {
        case 1: {
            ctx->resume_paused.store(false, std::memory_order_release);
            const uint64_t shown = ctx->shown_ts.load();
            if (ctx->stepped.exchange(false) && ctx->state.load(std::memory_order_acquire) == kPlayerPaused &&
                shown != 0 && shown < ctx->index.last_timestamp) {
                // After steps the decoder and the sound stand elsewhere: play on right
                // after the picture shown, its sound with it. Taken while still paused,
                // so that nothing from before shows in between.
                SeekHow how;
                how.quiet = true;
                seek_absolute(ctx, shown + 1, how);
            }
            change_state(ctx, bit(kPlayerPaused) | bit(kPlayerStopped), kPlayerPlaying);
            break;
        }
        case 2:
            if (change_state(ctx, bit(kPlayerPlaying), kPlayerPaused) != 0) {
                // A display under way as the pause came returns first: the host may keep
                // a copy of the picture on screen once this returns.
                const Deadline until(kReaderWaitMs);
                while (ctx->displaying.load() != 0 && !until.passed()) ctx->host_wake.wait(1);
                fill_after_pause(ctx);
            }
            break;
        case 3: {
            ctx->resume_paused.store(false, std::memory_order_release);
            ctx->stepped.store(false);
            const int s = ctx->state.load(std::memory_order_acquire);
            if (s != kPlayerPlaying && s != kPlayerPaused) break;
            ctx->flush.store(true, std::memory_order_release);
            // A seek still waiting behind a read is dropped with its target.
            if (ctx->command.exchange(kCommandStop, std::memory_order_acq_rel) == kCommandSeek)
                ctx->seek_target.store(0, std::memory_order_release);
            wake_all(ctx);
            sys::sleep_tick_ms(200);
            const Deadline until(kReaderWaitMs);
            while (ctx->command.load(std::memory_order_acquire) != kCommandNone &&
                   ctx->reader_alive.load(std::memory_order_acquire) && !until.passed())
                ctx->host_wake.wait(10);
            int pending = kCommandStop;
            if (ctx->reader_alive.load(std::memory_order_acquire) &&
                ctx->command.compare_exchange_strong(pending, kCommandStopReported, std::memory_order_acq_rel)) {
                // The reader is inside a read that has not returned: the stop shows now,
                // and the reader rewinds (without a second report) when the read returns.
                change_state(ctx, bit(kPlayerPlaying) | bit(kPlayerPaused), kPlayerStopped);
            } else {
                pending = kCommandStop;
                ctx->command.compare_exchange_strong(pending, kCommandNone, std::memory_order_acq_rel);
                wait_for_stale_display(ctx);
            }
            ctx->flush.store(false, std::memory_order_release);
            break;
        }
        default:
            break;
    }
    return 1;
}

int AVSeek(PlayerContext* ctx, uint64_t offset_us) { return seek_offset(ctx, offset_us, {}); }

int AVSeekExact(PlayerContext* ctx, uint64_t offset_us, int stay_paused) {
    SeekHow how;
    how.stay_paused = stay_paused != 0;
    return seek_offset(ctx, offset_us, how);
}

int AVStep(PlayerContext* ctx, int direction) {
    if (!ctx || !ctx->file.is_open()) return -1;
    if (direction == 0 || ctx->index.audio_timeline || IndexHoldsNoRecording(ctx->index)) return 0;
    if (ctx->state.load(std::memory_order_acquire) == kPlayerStopped) return 0;
    change_state(ctx, bit(kPlayerPlaying), kPlayerPaused);
    const int dir = direction > 0 ? 1 : -1;
    ctx->stepped.store(true);
    ctx->output_wake.set();
    ctx->redecode_asked.store(false);
    ctx->step_result.store(0);
    ctx->step_command.store(dir);
    ctx->present_wake.set();
    const Deadline until(kStepWaitMs);
    while (ctx->step_command.load() != 0 && !until.passed()) {
        if (ctx->redecode_asked.exchange(false)) {
            // No earlier picture is kept: decode again from the key frame before the one
            // shown, without a state change; the presentation thread shows the picture
            // just before it once the decoder has reached it.
            const uint64_t shown = ctx->shown_ts.load();
            SeekHow how;
            how.from = shown - 1;
            how.quiet = true;
            how.back_step = true;
            if (seek_absolute(ctx, shown, how) != 1) break;
        }
        if (ctx->state.load(std::memory_order_acquire) == kPlayerStopped) break;
        ctx->host_wake.wait(5);
    }
    int expected = dir;
    if (ctx->step_command.compare_exchange_strong(expected, 0)) {
        // Not served in time (a read that does not return) or the recording stopped.
        ctx->step_back_seek.store(false);
        return 0;
    }
    const int result = ctx->step_result.load();
    if (dir < 0 && result == 1) step_ahead(ctx);
    return result;
}

int AVSetSpeed(PlayerContext* ctx, int num, int den) {
    if (!ctx || !ctx->file.is_open() || num <= 0 || den <= 0) return -1;
    uint64_t q = (uint64_t{static_cast<uint32_t>(num)} * kSpeedOne + static_cast<uint32_t>(den) / 2) /
                 static_cast<uint32_t>(den);
    q = std::clamp<uint64_t>(q, kSpeedMin, kSpeedMax);
    const uint64_t now = system_us();
    {
        // The clocks that run on are anchored where they stand, so that the new speed
        // applies from now and the position does not jump.
        std::lock_guard lk(ctx->clock_lock);
        if (ctx->clock_runs_on) {
            const uint64_t c = clock_now_locked(ctx, now);
            ctx->clock_us = c;
            ctx->wall_anchor_us = now;
            ctx->media_anchor_us = c;
        }
        if (ctx->video_anchor_valid) {
            const uint64_t v = video_clock_locked(ctx, now);
            ctx->video_wall_us = now;
            ctx->video_media_us = v;
        }
        ctx->clock_speed = static_cast<uint32_t>(q);
    }
    ctx->speed.store(static_cast<uint32_t>(q));
    wake_all(ctx);
    return 1;
}

int AVGetTimes(const PlayerContext* ctx, AVTimes* out) {
    if (!ctx || !out || !ctx->file.is_open()) return -1;
    const av::KeyFrameIndex& ix = ctx->index;
    out->first = ix.first_timestamp;
    out->last = ix.last_timestamp;
    out->last_key = ix.count > 0 ? std::clamp(ix.timestamps[ix.count - 1], ix.first_timestamp, ix.last_timestamp)
                                 : ix.first_timestamp;
    out->shown = ctx->shown_ts.load();
    return 1;
}

int AVPendingTeardowns() { return g_pending_teardowns.load(std::memory_order_acquire); }

bool IndexHoldsNoRecording(const av::KeyFrameIndex& index) {
    return index.count == 0 && index.first_timestamp == 0 && index.last_timestamp == 0;
}

int AVHoldsRecording(const PlayerContext* ctx) {
    return ctx && !IndexHoldsNoRecording(ctx->index) ? 1 : 0;
}
