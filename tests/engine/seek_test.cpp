// Seeks on the scripted host: what a seek costs besides reaching its target (nothing
// from before it is decoded for the screen or queued for the sound), and a seek taken
// before the reader has met anything of the recording.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/player_context.h"
#include "tests/engine/test_host.h"

using fixture::kBase;
using fixture::kFrameUs;
using host::Event;
using host::Host;
using host::Sound;

namespace {

// Every payload handed to the decoder, in order, and marks between them.
struct DecodeLog {
    std::mutex lock;
    std::vector<uint64_t> ts;  // lock; kMarkTs for a mark
    static constexpr uint64_t kMarkTs = ~0ull;
    void add(uint64_t t) {
        std::lock_guard lk(lock);
        ts.push_back(t);
    }
    std::vector<uint64_t> after_mark() {
        std::lock_guard lk(lock);
        auto m = std::find(ts.begin(), ts.end(), kMarkTs);
        return m == ts.end() ? std::vector<uint64_t>{} : std::vector<uint64_t>(m + 1, ts.end());
    }
};
DecodeLog g_decodes;

// Shown pictures logged after the mark.
std::vector<uint64_t> shown_after_mark(const Host& h, uint64_t id) {
    std::vector<uint64_t> out;
    bool on = false;
    for (const Event& e : h.snapshot()) {
        if (e.kind == Event::kMark && e.value == id) on = true;
        if (on && e.kind == Event::kDisplay) out.push_back(e.value);
    }
    return out;
}

// Closes the engine however the test ends, before the host it calls goes.
struct Closer {
    PlayerContext*& ctx;
    ~Closer() {
        if (ctx) AVDestroy(ctx);
        ctx = nullptr;
    }
};

int logged_decode(const uint8_t* data, uint32_t len, uint64_t ts, DecodedPicture* pic) {
    g_decodes.add(ts);
    return host::Slot<0>::decode_video(data, len, ts, pic);
}

// Once the reader has taken a seek, nothing queued before it reaches the decoder: the
// decoder goes from the payload it was inside straight to the seek's key frame, and the
// reader, waiting for room in a full ring, gets it at once.
TEST(EngineSeekCost, PayloadsQueuedBeforeTheSeekAreNotDecoded) {
    fixture::TempDir dir;
    const std::string path = dir.file("rec.av");
    ASSERT_TRUE(host::recording({.frames = 250}).save(path));
    Host h;
    h.sound = Sound::kAccept;
    PlayerCallbacks cb = host::Slot<0>::table(&h, path.c_str());
    cb.decodeVideo = logged_decode;
    g_decodes.ts.clear();
    PlayerContext* ctx = AVCreate(&cb);
    Closer closer{ctx};
    ASSERT_NE(ctx, nullptr);
    // The decoder stalls inside a payload; the reader fills the ring behind it and waits.
    ASSERT_TRUE(host::wait_for([&] { return h.count(Event::kDisplay) >= 2; }));
    h.stall_video = true;
    // Held inside the stall: a decode already past it when the stall was set would finish
    // and start the next one before the seek is asked.
    ASSERT_TRUE(host::wait_for([&] { return h.video_stalled.load() == 1 && engine::video_queued(ctx) == 3; }));
    uint64_t in_decoder;
    {
        std::lock_guard lk(g_decodes.lock);
        in_decoder = g_decodes.ts.back();
    }
    g_decodes.add(DecodeLog::kMarkTs);
    // The decoder goes on once the seek is under way (the host is waiting for the reader).
    std::thread release([&] {
        host::wait_for([&] { return ctx->flush.load(); });
        h.stall_video = false;
    });
    h.mark(1);
    const uint64_t offset = 6 * 1000000;  // the key frame at 6 s, 150 frames in
    EXPECT_EQ(AVSeek(ctx, offset), 1);
    release.join();
    ASSERT_TRUE(host::wait_for([&] { return shown_after_mark(h, 1).size() >= 3; }));
    const std::vector<uint64_t> decoded = g_decodes.after_mark();
    ASSERT_FALSE(decoded.empty());
    EXPECT_EQ(decoded.front(), kBase + offset) << "decoded first after the seek: frame "
                                               << (decoded.front() - kBase) / kFrameUs << ", stalled inside frame "
                                               << (in_decoder - kBase) / kFrameUs;
    for (uint64_t t : decoded) EXPECT_GE(t, kBase + offset);
    // What the seek shows is unchanged: its target first, the pictures after it in order.
    const std::vector<uint64_t> shown = shown_after_mark(h, 1);
    EXPECT_EQ(shown.front(), kBase + offset);
    EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end()));
}

// A sound output that is slow to take a block (a device that blocks in its write) while
// a seek is made: the sound decoded on the way to the target, which is never played,
// must not fill the rings behind that block and keep the reader from the target picture.
std::atomic<bool> g_sound_stalled{false};
std::atomic<int> g_in_sound{0};

int stalling_output(uint8_t* pcm, uint32_t bytes, uint64_t rel) {
    g_in_sound++;
    while (g_sound_stalled.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    g_in_sound--;
    return host::Slot<0>::output_audio(pcm, bytes, rel);
}

TEST(EngineSeekCost, SlowSoundOutputDoesNotHoldTheTargetPictureBack) {
    fixture::TempDir dir;
    const std::string path = dir.file("rec.av");
    ASSERT_TRUE(host::recording({.frames = 250}).save(path));
    Host h;
    h.sound = Sound::kAccept;
    PlayerCallbacks cb = host::Slot<0>::table(&h, path.c_str());
    cb.outputAudio = stalling_output;
    PlayerContext* ctx = AVCreate(&cb);
    Closer closer{ctx};
    struct Unstall {
        ~Unstall() { g_sound_stalled = false; }
    } unstall;  // before the engine closes: its output thread must return
    ASSERT_NE(ctx, nullptr);
    ASSERT_TRUE(host::wait_for([&] { return h.count(Event::kDisplay) >= 2; }));
    g_sound_stalled = true;
    ASSERT_TRUE(host::wait_for([&] { return g_in_sound.load() == 1; }));
    h.mark(1);
    // 20 frames (40 sub-frames of sound) past the key frame at 6 s: more than the rings hold.
    const uint64_t offset = 6 * 1000000 + 20 * kFrameUs;
    ASSERT_EQ(AVSeek(ctx, offset), 1);
    h.mark(2);
    // A picture due as the seek came may still be shown before the call returns.
    auto from_the_seek = [&] {
        std::vector<uint64_t> out;
        for (uint64_t t : shown_after_mark(h, 1))
            if (t >= kBase + 6 * 1000000) out.push_back(t);
        return out;
    };
    EXPECT_TRUE(host::wait_for([&] { return !from_the_seek().empty(); }, 2000))
        << "no picture while the sound output holds its block";
    g_sound_stalled = false;
    ASSERT_TRUE(host::wait_for([&] { return from_the_seek().size() >= 3; }));
    EXPECT_EQ(from_the_seek().front(), kBase + offset);
    for (uint64_t t : shown_after_mark(h, 2)) EXPECT_GE(t, kBase + offset);
    // The block the output held is from before the seek; all sound offered after it
    // starts at the target.
    auto sound_after_mark = [&] {
        std::vector<uint64_t> out;
        bool on = false;
        for (const Event& e : h.snapshot()) {
            on = on || (e.kind == Event::kMark && e.value == 1);
            if (on && e.kind == Event::kAudio) out.push_back(e.value);
        }
        return out;
    };
    ASSERT_TRUE(host::wait_for([&] { return sound_after_mark().size() >= 2; }));
    const std::vector<uint64_t> sound = sound_after_mark();
    EXPECT_LT(sound[0], offset);
    for (size_t i = 1; i < sound.size(); i++) EXPECT_GE(sound[i], offset) << "block " << i;
}

// Holds the reader (any thread but the opening one) in its first read, inside the bytes
// in front of the recording, until the host has asked for a seek.
struct HoldFirstRead {
    std::thread::id opener = std::this_thread::get_id();
    std::atomic<bool> open{false};
    int64_t until = 0;
    static size_t hook(void* user, int64_t offset, size_t n, int*) {
        auto* self = static_cast<HoldFirstRead*>(user);
        if (std::this_thread::get_id() != self->opener && offset < self->until)
            while (!self->open.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return n;
    }
};

// A seek given at once after the open can be taken before the reader has met the
// media-information frame at the start: the pictures and the sound from the target on
// still have the recording's size and sub-frame spacing, and the host hears of it.
TEST(EngineSeekCost, SeekAtOnceAfterOpenHasThePictureSizeAndSoundSpacing) {
    avw::FrameBuilder b;
    constexpr int64_t kLead = 4096;  // bytes without a header before the recording
    b.raw(fixture::Bytes(kLead, 0));
    const avw::FrameBuilder rec = host::recording({.frames = 250});
    b.raw(rec.bytes());
    fixture::TempDir dir;
    const std::string path = dir.file("rec.av");
    ASSERT_TRUE(b.save(path));

    Host h;
    h.sound = Sound::kAccept;
    HoldFirstRead hold;
    hold.until = kLead;
    struct Unhook {
        ~Unhook() { sys::set_read_hook(nullptr, nullptr); }
    };
    sys::set_read_hook(&HoldFirstRead::hook, &hold);
    Unhook unhook;  // after the engine has closed
    PlayerCallbacks cb = host::Slot<0>::table(&h, path.c_str());
    PlayerContext* ctx = AVCreate(&cb);
    Closer closer{ctx};
    ASSERT_NE(ctx, nullptr);
    std::thread release([&] {
        host::wait_for([&] { return ctx->command.load() == engine::kCommandSeek; });
        hold.open = true;
    });
    const uint64_t offset = 4 * 1000000 + 10000;
    EXPECT_EQ(AVSeek(ctx, offset), 1);
    release.join();
    ASSERT_TRUE(host::wait_for([&] { return h.count(Event::kDisplay) >= 10 && h.count(Event::kAudio) >= 10; }));
    AVDestroy(ctx);
    ctx = nullptr;

    const std::vector<uint64_t> shown = h.shown();
    EXPECT_EQ(shown.front(), kBase + 4 * 1000000 + kFrameUs);
    {
        std::lock_guard lk(h.lock);
        for (size_t i = 0; i < h.shown_sizes.size(); i++)
            EXPECT_EQ(h.shown_sizes[i], (std::pair<uint32_t, uint32_t>{640, 480})) << "picture " << i;
        ASSERT_EQ(h.media_infos.size(), 1u);
        EXPECT_EQ(h.media_infos[0], std::vector<uint8_t>(rec.bytes().begin() + 6, rec.bytes().begin() + 12));
    }
    // Two 20 ms sub-frames a frame: the sound runs on in 20 ms steps from the target on.
    const std::vector<uint64_t> sound = h.audio();
    ASSERT_GE(sound.size(), 10u);
    for (size_t i = 1; i < sound.size(); i++) EXPECT_EQ(sound[i] - sound[i - 1], 20000u) << "block " << i;
}

}  // namespace
