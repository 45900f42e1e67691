// CDirectSound over the hand-driven fake sound service.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "audio/direct_sound.h"
#include "platform/sound/fake_sound_device.h"

namespace {

using sound::Result;

constexpr uint32_t kBlock = 320;
constexpr uint32_t kRing = 4 * kBlock;

_AUDIO_CONFIG player_format() { return {1, 1, 8000, 16000, 2, 16, 0, 0}; }

// Opens the protected parts for the tests.
class TestSound : public CDirectSound {
public:
    using CDirectSound::GetWaveData;
    using CDirectSound::IsValid;
    uint32_t write_offset() const { return m_dwWriteOffset.load(); }
    uint32_t block_size() const { return m_dwBlockSize; }
    uint32_t bytes_per_sec() const { return m_dwBytesPerSec; }
    const _AUDIO_CONFIG& format() const { return m_wfxFormat; }
    float speed() const { return m_fPlaySpeed; }
};

std::vector<uint8_t> block_of(uint8_t v, uint32_t n = kBlock) { return std::vector<uint8_t>(n, v); }

bool all_equal(const std::vector<uint8_t>& v, size_t from, size_t to, uint8_t x) {
    for (size_t i = from; i < to; i++)
        if (v[i] != x) return false;
    return true;
}

class DirectSoundTest : public ::testing::Test {
protected:
    void SetUp() override { sound::set_backend(&fake); }
    void TearDown() override { sound::set_backend(nullptr); }

    // Constructed, created with the player's format, playing, primed.
    void start(TestSound& s) {
        _AUDIO_CONFIG f = player_format();
        ASSERT_EQ(s.CreateDSound(&f, kBlock), 1);
        s.Play(0, 1);
        auto silence = block_of(0x55);
        ASSERT_EQ(s.WriteDataToBuf(silence.data(), kBlock), 1);  // priming
        fake.clear_writes();
    }

    sound::FakeBackend fake;
};

TEST_F(DirectSoundTest, CreateBuildsTheFourBlockRingWithNotifications) {
    TestSound s;
    EXPECT_EQ(s.IsValid(), 0);
    _AUDIO_CONFIG f = player_format();
    ASSERT_EQ(s.CreateDSound(&f, kBlock), 1);
    EXPECT_EQ(s.IsValid(), 1);
    EXPECT_EQ(fake.buffer_bytes(), kRing);
    EXPECT_EQ(fake.buffer_flags(), 0x00018180u);
    tWAVEFORMATEX w = fake.buffer_format();
    EXPECT_EQ(w.nSamplesPerSec, 8000u);
    EXPECT_EQ(w.nAvgBytesPerSec, 16000u);
    EXPECT_EQ(w.nBlockAlign, 2);
    EXPECT_EQ(w.wBitsPerSample, 16);
    auto n = fake.notifications();
    ASSERT_EQ(n.size(), 4u);
    for (uint32_t i = 0; i < 4; i++) {
        EXPECT_EQ(n[i].dwOffset, i * kBlock);
        EXPECT_NE(n[i].hEventNotify, nullptr);
    }
    EXPECT_EQ(s.bytes_per_sec(), 16000u);
    EXPECT_FALSE(fake.playing());
    s.Play(0, 1);
    EXPECT_TRUE(fake.playing());
    EXPECT_EQ(fake.play_cursor(), 0u);
}

// The buffer loops over silence from Play until the first block comes, so the cursor
// stands anywhere and every notification is pending. The priming must still put its own
// block behind the silence and every later block behind it, in the order written.
TEST_F(DirectSoundTest, FirstWritePrimesAndEveryBlockPlaysInOrder) {
    TestSound s;
    _AUDIO_CONFIG f = player_format();
    ASSERT_EQ(s.CreateDSound(&f, kBlock), 1);
    s.Play(0, 1);
    ASSERT_EQ(fake.advance(kRing + 2 * kBlock + 100), 4);  // cursor at 740, all pending
    auto data = block_of(0x50);
    const uint64_t t0 = sys::tick_ms();
    EXPECT_EQ(s.WriteDataToBuf(data.data(), kBlock), 1);
    EXPECT_LT(sys::tick_ms() - t0, 100u);  // did not wait for the play cursor
    auto w = fake.writes();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_TRUE(w[0].whole_buffer);
    EXPECT_EQ(w[0].offset, 0u);
    ASSERT_EQ(w[0].bytes.size(), kRing);
    EXPECT_TRUE(all_equal(w[0].bytes, 0, 3 * kBlock, 0));
    EXPECT_TRUE(all_equal(w[0].bytes, 3 * kBlock, kRing, 0x50));
    EXPECT_EQ(fake.play_cursor(), 0u);
    EXPECT_TRUE(fake.playing());

    // No stale notification is left: the next write waits for the cursor.
    std::atomic<int> result{-1};
    std::thread writer([&] {
        auto b = block_of(0x51);
        result = s.WriteDataToBuf(b.data(), kBlock);
    });
    sys::sleep_ms(30);
    EXPECT_EQ(result.load(), -1);

    // Play the ring block by block, writing after each, and note what the cursor passes.
    std::vector<uint8_t> heard;
    for (int k = 0; k < 10; k++) {
        auto c = fake.contents();
        const uint32_t at = fake.play_cursor();
        ASSERT_EQ(at % kBlock, 0u);
        heard.push_back(c[at]);
        ASSERT_TRUE(all_equal(c, at, at + kBlock, c[at])) << k;
        ASSERT_EQ(fake.advance(kBlock), 1);
        if (k == 0) {
            writer.join();
            ASSERT_EQ(result.load(), 1);
        } else {
            auto b = block_of(static_cast<uint8_t>(0x51 + k));
            ASSERT_EQ(s.WriteDataToBuf(b.data(), kBlock), 1) << k;
        }
    }
    const std::vector<uint8_t> expected = {0, 0, 0, 0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56};
    EXPECT_EQ(heard, expected);
}

// A buffer that was not playing stays stopped through the priming.
TEST_F(DirectSoundTest, PrimingBeforePlayLeavesTheBufferStopped) {
    TestSound s;
    _AUDIO_CONFIG f = player_format();
    ASSERT_EQ(s.CreateDSound(&f, kBlock), 1);
    auto data = block_of(0x50);
    EXPECT_EQ(s.WriteDataToBuf(data.data(), kBlock), 1);
    EXPECT_FALSE(fake.playing());
    auto c = fake.contents();
    EXPECT_TRUE(all_equal(c, 0, 3 * kBlock, 0));
    EXPECT_TRUE(all_equal(c, 3 * kBlock, kRing, 0x50));
    s.Play(0, 1);
    EXPECT_TRUE(fake.playing());
    EXPECT_EQ(fake.play_cursor(), 0u);
}

TEST_F(DirectSoundTest, EachNotificationFreesTheBlockJustPlayed) {
    TestSound s;
    start(s);
    // One block played at a time: notifications 1, 2, 3, 0 in turn.
    const uint32_t expected[] = {0, 320, 640, 960, 0};
    for (uint32_t k = 0; k < 5; k++) {
        ASSERT_EQ(fake.advance(kBlock), 1);
        auto data = block_of(static_cast<uint8_t>(0x10 + k));
        ASSERT_EQ(s.WriteDataToBuf(data.data(), kBlock), 1) << k;
        EXPECT_EQ(s.write_offset(), expected[k]) << k;
        auto c = fake.contents();
        EXPECT_TRUE(all_equal(c, expected[k], expected[k] + kBlock, 0x10 + k)) << k;
    }
}

// A whole turn of the ring while nobody wrote (the player paused): every notification is
// pending and the cursor stands anywhere. Taken lowest first they once put the blocks at
// 960, 0, 320, 640 with the cursor at 0: the first block heard last, the second written
// where the cursor played. The ring is primed again instead, and the blocks are heard in
// the order written.
TEST_F(DirectSoundTest, RingThatRanDryIsPrimedAgainAndPlaysInOrder) {
    TestSound s;
    start(s);
    ASSERT_EQ(fake.advance(kRing + kBlock), 4);  // a whole turn and a block: cursor at 320
    const uint64_t t0 = sys::tick_ms();
    auto first = block_of(0x20);
    ASSERT_EQ(s.WriteDataToBuf(first.data(), kBlock), 1);
    EXPECT_LT(sys::tick_ms() - t0, 100u);  // did not wait
    EXPECT_EQ(fake.play_cursor(), 0u);
    std::vector<uint8_t> heard;
    for (int k = 0; k < 8; k++) {
        auto c = fake.contents();
        heard.push_back(c[fake.play_cursor()]);
        ASSERT_EQ(fake.advance(kBlock), 1) << k;
        auto b = block_of(static_cast<uint8_t>(0x21 + k));
        ASSERT_EQ(s.WriteDataToBuf(b.data(), kBlock), 1) << k;
    }
    const std::vector<uint8_t> expected = {0, 0, 0, 0x20, 0x21, 0x22, 0x23, 0x24};
    EXPECT_EQ(heard, expected);

    // Fewer pending notifications are a writer a little late, not a dry ring: they are
    // kept and taken as usual.
    ASSERT_EQ(fake.advance(2 * kBlock), 2);
    fake.clear_writes();
    for (uint8_t v : {0x30, 0x31}) {
        auto b = block_of(v);
        ASSERT_EQ(s.WriteDataToBuf(b.data(), kBlock), 1);
    }
    auto w = fake.writes();
    ASSERT_EQ(w.size(), 2u);
    EXPECT_FALSE(w[0].whole_buffer);
    EXPECT_FALSE(w[1].whole_buffer);
}

TEST_F(DirectSoundTest, WriteLengthLimits) {
    TestSound s;
    start(s);
    struct Case {
        uint32_t len;
        bool null_data;
        int result;
    };
    const Case cases[] = {{1281, false, 0}, {100000, false, 0}, {0, false, 0}, {kBlock, true, 0},
                          {kRing, false, 1}};
    std::vector<uint8_t> data(2 * kRing);
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 7 + 1);
    for (const Case& c : cases) {
        ASSERT_EQ(fake.advance(kBlock), 1);
        EXPECT_EQ(s.WriteDataToBuf(c.null_data ? nullptr : data.data(), c.len), c.result) << c.len;
    }
    // The whole-ring write went in at notification 1 of the second turn (offset 0) as one span.
    auto c = fake.contents();
    EXPECT_TRUE(std::equal(c.begin(), c.end(), data.begin()));
}

TEST_F(DirectSoundTest, LongWriteWrapsPastTheEndInTwoSpans) {
    TestSound s;
    start(s);
    ASSERT_EQ(fake.advance(2 * kBlock), 2);  // notifications 1 and 2 pending
    auto skip = block_of(0x01);
    ASSERT_EQ(s.WriteDataToBuf(skip.data(), kBlock), 1);  // takes notification 1 (offset 0)
    auto data = block_of(0x77, 1000);
    ASSERT_EQ(s.WriteDataToBuf(data.data(), 1000), 1);    // offset 320, runs to 1320 → wraps 40
    auto w = fake.writes();
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[1].offset, 320u);
    EXPECT_EQ(w[1].bytes.size(), 960u);
    EXPECT_EQ(w[2].offset, 0u);
    EXPECT_EQ(w[2].bytes.size(), 40u);
    auto c = fake.contents();
    EXPECT_TRUE(all_equal(c, 0, 40, 0x77));
    EXPECT_TRUE(all_equal(c, 40, 320, 0x01));
    EXPECT_TRUE(all_equal(c, 320, kRing, 0x77));
}

TEST_F(DirectSoundTest, WriteWaitsForThePlayCursorAndGivesUpAfterTheBoundedWait) {
    TestSound s;
    start(s);
    std::atomic<int> result{-1};
    std::thread writer([&] {
        auto data = block_of(0x33);
        result = s.WriteDataToBuf(data.data(), kBlock);
    });
    sys::sleep_ms(50);
    EXPECT_EQ(result.load(), -1);  // still waiting
    fake.advance(kBlock);
    writer.join();
    EXPECT_EQ(result.load(), 1);

    // Nothing plays any more (a stopped or lost device): the write returns 0 in bounded time.
    auto data = block_of(0x44);
    const uint64_t t0 = sys::tick_ms();
    EXPECT_EQ(s.WriteDataToBuf(data.data(), kBlock), 0);
    const uint64_t waited = sys::tick_ms() - t0;
    EXPECT_GE(waited, CDirectSound::kWriteWaitMs - 20);
    EXPECT_LT(waited, 5000u);
    EXPECT_EQ(fake.writes().size(), 1u);
}

TEST_F(DirectSoundTest, TwoWritersEachTakeTheirOwnNotification) {
    TestSound s;
    start(s);
    std::atomic<int> done{0};
    auto run = [&](uint8_t v) {
        auto data = block_of(v);
        if (s.WriteDataToBuf(data.data(), kBlock) == 1) done++;
    };
    std::thread a(run, 0xA1), b(run, 0xB2);
    sys::sleep_ms(30);
    fake.advance(kBlock);
    fake.advance(kBlock);
    a.join();
    b.join();
    EXPECT_EQ(done.load(), 2);
    auto w = fake.writes();
    ASSERT_EQ(w.size(), 2u);
    EXPECT_NE(w[0].offset, w[1].offset);
    EXPECT_EQ(w[0].offset + w[1].offset, 0u + 320u);
    EXPECT_NE(w[0].bytes[0], w[1].bytes[0]);
}

TEST_F(DirectSoundTest, DeviceCreationRetriesOnlyTheRetryableFailures) {
    struct Case {
        std::vector<Result> results;
        int created;
        int attempts;
    };
    const Case cases[] = {
        {{Result::allocated, Result::allocated, Result::allocated}, 0, 3},
        {{Result::no_driver, Result::no_driver, Result::no_driver, Result::no_driver}, 0, 3},
        {{Result::allocated, Result::no_driver}, 1, 3},
        {{Result::invalid_param}, 0, 1},
        {{Result::allocated, Result::out_of_memory}, 0, 2},
    };
    for (const Case& c : cases) {
        sound::FakeBackend f;
        sound::set_backend(&f);
        f.fail_device_creation(c.results);
        {
            TestSound s;
            _AUDIO_CONFIG fmt = player_format();
            EXPECT_EQ(s.CreateDSound(&fmt, kBlock), c.created);
            EXPECT_EQ(s.IsValid(), c.created);
            EXPECT_EQ(f.device_attempts(), c.attempts);
            EXPECT_EQ(CDirectSound::m_lpDirectSound != nullptr, c.created == 1);
            auto t = f.device_attempt_ms();
            for (size_t i = 1; i < t.size(); i++) EXPECT_GE(t[i] - t[i - 1], 190u) << i;
        }
        EXPECT_EQ(f.live_devices(), 0);
        EXPECT_EQ(f.live_buffers(), 0);
    }
    sound::set_backend(&fake);
}

TEST_F(DirectSoundTest, SecondCreateKeepsTheFormatAndChangesOnlyTheBlockSize) {
    TestSound s;
    _AUDIO_CONFIG first = player_format();
    ASSERT_EQ(s.CreateDSound(&first, kBlock), 1);
    _AUDIO_CONFIG other = {1, 2, 44100, 176400, 4, 16, 0, 0};
    EXPECT_EQ(s.CreateDSound(&other, 160), 1);
    EXPECT_EQ(fake.devices_created(), 1);
    EXPECT_EQ(fake.buffers_created(), 1);
    EXPECT_EQ(s.format().nSamplesPerSec, 8000u);
    EXPECT_EQ(s.format().nChannels, 1);
    EXPECT_EQ(s.block_size(), 160u);
    EXPECT_EQ(s.bytes_per_sec(), 16000u);  // set only when a device is made

    // Stop, then create again: a new device and buffer with the stored format and the
    // byte rate of the record passed in; the next write primes again.
    s.Play(0, 1);
    s.Stop();
    EXPECT_EQ(s.IsValid(), 0);
    EXPECT_EQ(fake.live_devices(), 0);
    EXPECT_EQ(fake.live_buffers(), 0);
    ASSERT_EQ(s.CreateDSound(&other, kBlock), 1);
    EXPECT_EQ(fake.devices_created(), 2);
    EXPECT_EQ(fake.buffers_created(), 2);
    EXPECT_EQ(fake.buffer_format().nSamplesPerSec, 8000u);
    EXPECT_EQ(fake.buffer_format().nChannels, 1);
    EXPECT_EQ(s.bytes_per_sec(), 176400u);
    s.Play(0, 1);
    auto data = block_of(0x55);
    EXPECT_EQ(s.WriteDataToBuf(data.data(), kBlock), 1);
    auto w = fake.writes();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_TRUE(w[0].whole_buffer);
}

TEST_F(DirectSoundTest, BlockSizesThatDoNotFitTheStagingStoreAreRefused) {
    TestSound s;
    _AUDIO_CONFIG f = player_format();
    EXPECT_EQ(s.CreateDSound(&f, 0), 0);
    EXPECT_EQ(s.CreateDSound(&f, 427), 0);
    EXPECT_EQ(s.CreateDSound(nullptr, kBlock), 0);
    EXPECT_EQ(fake.device_attempts(), 0);
    EXPECT_EQ(s.format().nSamplesPerSec, 0u);  // nothing taken over
    EXPECT_EQ(s.CreateDSound(&f, 426), 1);
    EXPECT_EQ(fake.buffer_bytes(), 4u * 426u);
}

TEST_F(DirectSoundTest, HalfBuiltBufferIsGivenBackAndAFurtherCreateFinishesIt) {
    // 0: buffer creation fails, 1: the notification query, 2: the position registration.
    for (int what = 0; what < 3; what++) {
        sound::FakeBackend f;
        sound::set_backend(&f);
        TestSound s;
        if (what == 0) f.fail_buffer_creation(Result::out_of_memory);
        if (what == 1) f.fail_notify_query(Result::no_interface);
        if (what == 2) f.fail_notification_positions(Result::invalid_param);
        _AUDIO_CONFIG fmt = player_format();
        EXPECT_EQ(s.CreateDSound(&fmt, kBlock), 0) << what;
        EXPECT_EQ(f.live_devices(), 1) << what;   // the device stays
        EXPECT_EQ(f.live_buffers(), 0) << what;
        EXPECT_EQ(s.IsValid(), 0);
        auto data = block_of(1);
        EXPECT_EQ(s.WriteDataToBuf(data.data(), kBlock), 1);  // priming still answers 1
        EXPECT_EQ(s.WriteDataToBuf(data.data(), kBlock), 0);  // no buffer
        f.fail_buffer_creation(Result::ok);
        f.fail_notify_query(Result::ok);
        f.fail_notification_positions(Result::ok);
        EXPECT_EQ(s.CreateDSound(&fmt, kBlock), 1) << what;
        EXPECT_EQ(s.IsValid(), 1);
        EXPECT_EQ(f.devices_created(), 1);
    }
    sound::set_backend(&fake);
}

TEST_F(DirectSoundTest, SetPlaySpeedRebuildsAtTheNewRateAndPrimesAgain) {
    TestSound s;
    start(s);
    EXPECT_EQ(s.SetPlaySpeed(1.5f), 1);
    EXPECT_FLOAT_EQ(s.speed(), 1.5f);
    EXPECT_EQ(fake.buffers_created(), 2);
    EXPECT_EQ(fake.buffer_format().nSamplesPerSec, 12000u);
    EXPECT_EQ(fake.buffer_format().nAvgBytesPerSec, 24000u);
    EXPECT_EQ(s.bytes_per_sec(), 24000u);
    EXPECT_TRUE(fake.playing());
    auto data = block_of(0x55);
    EXPECT_EQ(s.WriteDataToBuf(data.data(), kBlock), 1);
    auto w = fake.writes();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_TRUE(w[0].whole_buffer);

    // Rates from the base format, not compounded.
    EXPECT_EQ(s.SetPlaySpeed(0.5f), 1);
    EXPECT_EQ(fake.buffer_format().nSamplesPerSec, 4000u);

    // Factors that give no playable record are refused before anything is released.
    const float bad[] = {0.0f, -1.0f, NAN, INFINITY, 1e-9f, 1e9f};
    for (float b : bad) {
        EXPECT_EQ(s.SetPlaySpeed(b), 0) << b;
        EXPECT_EQ(s.IsValid(), 1) << b;
    }
    EXPECT_EQ(fake.buffers_created(), 3);
    EXPECT_FLOAT_EQ(s.speed(), 0.5f);
}

TEST_F(DirectSoundTest, VolumePauseContinueAndPlayOffsets) {
    TestSound s;
    s.SetMyVolume(-600);  // no buffer yet: nothing
    s.Pause();
    s.Continue();
    s.Play(0, 1);
    EXPECT_FALSE(fake.has_buffer());
    start(s);
    EXPECT_EQ(fake.volume_calls(), 0);
    s.SetMyVolume(-600);
    EXPECT_EQ(fake.volume(), -600);

    fake.advance(2 * kBlock);
    s.Pause();
    EXPECT_FALSE(fake.playing());
    EXPECT_EQ(fake.advance(kBlock), 0);  // a paused buffer does not move
    s.Continue();
    EXPECT_TRUE(fake.playing());
    EXPECT_EQ(fake.play_cursor(), 2 * kBlock);

    // A start offset moves the cursor relative to where it stands: 20 ms = 320 bytes.
    s.Play(20, 1);
    EXPECT_EQ(fake.play_cursor(), 3 * kBlock);
    s.Play(-40, 1);
    EXPECT_EQ(fake.play_cursor(), kBlock);
    s.Play(75, 1);  // 1200 bytes on from 320 → 1520 → wraps to 240
    EXPECT_EQ(fake.play_cursor(), 240u);
}

TEST_F(DirectSoundTest, LostBufferIsRestoredOnceAndThenRefused) {
    TestSound s;
    start(s);
    fake.lose_buffer();
    fake.advance(kBlock);  // a lost buffer does not move
    EXPECT_EQ(fake.restores(), 0);
    s.Play(0, 1);          // play reports lost: one block written, played once more
    EXPECT_EQ(fake.restores(), 1);
    auto calls = fake.calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[calls.size() - 1], "play 1");
    EXPECT_EQ(calls[calls.size() - 2], "restore");

    fake.advance(kBlock);
    fake.lose_buffer();
    auto data = block_of(0x66);
    EXPECT_EQ(s.WriteDataToBuf(data.data(), kBlock), 1);  // lock lost → restore → lock
    EXPECT_EQ(fake.restores(), 2);
    fake.advance(kBlock);
    fake.lose_buffer(/*restore_fails=*/true);
    // The lost buffer stays unplayed; pending notification taken, the write refused.
    EXPECT_EQ(s.WriteDataToBuf(data.data(), kBlock), 0);
    // No notification at all: after the bounded wait a restore is tried.
    const int before = fake.restores();
    EXPECT_EQ(s.WriteDataToBuf(data.data(), kBlock), 0);
    EXPECT_EQ(fake.restores(), before + 1);
}

TEST_F(DirectSoundTest, StopReleasesEverythingAndWakesAWaitingWriter) {
    TestSound s;
    start(s);
    std::atomic<int> result{-1};
    std::thread writer([&] {
        auto data = block_of(0x12);
        result = s.WriteDataToBuf(data.data(), kBlock);
    });
    sys::sleep_ms(30);
    const uint64_t t0 = sys::tick_ms();
    s.Stop();
    writer.join();
    EXPECT_LT(sys::tick_ms() - t0, 400u);  // did not sit out the writer's whole wait
    EXPECT_NE(result.load(), -1);
    EXPECT_EQ(fake.live_buffers(), 0);
    EXPECT_EQ(fake.live_devices(), 0);
    EXPECT_EQ(CDirectSound::m_pDsb, nullptr);
    EXPECT_EQ(CDirectSound::m_pDsNotify, nullptr);
    auto data = block_of(0x12);
    EXPECT_EQ(s.WriteDataToBuf(data.data(), kBlock), 1);  // primes (nothing to write to)
    EXPECT_EQ(s.WriteDataToBuf(data.data(), kBlock), 0);
    s.Stop();  // twice is harmless
}

TEST_F(DirectSoundTest, InstancesShareOneDeviceAndTheLastOneReleasesIt) {
    const uint32_t base = CDirectSound::m_dwInstances.load();
    {
        TestSound a;
        EXPECT_EQ(CDirectSound::m_dwInstances.load(), base + 1);
        _AUDIO_CONFIG f = player_format();
        ASSERT_EQ(a.CreateDSound(&f, kBlock), 1);
        a.Play(0, 1);
        {
            // A second instance starts from no device; what the first made is released
            // rather than left looping.
            TestSound b;
            EXPECT_EQ(CDirectSound::m_dwInstances.load(), base + 2);
            EXPECT_EQ(CDirectSound::m_lpDirectSound, nullptr);
            EXPECT_EQ(fake.live_buffers(), 0);
            EXPECT_EQ(fake.live_devices(), 0);
            auto data = block_of(1);
            EXPECT_EQ(a.WriteDataToBuf(data.data(), kBlock), 1);  // a's priming
            EXPECT_EQ(a.WriteDataToBuf(data.data(), kBlock), 0);  // no buffer
            ASSERT_EQ(b.CreateDSound(&f, kBlock), 1);
            // a's events are not this buffer's: it times out instead of writing.
            EXPECT_EQ(a.WriteDataToBuf(data.data(), kBlock), 0);
        }
        // b's destructor gave back the buffer; the device stays for a.
        EXPECT_EQ(fake.live_buffers(), 0);
        EXPECT_EQ(fake.live_devices(), 1);
    }
    EXPECT_EQ(CDirectSound::m_dwInstances.load(), base);
    EXPECT_EQ(fake.live_devices(), 0);
    EXPECT_EQ(CDirectSound::m_lpDirectSound, nullptr);
}

TEST_F(DirectSoundTest, WriteToBufEndsAtStop) {
    TestSound s;
    start(s);
    std::atomic<int> result{-1};
    std::thread loop([&] { result = s.WriteToBuf(); });
    sys::sleep_ms(30);
    fake.advance(kBlock);
    s.Stop();
    loop.join();
    // 1 after a normal run, 0 where the system refuses a higher thread priority.
    EXPECT_TRUE(result.load() == 1 || result.load() == 0) << result.load();
    EXPECT_EQ(fake.live_buffers(), 0);
}

// ---- RIFF wave images ---------------------------------------------------------

void put32(std::vector<uint8_t>& v, uint32_t x) {
    for (int i = 0; i < 4; i++) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}
void put_tag(std::vector<uint8_t>& v, const char* t) {
    for (int i = 0; i < 4; i++) v.push_back(static_cast<uint8_t>(t[i]));
}
void put_chunk(std::vector<uint8_t>& v, const char* tag, uint32_t len, uint8_t fill = 0) {
    put_tag(v, tag);
    put32(v, len);
    v.insert(v.end(), len + (len & 1), fill);
}

std::vector<uint8_t> wave_image(uint32_t filler_before_data, uint32_t data_len = 64) {
    std::vector<uint8_t> v;
    put_tag(v, "RIFF");
    put32(v, 0);
    put_tag(v, "WAVE");
    put_tag(v, "fmt ");
    put32(v, 16);
    const uint8_t fmt[16] = {1, 0, 1, 0, 0x40, 0x1F, 0, 0, 0x80, 0x3E, 0, 0, 2, 0, 16, 0};
    v.insert(v.end(), fmt, fmt + 16);
    if (filler_before_data) put_chunk(v, "LIST", filler_before_data);
    put_chunk(v, "data", data_len, 0x5A);
    return v;
}

TEST_F(DirectSoundTest, WaveImageChunkWalk) {
    TestSound s;
    const tWAVEFORMATEX* f = nullptr;
    const uint8_t* d = nullptr;
    uint32_t n = 0;

    auto ok = wave_image(0);
    ASSERT_EQ(s.GetWaveData(ok.data(), uint32_t(ok.size()), &f, &d, &n), 1);
    EXPECT_EQ(f->nSamplesPerSec, 8000u);
    EXPECT_EQ(f->nAvgBytesPerSec, 16000u);
    EXPECT_EQ(d, ok.data() + 44);
    EXPECT_EQ(n, 64u);

    // The "data" header at byte 1006 is inside the window, at 1008 it is not.
    // fmt chunk ends at 36; a filler chunk of L bytes puts "data" at 44 + L.
    struct Case {
        uint32_t filler;
        int result;
    };
    const Case cases[] = {{962, 1}, {964, 0}, {2000, 0}};
    for (const Case& c : cases) {
        auto img = wave_image(c.filler);
        EXPECT_EQ(s.GetWaveData(img.data(), uint32_t(img.size()), &f, &d, &n), c.result) << c.filler;
        if (c.result == 0) {
            EXPECT_EQ(d, nullptr);
            EXPECT_EQ(n, 0u);
        }
    }

    // Data before the format, odd chunk lengths padded.
    std::vector<uint8_t> v;
    put_tag(v, "RIFF");
    put32(v, 0);
    put_tag(v, "WAVE");
    put_chunk(v, "junk", 3);
    put_chunk(v, "data", 5, 0x11);
    put_tag(v, "fmt ");
    put32(v, 14);
    v.insert(v.end(), 14, 0);
    // A 14-byte format chunk that ends the image: the 18-byte record would run past it.
    EXPECT_EQ(s.GetWaveData(v.data(), uint32_t(v.size()), &f, &d, &n), 0);
    EXPECT_EQ(d, nullptr);  // nothing half-found is handed out
    EXPECT_EQ(n, 0u);
    put_chunk(v, "pad ", 4);
    ASSERT_EQ(s.GetWaveData(v.data(), uint32_t(v.size()), &f, &d, &n), 1);
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(d, v.data() + 32);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(f), v.data() + 46);
}

TEST_F(DirectSoundTest, WaveImageRejectsDamage) {
    TestSound s;
    const tWAVEFORMATEX* f = nullptr;
    const uint8_t* d = nullptr;
    uint32_t n = 0;
    auto good = wave_image(0);

    auto not_riff = good;
    not_riff[0] = 'X';
    auto not_wave = good;
    not_wave[8] = 'X';
    auto short_fmt = good;
    short_fmt[16] = 12;
    std::vector<uint8_t> tiny(good.begin(), good.begin() + 10);
    for (auto* img : {&not_riff, &not_wave, &short_fmt, &tiny}) {
        EXPECT_EQ(s.GetWaveData(img->data(), uint32_t(img->size()), &f, &d, &n), 0);
        EXPECT_EQ(f, nullptr);
    }
    // Cut off inside the format: refused; cut off inside the data: what is there.
    EXPECT_EQ(s.GetWaveData(good.data(), 30, &f, &d, &n), 0);
    EXPECT_EQ(s.GetWaveData(good.data(), 60, &f, &d, &n), 1);
    EXPECT_EQ(n, 16u);
    // A chunk length near 4 GiB ends the walk instead of wrapping.
    auto huge = wave_image(0);
    huge[40] = huge[41] = huge[42] = huge[43] = 0xFF;
    huge[36] = 'J';
    EXPECT_EQ(s.GetWaveData(huge.data(), uint32_t(huge.size()), &f, &d, &n), 0);

    // The canonical-layout form.
    uint32_t header = 0;
    EXPECT_EQ(s.GetWaveData(good.data(), uint32_t(good.size()), &f, &header), 1);
    EXPECT_EQ(header, 20u);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(f), good.data() + 20);
    EXPECT_EQ(s.GetWaveData(short_fmt.data(), uint32_t(short_fmt.size()), &f, &header), 0);
    EXPECT_EQ(header, 0u);
    EXPECT_EQ(s.GetWaveData(good.data(), 30, &f, &header), 0);
    EXPECT_EQ(s.GetWaveData(nullptr, 100, &f, &header), 0);
}

}  // namespace
