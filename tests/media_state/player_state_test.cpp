/*
 * Checks the path of a player event to its window: a microsecond time is cut to a message
 * parameter, posted to g_hPlayerWnd through an installed function, and classified again from the
 * two parameters. A post succeeds only when there is a window, a function is installed and that
 * function accepts it. PlayerNotifyRecorder installs itself as that function for its lifetime and
 * then puts the previous one back. Window and function are global state, so the posting tests
 * share a fixture that resets the player state. A separate check compares the largest picture with
 * the display buffer.
 */
#include "media/player_state.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

// A window handle as the window layer would hand it out; only its identity matters.
int g_window_object;
WindowHandle const kWindow = &g_window_object;

class PlayerState : public ::testing::Test {
protected:
    void TearDown() override { reset_player_state(); }
};

// The display buffer is sized once for the largest picture-size word (4095 x 1023), with
// 16 luma rows of room for the snapshot encoder's last block row.
TEST(PictureLayout, LargestPictureFitsTheDisplayBuffer) {
    // The sixteen spare rows of 4095 bytes add 65520 bytes to the picture itself.
    EXPECT_LE(picture_total_bytes(4095, 1023) + 16 * 4095, kDisplayBufferBytes);
}

TEST(NotifyParam, MicrosecondsBecomeSigned32BitMilliseconds) {
    struct Case { uint64_t us; int32_t ms; };
    const Case cases[] = {
        {90500000, 90500},                 // a recording of 90.5 s
        {500002000, 500002},
        {999, 0},
        {1999, 1},                          // divided, not rounded
        {0x7FFFFFFFull * 1000, 0x7FFFFFFF},
        {0x80000000ull * 1000, INT32_MIN},  // the window reads the parameter as signed
        {(0x100000000ull + 5) * 1000, 5},   // cut to 32 bits after dividing
        {UINT64_MAX, static_cast<int32_t>(static_cast<uint32_t>(UINT64_MAX / 1000))},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(notify_param_ms(notify_ms_param(c.us)), c.ms) << c.us;
        // The parameter is sign-extended to pointer width: 0x80000000 ms must arrive as a negative
        // value, not as a large positive one.
        EXPECT_EQ(notify_ms_param(c.us), intptr_t{c.ms}) << c.us;
    }
}

// With wParam 0, lParam is an event code; with 500004 or 500005 it is a time in milliseconds and
// may equal any code. Those two numbers are no events themselves, so as lParam under wParam 0 they
// stay unknown.
TEST(NotifyClassify, WParamDecidesBeforeLParam) {
    struct Case { uintptr_t w; intptr_t l; PlayerNotifyKind kind; };
    const Case cases[] = {
        {0, 500000, PlayerNotifyKind::kPlaying},
        {0, 500001, PlayerNotifyKind::kPaused},
        {0, 500002, PlayerNotifyKind::kStopped},
        {0, 500006, PlayerNotifyKind::kFirstPicture},
        {0, 500007, PlayerNotifyKind::kSnapshotSaved},
        {500004, 90500, PlayerNotifyKind::kDuration},
        {500005, 500002, PlayerNotifyKind::kPosition},  // a position, not a stop
        {500005, 500000, PlayerNotifyKind::kPosition},
        {0, 500003, PlayerNotifyKind::kUnknown},
        {0, 500004, PlayerNotifyKind::kUnknown},
        {7, 500000, PlayerNotifyKind::kUnknown},
    };
    for (const Case& c : cases)
        EXPECT_EQ(classify_player_notify(c.w, c.l), c.kind) << c.w << "/" << c.l;
}

TEST_F(PlayerState, PostsGoToThePlayerWindowOnly) {
    PlayerNotifyRecorder rec;
    // The recorder is already installed, so the false result comes from the absent window, and the
    // count of 0 shows that the function was not called.
    EXPECT_FALSE(post_player_event(NOTIFY_PLAYING));  // no player window yet
    EXPECT_EQ(rec.count(), 0u);

    g_hPlayerWnd = kWindow;
    EXPECT_TRUE(post_player_duration(90500000));
    EXPECT_TRUE(post_player_position(500002000));
    EXPECT_TRUE(post_player_event(NOTIFY_STOPPED));
    EXPECT_TRUE(post_player_notify(NOTIFY_POSITION, notify_ms_param(1234567)));
    const auto m = rec.messages();
    ASSERT_EQ(m.size(), 4u);
    for (const auto& msg : m) {
        EXPECT_EQ(msg.window, kWindow);
        EXPECT_EQ(msg.message, 1124u);
    }
    EXPECT_EQ(m[0].wParam, 500004u);
    EXPECT_EQ(m[0].lParam, 90500);
    EXPECT_EQ(m[1].wParam, 500005u);
    EXPECT_EQ(m[1].lParam, 500002);
    // This position and the stop below carry the same lParam, 500002; only wParam tells them
    // apart.
    EXPECT_EQ(classify_player_notify(m[1].wParam, m[1].lParam), PlayerNotifyKind::kPosition);
    EXPECT_EQ(m[2].wParam, 0u);
    EXPECT_EQ(m[2].lParam, 500002);
    EXPECT_EQ(classify_player_notify(m[2].wParam, m[2].lParam), PlayerNotifyKind::kStopped);
    // 1234567 us is cut to 1234 ms.
    EXPECT_EQ(m[3].lParam, 1234);
}

bool refusing_post(WindowHandle, uint32_t, uintptr_t, intptr_t) { return false; }

TEST_F(PlayerState, RecorderRestoresThePreviousPost) {
    g_hPlayerWnd = kWindow;
    EXPECT_FALSE(post_player_event(NOTIFY_PLAYING));  // nothing installed
    set_player_post(refusing_post);
    {
        // The inner scope ends the recorder's life before the checks below, which need its
        // destructor to have run.
        PlayerNotifyRecorder rec;
        EXPECT_TRUE(post_player_event(NOTIFY_PLAYING));
        EXPECT_EQ(rec.count(), 1u);
    }
    EXPECT_EQ(player_post(), &refusing_post);
    EXPECT_FALSE(post_player_event(NOTIFY_PLAYING));  // a failed post is reported
    set_player_post(nullptr);
}

TEST_F(PlayerState, PostsFromManyThreadsAllArriveInEachThreadsOrder) {
    PlayerNotifyRecorder rec;
    g_hPlayerWnd = kWindow;
    constexpr int kThreads = 8, kPosts = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([t] {
            // Each value names its thread and its place: thread 7, post 1999 becomes 7001999 ms.
            // The factor 1000 makes microseconds of it, which posting divides away again.
            for (int i = 0; i < kPosts; i++)
                post_player_position((uint64_t(t) * 1000000 + i) * 1000);
        });
    // The window side reads while the posters still run.
    EXPECT_TRUE(rec.wait_for_count(kThreads * kPosts / 2, 10000));
    // Only after the join is the list complete, so the exact count is taken from a fresh copy.
    for (auto& th : threads) th.join();
    const auto m = rec.messages();
    ASSERT_EQ(m.size(), size_t(kThreads * kPosts));
    // next holds the number expected from each thread. Threads may interleave freely, but a lost,
    // repeated or swapped post within one thread breaks the match.
    std::vector<int> next(kThreads, 0);
    for (const auto& msg : m) {
        int t = static_cast<int>(msg.lParam / 1000000), i = static_cast<int>(msg.lParam % 1000000);
        ASSERT_TRUE(t >= 0 && t < kThreads);
        ASSERT_EQ(i, next[t]++);
    }
}

}  // namespace
