// The reader thread: the only reader of the file after opening. Walks the frames,
// fills the compressed rings, reports media-information frames and carries out the
// stop and seek commands.
#include <algorithm>
#include <cstring>
#include <cwchar>
#include <memory>
#include <new>

#include "engine/player_context.h"

namespace engine {
namespace {

struct Reader {
    PlayerContext* ctx = nullptr;
    std::unique_ptr<uint8_t[]> scratch;  // discarded payload bytes
    av::HeaderSearch search;
    uint32_t subframe_us = av::kDefaultSubframeUs;
    bool draining = false;  // at the end of the file, waiting for the queues to play out
    uint64_t taken_target = 0;  // target of the last seek taken
    bool media_info_met = false;  // a media-information frame was taken since the open

    bool stopping() const { return ctx->reader_stop.load(std::memory_order_acquire); }

    // Every read of the reader must return all it asked for.
    bool read_exact(void* dst, size_t n) { return n == 0 || ctx->source.read(dst, n) == n; }

    void rewind() {
        ctx->source.seek(0);
        search.reset();
        // A read error is reported once, where it happened; a later pass may meet it again.
        ctx->source.clear_read_error();
    }

    // Host callbacks of this thread go through here: none once the stop flag is set, so
    // that a read returning after AVDestroy gave up on it reaches no host.
    template <class F>
    void call_host(F f) {
        ctx->reader_in_callback.store(true);
        if (!ctx->reader_stop.load()) f();
        ctx->reader_in_callback.store(false);
    }

    // The sub-frame spacing and the picture size from the next data frame on; the host
    // hears of each one taken.
    void take_media_info(const uint8_t* record) {
        media_info_met = true;
        std::memcpy(ctx->media_info, record, sizeof ctx->media_info);
        const av::MediaInfo info = av::MediaInfo::parse(record);
        subframe_us = info.subframe_duration_us();
        ctx->picture_width_px = info.width();
        ctx->picture_height_px = info.height();
        if (ctx->cb.onMediaInfo) call_host([&] { ctx->cb.onMediaInfo(ctx->media_info); });
    }

    // A seek taken before this thread met any media-information frame (one given at
    // once after the open) lands past the one at the start: the last one before where
    // it landed is taken, looked for from the start of the file. Large recordings give
    // theirs at the start, so the look goes no further than a densely indexed file.
    void take_media_info_before(int64_t landed) {
        if (media_info_met || landed <= 0) return;
        const uint64_t end = std::min<uint64_t>(static_cast<uint64_t>(landed), av::kDenseLimitBytes);
        av::FrameWalker walk(ctx->source, 0, false);
        walk.set_search_limit(av::kSearchLimitBytes);
        av::WalkedFrame f;
        uint8_t record[6];
        bool found = false;
        while (!stopping() && walk.next(&f) && f.offset < end) {
            if (f.header.kind != av::kKindMediaInfo) continue;
            std::memcpy(record, f.header.record, sizeof record);
            found = true;
        }
        ctx->source.seek(landed);
        if (found) take_media_info(record);
    }

    void report_read_error() {
        const int error = ctx->source.read_error();
        if (error == 0) return;
        const uint64_t offset = ctx->source.read_error_offset();
        wchar_t line[256];
        std::swprintf(line, sizeof line / sizeof line[0], L"Read error at %llu: %s\r\n",
                      static_cast<unsigned long long>(offset), std::strerror(error));
        call_host([&] {
            ctx->cb.logText("", line);
            if (ctx->cb.onReadError) ctx->cb.onReadError(error, offset);
        });
    }

    void enter_stopped(bool report = true) {
        reset_clock_for_restart(ctx);
        // A seek whose target picture never came ends here. Only the target this thread
        // took is cleared: the host may be storing the target of a new seek right now.
        uint64_t expected = taken_target;
        if (expected != 0) ctx->seek_target.compare_exchange_strong(expected, 0, std::memory_order_acq_rel);
        if (report) reader_change_state(ctx, bit(kPlayerPlaying) | bit(kPlayerPaused), kPlayerStopped);
    }

    // reported: the host has already shown Stopped (this thread was inside a read); a
    // Play since then stands, and plays from the start.
    void take_stop(int cmd) {
        const bool reported = cmd == kCommandStopReported;
        draining = false;
        ctx->reader_at_end.store(false);
        rewind();
        // Sound and pictures decoded before the stop are never played after it.
        ctx->generation.fetch_add(1, std::memory_order_acq_rel);
        ctx->sound_queued.store(false, std::memory_order_release);
        enter_stopped(!reported);
        // Acknowledged after the report, so the host sees Stopped before AVControl returns.
        // Only this command: one the host gave meanwhile (it stops waiting on a read
        // after a bound) is taken next turn.
        acknowledge(cmd);
    }

    void acknowledge(int cmd) {
        int expected = cmd;
        ctx->command.compare_exchange_strong(expected, kCommandNone, std::memory_order_acq_rel);
        ctx->host_wake.set();
    }

    bool stop_pending() const {
        const int cmd = ctx->command.load(std::memory_order_acquire);
        return cmd == kCommandStop || cmd == kCommandStopReported;
    }

    void take_seek() {
        draining = false;
        taken_target = ctx->seek_target.load(std::memory_order_acquire);
        ctx->reader_at_end.store(false);
        // A back step positions before the picture shown, which may be a key frame itself.
        const uint64_t from = ctx->seek_from.load();
        av::seek_to_time(ctx->source, ctx->index, from != 0 ? from : taken_target);
        take_media_info_before(ctx->source.tell());
        // A read of the search that returned only after AVDestroy gave up on it.
        if (stopping()) return;
        search.reset();
        // A stop given while the search read (the host may have shown Stopped already)
        // wins: it is taken next turn, and this seek changes no state.
        if (stop_pending()) return;
        reset_clock_for_restart(ctx);
        ctx->sound_queued.store(false, std::memory_order_release);
        ctx->seek_floor.store(taken_target);
        ctx->seek_generation.store(ctx->generation.fetch_add(1, std::memory_order_acq_rel) + 1,
                                   std::memory_order_release);
        const int s = ctx->state.load(std::memory_order_acquire);
        const bool stay_paused = ctx->seek_stay_paused.load();
        if (ctx->seek_quiet.load()) {
            // A step's re-decode or playing on after steps: the host keeps the state.
        } else if (s != kPlayerPlaying) {
            ctx->resume_paused.store(s == kPlayerPaused || stay_paused, std::memory_order_release);
            reader_change_state(ctx, bit(kPlayerPaused) | bit(kPlayerStopped), kPlayerPlaying);
        } else if (stay_paused) {
            ctx->resume_paused.store(true, std::memory_order_release);
        }
        ctx->flush.store(false, std::memory_order_release);
        wake_all(ctx);
        acknowledge(kCommandSeek);
    }

    // End of the file or a read failure: play out what is queued, then stop.
    void end_of_file() {
        report_read_error();
        rewind();
        ctx->resume_paused.store(false, std::memory_order_release);
        draining = true;
        ctx->reader_at_end.store(true);
        ctx->present_wake.set();  // a step waiting for a next picture learns there is none
    }

    // Returns false when the thread must end.
    bool wait_audio_slot(AudioSlot** slot) {
        while (!(*slot = audio_slot_for_write(ctx))) {
            ctx->reader_wake.wait(kIdleWaitMs);
            if (stopping()) return false;
        }
        return true;
    }

    bool wait_video_slot(VideoSlot** slot) {
        while (!(*slot = video_slot_for_write(ctx))) {
            ctx->reader_wake.wait(kIdleWaitMs);
            if (stopping()) return false;
        }
        return true;
    }

    enum Turn { kGoOn, kEnd, kQuit };

    Turn data_frame(const av::AvFrameHeader& h) {
        const uint32_t entries = std::min<uint32_t>(h.subframe_count, av::kMaxSubframes);
        uint8_t table[av::kMaxSubframes * 2];
        if (!read_exact(table, entries * 2)) return kEnd;
        bool discard = false;
        uint64_t t = 0;
        for (uint32_t s = 0; s < entries; s++) {
            uint32_t len = table[2 * s] | (table[2 * s + 1] << 8);
            if (len != 0) {
                len = std::min(len, av::kMaxSubframeBytes);
                if (discard || ctx->flush.load(std::memory_order_acquire)) {
                    if (!read_exact(scratch.get(), len)) return kEnd;
                    discard = true;
                } else {
                    AudioSlot* slot;
                    if (!wait_audio_slot(&slot)) return kQuit;
                    if (!read_exact(slot->data, len)) return kEnd;
                    if (stop_pending()) {
                        discard = true;  // from before a stop not yet taken (see below)
                    } else {
                        ctx->sound_queued.store(true, std::memory_order_release);
                        audio_commit(ctx, len, h.audio_ts + t, ctx->generation.load(std::memory_order_acquire));
                    }
                }
            }
            t += subframe_us;
        }
        if (stopping()) return kQuit;
        if (h.video_length == 0) return kGoOn;
        const uint32_t len = std::min(h.video_length, av::kMaxVideoBytes);
        if (ctx->flush.load(std::memory_order_acquire)) return read_exact(scratch.get(), len) ? kGoOn : kEnd;
        VideoSlot* slot;
        if (!wait_video_slot(&slot)) return kQuit;
        if (!read_exact(slot->data, len)) return kEnd;
        // A stop the host gave while this read was under way: what was read is from
        // before it and must not reach the screen in the moment before it is taken.
        if (stop_pending()) return kGoOn;
        slot->width_px = ctx->picture_width_px;
        slot->height_px = ctx->picture_height_px;
        video_commit(ctx, len, h.video_ts, ctx->generation.load(std::memory_order_acquire));
        return kGoOn;
    }

    // One turn; false when the thread must end.
    bool turn() {
        const int cmd = ctx->command.load(std::memory_order_acquire);
        if (cmd == kCommandStop || cmd == kCommandStopReported) {
            take_stop(cmd);
            return true;
        }
        if (cmd == kCommandSeek) take_seek();
        if (ctx->state.load(std::memory_order_acquire) == kPlayerStopped) {
            ctx->reader_wake.wait(kIdleWaitMs);
            return true;
        }
        if (draining) {
            // Stepping at the end drops the sound it does not play: the picture on screen
            // stays until playing on, rather than the recording stopping under it.
            const bool stepping = ctx->stepped.load() && ctx->state.load(std::memory_order_acquire) == kPlayerPaused;
            if (!stepping && drained(ctx)) {
                draining = false;
                ctx->reader_at_end.store(false);
                enter_stopped();
            } else {
                ctx->reader_wake.wait(kIdleWaitMs);
            }
            return true;
        }
        const av::HeaderSearch::Result r = search.step(ctx->source, true);
        if (r == av::HeaderSearch::kEnd) {
            end_of_file();
            return true;
        }
        if (r == av::HeaderSearch::kNoSync) return true;
        if (stopping()) return false;
        const av::AvFrameHeader h = av::AvFrameHeader::parse(search.header());
        if (h.kind == av::kKindMediaInfo) {
            take_media_info(h.record);
            return true;
        }
        if (h.kind != av::kKindData) return true;
        switch (data_frame(h)) {
            case kGoOn: return true;
            case kEnd: end_of_file(); return true;
            case kQuit: return false;
        }
        return true;
    }
};

}  // namespace

void reader_main(void* arg) {
    auto* ctx = static_cast<PlayerContext*>(arg);
    Reader r;
    r.ctx = ctx;
    r.scratch.reset(new (std::nothrow) uint8_t[av::kMaxVideoBytes]);
    if (r.scratch) {
        while (!r.stopping() && r.turn()) {
        }
    }
    ctx->reader_alive.store(false, std::memory_order_release);
    ctx->host_wake.set();
}

}  // namespace engine
