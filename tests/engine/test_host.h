// A scripted host for the engine: a fake decoder that turns payloads into pictures
// carrying their timestamps, a sound output whose acceptance the test sets (accept,
// refuse, or pace at 20 ms a block), a display and a state recorder that log what
// they saw and when. The callbacks are plain functions, so each host slot N has its
// own set; two contexts in one process use slots 0 and 1.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/av_engine.h"
#include "platform/sys/sys.h"
#include "tests/engine/fixtures.h"

namespace host {

// Real time, for a device that sleeps as a real one blocks.
inline uint64_t now_us() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// A test clock installed as the engine's millisecond timer for its lifetime; only the
// test moves it. Declare it before the session, so that it outlives the engine's threads.
class TestClock {
public:
    explicit TestClock(uint64_t start_us = 5000000000ull) : now_(start_us) { sys::set_tick_source(read, this); }
    ~TestClock() { sys::set_tick_source(nullptr, nullptr); }
    TestClock(const TestClock&) = delete;
    TestClock& operator=(const TestClock&) = delete;
    uint64_t now() const { return now_.load(std::memory_order_acquire); }
    void set(uint64_t us) { now_.store(us, std::memory_order_release); }
    void advance(uint64_t us) { now_.fetch_add(us, std::memory_order_acq_rel); }

private:
    static uint64_t read(void* self) { return static_cast<TestClock*>(self)->now(); }
    std::atomic<uint64_t> now_;
};

// kPaced blocks in real time, 20 ms a block; kPacedOnTickClock takes block k only once
// the millisecond timer (a TestClock) reads clock_origin_us + k * 20 ms, and refuses it
// before, so the test sets the pace by moving its clock.
enum class Sound { kAccept, kRefuse, kPaced, kPacedOnTickClock };

struct Event {
    enum Kind { kState, kDisplay, kAudio, kMark, kPosition } kind;
    uint64_t value;  // state, picture timestamp, relative audio time, mark id, relative position
    uint64_t wall_us;  // sys::tick_us(): real time, or a TestClock's
};

class Host {
public:
    // ---- what the test sets ----
    std::atomic<int> decode_result{1};
    std::atomic<bool> stall_video{false};
    std::atomic<int> video_stalled{0};  // decodes held by stall_video right now
    std::atomic<uint32_t> video_decode_us{0};  // each video decode takes this long
    std::atomic<bool> stall_audio{false};
    std::atomic<Sound> sound{Sound::kAccept};
    std::atomic<uint32_t> display_delay_ms{0};
    std::atomic<bool> refuse_when_stopped{false};  // as the application's sound output does
    std::function<void()> on_display;  // set before the open: run inside each display
    uint64_t duration = 0;

    // ---- what the host saw ----
    std::atomic<bool> inited{false};
    std::atomic<int> decoded_before_init{0};
    std::atomic<int> video_decodes{0};
    std::atomic<int> audio_decodes{0};
    std::atomic<int> exits{0};
    std::atomic<int> logs{0};
    std::atomic<int> in_video_decode{0};
    std::atomic<uint64_t> duration_at_first_state{~0ull};
    std::atomic<int> last_state{0};
    std::vector<std::vector<uint8_t>> media_infos;  // lock
    std::vector<std::pair<uint32_t, uint32_t>> shown_sizes;  // lock; width_px, height_px of each display
    std::vector<uint64_t> shown_pixels;  // lock; the timestamp each displayed picture's pixels carry
    std::vector<uint64_t> decoded;       // lock; the timestamp of each video decode, in order

    mutable std::mutex lock;
    std::vector<Event> events;  // lock

    uint64_t next_audio_slot_us = 0;  // paced sound: when the next block may go
    std::atomic<uint64_t> clock_origin_us{0};  // kPacedOnTickClock: when block 0 may go
    uint64_t tick_blocks_taken = 0;            // kPacedOnTickClock; audio output thread

    // Stamped on the millisecond timer's clock: real time, or a TestClock's.
    void log(Event::Kind k, uint64_t v) {
        std::lock_guard lk(lock);
        events.push_back({k, v, sys::tick_us()});
    }
    void mark(uint64_t id) { log(Event::kMark, id); }
    std::vector<Event> snapshot() const {
        std::lock_guard lk(lock);
        return events;
    }
    std::vector<uint64_t> of(Event::Kind k) const {
        std::vector<uint64_t> v;
        for (const Event& e : snapshot())
            if (e.kind == k) v.push_back(e.value);
        return v;
    }
    std::vector<uint64_t> states() const { return of(Event::kState); }
    std::vector<uint64_t> shown() const { return of(Event::kDisplay); }
    std::vector<uint64_t> audio() const { return of(Event::kAudio); }
    size_t count(Event::Kind k) const { return of(k).size(); }

    // Picture planes the fake decoder points into.
    uint8_t y[16 * 16] = {}, u[8 * 8] = {}, v[8 * 8] = {};
};

template <int N>
struct Slot {
    static inline Host* h = nullptr;

    static int init() {
        h->inited = true;
        return 1;
    }
    static int exit_decoders() {
        h->exits++;
        return 1;
    }
    static int decode_audio(const uint8_t* sub, uint8_t* pcm) {
        while (h->stall_audio.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!h->inited) h->decoded_before_init++;
        h->audio_decodes++;
        std::memset(pcm, sub[0], 320);
        return 1;
    }
    static int decode_video(const uint8_t* data, uint32_t len, uint64_t ts, DecodedPicture* pic) {
        h->in_video_decode++;
        if (h->stall_video.load()) {
            h->video_stalled++;
            while (h->stall_video.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            h->video_stalled--;
        }
        if (uint32_t us = h->video_decode_us.load()) std::this_thread::sleep_for(std::chrono::microseconds(us));
        if (!h->inited) h->decoded_before_init++;
        {
            std::lock_guard lk(h->lock);
            h->decoded.push_back(ts);
        }
        h->video_decodes++;
        h->in_video_decode--;
        if (!h->decode_result.load() || len == 0 || !data) return 0;
        pic->planes[0] = h->y;
        pic->planes[1] = h->u;
        pic->planes[2] = h->v;
        pic->planes[3] = nullptr;
        pic->strides[0] = 16;
        pic->strides[1] = pic->strides[2] = 8;
        pic->strides[3] = 0;
        // The picture carries its own timestamp in its first luma bytes, so that a test
        // sees whose pixels a display got (a kept copy, or the decoder's latest).
        std::memcpy(h->y, &ts, sizeof ts);
        pic->lines[0] = 16;
        pic->lines[1] = pic->lines[2] = 8;
        return 1;
    }
    static void on_state(int s) {
        uint64_t expected = ~0ull;
        h->duration_at_first_state.compare_exchange_strong(expected, h->duration);
        h->last_state = s;
        h->log(Event::kState, static_cast<uint64_t>(s));
    }
    static int on_media_info(const uint8_t* rec) {
        std::lock_guard lk(h->lock);
        h->media_infos.emplace_back(rec, rec + 6);
        return 1;
    }
    static int output_audio(uint8_t* pcm, uint32_t bytes, uint64_t rel) {
        if (bytes != 320 || !pcm) return 0;
        if (h->refuse_when_stopped.load() && h->last_state.load() == kPlayerStopped) return 0;
        switch (h->sound.load()) {
            case Sound::kRefuse:
                return 0;
            case Sound::kPaced: {
                // A device that takes one 20 ms block at a time and blocks until it can.
                const uint64_t now = now_us();
                if (h->next_audio_slot_us == 0 || h->next_audio_slot_us + 100000 < now) h->next_audio_slot_us = now;
                h->log(Event::kAudio, rel);
                const uint64_t at = h->next_audio_slot_us;
                if (at > now) std::this_thread::sleep_for(std::chrono::microseconds(at - now));
                h->next_audio_slot_us = at + 20000;
                return 1;
            }
            case Sound::kPacedOnTickClock:
                if (sys::tick_us() < h->clock_origin_us.load() + h->tick_blocks_taken * 20000) return 0;
                h->tick_blocks_taken++;
                h->log(Event::kAudio, rel);
                return 1;
            case Sound::kAccept:
            default:
                h->log(Event::kAudio, rel);
                return 1;
        }
    }
    static void display(DecodedPicture* pic) {
        {
            std::lock_guard lk(h->lock);
            h->shown_sizes.emplace_back(pic->width_px, pic->height_px);
            uint64_t pixels_ts = 0;
            if (pic->planes[0]) std::memcpy(&pixels_ts, pic->planes[0], sizeof pixels_ts);
            h->shown_pixels.push_back(pixels_ts);
        }
        h->log(Event::kDisplay, pic->timestamp);
        if (h->on_display) h->on_display();
        if (uint32_t d = h->display_delay_ms.load()) std::this_thread::sleep_for(std::chrono::milliseconds(d));
    }
    static int log_text(const char*, const wchar_t*) {
        h->logs++;
        return 1;
    }
    static int log_numbers(const wchar_t*, int64_t, int64_t, int64_t, int64_t) { return 1; }
    static void on_position(uint64_t rel) { h->log(Event::kPosition, rel); }

    static PlayerCallbacks table(Host* host, const char* path) {
        h = host;
        PlayerCallbacks c{};
        c.fileName = path;
        c.durationOut = &host->duration;
        c.initDecoders = init;
        c.decodeAudio = decode_audio;
        c.decodeVideo = decode_video;
        c.exitDecoders = exit_decoders;
        c.onState = on_state;
        c.onMediaInfo = on_media_info;
        c.outputAudio = output_audio;
        c.display = display;
        c.logText = log_text;
        c.logNumbers = log_numbers;
        c.onPosition = on_position;
        return c;
    }
};

// Polls pred every millisecond for at most timeout_ms.
inline bool wait_for(const std::function<bool()>& pred, int timeout_ms = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A recording of `frames` data frames 40 ms apart (25 fps) from fixture::kBase, a key
// frame every `gop` frames, each with two 20 ms sub-frames (none when !audio), behind
// one media-information frame. Frame i's video timestamp is kBase + i * kFrameUs.
struct RecordingShape {
    int frames = 50;
    int gop = 25;
    bool audio = true;
    bool video = true;  // false: every data frame has video length 0 and video timestamp 0
    bool media_info = true;
    size_t payload = 64;
};

inline avw::FrameBuilder recording(const RecordingShape& s) {
    avw::FrameBuilder b;
    if (s.media_info) b.media_info(640, 480);
    for (int i = 0; i < s.frames; i++) {
        const uint64_t ts = fixture::kBase + static_cast<uint64_t>(i) * fixture::kFrameUs;
        std::vector<fixture::Bytes> subs;
        if (s.audio) subs = {fixture::amr(static_cast<uint8_t>(2 * i)), fixture::amr(static_cast<uint8_t>(2 * i + 1))};
        if (!s.video)
            b.data(0, ts, subs, {});
        else
            b.data(ts, ts, subs, i % s.gop == 0 ? fixture::key_payload(s.payload) : fixture::delta_payload(s.payload));
    }
    return b;
}

}  // namespace host
