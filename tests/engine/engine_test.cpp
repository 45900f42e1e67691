// The playback engine driven by a scripted host over small recordings.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

#include "engine/player_context.h"
#include "tests/engine/test_host.h"

using fixture::kBase;
using fixture::kFrameUs;
using host::Event;
using host::Host;
using host::Sound;

namespace {

struct Session {
    fixture::TempDir dir;
    std::string path;
    Host h;
    PlayerContext* ctx = nullptr;

    explicit Session(const avw::FrameBuilder& rec, Sound sound = Sound::kAccept) {
        path = dir.file("rec.av");
        EXPECT_TRUE(rec.save(path));
        h.sound = sound;
    }
    bool open() {
        PlayerCallbacks cb = host::Slot<0>::table(&h, path.c_str());
        ctx = AVCreate(&cb);
        return ctx != nullptr;
    }
    ~Session() {
        h.stall_video = false;
        h.stall_audio = false;
        if (ctx) AVDestroy(ctx);
    }
    bool wait_state(int s, int timeout_ms = 5000) {
        return host::wait_for([&] { auto v = h.states(); return !v.empty() && v.back() == static_cast<uint64_t>(s); },
                              timeout_ms);
    }
};

TEST(EngineCreate, ChecksTheCallbackTable) {
    Session s(host::recording({}));
    const PlayerCallbacks full = host::Slot<0>::table(&s.h, s.path.c_str());
    // Every required entry, one at a time: null refuses the open without logging.
    std::vector<std::function<void(PlayerCallbacks&)>> clear = {
        [](PlayerCallbacks& c) { c.durationOut = nullptr; },   [](PlayerCallbacks& c) { c.initDecoders = nullptr; },
        [](PlayerCallbacks& c) { c.decodeAudio = nullptr; },   [](PlayerCallbacks& c) { c.decodeVideo = nullptr; },
        [](PlayerCallbacks& c) { c.exitDecoders = nullptr; },  [](PlayerCallbacks& c) { c.onState = nullptr; },
        [](PlayerCallbacks& c) { c.outputAudio = nullptr; },   [](PlayerCallbacks& c) { c.display = nullptr; },
        [](PlayerCallbacks& c) { c.logText = nullptr; },       [](PlayerCallbacks& c) { c.logNumbers = nullptr; },
    };
    for (size_t i = 0; i < clear.size(); i++) {
        PlayerCallbacks c = full;
        clear[i](c);
        EXPECT_EQ(AVCreate(&c), nullptr) << "entry " << i;
    }
    EXPECT_EQ(AVCreate(nullptr), nullptr);
    EXPECT_EQ(s.h.logs.load(), 0);
    EXPECT_FALSE(s.h.inited.load());

    PlayerCallbacks c = full;
    c.onMediaInfo = nullptr;
    PlayerContext* ctx = AVCreate(&c);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(AVDestroy(ctx), 1);
    EXPECT_EQ(s.h.exits.load(), 1);
}

TEST(EngineCreate, MissingFileOrNameFails) {
    Session s(host::recording({}));
    for (const std::string& name : {s.dir.file("missing.av"), s.dir.file("")}) {
        PlayerCallbacks c = host::Slot<0>::table(&s.h, name.c_str());
        EXPECT_EQ(AVCreate(&c), nullptr) << name;
    }
    PlayerCallbacks c = host::Slot<0>::table(&s.h, nullptr);
    EXPECT_EQ(AVCreate(&c), nullptr);
    EXPECT_FALSE(s.h.inited.load());
    EXPECT_EQ(s.h.logs.load(), 0);
    EXPECT_EQ(AVDestroy(nullptr), 0);
    EXPECT_EQ(AVControl(nullptr, 1), -1);
    EXPECT_EQ(AVSeek(nullptr, 0), -1);
}

TEST(EngineCreate, DurationThenPlayingBeforeItReturns) {
    Session s(host::recording({.frames = 50}));
    ASSERT_TRUE(s.open());
    EXPECT_EQ(s.h.duration, 49 * kFrameUs);
    EXPECT_EQ(s.h.duration_at_first_state.load(), 49 * kFrameUs);  // the duration came first
    ASSERT_FALSE(s.h.states().empty());
    EXPECT_EQ(s.h.states().front(), 1u);
    ASSERT_TRUE(s.wait_state(3));
    EXPECT_EQ(s.h.decoded_before_init.load(), 0);
    EXPECT_EQ(s.h.video_decodes.load(), 50);
    ASSERT_EQ(s.h.media_infos.size(), 1u);
    EXPECT_EQ(s.h.media_infos[0], (std::vector<uint8_t>{0x00, 0x20, 0x00, 0x28, 0xE0, 0x01}));
}

TEST(EngineControl, PauseAndPlayReportChangesOnly) {
    host::TestClock timer;
    Session s(host::recording({.frames = 500}), Sound::kPaced);
    ASSERT_TRUE(s.open());
    EXPECT_EQ(AVControl(s.ctx, 1), 1);  // already playing: nothing
    EXPECT_EQ(AVControl(s.ctx, 2), 1);
    EXPECT_EQ(AVControl(s.ctx, 2), 1);  // twice: reported once
    EXPECT_EQ(AVControl(s.ctx, 7), 1);  // unknown operations do nothing
    EXPECT_EQ(s.h.states(), (std::vector<uint64_t>{1, 2}));

    // Paused: the clock stands still and nothing is shown or played, however far the
    // millisecond timer moves on (a clock that ran on would follow it).
    sys::sleep_ms(50);  // a block offered as the pause came has been taken
    const size_t shown = s.h.count(Event::kDisplay), played = s.h.count(Event::kAudio);
    const uint64_t clock = engine::audio_clock(s.ctx);
    const std::vector<uint64_t> before = s.h.shown();
    const uint64_t on_screen = before.empty() ? 0 : before.back();
    timer.advance(10000000);
    sys::sleep_ms(30);  // several turns of the output threads
    EXPECT_EQ(s.h.count(Event::kDisplay), shown);
    EXPECT_LE(s.h.count(Event::kAudio), played + 1);  // a block offered as the pause came
    EXPECT_EQ(engine::audio_clock(s.ctx), clock);

    EXPECT_EQ(AVControl(s.ctx, 1), 1);
    EXPECT_EQ(s.h.states(), (std::vector<uint64_t>{1, 2, 1}));
    // Playing on starts from the picture on screen, which a slow machine may show behind
    // the clock, and the clock runs again.
    ASSERT_TRUE(host::wait_for([&] { return s.h.count(Event::kDisplay) > shown + 2; }));
    const uint64_t playing = engine::audio_clock(s.ctx);
    EXPECT_GE(playing, on_screen);
    ASSERT_TRUE(host::wait_for([&] { return s.h.count(Event::kDisplay) > shown + 6; }));
    EXPECT_GT(engine::audio_clock(s.ctx), playing);
}

TEST(EngineControl, StopBlocksReportsAndPlayRestartsFromTheStart) {
    host::TestClock clock;
    Session s(host::recording({.frames = 500}), Sound::kPaced);
    ASSERT_TRUE(s.open());
    ASSERT_TRUE(host::wait_for([&] { return s.h.count(Event::kDisplay) >= 5; }));
    // The stop blocks its caller for 200 ms of the millisecond timer: the test moves it
    // on 10 ms at a time until the call returns.
    const uint64_t t0 = clock.now();
    std::atomic<uint64_t> returned_at{0};
    std::thread stopper([&] {
        EXPECT_EQ(AVControl(s.ctx, 3), 1);
        returned_at = clock.now();
    });
    while (returned_at.load() == 0 && clock.now() - t0 < 60000000) {
        clock.advance(10000);
        sys::sleep_ms(1);
    }
    stopper.join();
    EXPECT_GE(returned_at.load() - t0, 200000u);
    EXPECT_EQ(s.h.states(), (std::vector<uint64_t>{1, 3}));  // reported before it returned
    EXPECT_EQ(AVControl(s.ctx, 3), 1);                       // stopped already: nothing
    EXPECT_EQ(s.h.states(), (std::vector<uint64_t>{1, 3}));

    s.h.mark(1);
    EXPECT_EQ(AVControl(s.ctx, 1), 1);
    ASSERT_TRUE(host::wait_for([&] { return s.h.count(Event::kDisplay) >= 10; }));
    // After the restart, the first picture shown from the file is its first frame.
    auto ev = s.h.snapshot();
    auto it = std::find_if(ev.begin(), ev.end(), [](const Event& e) { return e.kind == Event::kMark; });
    std::vector<uint64_t> after;
    for (; it != ev.end(); ++it)
        if (it->kind == Event::kDisplay) after.push_back(it->value);
    ASSERT_FALSE(after.empty());
    EXPECT_NE(std::find(after.begin(), after.end(), kBase), after.end());
    EXPECT_EQ(s.h.states(), (std::vector<uint64_t>{1, 3, 1}));
}

// A host that refuses sound while stopped: what was decoded before the stop is dropped,
// not held and played after the next play.
TEST(EngineControl, NothingFromBeforeAStopPlaysAfterIt) {
    Session s(host::recording({.frames = 500}), Sound::kPaced);
    s.h.refuse_when_stopped = true;
    ASSERT_TRUE(s.open());
    ASSERT_TRUE(host::wait_for([&] { return s.h.count(Event::kDisplay) >= 10; }));
    // Sound waiting at the stop: a full PCM ring and a refused block in hand.
    s.h.sound = Sound::kRefuse;
    ASSERT_TRUE(host::wait_for([&] { return engine::pcm_queued(s.ctx) == 7; }));
    EXPECT_EQ(AVControl(s.ctx, 3), 1);
    s.h.sound = Sound::kPaced;
    sys::sleep_ms(50);
    s.h.mark(1);
    EXPECT_EQ(AVControl(s.ctx, 1), 1);
    ASSERT_TRUE(host::wait_for([&] { return s.h.count(Event::kDisplay) >= 20; }));
    auto ev = s.h.snapshot();
    bool marked = false;
    std::vector<uint64_t> sound, pictures;
    for (const Event& e : ev) {
        marked = marked || (e.kind == Event::kMark && e.value == 1);
        if (marked && e.kind == Event::kAudio) sound.push_back(e.value);
        if (marked && e.kind == Event::kDisplay) pictures.push_back(e.value);
    }
    ASSERT_FALSE(sound.empty());
    ASSERT_FALSE(pictures.empty());
    EXPECT_EQ(sound.front(), 0u);
    EXPECT_EQ(pictures.front(), kBase);
    EXPECT_TRUE(std::is_sorted(sound.begin(), sound.end()));
}

TEST(EngineSeek, BoundsOfTheTarget) {
    Session s(host::recording({.frames = 100}), Sound::kPaced);
    ASSERT_TRUE(s.open());
    EXPECT_EQ(AVSeek(s.ctx, s.h.duration + 1), -1);
    EXPECT_EQ(AVSeek(s.ctx, ~0ull), -1);  // wraps below the first timestamp
    EXPECT_EQ(AVSeek(s.ctx, s.h.duration), 1);
    EXPECT_EQ(AVSeek(s.ctx, 0), 1);
    EXPECT_EQ(s.h.states(), (std::vector<uint64_t>{1}));  // seeks while playing report nothing
}

// Shown pictures logged after the mark.
std::vector<uint64_t> shown_after_mark(const Host& h, uint64_t id) {
    auto ev = h.snapshot();
    std::vector<uint64_t> out;
    bool on = false;
    for (const Event& e : ev) {
        if (e.kind == Event::kMark && e.value == id) on = true;
        if (on && e.kind == Event::kDisplay) out.push_back(e.value);
    }
    return out;
}

TEST(EngineSeek, WhilePausedShowsTheTargetAndPausesAgain) {
    Session s(host::recording({.frames = 250}), Sound::kPaced);
    ASSERT_TRUE(s.open());
    ASSERT_TRUE(host::wait_for([&] { return s.h.count(Event::kDisplay) >= 3; }));
    ASSERT_EQ(AVControl(s.ctx, 2), 1);
    s.h.mark(1);
    const uint64_t off = 6 * 1000000 + 10000;  // between two frames
    ASSERT_EQ(AVSeek(s.ctx, off), 1);
    ASSERT_TRUE(host::wait_for([&] { return s.h.states().size() >= 4; }));
    EXPECT_EQ(s.h.states(), (std::vector<uint64_t>{1, 2, 1, 2}));
    sys::sleep_ms(100);
    const auto shown = shown_after_mark(s.h, 1);
    ASSERT_EQ(shown.size(), 1u);  // the target picture, then paused again
    EXPECT_EQ(shown[0], kBase + 6 * 1000000 + kFrameUs);
    EXPECT_EQ(s.ctx->seek_target.load(), 0u);
}

TEST(EngineSeek, WhileStoppedPlaysFromTheTarget) {
    Session s(host::recording({.frames = 250}), Sound::kAccept);
    ASSERT_TRUE(s.open());
    ASSERT_TRUE(s.wait_state(3));
    s.h.mark(1);
    ASSERT_EQ(AVSeek(s.ctx, 4 * 1000000), 1);
    ASSERT_TRUE(s.wait_state(3));  // played to the end again
    const auto shown = shown_after_mark(s.h, 1);
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.front(), kBase + 4 * 1000000);
    EXPECT_EQ(shown.back(), kBase + 249 * kFrameUs);
    EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end()));
    EXPECT_EQ(s.h.states(), (std::vector<uint64_t>{1, 3, 1, 3}));
}

TEST(EngineSeek, WindowDropsAndNoSoundBeforeTheTargetPicture) {
    // Frames to 2 s, a gap, frames from 5 s: pictures outside [T, T + 1 s) are dropped.
    avw::FrameBuilder b;
    b.media_info(640, 480);
    auto add = [&](int from, int to) {
        for (int i = from; i < to; i++) {
            const uint64_t ts = kBase + i * kFrameUs;
            b.data(ts, ts, {fixture::amr(), fixture::amr()}, i % 25 == 0 ? fixture::key_payload() : fixture::delta_payload());
        }
    };
    add(0, 50);
    add(125, 175);
    struct Case { uint64_t offset_us; uint64_t first_shown; bool in_window; };
    const Case cases[] = {
        {1000000 + 1, kBase + 1000000 + kFrameUs, true},  // T - 1 dropped, the next frame shown
        {5000000 - 999999, kBase + 5000000, true},        // T + 999999 is the first at or after T
        // T + 1 s is dropped too, but the seek ends there: sound and pictures go on.
        {5000000 - 1000000, kBase + 5000000 + kFrameUs, false},
    };
    for (const Case& c : cases) {
        Session s(b, Sound::kAccept);
        ASSERT_TRUE(s.open());
        ASSERT_TRUE(s.wait_state(3));
        s.h.mark(1);
        ASSERT_EQ(AVSeek(s.ctx, c.offset_us), 1);
        ASSERT_TRUE(s.wait_state(3));
        ASSERT_TRUE(host::wait_for([&] { return s.h.states().size() == 4; }));
        const auto shown = shown_after_mark(s.h, 1);
        ASSERT_FALSE(shown.empty()) << c.offset_us;
        EXPECT_EQ(shown.front(), c.first_shown) << c.offset_us;
        EXPECT_EQ(shown.back(), kBase + 174 * kFrameUs) << c.offset_us;
        // No block offered after the seek until the target picture; then sound resumes.
        auto ev = s.h.snapshot();
        bool marked = false, pictured = false;
        int early = 0, later = 0;
        for (const Event& e : ev) {
            if (e.kind == Event::kMark) marked = true;
            if (!marked) continue;
            if (e.kind == Event::kDisplay) pictured = true;
            if (e.kind == Event::kAudio) (pictured ? later : early)++;
        }
        if (c.in_window) {
            EXPECT_EQ(early, 0) << c.offset_us;
        }
        EXPECT_GT(later, 0) << c.offset_us;
    }
}

TEST(EngineReader, SubframeTimestamps) {
    // Before any media-information frame sub-frames are 10 us apart; from one, D applies
    // from the next data frame on, and every such frame reaches onMediaInfo. An empty
    // entry keeps its time slot.
    avw::FrameBuilder b;
    b.data(kBase, kBase, {fixture::amr(), fixture::amr(), fixture::amr()}, fixture::key_payload());
    b.media_info(640, 480, 0x2000);
    b.data(kBase + 100000, kBase + 100000, {fixture::amr(), {}, fixture::amr()}, fixture::delta_payload());
    b.media_info(320, 240, 0xA000);  // 2048 samples at 8000 Hz: 256000 us
    b.data(kBase + 200000, kBase + 200000, {fixture::amr(), fixture::amr()}, fixture::delta_payload());
    Session s(b);
    ASSERT_TRUE(s.open());
    ASSERT_TRUE(s.wait_state(3));
    EXPECT_EQ(s.h.audio(), (std::vector<uint64_t>{0, 10, 20, 100000, 140000, 200000, 456000}));
    ASSERT_EQ(s.h.media_infos.size(), 2u);
    EXPECT_EQ(s.h.media_infos[1][0], 0x00);
    EXPECT_EQ(s.h.media_infos[1][1], 0xA0);
}

TEST(EngineReader, EachPictureKeepsThePictureSizeReadBeforeIt) {
    // The reader runs ahead of the screen: with the decoder held, it has read the second
    // media-information frame before the first pictures are shown. Each picture still
    // carries the size in force when its frame was read; the first has none.
    avw::FrameBuilder b;
    b.data(kBase, kBase, {}, fixture::key_payload());
    b.media_info(640, 480);
    b.data(kBase + kFrameUs, kBase + kFrameUs, {}, fixture::delta_payload());
    b.data(kBase + 2 * kFrameUs, kBase + 2 * kFrameUs, {}, fixture::delta_payload());
    b.media_info(352, 288);
    for (int i = 3; i < 6; i++) b.data(kBase + i * kFrameUs, kBase + i * kFrameUs, {}, fixture::delta_payload());
    Session s(b);
    s.h.stall_video = true;
    ASSERT_TRUE(s.open());
    ASSERT_TRUE(host::wait_for([&] {
        std::lock_guard lk(s.h.lock);
        return s.h.media_infos.size() == 2u && engine::video_queued(s.ctx) == 3u;
    }));
    EXPECT_EQ(s.h.count(Event::kDisplay), 0u);
    s.h.stall_video = false;
    ASSERT_TRUE(s.wait_state(3));
    using Size = std::pair<uint32_t, uint32_t>;
    std::lock_guard lk(s.h.lock);
    EXPECT_EQ(s.h.shown_sizes, (std::vector<Size>{{0, 0}, {640, 480}, {640, 480}, {352, 288}, {352, 288}, {352, 288}}));
}

TEST(EngineReader, BlocksBeforeTheFirstTimestampAreNeverOffered) {
    avw::FrameBuilder b;
    b.media_info(640, 480);
    b.data(0, kBase - 60000, {fixture::amr(), fixture::amr()}, {});  // audio before any video
    for (int i = 0; i < 10; i++) {
        const uint64_t ts = kBase + i * kFrameUs;
        b.data(ts, ts - 20000, {fixture::amr(), fixture::amr()}, i == 0 ? fixture::key_payload() : fixture::delta_payload());
    }
    Session s(b);
    ASSERT_TRUE(s.open());
    ASSERT_TRUE(s.wait_state(3));
    const auto a = s.h.audio();
    ASSERT_EQ(a.size(), 19u);  // 22 sub-frames, 3 of them before kBase
    EXPECT_EQ(a.front(), 0u);
    EXPECT_EQ(a.back(), 9 * kFrameUs);
}

TEST(EngineReader, StallsOnFullRingsAndResumes) {
    {
        Session s(host::recording({.frames = 20, .audio = false}));
        s.h.stall_video = true;
        ASSERT_TRUE(s.open());
        ASSERT_TRUE(host::wait_for([&] { return s.h.in_video_decode.load() == 1; }));
        sys::sleep_ms(100);
        EXPECT_EQ(engine::video_queued(s.ctx), 3u);  // one slot always stays empty
        s.h.stall_video = false;
        ASSERT_TRUE(s.wait_state(3));
        EXPECT_EQ(s.h.video_decodes.load(), 20);
        EXPECT_EQ(s.h.count(Event::kDisplay), 20u);
    }
    {
        avw::FrameBuilder b;
        b.media_info(640, 480);
        for (int i = 0; i < 10; i++) b.data(0, kBase + i * 40000, {fixture::amr(), fixture::amr()}, {});
        Session s(b);
        s.h.stall_audio = true;
        ASSERT_TRUE(s.open());
        sys::sleep_ms(150);
        EXPECT_EQ(engine::audio_queued(s.ctx), 7u);
        EXPECT_EQ(s.h.audio_decodes.load(), 0);
        s.h.stall_audio = false;
        ASSERT_TRUE(s.wait_state(3));
        EXPECT_EQ(s.h.audio_decodes.load(), 20);
    }
}

TEST(EngineReader, RefusedSoundFillsThePcmRingThenTheAudioRing) {
    avw::FrameBuilder b;
    b.media_info(640, 480);
    for (int i = 0; i < 20; i++) b.data(0, kBase + i * 40000, {fixture::amr(), fixture::amr()}, {});
    Session s(b, Sound::kRefuse);
    ASSERT_TRUE(s.open());
    ASSERT_TRUE(host::wait_for([&] { return engine::audio_queued(s.ctx) == 7; }));
    sys::sleep_ms(50);
    EXPECT_EQ(engine::pcm_queued(s.ctx), 7u);  // plus the refused block the output thread holds
    EXPECT_EQ(s.h.audio_decodes.load(), 8);
    EXPECT_EQ(engine::audio_clock(s.ctx), 0u + kBase);  // stays at the refused block
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(AVDestroy(s.ctx), 1);  // ends although every block is refused
    s.ctx = nullptr;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_EQ(s.h.exits.load(), 1);
}

TEST(EngineReader, DestroyEndsDuringASlowDisplay) {
    Session s(host::recording({.frames = 100}));
    s.h.display_delay_ms = 400;
    ASSERT_TRUE(s.open());
    ASSERT_TRUE(host::wait_for([&] { return s.h.count(Event::kDisplay) >= 1; }));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(AVDestroy(s.ctx), 1);  // waits for the display under way, no more
    s.ctx = nullptr;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
    EXPECT_EQ(s.h.exits.load(), 1);
}

// A short seek back: pictures queued from before the seek lie inside the window but are
// never taken for the target picture; playback resumes at the target, not at its key frame.
TEST(EngineSeek, ShortSeekBackStartsAtTheTarget) {
    Session s(host::recording({.frames = 500}), Sound::kPaced);
    ASSERT_TRUE(s.open());
    ASSERT_TRUE(host::wait_for([&] { return s.h.count(Event::kDisplay) >= 60; }));
    const uint64_t last = s.h.shown().back();
    const uint64_t target_rel = last - kBase - 500000;  // 12.5 frames back: between two frames
    s.h.mark(1);
    ASSERT_EQ(AVSeek(s.ctx, target_rel), 1);
    ASSERT_TRUE(host::wait_for([&] { return shown_after_mark(s.h, 1).size() >= 10; }));
    const auto shown = shown_after_mark(s.h, 1);
    EXPECT_EQ(shown.front(), kBase + target_rel + 20000);
    EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end()));
    // Sound after the seek starts at the target picture's time, not at the key frame.
    auto ev = s.h.snapshot();
    bool marked = false;
    for (const Event& e : ev) {
        marked = marked || (e.kind == Event::kMark && e.value == 1);
        if (marked && e.kind == Event::kAudio) {
            EXPECT_GE(e.value, target_rel);
            break;
        }
    }
}

// A display that takes a while, logged when it returns, as a host's hand-over to its
// screen may be.
void slow_display(DecodedPicture* pic) {
    std::this_thread::sleep_for(std::chrono::microseconds(500));
    host::Slot<0>::display(pic);
}

// Once AVSeek has returned, the host's display sees pictures from the new position only:
// a display under way as the seek was taken has returned by then, and one about to
// start drops its picture. Seeks back and forth between two far targets, with busy
// threads beside the engine's.
TEST(EngineSeek, NoPictureFromBeforeTheSeekIsShownAfterItReturns) {
    Session s(host::recording({.frames = 500, .gop = 5}), Sound::kAccept);
    PlayerCallbacks cb = host::Slot<0>::table(&s.h, s.path.c_str());
    cb.display = slow_display;
    s.ctx = AVCreate(&cb);
    ASSERT_NE(s.ctx, nullptr);
    std::atomic<bool> busy{true};
    std::vector<std::thread> load;
    for (int i = 0; i < 2; i++)
        load.emplace_back([&] {
            while (busy.load(std::memory_order_relaxed)) {
            }
        });
    constexpr int kSeeks = 40;
    std::vector<uint64_t> targets;
    for (int i = 0; i < kSeeks; i++) {
        const uint64_t target = (i % 2 ? 14000000 : 2000000) + static_cast<uint64_t>(i) * 20000;
        const size_t shown = s.h.count(Event::kDisplay);
        ASSERT_TRUE(host::wait_for([&] { return s.h.count(Event::kDisplay) > shown; })) << i;
        s.h.mark(2 * i);  // pictures from here on are the ones of the seek to come
        ASSERT_EQ(AVSeek(s.ctx, target), 1);
        s.h.mark(2 * i + 1);
        targets.push_back(kBase + target);
    }
    const size_t shown = s.h.count(Event::kDisplay);
    ASSERT_TRUE(host::wait_for([&] { return s.h.count(Event::kDisplay) > shown; }));
    s.h.mark(2 * kSeeks);
    busy = false;
    for (std::thread& t : load) t.join();
    // Between a seek's return and the next seek, every picture lies at or after its target.
    int seek = -1, stale = 0;
    for (const Event& e : s.h.snapshot()) {
        if (e.kind == Event::kMark) seek = e.value % 2 ? static_cast<int>(e.value / 2) : -1;
        if (e.kind == Event::kDisplay && seek >= 0 &&
            (e.value < targets[seek] || e.value >= targets[seek] + 2000000)) {
            ADD_FAILURE() << "seek " << seek << " to " << targets[seek] - kBase << ": shown " << e.value - kBase;
            stale++;
        }
    }
    EXPECT_EQ(stale, 0);
}

// A seek whose target picture never comes (the decoder fails from there on) must not
// leave the next play from the start without pictures and sound.
TEST(EngineSeek, UnreachedTargetEndsWithStopped) {
    Session s(host::recording({.frames = 100}), Sound::kAccept);
    ASSERT_TRUE(s.open());
    ASSERT_TRUE(host::wait_for([&] { return s.h.count(Event::kDisplay) >= 3; }));
    s.h.decode_result = 0;
    ASSERT_EQ(AVSeek(s.ctx, 3000000), 1);
    ASSERT_TRUE(s.wait_state(3));
    EXPECT_EQ(s.ctx->seek_target.load(), 0u);
    s.h.decode_result = 1;
    s.h.mark(1);
    ASSERT_EQ(AVControl(s.ctx, 1), 1);
    ASSERT_TRUE(host::wait_for([&] { return s.h.states().size() == 4; }));
    const auto shown = shown_after_mark(s.h, 1);
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.front(), kBase);
    EXPECT_EQ(shown.back(), kBase + 99 * kFrameUs);
}

TEST(EngineReader, CutFileStopsAndLosesOnlyThePartialFrame) {
    avw::FrameBuilder full = host::recording({.frames = 10, .audio = false, .payload = 100});
    avw::FrameBuilder cut;
    cut.raw(avw::Bytes(full.bytes().begin(), full.bytes().end() - 50));  // inside the last payload
    Session s(cut);
    ASSERT_TRUE(s.open());
    ASSERT_TRUE(s.wait_state(3));
    EXPECT_EQ(s.h.video_decodes.load(), 9);
    EXPECT_EQ(s.h.shown().back(), kBase + 8 * kFrameUs);
}

// Damaged recordings (flipped bits, stray syncs, lying lengths, a cut) play to the end
// and stop; nothing hangs or reads out of bounds.
TEST(EngineReader, DamagedRecordingsPlayToTheEnd) {
    std::mt19937 rng(4242);
    const avw::FrameBuilder clean = host::recording({.frames = 40, .gop = 10});
    for (int round = 0; round < 12; round++) {
        avw::FrameBuilder b = clean;
        avw::Bytes& bytes = b.bytes();
        for (int d = 0; d < 15; d++) {
            const size_t at = rng() % bytes.size();
            switch (rng() % 3) {
                case 0: bytes[at] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
                case 1: bytes[at] = 0xFF; break;
                case 2: {
                    const uint8_t sync[4] = {0xFF, 0xFF, 0xFF, 0x88};
                    std::copy(sync, sync + 4, bytes.begin() + std::min(at, bytes.size() - 4));
                    break;
                }
            }
        }
        if (round % 3 == 0) bytes.resize(bytes.size() * 3 / 4);
        Session s(b);
        ASSERT_TRUE(s.open()) << round;
        EXPECT_TRUE(s.wait_state(3, 20000)) << round;
    }
}

TEST(EnginePresentation, DecoderThatNeverDeliversStillDrains) {
    Session s(host::recording({.frames = 30}));
    s.h.decode_result = 0;
    ASSERT_TRUE(s.open());
    ASSERT_TRUE(s.wait_state(3));
    EXPECT_EQ(s.h.video_decodes.load(), 30);
    EXPECT_EQ(s.h.count(Event::kDisplay), 0u);
    EXPECT_EQ(s.h.count(Event::kAudio), 60u);
}

// The end of the file is played out before Stopped: every picture shown and every
// block accepted before the report.
TEST(EnginePresentation, EndOfFilePlaysOutBeforeStopped) {
    host::TestClock clock;
    Session s(host::recording({.frames = 25}), Sound::kPacedOnTickClock);
    const uint64_t t0 = clock.now();
    s.h.clock_origin_us = t0;
    ASSERT_TRUE(s.open());
    // The device plays 20 ms of the test clock per block; the clock moves on only once
    // the block before has been taken.
    for (uint64_t k = 1; k < 50; k++) {
        ASSERT_TRUE(host::wait_for([&] { return s.h.count(Event::kAudio) >= k; })) << k;
        clock.set(t0 + k * 20000);
    }
    ASSERT_TRUE(s.wait_state(3));
    auto ev = s.h.snapshot();
    auto stop = std::find_if(ev.begin(), ev.end(), [](const Event& e) { return e.kind == Event::kState && e.value == 3; });
    ASSERT_NE(stop, ev.end());
    int shown = 0, played = 0;
    for (auto it = ev.begin(); it != stop; ++it) {
        shown += it->kind == Event::kDisplay;
        played += it->kind == Event::kAudio;
        // Paced by the sound: a picture comes no earlier than the block of its time is
        // taken, which is when the block before it has been played.
        if (it->kind == Event::kDisplay) {
            EXPECT_GE(it->wall_us - t0 + 20000, it->value - kBase) << it->value;
        }
    }
    EXPECT_EQ(shown, 25);
    EXPECT_EQ(played, 50);
    EXPECT_GE(stop->wall_us - t0, 49u * 20000);
}

// Without sound the pictures keep their own pace instead of racing through.
TEST(EnginePresentation, VideoOnlyRecordingPlaysAtItsOwnPace) {
    host::TestClock clock;
    Session s(host::recording({.frames = 25, .audio = false}));
    ASSERT_TRUE(s.open());
    // The first picture is shown at once and sets the pace; while the clock stands
    // still, the next one waits. Each step of 40 ms releases exactly one more.
    ASSERT_TRUE(host::wait_for([&] { return s.h.count(Event::kDisplay) >= 1; }));
    sys::sleep_ms(30);  // several turns of the presentation thread
    EXPECT_EQ(s.h.count(Event::kDisplay), 1u);
    const uint64_t t0 = clock.now();
    for (uint64_t i = 1; i < 25; i++) {
        clock.set(t0 + i * kFrameUs);
        ASSERT_TRUE(host::wait_for([&] { return s.h.count(Event::kDisplay) >= i + 1; })) << i;
    }
    ASSERT_TRUE(s.wait_state(3));
    std::vector<uint64_t> at, expected;
    for (const Event& e : s.h.snapshot())
        if (e.kind == Event::kDisplay) at.push_back(e.wall_us - t0);
    for (uint64_t i = 0; i < 25; i++) expected.push_back(i * kFrameUs);
    EXPECT_EQ(at, expected);
}

// Events of one kind logged after the mark.
std::vector<uint64_t> after_mark(const Host& h, uint64_t id, Event::Kind kind) {
    std::vector<uint64_t> out;
    bool on = false;
    for (const Event& e : h.snapshot()) {
        if (e.kind == Event::kMark && e.value == id) on = true;
        if (on && e.kind == kind) out.push_back(e.value);
    }
    return out;
}

// Positions that no sound reports: every picture of a recording without sound, and the
// picture a seek taken while paused stops at; none otherwise while sound plays.
TEST(EnginePositions, FromPicturesWhereNoSoundReportsThem) {
    {
        Session s(host::recording({.frames = 25, .audio = false}));
        ASSERT_TRUE(s.open());
        ASSERT_TRUE(s.wait_state(3));
        std::vector<uint64_t> expected;
        for (uint64_t ts : s.h.shown()) expected.push_back(ts - kBase);
        ASSERT_EQ(expected.size(), 25u);
        EXPECT_EQ(s.h.of(Event::kPosition), expected);
    }
    {
        Session s(host::recording({.frames = 250}), Sound::kPaced);
        ASSERT_TRUE(s.open());
        ASSERT_TRUE(host::wait_for([&] { return s.h.count(Event::kDisplay) >= 3; }));
        EXPECT_TRUE(s.h.of(Event::kPosition).empty());
        ASSERT_EQ(AVControl(s.ctx, 2), 1);
        s.h.mark(1);
        ASSERT_EQ(AVSeek(s.ctx, 6 * 1000000 + 10000), 1);
        ASSERT_TRUE(host::wait_for([&] { return s.h.states().size() >= 4; }));
        sys::sleep_ms(50);
        EXPECT_EQ(after_mark(s.h, 1, Event::kPosition), (std::vector<uint64_t>{6 * 1000000 + kFrameUs}));
        // A seek while playing leaves the positions to the sound.
        ASSERT_EQ(AVControl(s.ctx, 1), 1);
        s.h.mark(2);
        ASSERT_EQ(AVSeek(s.ctx, 2 * 1000000), 1);
        ASSERT_TRUE(host::wait_for([&] { return !after_mark(s.h, 2, Event::kAudio).empty(); }));
        EXPECT_TRUE(after_mark(s.h, 2, Event::kPosition).empty());
    }
}

// A recording of sound only: timed from its first audio timestamp, sought to the data
// frame at or before the target, sound resuming at the target.
TEST(EngineSoundOnly, DurationPositionsAndSeeks) {
    const avw::FrameBuilder rec = host::recording({.frames = 100, .video = false});
    {
        Session s(rec, Sound::kAccept);
        ASSERT_TRUE(s.open());
        EXPECT_EQ(s.h.duration, 99 * kFrameUs);
        ASSERT_TRUE(s.wait_state(3));
        const auto audio = s.h.audio();
        ASSERT_EQ(audio.size(), 200u);
        for (size_t i = 0; i < audio.size(); i++) EXPECT_EQ(audio[i], i * 20000) << i;
        // Seek while stopped: plays from the target to the end.
        s.h.mark(1);
        ASSERT_EQ(AVSeek(s.ctx, 2 * 1000000 + 30000), 1);
        ASSERT_TRUE(host::wait_for([&] { return s.h.states().size() == 4; }));
        const auto resumed = after_mark(s.h, 1, Event::kAudio);
        ASSERT_FALSE(resumed.empty());
        EXPECT_EQ(resumed.front(), 2 * 1000000 + 40000u);  // the first sub-frame at or after it
        EXPECT_EQ(resumed.back(), 199 * 20000u);
        EXPECT_EQ(s.h.states(), (std::vector<uint64_t>{1, 3, 1, 3}));
    }
    {
        // Seek while paused: back to Paused at the target, its position reported, and
        // the sound takes up there once playing again.
        Session s(rec, Sound::kPaced);
        ASSERT_TRUE(s.open());
        ASSERT_TRUE(host::wait_for([&] { return s.h.count(Event::kAudio) >= 3; }));
        ASSERT_EQ(AVControl(s.ctx, 2), 1);
        s.h.mark(1);
        ASSERT_EQ(AVSeek(s.ctx, 3 * 1000000), 1);
        ASSERT_TRUE(host::wait_for([&] { return s.h.states().size() >= 4; }));
        EXPECT_EQ(s.h.states(), (std::vector<uint64_t>{1, 2, 1, 2}));
        sys::sleep_ms(100);
        EXPECT_EQ(after_mark(s.h, 1, Event::kPosition), (std::vector<uint64_t>{3 * 1000000}));
        EXPECT_TRUE(after_mark(s.h, 1, Event::kAudio).empty());
        EXPECT_EQ(s.ctx->seek_target.load(), 0u);
        ASSERT_EQ(AVControl(s.ctx, 1), 1);
        ASSERT_TRUE(host::wait_for([&] { return after_mark(s.h, 1, Event::kAudio).size() >= 3; }));
        const auto resumed = after_mark(s.h, 1, Event::kAudio);
        EXPECT_EQ(resumed[0], 3 * 1000000u);
        EXPECT_EQ(resumed[1], 3 * 1000000u + 20000);
    }
}

TEST(EnginePresentation, DueTestBoundaries) {
    struct Case { uint64_t ahead; int due; };
    const Case cases[] = {{0, 1}, {1, 0}, {2999999, 0}, {3000000, 1}, {~0ull - 5, 1}};  // last: behind
    for (const Case& c : cases) {
        PlayerContext ctx;
        ctx.video_ready = true;
        ctx.audio_ready = true;
        ctx.picture_ready = true;
        ctx.audio_taken = true;
        ctx.clock_us = kBase;
        ctx.picture.timestamp = kBase + c.ahead;
        EXPECT_EQ(engine::picture_due(&ctx), c.due) << c.ahead;
        EXPECT_EQ(ctx.presenting.load(), c.due == 1) << c.ahead;
        ctx.flush = true;  // a stop or seek in progress drops it, due or not
        EXPECT_EQ(engine::picture_due(&ctx), 0) << c.ahead;
        EXPECT_FALSE(ctx.picture_ready) << c.ahead;
    }
}

TEST(EnginePresentation, ClockRunsOnAtWallSpeedWithoutBlocks) {
    host::TestClock clock;
    avw::FrameBuilder b;
    b.media_info(640, 480);
    b.data(kBase, kBase, {fixture::amr()}, fixture::key_payload());
    {
        Session s(b);
        ASSERT_TRUE(s.open());
        ASSERT_TRUE(host::wait_for([&] { return s.h.count(Event::kAudio) == 1; }));
        sys::sleep_ms(20);
        EXPECT_EQ(engine::audio_clock(s.ctx), kBase);
        clock.advance(200000);
        EXPECT_TRUE(host::wait_for([&] { return engine::audio_clock(s.ctx) == kBase + 200000; }, 1000));
    }
}

TEST(EngineInstances, TwoContextsAreIndependent) {
    Session a(host::recording({.frames = 20}));
    Session b(host::recording({.frames = 40, .audio = false}));
    PlayerCallbacks ca = host::Slot<0>::table(&a.h, a.path.c_str());
    PlayerCallbacks cb = host::Slot<1>::table(&b.h, b.path.c_str());
    a.ctx = AVCreate(&ca);
    b.ctx = AVCreate(&cb);
    ASSERT_TRUE(a.ctx && b.ctx);
    EXPECT_EQ(AVControl(b.ctx, 2), 1);
    ASSERT_TRUE(a.wait_state(3));
    EXPECT_EQ(b.h.states(), (std::vector<uint64_t>{1, 2}));
    EXPECT_EQ(AVControl(b.ctx, 1), 1);
    ASSERT_TRUE(b.wait_state(3));
    EXPECT_EQ(a.h.count(Event::kDisplay), 20u);
    EXPECT_EQ(b.h.count(Event::kDisplay), 40u);
    EXPECT_EQ(b.h.count(Event::kAudio), 0u);
}

}  // namespace
