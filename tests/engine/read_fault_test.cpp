// Reads that stall or fail: the file layer's sticky error, the index and the reader
// reporting a failed read apart from the end, and stop, seek and close that never wait
// without a bound on a read that does not return.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "format/key_frame_index.h"
#include "engine/player_context.h"
#include "tests/engine/test_host.h"

using host::Event;
using host::Host;

namespace {

// Installed as the file layer's read hook: reads reaching block_at wait while the gate
// is closed (a share that stopped answering); reads reaching fail_at deliver what lies
// before it and then fail.
struct Fault {
    std::atomic<int64_t> block_at{-1};
    std::atomic<bool> gate_open{false};
    std::atomic<int> blocked{0};
    std::atomic<int64_t> fail_at{-1};

    static size_t hook(void* user, int64_t offset, size_t n, int* error) {
        auto* f = static_cast<Fault*>(user);
        const int64_t end = offset + static_cast<int64_t>(n);
        const int64_t b = f->block_at.load();
        if (b >= 0 && end > b) {
            f->blocked++;
            while (!f->gate_open.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            f->blocked--;
        }
        const int64_t at = f->fail_at.load();
        if (at >= 0 && end > at) {
            *error = EIO;
            return offset >= at ? 0 : static_cast<size_t>(at - offset);
        }
        return n;
    }
};

struct HookScope {
    explicit HookScope(Fault* f) { sys::set_read_hook(&Fault::hook, f); }
    ~HookScope() { sys::set_read_hook(nullptr, nullptr); }
};

// A recording of 4 s; played with sound paced at 20 ms a block, its reader reaches the
// first quarter of the file after about a second.
struct Rec {
    fixture::TempDir dir;
    std::string path;
    avw::FrameBuilder b = host::recording({.frames = 100});
    Rec() {
        path = dir.file("rec.av");
        EXPECT_TRUE(b.save(path));
    }
    int64_t size() const { return static_cast<int64_t>(b.bytes().size()); }
};

// Milliseconds since t, printed so that a run shows how long the host thread waited.
int64_t ms_since(std::chrono::steady_clock::time_point t, const char* what) {
    const int64_t ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
    std::printf("%s returned after %lld ms with a read blocked\n", what, static_cast<long long>(ms));
    return ms;
}

std::atomic<int> g_read_errors{0}, g_read_error_errno{0};
std::atomic<uint64_t> g_read_error_offset{0};
void on_read_error(int error, uint64_t offset) {
    g_read_error_errno = error;
    g_read_error_offset = offset;
    g_read_errors++;
}

TEST(ReadFile, FailedReadIsStickyAndTheEndIsNoError) {
    fixture::TempDir dir;
    const std::string path = dir.file("bytes");
    avw::FrameBuilder bytes;
    bytes.raw(fixture::Bytes(1000, 7));
    ASSERT_TRUE(bytes.save(path));
    sys::ReadFile f;
    ASSERT_TRUE(f.open(path.c_str()));
    uint8_t buf[2000];
    EXPECT_EQ(f.read(buf, sizeof buf), 1000u);  // the end: short, but no error
    EXPECT_EQ(f.error(), 0);

    Fault fault;
    fault.fail_at = 600;
    HookScope hook(&fault);
    ASSERT_TRUE(f.seek(100));
    EXPECT_EQ(f.read(buf, 1000), 500u);
    EXPECT_EQ(f.error(), EIO);
    EXPECT_EQ(f.error_offset(), 600u);
    // The first failure is kept while later reads fail elsewhere.
    ASSERT_TRUE(f.seek(700));
    EXPECT_EQ(f.read(buf, 10), 0u);
    EXPECT_EQ(f.error_offset(), 600u);
    f.clear_error();
    EXPECT_EQ(f.error(), 0);
    ASSERT_TRUE(f.seek(0));
    EXPECT_EQ(f.read(buf, 600), 600u);
    EXPECT_EQ(f.error(), 0);
}

TEST(ReadFault, IndexKeepsTheFirstFailedRead) {
    Rec rec;
    Fault fault;
    fault.fail_at = rec.size() / 2;
    HookScope hook(&fault);
    sys::ReadFile f;
    ASSERT_TRUE(f.open(rec.path.c_str()));
    av::FileSource src(&f);
    av::KeyFrameIndex idx;
    ASSERT_TRUE(idx.allocate());
    ASSERT_TRUE(av::build_key_frame_index(src, &idx));
    EXPECT_EQ(idx.read_error, EIO);
    EXPECT_EQ(idx.read_error_offset, static_cast<uint64_t>(rec.size() / 2));
    EXPECT_LT(idx.duration_us(), 99u * 40000);  // only what came before it
}

TEST(ReadFault, ReaderReportsTheFailedReadThenStops) {
    Rec rec;
    Host h;
    h.sound = host::Sound::kPaced;
    PlayerCallbacks cb = host::Slot<0>::table(&h, rec.path.c_str());
    cb.onReadError = on_read_error;
    g_read_errors = 0;
    PlayerContext* ctx = AVCreate(&cb);  // the index is built before the fault
    ASSERT_NE(ctx, nullptr);
    const int logs_at_open = h.logs.load();
    Fault fault;
    const int64_t at = rec.size() / 4;
    fault.fail_at = at;
    HookScope hook(&fault);
    EXPECT_TRUE(host::wait_for([&] { return h.last_state.load() == kPlayerStopped; }, 10000));
    EXPECT_EQ(g_read_errors.load(), 1);
    EXPECT_EQ(g_read_error_errno.load(), EIO);
    EXPECT_EQ(g_read_error_offset.load(), static_cast<uint64_t>(at));
    EXPECT_EQ(h.logs.load(), logs_at_open + 1);  // the log line with the offset and the reason
    // Stopped as at the end: what was read before the failure played out, nothing after.
    const auto shown = h.shown();
    ASSERT_FALSE(shown.empty());
    EXPECT_LT(shown.back(), fixture::kBase + 35u * 40000);
    EXPECT_EQ(AVDestroy(ctx), 1);
}

struct StalledSession {
    Rec rec;
    Host h;
    Fault fault;
    PlayerContext* ctx = nullptr;

    // Opens, then makes every read from the first quarter of the file on wait at the gate.
    void open_and_stall() {
        h.sound = host::Sound::kPaced;
        PlayerCallbacks cb = host::Slot<0>::table(&h, rec.path.c_str());
        ctx = AVCreate(&cb);
        ASSERT_NE(ctx, nullptr);
        fault.block_at = rec.size() / 4;
        sys::set_read_hook(&Fault::hook, &fault);
        ASSERT_TRUE(host::wait_for([&] { return fault.blocked.load() == 1; }, 10000));
    }
    ~StalledSession() {
        fault.gate_open = true;
        if (ctx) AVDestroy(ctx);
        host::wait_for([] { return AVPendingTeardowns() == 0; });
        sys::set_read_hook(nullptr, nullptr);
    }
};

TEST(ReadStall, StopShowsAtOnceAndTheReaderRewindsAfterTheRead) {
    StalledSession s;
    s.open_and_stall();
    const auto t = std::chrono::steady_clock::now();
    EXPECT_EQ(AVControl(s.ctx, 3), 1);
    EXPECT_LT(ms_since(t, "AVControl(stop)"), 1000);
    EXPECT_EQ(s.h.states(), (std::vector<uint64_t>{kPlayerPlaying, kPlayerStopped}));
    // Play before the read returns stands; the stop taken late does not report again,
    // and playback starts over from the first frame.
    EXPECT_EQ(AVControl(s.ctx, 1), 1);
    const size_t shown_before = s.h.shown().size();
    s.fault.block_at = -1;
    s.fault.gate_open = true;
    ASSERT_TRUE(host::wait_for([&] { return s.h.shown().size() > shown_before; }));
    EXPECT_EQ(s.h.states(), (std::vector<uint64_t>{kPlayerPlaying, kPlayerStopped, kPlayerPlaying}));
    EXPECT_EQ(s.h.shown()[shown_before], fixture::kBase);
}

TEST(ReadStall, SeekReturnsAndIsTakenAfterTheRead) {
    StalledSession s;
    s.open_and_stall();
    const auto t = std::chrono::steady_clock::now();
    EXPECT_EQ(AVSeek(s.ctx, 3000000), 1);
    EXPECT_LT(ms_since(t, "AVSeek"), 1000);
    s.fault.block_at = -1;
    s.fault.gate_open = true;
    EXPECT_TRUE(host::wait_for([&] {
        const auto v = s.h.shown();
        return !v.empty() && v.back() >= fixture::kBase + 3000000;
    }));
}

TEST(ReadStall, CloseReturnsAtOnceAndNoCallbackFollows) {
    StalledSession s;
    s.open_and_stall();
    const auto t = std::chrono::steady_clock::now();
    EXPECT_EQ(AVDestroy(s.ctx), 1);
    s.ctx = nullptr;
    EXPECT_LT(ms_since(t, "AVDestroy"), 1000);
    EXPECT_EQ(s.h.exits.load(), 1);
    EXPECT_EQ(AVPendingTeardowns(), 1);
    const size_t events = s.h.snapshot().size();
    const int logs = s.h.logs.load();
    // The read returns: the context is freed then (a use after it would show under the
    // sanitizers), and the host hears nothing more.
    s.fault.gate_open = true;
    EXPECT_TRUE(host::wait_for([] { return AVPendingTeardowns() == 0; }));
    EXPECT_EQ(s.h.snapshot().size(), events);
    EXPECT_EQ(s.h.logs.load(), logs);
}

TEST(ReadStallDeathTest, ProcessEndsWhileTheReadStaysBlocked) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            auto* s = new StalledSession;  // left to the process exit, as the read never returns
            s->open_and_stall();
            AVDestroy(s->ctx);
            s->ctx = nullptr;
            std::exit(AVPendingTeardowns() == 1 ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
