// Inside the playback engine: the context of one open recording, its rings, its audio
// clock and the thread routines. Hosts see PlayerContext as an opaque handle; tests
// include this header to look at the rings and the clock.
//
// Threads and locks:
//   host thread      AVCreate, AVControl, AVSeek, AVDestroy; writes the control words
//   reader           the file, both ring write indices, the MediaInfo record
//   video decode     video ring read index; the picture (while the ready flag is clear)
//   audio decode     audio ring read index; PCM write index
//   audio output     PCM read index; the audio clock
//   presentation     the picture (while the ready flag is set); clears the seek target
// video_lock guards the video ring indices, audio_lock the audio ring indices,
// picture_lock the picture flags, its timestamp and generation, clock_lock the clock,
// its anchors and the PCM indices. No two are held at once, none across a callback,
// a sleep, a copy or a file read.
//
// Waiting: each thread waits on its own wake event. Whoever changes what a thread waits
// for (a ring slot, the picture flag, the PCM ring, the state, the command word, a stop
// flag) sets that thread's event, so a hand-over takes as long as the work. A wait on
// time itself (a held picture, a refused block, the host's handshake) keeps the poll
// interval as its time-out; a wait that only another thread can end uses kIdleWaitMs,
// which bounds a missed signal and keeps an idle player from waking 1000 times a second.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "engine/av_engine.h"
#include "format/av_format.h"
#include "format/key_frame_index.h"
#include "platform/sys/sys.h"

namespace engine {

constexpr uint32_t kVideoSlots = 4;
constexpr uint32_t kAudioSlots = 8;
constexpr uint32_t kPcmBlocks = 8;
constexpr uint32_t kPcmBlockBytes = 320;  // 160 samples of 16-bit mono PCM
constexpr int kCommandNone = 0;
constexpr int kCommandStop = 3;
constexpr int kCommandSeek = 16;
// A stop whose Stopped the host has already reported (the reader was inside a read).
constexpr int kCommandStopReported = 4;
// How long the host thread waits for the reader beyond what the commands themselves
// take; past it the reader is inside a file read that does not return.
constexpr uint32_t kReaderWaitMs = 300;
constexpr uint64_t kDueAheadUs = 3000000;    // a picture this far ahead is shown at once
constexpr uint64_t kSeekWindowUs = 1000000;  // the first picture after a seek lies in [T, T + 1 s)
constexpr uint32_t kIdleWaitMs = 500;

// Playback speed in 1/65536 steps: 1/16x to 16x.
constexpr uint32_t kSpeedOne = 65536;
constexpr uint32_t kSpeedMin = kSpeedOne / 16;
constexpr uint32_t kSpeedMax = kSpeedOne * 16;
// Above 1x a picture later than its interval and this much wall time is dropped, unless
// none was shown for kShowEveryWallUs: the clock never waits for the display, and what
// is shown stays even.
constexpr uint64_t kLateWallUs = 20000;
constexpr uint64_t kLateMediaMaxUs = 120000;
constexpr uint64_t kShowEveryWallUs = 40000;
// Decoded pictures kept for stepping back: the current group of pictures up to this
// many, or this many bytes, whichever is less.
constexpr uint32_t kStepCachePictures = 64;
constexpr size_t kStepCacheBytes = size_t{128} << 20;
// How long a step waits for its picture (a re-decode takes well under it; a read
// that does not return does not hold the host for longer).
constexpr uint32_t kStepWaitMs = 3000;

struct VideoSlot {
    uint8_t* data = nullptr;  // kMaxVideoBytes
    uint32_t length = 0;
    uint64_t ts = 0;
    uint32_t generation = 0;  // stops and seeks taken by the reader before it was queued
    // Picture size in force when the reader met this payload (0 x 0: none yet). It
    // travels with the payload because the reader runs up to five pictures ahead of the
    // screen, and a media-information frame must not resize pictures read before it.
    uint32_t width_px = 0, height_px = 0;
};

struct AudioSlot {
    uint8_t data[av::kMaxSubframeBytes] = {};
    uint32_t length = 0;
    uint64_t ts = 0;
    uint32_t generation = 0;
};

struct PcmEntry {
    uint8_t* block = nullptr;  // entry i always points at block i of the storage
    uint64_t ts = 0;
    uint32_t generation = 0;
};

// One decoded picture kept for stepping: pic's planes point into buf, this entry's own
// part of the cache's storage.
struct CachedPicture {
    DecodedPicture pic{};
    uint8_t* buf = nullptr;
    int64_t seq = 0;       // order in the stream among the entries kept
    bool used = false;
    bool pending = false;  // decoded ahead, before the run kept: not shown until it joins it
};

// The decoded pictures kept for stepping: one run of consecutive pictures of the
// current group (or more) in one allocation made with the first picture of the
// recording; while stepping back, a re-decode ahead prepends the pictures before the
// run. Only the video decode thread adds entries; the presentation thread pins the
// entry it shows, which is then not overwritten until the display returns.
struct StepCache {
    std::unique_ptr<uint8_t[]> storage;
    size_t slot_bytes = 0;
    uint32_t slots = 0;
    bool unavailable = false;  // the allocation failed: nothing is kept
    std::mutex lock;
    CachedPicture entries[kStepCachePictures];  // lock
    uint32_t count = 0;                         // lock: entries in use
    int64_t next_seq = 0;                       // lock
    int64_t next_pending_seq = 0;               // lock
    uint32_t generation = 0;                    // lock: generation of the entries
    // lock: a re-decode ahead is under way; the entries stay valid for the generation
    // after theirs (the one its seek starts) and take no more pictures of their own.
    bool carry = false;
    // lock: the entries are a run taken over by a re-decode ahead, whose pictures before
    // run_first_ts are pending until one at or after it comes.
    bool took_over = false;
    bool prepending = false;
    uint64_t run_first_ts = 0;
    int pinned = -1;  // lock: entry under display
};

// Stepping back, the pictures before the run kept are decoded ahead once no more than
// this many of the kept ones lie before the picture shown.
constexpr uint32_t kAheadWhenBelow = kStepCachePictures / 4;

}  // namespace engine

struct PlayerContext {
    // ---- file and index (reader thread after AVCreate) ----
    sys::ReadFile file;
    av::FileSource source{&file};
    av::KeyFrameIndex index;
    PlayerCallbacks cb{};

    // ---- control words ----
    std::atomic<bool> flush{false};
    std::atomic<int> command{engine::kCommandNone};
    std::atomic<uint64_t> seek_target{0};  // absolute microseconds; 0 = none
    std::atomic<int> state{0};             // PlayerState; 0 until AVCreate sets Playing
    std::atomic<bool> resume_paused{false};

    // State changes and their onState reports, kept in one order across threads:
    // the change takes a ticket under state_lock, the report waits for the ticket
    // before it (without any lock) and then marks its own done.
    std::mutex state_lock;
    uint64_t reports_ticketed = 0;  // state_lock
    std::atomic<uint64_t> reports_done{0};

    // ---- audio clock (clock_lock) ----
    std::mutex clock_lock;
    uint64_t clock_us = 0;
    uint64_t wall_anchor_us = 0;
    uint64_t media_anchor_us = 0;
    // The ring was found empty after the last block: the clock runs on at wall-clock
    // speed from the anchors and is read through clock_now_locked.
    bool clock_runs_on = false;
    bool audio_taken = false;       // a block was taken since the open, the last seek or stop
    bool output_holding = false;    // the audio output thread holds a taken block not yet accepted
    bool video_anchor_valid = false;  // pictures pace themselves while no block was taken
    uint64_t video_wall_us = 0;
    uint64_t video_media_us = 0;

    // ---- video side ----
    engine::VideoSlot video_slots[engine::kVideoSlots];
    uint32_t video_read = 0, video_write = 0;  // video_lock
    std::mutex video_lock;
    std::atomic<bool> video_ready{false};
    std::mutex picture_lock;
    bool picture_ready = false;          // picture_lock
    std::atomic<bool> presenting{false};  // written under picture_lock
    DecodedPicture picture{};
    uint32_t picture_generation = 0;     // picture_lock
    std::atomic<bool> video_stop{false};
    sys::Thread video_thread;

    // ---- audio side ----
    engine::AudioSlot audio_slots[engine::kAudioSlots];
    uint32_t audio_read = 0, audio_write = 0;  // audio_lock
    std::mutex audio_lock;
    std::atomic<bool> audio_ready{false};
    engine::PcmEntry pcm[engine::kPcmBlocks];
    std::unique_ptr<uint8_t[]> pcm_storage;
    uint32_t pcm_read = 0, pcm_write = 0;  // clock_lock
    std::atomic<bool> audio_stop{false};
    sys::Thread audio_thread;

    // ---- reader ----
    std::atomic<bool> reader_stop{false};
    std::atomic<bool> reader_alive{false};
    // Set around every host callback the reader makes, which it makes only while the
    // stop flag is clear (both sequentially consistent): once AVDestroy has set the flag
    // and then seen this clear, no callback of the reader follows.
    std::atomic<bool> reader_in_callback{false};
    std::atomic<uint32_t> generation{0};  // stops and seeks the reader has taken
    std::atomic<uint32_t> seek_generation{0};  // generation of the seek taken last; 0 while one waits
    std::atomic<uint64_t> seek_floor{0};  // target of the seek taken last: its sound before it never plays
    std::atomic<bool> sound_queued{false};     // a sub-frame was queued since the last seek or stop
    uint8_t media_info[6] = {};
    uint32_t picture_width_px = 0, picture_height_px = 0;  // reader: from the last media_info
    sys::Thread reader_thread;

    // ---- wake events (see the top of this file) ----
    sys::Event reader_wake, video_wake, audio_wake, output_wake, present_wake;
    sys::Event host_wake;  // the command acknowledged, the reader ended, a display returned
    // generation + 1 of the picture whose display is under way, 0 when none. Set before
    // the presentation thread looks at the generation a last time and calls display,
    // both sequentially consistent, so that a stop or seek that has bumped the generation
    // either sees the display under way (and waits for it) or is seen by it.
    std::atomic<uint64_t> displaying{0};

    // ---- speed and stepping ----
    std::atomic<uint32_t> speed{engine::kSpeedOne};  // kSpeedOne = 1x
    uint32_t clock_speed = engine::kSpeedOne;        // clock_lock: the speed the clocks run at
    // How far behind the block it accepted last the host's sound is heard, in recording
    // microseconds (its stretcher's and its output's delay); AVSetSoundDelay writes it.
    std::atomic<uint32_t> sound_delay_us{0};
    // The step asked (+1 forward, -1 back), written by the host; the presentation thread
    // writes the result, then 0 as the acknowledgement.
    std::atomic<int> step_command{0};
    std::atomic<int> step_result{0};
    // A back step found no earlier picture kept: the presentation thread asks the host
    // thread (the one that gives the reader commands) for a re-decode from the key frame.
    std::atomic<bool> redecode_asked{false};
    std::atomic<bool> step_back_seek{false};  // the pending seek is such a re-decode
    // The pending seek decodes ahead, while paused after steps back, the pictures that
    // the next back steps need: it never shows a picture, and its target picture stays
    // decoded for the next forward step.
    std::atomic<bool> step_ahead_seek{false};
    std::atomic<bool> ahead_at_target{false};  // its target picture is decoded
    // The work ahead follows a pause from playing: it decodes the run kept itself, from
    // the key frame before the picture shown up to the one after it.
    std::atomic<bool> ahead_fills{false};
    std::atomic<uint64_t> seek_from{0};       // the reader positions before this instead of the target
    std::atomic<bool> seek_quiet{false};      // the reader takes the seek without a state change
    std::atomic<bool> seek_stay_paused{false};  // the seek's picture is shown paused
    std::atomic<uint64_t> shown_ts{0};        // the picture on screen (absolute); 0 none
    std::atomic<bool> stepped{false};         // stepped since the pause: playing on seeks there
    std::atomic<bool> reader_at_end{false};   // the reader met the end and reads no more
    uint64_t last_shown_wall_us = 0;          // presentation thread
    uint64_t last_picture_ts = 0;             // presentation thread: the due picture before
    engine::StepCache cache;

    // ---- output threads ----
    std::atomic<bool> output_run{false};
    sys::Thread output_thread;
    std::atomic<bool> present_run{false};
    sys::Thread present_thread;
};

namespace engine {

// Wakes the threads whose waits depend on the state, the flush flag or the command word.
inline void wake_all(PlayerContext* ctx) {
    ctx->reader_wake.set();
    ctx->video_wake.set();
    ctx->audio_wake.set();
    ctx->output_wake.set();
    ctx->present_wake.set();
}

// System time in microseconds: the millisecond timer times 1000.
inline uint64_t system_us() { return sys::tick_ms() * 1000; }

// The audio clock at system time now_us; caller holds clock_lock.
// Media time run on from an anchor at the clocks' speed; caller holds clock_lock.
inline uint64_t run_on_locked(const PlayerContext* ctx, uint64_t now_us, uint64_t wall_us, uint64_t media_us) {
    // Wrapping arithmetic, as the anchors may lie either side.
    if (ctx->clock_speed == kSpeedOne) return now_us + (media_us - wall_us);
    const int64_t dt = static_cast<int64_t>(now_us - wall_us);
    return media_us + static_cast<uint64_t>(dt * static_cast<int64_t>(ctx->clock_speed) / int64_t{kSpeedOne});
}

inline uint64_t clock_now_locked(const PlayerContext* ctx, uint64_t now_us) {
    return ctx->clock_runs_on ? run_on_locked(ctx, now_us, ctx->wall_anchor_us, ctx->media_anchor_us) : ctx->clock_us;
}

// The picture clock of a recording without sound (or before its first block).
inline uint64_t video_clock_locked(const PlayerContext* ctx, uint64_t now_us) {
    return run_on_locked(ctx, now_us, ctx->video_wall_us, ctx->video_media_us);
}

// Changes the state when it is one of from_mask (bit 1 << state) and reports the new
// state through onState, in the order of the changes. Returns the previous state, or 0
// when nothing changed.
int change_state(PlayerContext* ctx, unsigned from_mask, int to);
// The same from the reader thread: the report is made only while the reader may still
// call the host (see reader_in_callback).
int reader_change_state(PlayerContext* ctx, unsigned from_mask, int to);
constexpr unsigned bit(int state) { return 1u << state; }

// Entering Stopped from the reader: a seek target or a clock from before no longer applies.
void reset_clock_for_restart(PlayerContext* ctx);

// Ring operations; null when full (write) or empty (read), or while not ready.
VideoSlot* video_slot_for_write(PlayerContext* ctx);
void video_commit(PlayerContext* ctx, uint32_t length, uint64_t ts, uint32_t generation);
VideoSlot* video_slot_for_read(PlayerContext* ctx);
void video_release(PlayerContext* ctx);
AudioSlot* audio_slot_for_write(PlayerContext* ctx);
void audio_commit(PlayerContext* ctx, uint32_t length, uint64_t ts, uint32_t generation);
AudioSlot* audio_slot_for_read(PlayerContext* ctx);
void audio_release(PlayerContext* ctx);

// Everything queued has been played and presented.
bool drained(PlayerContext* ctx);

// Copies the next PCM block and sets the clock to its timestamp; 0 when none.
int pull_block(PlayerContext* ctx, uint8_t* dst, uint32_t size, uint64_t* ts, uint32_t* generation = nullptr);
bool drop_block(PlayerContext* ctx);
// 1 when the decoded picture is due for presentation.
int picture_due(PlayerContext* ctx);
void release_picture(PlayerContext* ctx);

// Keeps a decoded picture for stepping back (video decode thread); only while paused
// or on the way to a seek that stays paused, where stepping can use it.
void cache_picture(PlayerContext* ctx, const DecodedPicture& pic, uint32_t generation);
// No picture will come any more: Stopped, or the reader met the end and the decoder
// has nothing left.
bool no_more_pictures(PlayerContext* ctx);
// Serves a pending step while paused (presentation thread); true when it has finished.
bool serve_step(PlayerContext* ctx);
// While paused (presentation thread): lets a re-decode ahead run to its target, and
// with end, while a step is served, ends it there. True when none is under way.
bool settle_ahead(PlayerContext* ctx, bool end);
// After a back step (host thread): whether to decode ahead the pictures before those
// kept; if so, the cache is readied for it and the seek's target and start are given.
bool plan_ahead(PlayerContext* ctx, uint64_t* target, uint64_t* from);
// The seek planned did not start: the cache takes pictures again as before.
void abandon_ahead(PlayerContext* ctx);

void reader_main(void* ctx);
void video_decode_main(void* ctx);
void audio_decode_main(void* ctx);
void audio_output_main(void* ctx);
void presentation_main(void* ctx);

// ---- for tests ----
uint32_t video_queued(PlayerContext* ctx);
uint32_t audio_queued(PlayerContext* ctx);
uint32_t pcm_queued(PlayerContext* ctx);
uint64_t audio_clock(PlayerContext* ctx);

}  // namespace engine
