// The video decode, audio decode, audio output and presentation threads, the audio
// clock and the picture due test. Sound paces the clock and the clock paces pictures.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "engine/player_context.h"

namespace engine {

int pull_block(PlayerContext* ctx, uint8_t* dst, uint32_t size, uint64_t* ts, uint32_t* generation) {
    if (!dst || !ctx->audio_ready.load(std::memory_order_acquire) || size != kPcmBlockBytes) return 0;
    const uint64_t now = system_us();
    const uint8_t* block = nullptr;
    {
        std::lock_guard lk(ctx->clock_lock);
        if (ctx->pcm_read != ctx->pcm_write) {
            const PcmEntry& e = ctx->pcm[ctx->pcm_read];
            *ts = e.ts;
            if (generation) *generation = e.generation;
            block = e.block;
            // The sound of this block is heard later than the host takes it (its
            // stretcher, its output's queue): the clock stands at what is heard.
            const uint64_t delay = ctx->sound_delay_us.load(std::memory_order_relaxed);
            const uint64_t at = e.ts - std::min(delay, e.ts);
            ctx->clock_us = at;
            ctx->wall_anchor_us = now;
            ctx->media_anchor_us = at;
            ctx->clock_runs_on = false;
            ctx->audio_taken = true;
            ctx->output_holding = true;
        } else if (ctx->state.load(std::memory_order_acquire) == kPlayerPaused) {
            // Pulling while paused (through a seek's flush): the clock stands.
            ctx->clock_us = clock_now_locked(ctx, now);
            ctx->clock_runs_on = false;
        } else {
            // Run on from the last block at wall-clock speed; readers go on reading it
            // at their own time while the output thread waits for the next block.
            ctx->clock_runs_on = true;
            ctx->clock_us = clock_now_locked(ctx, now);
        }
    }
    if (!block) return 0;
    std::memcpy(dst, block, kPcmBlockBytes);
    {
        std::lock_guard lk(ctx->clock_lock);
        ctx->pcm_read = (ctx->pcm_read + 1) % kPcmBlocks;
    }
    ctx->audio_wake.set();
    return 1;
}

// Drops the oldest decoded block unplayed; the clock stays where it stands, as nothing
// of it is heard. Returns false when there is none.
bool drop_block(PlayerContext* ctx) {
    {
        std::lock_guard lk(ctx->clock_lock);
        if (ctx->pcm_read == ctx->pcm_write) return false;
        ctx->pcm_read = (ctx->pcm_read + 1) % kPcmBlocks;
    }
    ctx->audio_wake.set();
    return true;
}

}  // namespace engine

int AVSetSoundDelay(PlayerContext* ctx, uint32_t delay_us) {
    if (!ctx) return -1;
    ctx->sound_delay_us.store(delay_us, std::memory_order_relaxed);
    return 1;
}

namespace engine {

namespace {
// Held when 0 < ts - clock < 3 s; due at or below the clock, or 3 s and more ahead.
bool held(uint64_t ts, uint64_t clock) {
    const uint64_t ahead = ts - clock;
    return ts > clock && ahead < kDueAheadUs;
}

uint64_t distance(uint64_t a, uint64_t b) { return a > b ? a - b : b - a; }
}  // namespace

int picture_due(PlayerContext* ctx) {
    if (!ctx->video_ready.load(std::memory_order_acquire)) {
        ctx->presenting.store(false, std::memory_order_release);
        return 0;
    }
    uint64_t ts;
    {
        std::lock_guard lk(ctx->picture_lock);
        if (!ctx->picture_ready) {
            ctx->presenting.store(false, std::memory_order_release);
            return 0;
        }
        ts = ctx->picture.timestamp;
    }
    // A stop or seek in progress drops the picture without waiting for the clock, so
    // the reader can never stay blocked behind a picture that is held.
    if (ctx->flush.load(std::memory_order_acquire)) {
        {
            std::lock_guard lk(ctx->picture_lock);
            ctx->picture_ready = false;
            ctx->presenting.store(false, std::memory_order_release);
        }
        ctx->video_wake.set();
        ctx->reader_wake.set();
        return 0;
    }
    // The picture that ends a seek is shown as soon as it is decoded: the sound from the
    // target on waits for it, not the other way round.
    if (ctx->audio_ready.load(std::memory_order_acquire) && ctx->seek_target.load(std::memory_order_acquire) == 0) {
        const uint64_t now = system_us();
        std::lock_guard lk(ctx->clock_lock);
        if (ctx->audio_taken) {
            if (held(ts, clock_now_locked(ctx, now))) return 0;
        } else if (ctx->video_anchor_valid) {
            // No sound since the open or the last seek: pictures keep their own pace.
            if (held(ts, video_clock_locked(ctx, now))) return 0;
        }
    }
    std::lock_guard lk(ctx->picture_lock);
    ctx->presenting.store(true, std::memory_order_release);
    return 1;
}

void release_picture(PlayerContext* ctx) {
    {
        std::lock_guard lk(ctx->picture_lock);
        if (ctx->video_ready.load(std::memory_order_acquire)) ctx->picture_ready = false;
        ctx->presenting.store(false, std::memory_order_release);
    }
    ctx->video_wake.set();
    ctx->reader_wake.set();  // a reader draining at the end of the file looks again
}

namespace {

// After a picture has been shown with no sound to pace it: the first one anchors the
// picture clock, and so does one that lies 3 s or more off it (a gap in the recording).
void note_shown(PlayerContext* ctx, uint64_t ts) {
    const uint64_t now = system_us();
    std::lock_guard lk(ctx->clock_lock);
    if (ctx->audio_taken) return;
    if (ctx->video_anchor_valid &&
        distance(ts, video_clock_locked(ctx, now)) < kDueAheadUs)
        return;
    ctx->video_anchor_valid = true;
    ctx->video_wall_us = now;
    ctx->video_media_us = ts;
}

// A picture decoded from a seek's key frame on the way to its target: the presentation
// thread would only drop it, so it is dropped here, without waiting for the clock or a
// hand-over, and the decoder goes straight on to the next one.
bool catching_up(PlayerContext* ctx, const VideoSlot* slot) {
    const uint64_t target = ctx->seek_target.load(std::memory_order_acquire);
    return target != 0 && slot->ts < target &&
           slot->generation == ctx->seek_generation.load(std::memory_order_acquire) &&
           slot->generation == ctx->generation.load(std::memory_order_acquire);
}

// A payload queued before a stop or seek is never shown: one from before the last one
// the reader took, or any while one is under way (the reader takes it once it finds
// room). Decoding it only delays the new position, which starts at a key frame and so
// needs nothing decoded before it, and keeps the reader waiting for room.
bool stale_payload(PlayerContext* ctx, const VideoSlot* slot) {
    return ctx->flush.load(std::memory_order_acquire) ||
           slot->generation != ctx->generation.load(std::memory_order_acquire);
}

// Sound the audio output thread would only drop: from before a stop or seek the reader
// has taken, or from the way to the target of the seek taken last.
bool sound_dropped_anyway(PlayerContext* ctx, const AudioSlot* slot) {
    if (slot->generation != ctx->generation.load(std::memory_order_acquire)) return true;
    return slot->generation == ctx->seek_generation.load(std::memory_order_acquire) &&
           slot->ts < ctx->seek_floor.load();
}

bool paused_without_flush(PlayerContext* ctx) {
    return !ctx->flush.load(std::memory_order_acquire) &&
           ctx->state.load(std::memory_order_acquire) == kPlayerPaused;
}

// The output thread stops pulling while paused: the clock stands where it has run to.
void stop_clock_run_on(PlayerContext* ctx) {
    const uint64_t now = system_us();
    std::lock_guard lk(ctx->clock_lock);
    if (!ctx->clock_runs_on) return;
    ctx->clock_us = clock_now_locked(ctx, now);
    ctx->clock_runs_on = false;
}

// Faster than 1x, a due picture that lies behind the clock by more than the picture
// interval and kLateWallUs of wall time (the clock moves a sound block at a time; at
// most kLateMediaMaxUs, as the sound cannot run further ahead of the pictures than the
// rings hold, and would wait for a later display) is dropped, so that the display never holds the clock back; but one is shown at least
// every kShowEveryWallUs, which spreads what is shown evenly.
bool too_late(PlayerContext* ctx, uint64_t ts, uint32_t speed) {
    const uint64_t interval = ts > ctx->last_picture_ts ? std::min<uint64_t>(ts - ctx->last_picture_ts, 200000) : 0;
    ctx->last_picture_ts = ts;
    const uint64_t now = system_us();
    if (now - ctx->last_shown_wall_us >= kShowEveryWallUs) return false;
    uint64_t clock;
    {
        std::lock_guard lk(ctx->clock_lock);
        if (ctx->audio_taken)
            clock = clock_now_locked(ctx, now);
        else if (ctx->video_anchor_valid)
            clock = video_clock_locked(ctx, now);
        else
            return false;
    }
    const uint64_t slack = std::min<uint64_t>(kLateWallUs * speed / kSpeedOne, kLateMediaMaxUs);
    return clock > ts && clock - ts > interval + slack;
}

// A decoded picture waits for the clock (as opposed to no picture at all).
bool picture_waiting(PlayerContext* ctx) {
    std::lock_guard lk(ctx->picture_lock);
    return ctx->picture_ready;
}

}  // namespace

void video_decode_main(void* arg) {
    auto* ctx = static_cast<PlayerContext*>(arg);
    while (!ctx->video_stop.load(std::memory_order_acquire)) {
        VideoSlot* slot = video_slot_for_read(ctx);
        if (!slot) {
            ctx->video_wake.wait(kIdleWaitMs);
            continue;
        }
        if (stale_payload(ctx, slot)) {
            video_release(ctx);
            continue;
        }
        bool waiting;
        {
            std::lock_guard lk(ctx->picture_lock);
            waiting = ctx->picture_ready;
        }
        if (waiting) {
            ctx->video_wake.wait(kIdleWaitMs);
            continue;
        }
        ctx->picture.lines[0] = ctx->picture.lines[1] = ctx->picture.lines[2] = ctx->picture.lines[3] = 0;
        if (ctx->cb.decodeVideo(slot->data, slot->length, slot->ts, &ctx->picture)) {
            // Kept before the catch-up test: the pictures on the way to a seek's target
            // are the ones a back step shows.
            if (slot->generation == ctx->generation.load(std::memory_order_acquire)) {
                DecodedPicture kept = ctx->picture;
                kept.timestamp = slot->ts;
                kept.width_px = slot->width_px;
                kept.height_px = slot->height_px;
                cache_picture(ctx, kept, slot->generation);
            }
            if (!catching_up(ctx, slot)) {
                std::lock_guard lk(ctx->picture_lock);
                ctx->picture.timestamp = slot->ts;
                ctx->picture.width_px = slot->width_px;
                ctx->picture.height_px = slot->height_px;
                ctx->picture_generation = slot->generation;
                ctx->picture_ready = true;
            }
        }
        ctx->present_wake.set();
        video_release(ctx);
    }
}

void audio_decode_main(void* arg) {
    auto* ctx = static_cast<PlayerContext*>(arg);
    if (!ctx->pcm_storage) return;
    uint8_t scratch[kPcmBlockBytes];
    while (!ctx->audio_stop.load(std::memory_order_acquire)) {
        AudioSlot* slot = audio_slot_for_read(ctx);
        if (!slot) {
            ctx->audio_wake.wait(kIdleWaitMs);
            continue;
        }
        if (ctx->flush.load(std::memory_order_acquire)) {
            audio_release(ctx);
            continue;
        }
        if (sound_dropped_anyway(ctx, slot)) {
            // Decoded all the same, so that the decoder runs on as before and the sound
            // that does play is the same; but it takes no room in the PCM ring, which
            // would fill behind a block the sound output is still taking and hold the
            // reader back from the seek's target picture.
            ctx->cb.decodeAudio(slot->data, scratch);
            audio_release(ctx);
            continue;
        }
        uint8_t* block;
        {
            std::lock_guard lk(ctx->clock_lock);
            if ((ctx->pcm_write + 1) % kPcmBlocks == ctx->pcm_read) {
                block = nullptr;
            } else {
                block = ctx->pcm[ctx->pcm_write].block;
            }
        }
        if (!block) {
            ctx->audio_wake.wait(kIdleWaitMs);
            continue;
        }
        ctx->cb.decodeAudio(slot->data, block);
        {
            std::lock_guard lk(ctx->clock_lock);
            ctx->pcm[ctx->pcm_write].ts = slot->ts;
            ctx->pcm[ctx->pcm_write].generation = slot->generation;
            ctx->pcm_write = (ctx->pcm_write + 1) % kPcmBlocks;
        }
        ctx->output_wake.set();
        audio_release(ctx);
    }
}

void audio_output_main(void* arg) {
    auto* ctx = static_cast<PlayerContext*>(arg);
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[kPcmBlockBytes]);
    if (!buf) return;
    auto done_with_block = [ctx] {
        {
            std::lock_guard lk(ctx->clock_lock);
            ctx->output_holding = false;
        }
        ctx->reader_wake.set();  // a reader draining at the end of the file looks again
    };
    while (ctx->output_run.load(std::memory_order_acquire)) {
        if (paused_without_flush(ctx)) {
            stop_clock_run_on(ctx);
            // Stepping: the sound from the pause is never played (playing on seeks to the
            // picture shown), and dropping it keeps the reader going for the next pictures.
            if (ctx->stepped.load() && drop_block(ctx)) {
                ctx->reader_wake.set();
                continue;
            }
            ctx->output_wake.wait(kIdleWaitMs);
            continue;
        }
        uint64_t ts = 0;
        uint32_t generation = 0;
        if (!pull_block(ctx, buf.get(), kPcmBlockBytes, &ts, &generation)) {
            ctx->output_wake.wait(kIdleWaitMs);
            continue;
        }
        auto stale = [&] { return generation != ctx->generation.load(std::memory_order_acquire); };
        const int64_t rel = static_cast<int64_t>(ts - ctx->index.first_timestamp);
        const uint64_t target = ctx->seek_target.load(std::memory_order_acquire);
        bool hold_while_paused = false;
        if (target != 0 && ctx->index.audio_timeline) {
            // No pictures to end a seek: the first sound from the new position at or
            // after the target does, and plays.
            const uint32_t taken = ctx->seek_generation.load(std::memory_order_acquire);
            if (taken == 0 || generation != taken || stale() || ts < target) {
                done_with_block();
                continue;
            }
            if (ctx->resume_paused.load(std::memory_order_acquire)) {
                if (ctx->cb.onPosition) ctx->cb.onPosition(static_cast<uint64_t>(rel));
                change_state(ctx, bit(kPlayerPlaying), kPlayerPaused);
                ctx->resume_paused.store(false, std::memory_order_release);
                hold_while_paused = true;
            }
            uint64_t expected = target;
            ctx->seek_target.compare_exchange_strong(expected, 0, std::memory_order_acq_rel);
        } else if (target != 0 && !stale() && generation == ctx->seek_generation.load(std::memory_order_acquire) &&
                   ts >= target) {
            // The first sound from the seek's target on waits for the target picture,
            // rather than being dropped for sound that lies further on.
            while (ctx->seek_target.load(std::memory_order_acquire) != 0 && !stale() &&
                   ctx->output_run.load(std::memory_order_acquire) && !no_more_pictures(ctx) &&
                   pcm_queued(ctx) < kPcmBlocks - 1)  // full: the reader waits for room to reach the picture
                ctx->output_wake.wait(5);
            if (!ctx->output_run.load(std::memory_order_acquire)) {
                done_with_block();
                return;
            }
            // A target no picture reaches: its sound goes as sound before it does.
            if (stale() || ctx->seek_target.load(std::memory_order_acquire) != 0) {
                done_with_block();
                continue;
            }
            hold_while_paused = true;  // a seek taken while paused stays there
        } else if (target != 0 || stale() ||
                   (generation == ctx->seek_generation.load(std::memory_order_acquire) &&
                    ts < ctx->seek_floor.load())) {
            // Sound from before a stop or a seek is dropped, never held for the host;
            // so is the sound decoded on the way to a seek's target, also once its
            // picture has been shown.
            done_with_block();
            continue;
        }
        if (rel < 0) {
            done_with_block();
            continue;
        }
        if (hold_while_paused) {
            // Back in Paused at the seek's end: this block is the first one to play.
            while (paused_without_flush(ctx) && !stale() && !ctx->stepped.load() &&
                   ctx->output_run.load(std::memory_order_acquire))
                ctx->output_wake.wait(kIdleWaitMs);
            if (!ctx->output_run.load(std::memory_order_acquire)) {
                done_with_block();
                return;
            }
            // Steps from here: this sound is not played (playing on seeks after them).
            if (stale() || (ctx->stepped.load() && paused_without_flush(ctx))) {
                done_with_block();
                continue;
            }
        }
        // The clock has moved to this block: a held picture may be due. Woken as the
        // block goes to the host rather than when it was taken, so that the picture
        // does not overtake its sound.
        ctx->present_wake.set();
        while (ctx->cb.outputAudio(buf.get(), kPcmBlockBytes, static_cast<uint64_t>(rel)) != 1) {
            sys::sleep_ms(5);
            if (!ctx->output_run.load(std::memory_order_acquire)) {
                done_with_block();
                return;
            }
            if (stale()) break;
            // A sound-only seek has no picture to wait for: a refused block does not
            // play on while the reader has yet to take the seek.
            if (ctx->index.audio_timeline && ctx->seek_target.load(std::memory_order_acquire) != 0 &&
                ctx->seek_generation.load(std::memory_order_acquire) == 0)
                break;
        }
        done_with_block();
    }
}

void presentation_main(void* arg) {
    auto* ctx = static_cast<PlayerContext*>(arg);
    while (ctx->present_run.load(std::memory_order_acquire)) {
        if (paused_without_flush(ctx)) {
            // After a pause, the first picture re-anchors a clock without sound.
            std::lock_guard lk(ctx->clock_lock);
            ctx->video_anchor_valid = false;
        }
        if (paused_without_flush(ctx)) {
            if (ctx->step_command.load() != 0) {
                if (!serve_step(ctx)) ctx->present_wake.wait(5);
                continue;
            }
            ctx->present_wake.wait(settle_ahead(ctx, false) ? kIdleWaitMs : 5);
            continue;
        }
        const uint32_t speed = ctx->speed.load(std::memory_order_relaxed);
        if (!picture_due(ctx)) {
            // A held picture waits for the clock, which also runs on with wall time;
            // faster than 1x the pictures come closer together than the usual poll.
            ctx->present_wake.wait(picture_waiting(ctx) ? (speed > kSpeedOne ? 1 : 5) : kIdleWaitMs);
            continue;
        }
        uint64_t ts;
        uint32_t generation;
        {
            std::lock_guard lk(ctx->picture_lock);
            ts = ctx->picture.timestamp;
            generation = ctx->picture_generation;
        }
        const uint64_t target = ctx->seek_target.load(std::memory_order_acquire);
        bool show = true;
        bool seek_done = false;
        if (target != 0) {
            // Only pictures decoded from the new position count: one from before the
            // seek that happens to lie in the window (a short seek back) would end the
            // seek early and let playback restart at the key frame before the target.
            // Nor does a picture shown between the host storing the target and the
            // reader taking the seek (the target is stored before the flush flag).
            const uint32_t taken = ctx->seek_generation.load(std::memory_order_acquire);
            const bool fresh = taken != 0 && generation == taken &&
                               generation == ctx->generation.load(std::memory_order_acquire);
            show = fresh && ts >= target && ts - target < kSeekWindowUs;
            // A new picture beyond the window means none will fall into it (a gap in the
            // recording): it is dropped, but the seek ends here, or sound and pictures
            // would stay dropped to the end of the file.
            seek_done = fresh && ts >= target;
        } else if (generation != ctx->generation.load(std::memory_order_acquire)) {
            show = false;  // decoded before a stop or a completed seek
        }
        if (show) {
            // The hand-over: a stop or seek taken since the checks above drops it here.
            ctx->displaying.store(uint64_t{generation} + 1);
            if (generation != ctx->generation.load()) {
                show = false;
                seek_done = false;
            } else if (target == 0 && paused_without_flush(ctx)) {
                // Paused since the checks above: the picture waits, still ready, for
                // play or a step, and the pause's caller sees no display under way.
                {
                    std::lock_guard lk(ctx->picture_lock);
                    ctx->presenting.store(false, std::memory_order_release);
                }
                ctx->displaying.store(0);
                ctx->host_wake.set();
                continue;
            }
        }
        // The recording's last picture is never dropped: playback at speed ends on the
        // picture the recording ends on.
        if (show && target == 0 && speed > kSpeedOne && ts < ctx->index.last_timestamp && too_late(ctx, ts, speed))
            show = false;
        if (show) {
            ctx->cb.display(&ctx->picture);
            ctx->shown_ts.store(ts);
            ctx->last_shown_wall_us = system_us();
            note_shown(ctx, ts);
            // No sound reports positions for a recording without it, nor for the picture
            // a seek while paused stops at.
            const bool paused_seek = seek_done && ctx->resume_paused.load(std::memory_order_acquire);
            if (ctx->cb.onPosition && ts >= ctx->index.first_timestamp &&
                (paused_seek || !ctx->sound_queued.load(std::memory_order_acquire)))
                ctx->cb.onPosition(ts - ctx->index.first_timestamp);
        }
        if (ctx->displaying.load(std::memory_order_relaxed) != 0) {
            ctx->displaying.store(0);
            ctx->host_wake.set();  // a stop or seek may wait for this display
        }
        if (seek_done) {
            if (ctx->resume_paused.load(std::memory_order_acquire)) {
                change_state(ctx, bit(kPlayerPlaying), kPlayerPaused);
                ctx->resume_paused.store(false, std::memory_order_release);
            }
            uint64_t expected = target;
            ctx->seek_target.compare_exchange_strong(expected, 0, std::memory_order_acq_rel);
            ctx->output_wake.set();  // the sound held for the target plays now
        }
        release_picture(ctx);
    }
}

}  // namespace engine
