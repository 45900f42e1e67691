// Stepping, exact seeks and the playback speed, driven by the scripted host.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <thread>

#include "engine/player_context.h"
#include "tests/engine/test_host.h"

using fixture::kBase;
using fixture::kFrameUs;
using host::Event;
using host::Host;
using host::Sound;

namespace {

uint64_t frame_ts(int i) { return kBase + static_cast<uint64_t>(i) * kFrameUs; }

struct Player {
    fixture::TempDir dir;
    std::string path;
    Host h;
    PlayerContext* ctx = nullptr;

    explicit Player(const avw::FrameBuilder& rec, Sound sound = Sound::kPaced,
                    const std::function<void(Host&)>& before_open = {}) {
        path = dir.file("rec.av");
        EXPECT_TRUE(rec.save(path));
        h.sound = sound;
        if (before_open) before_open(h);
        PlayerCallbacks cb = host::Slot<0>::table(&h, path.c_str());
        ctx = AVCreate(&cb);
        EXPECT_NE(ctx, nullptr);
    }
    ~Player() {
        h.stall_video = false;
        if (ctx) AVDestroy(ctx);
    }
    // The picture last displayed: its timestamp, and the one its pixels carry.
    std::pair<uint64_t, uint64_t> last_shown() const {
        std::lock_guard lk(h.lock);
        uint64_t ts = 0;
        for (const Event& e : h.events)
            if (e.kind == Event::kDisplay) ts = e.value;
        return {ts, h.shown_pixels.empty() ? 0 : h.shown_pixels.back()};
    }
    size_t displays() const { return h.count(Event::kDisplay); }
    // Paused on frame i, shown as an exact seek shows it.
    void pause_on(int i) {
        ASSERT_EQ(AVSeekExact(ctx, static_cast<uint64_t>(i) * kFrameUs, 1), 1);
        ASSERT_TRUE(host::wait_for([&] {
            return ctx->state.load() == kPlayerPaused && ctx->seek_target.load() == 0 && last_shown().first == frame_ts(i);
        }));
    }
};

// One step and what it showed: the result, and the picture (0 when nothing new).
struct Stepped {
    int result;
    uint64_t ts;
};

Stepped step(Player& p, int direction) {
    const size_t before = p.displays();
    const int r = AVStep(p.ctx, direction);
    const auto [ts, pixels] = p.last_shown();
    EXPECT_EQ(ts, pixels) << "the pixels shown belong to another picture";
    return {r, p.displays() > before ? ts : 0};
}

// Back steps show the picture before the one shown every time, across key frames and
// groups longer than the pictures kept, down to the first picture; there they stop.
TEST(EngineStep, BackIsExactAcrossKeyFramesDownToTheFirstPicture) {
    struct Case {
        int frames, gop, from;
    } cases[] = {{30, 10, 25}, {150, 100, 130}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "gop " << c.gop);
        Player p(host::recording({.frames = c.frames, .gop = c.gop}));
        p.pause_on(c.from);
        for (int i = c.from - 1; i >= 0; i--) {
            const Stepped s = step(p, -1);
            ASSERT_EQ(s.result, 1) << i;
            ASSERT_EQ(s.ts, frame_ts(i));
        }
        const Stepped at_first = step(p, -1);
        EXPECT_EQ(at_first.result, 0);
        EXPECT_EQ(at_first.ts, 0u);
        EXPECT_EQ(p.ctx->state.load(), kPlayerPaused);
        // And forward again from the pictures kept, then on past them.
        for (int i = 1; i <= c.from + 2; i++) {
            const Stepped s = step(p, +1);
            ASSERT_EQ(s.result, 1) << i;
            ASSERT_EQ(s.ts, frame_ts(i));
        }
    }
}

// Forward steps from playback pause it first, show each next picture once, across a
// key frame, and stop at the last picture without the recording stopping under it.
TEST(EngineStep, ForwardFromPlaybackAcrossAKeyFrameToPastTheLast) {
    Player p(host::recording({.frames = 40, .gop = 10}));
    ASSERT_TRUE(host::wait_for([&] { return p.displays() >= 3; }));
    Stepped s = step(p, +1);
    ASSERT_EQ(s.result, 1);
    EXPECT_EQ(p.h.states(), (std::vector<uint64_t>{1, 2}));
    int i = static_cast<int>((s.ts - kBase) / kFrameUs);
    while (i < 39) {
        s = step(p, +1);
        ASSERT_EQ(s.result, 1);
        ASSERT_EQ(s.ts, frame_ts(++i));
    }
    for (int k = 0; k < 2; k++) {
        s = step(p, +1);
        EXPECT_EQ(s.result, 0);
        EXPECT_EQ(s.ts, 0u);
    }
    sys::sleep_ms(50);
    EXPECT_EQ(p.ctx->state.load(), kPlayerPaused);
    s = step(p, -1);
    EXPECT_EQ(s.result, 1);
    EXPECT_EQ(s.ts, frame_ts(38));
    // Play on: right after the stepped picture, to the end.
    p.h.mark(1);
    ASSERT_EQ(AVControl(p.ctx, 1), 1);
    ASSERT_TRUE(host::wait_for([&] { return p.h.last_state.load() == kPlayerStopped; }));
    std::vector<uint64_t> shown;
    bool on = false;
    for (const Event& e : p.h.snapshot()) {
        on = on || (e.kind == Event::kMark && e.value == 1);
        if (on && e.kind == Event::kDisplay) shown.push_back(e.value);
    }
    EXPECT_EQ(shown, (std::vector<uint64_t>{frame_ts(39)}));
}

// Forward from an exact seek that stayed paused, further than the rings hold: the sound
// held for the target must not keep the reader from the next pictures.
TEST(EngineStep, ForwardFromAnExactSeekBeyondWhatTheRingsHold) {
    Player p(host::recording({.frames = 80, .gop = 25}));
    ASSERT_TRUE(host::wait_for([&] { return p.displays() >= 2; }));
    // The decoder is slow to reach the target, so the sound from it is there first.
    p.h.stall_video = true;
    ASSERT_EQ(AVSeekExact(p.ctx, 5 * kFrameUs, 1), 1);
    sys::sleep_ms(50);
    p.h.stall_video = false;
    ASSERT_TRUE(host::wait_for([&] { return p.ctx->state.load() == kPlayerPaused && p.last_shown().first == frame_ts(5); }));
    for (int i = 6; i < 40; i++) {
        const Stepped s = step(p, +1);
        ASSERT_EQ(s.result, 1) << i;
        ASSERT_EQ(s.ts, frame_ts(i));
    }
}

// A step given while a seek has been taken but its picture not yet decoded lands the
// seek first (its picture shown, paused), then steps from there.
TEST(EngineStep, WhileASeekIsPending) {
    Player p(host::recording({.frames = 60, .gop = 10}));
    ASSERT_TRUE(host::wait_for([&] { return p.displays() >= 2; }));
    p.h.stall_video = true;
    ASSERT_EQ(AVSeek(p.ctx, 25 * kFrameUs), 1);
    std::thread release([&] {
        sys::sleep_ms(30);
        p.h.stall_video = false;
    });
    p.h.mark(1);
    const Stepped s = step(p, +1);
    release.join();
    EXPECT_EQ(s.result, 1);
    EXPECT_EQ(s.ts, frame_ts(26));
    std::vector<uint64_t> shown;
    bool on = false;
    for (const Event& e : p.h.snapshot()) {
        on = on || (e.kind == Event::kMark && e.value == 1);
        if (on && e.kind == Event::kDisplay) shown.push_back(e.value);
    }
    EXPECT_EQ(shown, (std::vector<uint64_t>{frame_ts(25), frame_ts(26)}));
    EXPECT_EQ(step(p, -1).ts, frame_ts(25));
    EXPECT_EQ(step(p, -1).ts, frame_ts(24));  // before the seek's key frame: decoded again
}

// Playing on after steps starts right after the picture shown, with its sound: no
// picture or block from the pause or the re-decode plays first.
TEST(EngineStep, PlayingOnStartsAfterTheSteppedPicture) {
    Player p(host::recording({.frames = 200, .gop = 25}));
    p.pause_on(60);
    for (int i = 0; i < 3; i++) ASSERT_EQ(step(p, -1).result, 1);  // 57, across no key frame
    for (int i = 0; i < 10; i++) ASSERT_EQ(step(p, -1).result, 1);  // 47, across the one at 50
    ASSERT_EQ(p.last_shown().first, frame_ts(47));
    p.h.mark(1);
    ASSERT_EQ(AVControl(p.ctx, 1), 1);
    ASSERT_TRUE(host::wait_for([&] { return p.h.count(Event::kDisplay) >= 13 + 2 + 5; }));
    AVControl(p.ctx, 2);
    bool on = false;
    std::vector<uint64_t> shown, played;
    for (const Event& e : p.h.snapshot()) {
        on = on || (e.kind == Event::kMark && e.value == 1);
        if (!on) continue;
        if (e.kind == Event::kDisplay) shown.push_back(e.value);
        if (e.kind == Event::kAudio) played.push_back(e.value);
    }
    ASSERT_GE(shown.size(), 3u);
    for (size_t k = 0; k < shown.size(); k++) EXPECT_EQ(shown[k], frame_ts(48 + static_cast<int>(k)));
    ASSERT_FALSE(played.empty());
    EXPECT_GT(played.front(), 47 * kFrameUs);
    // Its sound waits for the picture, unless the sound ring fills first (a busy machine
    // decoding the pictures up to it slowly): the reader must not wait behind it, so the
    // oldest blocks go, at most a ring of 20 ms blocks.
    EXPECT_LE(played.front(), 47 * kFrameUs + engine::kPcmBlocks * 20000);
}

// No re-decode ahead is under way, or it has reached its target.
bool ahead_settled(const Player& p) {
    return !p.ctx->step_ahead_seek.load() || p.ctx->seek_target.load() == 0 || p.ctx->ahead_at_target.load();
}

// Stepping back with time between the steps: the pictures before those kept are decoded
// ahead, so every step across a key frame finds its picture kept and decodes nothing,
// and nothing decoded ahead is shown. Forward again, every picture comes in order.
TEST(EngineStep, BackAcrossKeyFramesAfterTheWorkAheadDecodesNothing) {
    Player p(host::recording({.frames = 70, .gop = 20}));
    p.pause_on(45);
    const size_t shown_before = p.displays();
    for (int i = 44; i >= 0; i--) {
        const int decodes = p.h.video_decodes.load();
        const Stepped s = step(p, -1);
        ASSERT_EQ(s.result, 1) << i;
        ASSERT_EQ(s.ts, frame_ts(i));
        if (i % 20 == 19) {
            EXPECT_EQ(p.h.video_decodes.load(), decodes) << "the step to " << i << " decoded";
        }
        ASSERT_TRUE(host::wait_for([&] { return ahead_settled(p); })) << i;
    }
    EXPECT_EQ(p.displays(), shown_before + 45);  // one per step: the work ahead shows nothing
    EXPECT_EQ(step(p, -1).result, 0);
    for (int i = 1; i <= 50; i++) {
        const Stepped s = step(p, +1);
        ASSERT_EQ(s.result, 1) << i;
        ASSERT_EQ(s.ts, frame_ts(i));
    }
}

// Steps back while the work ahead is held up in the decoder: each is served from what
// is kept, without waiting for it; the one that needs what it decodes gets it once the
// decoder goes on.
TEST(EngineStep, BackStepsFromWhatIsKeptDoNotWaitForTheWorkAhead) {
    Player p(host::recording({.frames = 120, .gop = 50}));
    p.pause_on(55);
    p.h.video_decode_us = 20000;  // the work ahead: 55 pictures, 1.1 s
    ASSERT_EQ(step(p, -1).ts, frame_ts(54));  // few kept before it: the work ahead starts
    p.h.stall_video = true;
    p.h.video_decode_us = 0;
    ASSERT_FALSE(ahead_settled(p));
    for (int i = 53; i >= 50; i--) {
        const Stepped s = step(p, -1);
        ASSERT_EQ(s.result, 1) << i;
        ASSERT_EQ(s.ts, frame_ts(i));
    }
    EXPECT_FALSE(ahead_settled(p));  // all of them while the decoder stood still
    std::thread release([&] {
        sys::sleep_ms(30);
        p.h.stall_video = false;
    });
    const Stepped s = step(p, -1);
    release.join();
    EXPECT_EQ(s.result, 1);
    EXPECT_EQ(s.ts, frame_ts(49));
}

// Back steps sent the moment each picture arrives, with a decoder slower than the steps:
// they catch up with the work ahead at every key frame, and are served from what it
// decodes. Every picture is exact, and the groups before the one paused in are decoded
// once each; only a group's first picture, where the work ahead ends, comes twice.
TEST(EngineStep, BackToBackAcrossKeyFramesDecodesEachGroupOnce) {
    Player p(host::recording({.frames = 130, .gop = 40}));
    p.pause_on(110);
    // The picture after the one shown is decoded for a forward step, on a busy machine
    // after the seek has landed: counted from then on, as the steps' own decodes follow.
    ASSERT_TRUE(host::wait_for([&] {
        std::lock_guard lk(p.h.lock);
        return std::find(p.h.decoded.begin(), p.h.decoded.end(), frame_ts(111)) != p.h.decoded.end();
    }));
    p.h.video_decode_us = 2000;  // a group: 80 ms, against well under 1 ms a step
    size_t from;
    {
        std::lock_guard lk(p.h.lock);
        from = p.h.decoded.size();
    }
    for (int i = 109; i >= 0; i--) {
        const Stepped s = step(p, -1);
        ASSERT_EQ(s.result, 1) << i;
        ASSERT_EQ(s.ts, frame_ts(i));
    }
    p.h.video_decode_us = 0;
    std::map<uint64_t, int> times;
    {
        std::lock_guard lk(p.h.lock);
        for (size_t k = from; k < p.h.decoded.size(); k++) times[p.h.decoded[k]]++;
    }
    // The steps decode the groups at 0 and 40 once each, and again the pictures the
    // work ahead ends on (40 and 80); nothing more of the group at 80, which the seek kept.
    for (const auto& [ts, n] : times) {
        const int i = static_cast<int>((ts - kBase) / kFrameUs);
        EXPECT_LE(i, 80) << "decoded again: " << i;
        EXPECT_LE(n, i == 40 ? 2 : 1) << "decoded " << n << " times: " << i;
    }
    EXPECT_EQ(times.size(), 81u);
}

// Whether anything is kept for stepping, or storage for it was taken.
bool keeps_any(const Player& p) {
    std::lock_guard lk(p.ctx->cache.lock);
    return p.ctx->cache.count != 0 || p.ctx->cache.slots != 0;
}

// Playing, also after a seek, nothing is copied for stepping; paused from playing, the
// pictures before the one shown are decoded again, kept and unseen, so that back steps
// a moment later decode nothing (enough of them kept that no work ahead follows). With
// the picture shown inside a group and on its key frame; forward again, the picture
// after it comes as well.
TEST(EngineStep, NothingKeptWhilePlayingAndBackStepsAfterAPauseDecodeNothing) {
    for (const int at : {50, 60}) {
        SCOPED_TRACE(at);
        std::atomic<bool> armed{true};
        std::atomic<bool>* arm = &armed;
        Player p(host::recording({.frames = 90, .gop = 30}), Sound::kPaced, [&](Host& h) {
            // Holds the decoder once the picture to pause on is on screen.
            h.on_display = [&h, arm, at] {
                std::lock_guard lk(h.lock);
                if (h.shown_pixels.back() == frame_ts(at) && arm->exchange(false)) h.stall_video = true;
            };
        });
        ASSERT_EQ(AVSeek(p.ctx, 35 * kFrameUs), 1);
        bool kept_while_playing = false;
        ASSERT_TRUE(host::wait_for([&] {
            kept_while_playing = kept_while_playing || keeps_any(p);
            return p.h.stall_video.load();
        }));
        EXPECT_FALSE(kept_while_playing || keeps_any(p)) << "pictures kept while playing";
        ASSERT_EQ(p.last_shown().first, frame_ts(at));
        std::thread release([&] {
            sys::sleep_ms(30);
            p.h.stall_video = false;
        });
        ASSERT_EQ(AVControl(p.ctx, 2), 1);
        release.join();
        ASSERT_TRUE(host::wait_for([&] { return ahead_settled(p); }));
        sys::sleep_ms(20);  // a moment later, as a person steps
        const size_t displays = p.displays();
        const int decodes = p.h.video_decodes.load();
        for (int i = at - 1; i >= at - 3; i--) {
            const Stepped s = step(p, -1);
            ASSERT_EQ(s.result, 1);
            ASSERT_EQ(s.ts, frame_ts(i));
        }
        EXPECT_EQ(p.h.video_decodes.load(), decodes) << "a back step after the pause decoded";
        EXPECT_EQ(p.displays(), displays + 3);  // the work after the pause showed nothing
        for (int i = at - 2; i <= at + 2; i++) ASSERT_EQ(step(p, +1).ts, frame_ts(i)) << i;
    }
}

// Play, an exact seek or a stop given while the work ahead decodes: it is dropped at
// once (far fewer decodes than it needed before the command's picture) and only the
// command's pictures are shown.
TEST(EngineStep, ACommandDuringTheWorkAheadDropsIt) {
    enum Command { kPlay, kSeekPaused, kStop };
    for (Command c : {kPlay, kSeekPaused, kStop}) {
        SCOPED_TRACE(c);
        std::atomic<bool> armed{false};
        std::atomic<int> decodes_at_first{-1};
        std::atomic<int>* at_first = &decodes_at_first;
        std::atomic<bool>* arm = &armed;
        Player p(host::recording({.frames = 200, .gop = 100}), Sound::kPaced, [&](Host& h) {
            h.on_display = [&h, at_first, arm] {
                if (arm->exchange(false)) at_first->store(h.video_decodes.load());
            };
        });
        p.pause_on(110);
        p.h.video_decode_us = 3000;  // the work ahead: 110 pictures, 330 ms
        ASSERT_EQ(step(p, -1).ts, frame_ts(109));
        ASSERT_FALSE(ahead_settled(p));
        sys::sleep_ms(20);
        const int decodes = p.h.video_decodes.load();
        p.h.mark(1);
        armed = true;
        switch (c) {
            case kPlay: ASSERT_EQ(AVControl(p.ctx, 1), 1); break;
            case kSeekPaused: ASSERT_EQ(AVSeekExact(p.ctx, 105 * kFrameUs, 1), 1); break;
            case kStop: ASSERT_EQ(AVControl(p.ctx, 3), 1); break;
        }
        std::vector<uint64_t> want;
        if (c == kPlay) want = {frame_ts(110), frame_ts(111), frame_ts(112)};
        if (c == kSeekPaused) want = {frame_ts(105)};
        if (c == kStop) {
            ASSERT_TRUE(host::wait_for([&] { return p.h.last_state.load() == kPlayerStopped; }));
        } else {
            ASSERT_TRUE(host::wait_for([&] { return decodes_at_first.load() >= 0; }));
            // From the key frame at 100: a few pictures, not the 110 of the work ahead.
            EXPECT_LT(decodes_at_first.load() - decodes, 30);
        }
        if (c == kPlay) {
            ASSERT_TRUE(host::wait_for([&] { return p.last_shown().first >= frame_ts(112); }));
            AVControl(p.ctx, 2);
        }
        sys::sleep_ms(30);
        std::vector<uint64_t> shown;
        bool on = false;
        for (const Event& e : p.h.snapshot()) {
            on = on || (e.kind == Event::kMark && e.value == 1);
            if (on && e.kind == Event::kDisplay) shown.push_back(e.value);
        }
        if (c == kPlay) shown.resize(std::min<size_t>(shown.size(), 3));
        EXPECT_EQ(shown, want);
        p.h.video_decode_us = 0;
    }
}

TEST(EngineStep, CommandsWithoutAPictureToStepTo) {
    {
        Player p(host::recording({.frames = 20, .video = false}));
        EXPECT_EQ(AVStep(p.ctx, 1), 0);  // sound only
    }
    {
        Player p(host::recording({.frames = 5}), Sound::kAccept);
        ASSERT_TRUE(host::wait_for([&] { return p.h.last_state.load() == kPlayerStopped; }));
        EXPECT_EQ(AVStep(p.ctx, 1), 0);
        EXPECT_EQ(AVStep(p.ctx, -1), 0);
    }
    EXPECT_EQ(AVStep(nullptr, 1), -1);
    EXPECT_EQ(AVSetSpeed(nullptr, 1, 1), -1);
    EXPECT_EQ(AVSeekExact(nullptr, 0, 1), -1);
}

// An exact seek that stays paused from playback: the target picture, then Paused, and
// nothing after it until play.
TEST(EngineSeekExact, FromPlaybackStaysPausedOnTheTarget) {
    Player p(host::recording({.frames = 100, .gop = 25}));
    ASSERT_TRUE(host::wait_for([&] { return p.displays() >= 2; }));
    EXPECT_EQ(AVSeekExact(p.ctx, 100 * kFrameUs, 1), -1);  // past the last
    p.h.mark(1);
    ASSERT_EQ(AVSeekExact(p.ctx, 37 * kFrameUs + 1, 1), 1);  // the first picture at or after it
    ASSERT_TRUE(host::wait_for([&] { return p.h.last_state.load() == kPlayerPaused; }));
    sys::sleep_ms(50);
    std::vector<uint64_t> shown;
    bool on = false;
    for (const Event& e : p.h.snapshot()) {
        on = on || (e.kind == Event::kMark && e.value == 1);
        if (on && e.kind == Event::kDisplay) shown.push_back(e.value);
    }
    EXPECT_EQ(shown, (std::vector<uint64_t>{frame_ts(38)}));
    EXPECT_EQ(p.h.states(), (std::vector<uint64_t>{1, 2}));
    // Without stay_paused it is an ordinary seek: playing goes on.
    ASSERT_EQ(AVControl(p.ctx, 1), 1);
    ASSERT_EQ(AVSeekExact(p.ctx, 10 * kFrameUs, 0), 1);
    ASSERT_TRUE(host::wait_for([&] { return p.last_shown().first > frame_ts(12); }));
    EXPECT_EQ(p.ctx->state.load(), kPlayerPlaying);
}

// The speed is clamped to 1/16..16 and changes nothing while paused; the clocks then
// run at it: a recording without sound shows speed times as many pictures per
// second of the millisecond timer.
TEST(EngineSpeed, ClampedAndTheClockRunsAtIt) {
    host::TestClock clock;
    Player p(host::recording({.frames = 200, .audio = false}), Sound::kAccept);
    struct Ratio {
        int num, den;
        int result;
        uint32_t speed;
    } ratios[] = {{1, 32, 1, engine::kSpeedMin}, {32, 1, 1, engine::kSpeedMax}, {0, 1, -1, engine::kSpeedMax},
                  {1, 0, -1, engine::kSpeedMax}, {-2, 1, -1, engine::kSpeedMax}, {1, 2, 1, engine::kSpeedOne / 2}};
    for (const Ratio& r : ratios) {
        EXPECT_EQ(AVSetSpeed(p.ctx, r.num, r.den), r.result) << r.num << "/" << r.den;
        EXPECT_EQ(p.ctx->speed.load(), r.speed) << r.num << "/" << r.den;
    }
    p.pause_on(10);
    const size_t paused_shown = p.displays();
    ASSERT_EQ(AVSetSpeed(p.ctx, 4, 1), 1);
    clock.advance(1000000);
    sys::sleep_ms(20);
    EXPECT_EQ(p.displays(), paused_shown);  // paused: nothing moves at any speed

    // At 4x, 400 ms of the timer release 40 pictures after the first (each 40 ms apart).
    ASSERT_EQ(AVControl(p.ctx, 1), 1);
    ASSERT_TRUE(host::wait_for([&] { return p.displays() >= paused_shown + 1; }));
    const uint64_t first = p.last_shown().first;
    for (int ms = 0; ms < 400; ms += 5) {
        clock.advance(5000);
        sys::sleep_ms(1);
    }
    ASSERT_TRUE(host::wait_for([&] { return p.last_shown().first >= first + 40 * kFrameUs; }));
    sys::sleep_ms(20);
    EXPECT_EQ(p.last_shown().first, first + 40 * kFrameUs);
}

// A speed set right after a seek applies from the seek's picture on, and one set at the
// end (Stopped) to the next play from the start.
TEST(EngineSpeed, AfterASeekAndAtTheEnd) {
    host::TestClock clock;
    Player p(host::recording({.frames = 60, .audio = false}), Sound::kAccept);
    ASSERT_TRUE(host::wait_for([&] { return p.displays() >= 1; }));
    ASSERT_EQ(AVSeek(p.ctx, 40 * kFrameUs), 1);
    ASSERT_EQ(AVSetSpeed(p.ctx, 2, 1), 1);
    ASSERT_TRUE(host::wait_for([&] { return p.last_shown().first == frame_ts(40); }));
    // 100 ms of the timer at 2x: five more pictures.
    for (int ms = 0; ms < 100; ms += 5) {
        clock.advance(5000);
        sys::sleep_ms(1);
    }
    ASSERT_TRUE(host::wait_for([&] { return p.last_shown().first >= frame_ts(45); }));
    sys::sleep_ms(20);
    EXPECT_EQ(p.last_shown().first, frame_ts(45));
    for (int k = 0; k < 2000 && p.h.last_state.load() != kPlayerStopped; k++) {
        clock.advance(5000);
        sys::sleep_ms(1);
    }
    ASSERT_TRUE(host::wait_for([&] { return p.h.last_state.load() == kPlayerStopped; }));
    ASSERT_EQ(AVSetSpeed(p.ctx, 1, 4), 1);
    p.h.mark(1);
    ASSERT_EQ(AVControl(p.ctx, 1), 1);
    ASSERT_TRUE(host::wait_for([&] { return p.last_shown().first == frame_ts(0); }));
    // 160 ms at 1/4x: one more picture.
    for (int ms = 0; ms < 160; ms += 5) {
        clock.advance(5000);
        sys::sleep_ms(1);
    }
    ASSERT_TRUE(host::wait_for([&] { return p.last_shown().first >= frame_ts(1); }));
    sys::sleep_ms(20);
    EXPECT_EQ(p.last_shown().first, frame_ts(1));
}

// Faster than the display: every picture is decoded, the late ones are dropped evenly
// and the clock is not held back, so the end comes on time.
TEST(EngineSpeed, SlowDisplayDropsPicturesEvenlyNotTheClock) {
    host::TestClock clock;
    fixture::TempDir dir;
    const std::string path = dir.file("rec.av");
    ASSERT_TRUE(host::recording({.frames = 400, .audio = false}).save(path));
    Host h;
    // Each display takes 10 ms of the timer: four pictures' time at 16x.
    h.on_display = [&] { clock.advance(10000); };
    PlayerCallbacks cb = host::Slot<0>::table(&h, path.c_str());
    PlayerContext* ctx = AVCreate(&cb);
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(AVSetSpeed(ctx, 16, 1), 1);
    const uint64_t t0 = clock.now();
    // 400 pictures at 16x are 1 s of the timer, which moves 1 ms a turn besides.
    for (int k = 0; k < 3000 && h.last_state.load() != kPlayerStopped; k++) {
        clock.advance(1000);
        sys::sleep_ms(1);
    }
    ASSERT_TRUE(host::wait_for([&] { return h.last_state.load() == kPlayerStopped; }));
    const uint64_t took = clock.now() - t0;
    AVDestroy(ctx);
    EXPECT_EQ(h.video_decodes.load(), 400);
    EXPECT_LT(took, 1250000u);  // the display did not hold the clock back
    const std::vector<uint64_t> shown = h.shown();
    EXPECT_LT(shown.size(), 200u);
    EXPECT_GT(shown.size(), 20u);
    uint64_t widest = 0;
    for (size_t k = 1; k < shown.size(); k++) widest = std::max(widest, shown[k] - shown[k - 1]);
    EXPECT_LE(widest, 24 * kFrameUs);  // dropped evenly: no long freeze
}

}  // namespace
