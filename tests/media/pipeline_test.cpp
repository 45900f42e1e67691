// The media callbacks on their own: display copies, pacing without sound, volume,
// state notifications and snapshot requests, with the engine out of the picture.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "audio/direct_sound.h"
#include "h264/h264_decoder.h"
#include "media/pipeline.h"
#include "media/player_state.h"
#include "platform/display/fake_display.h"
#include "platform/sound/fake_sound_device.h"
#include "platform/sys/sys.h"
#include "media/snapshot_capture.h"
#include "video/renderer.h"

namespace {

std::atomic<uint64_t> g_fake_us{0};
uint64_t fake_clock(void*) { return g_fake_us.load(); }

struct Presented {
    std::vector<uint8_t> i420;
    int w = 0, h = 0;
};
std::vector<Presented>* g_presented = nullptr;
std::vector<std::vector<uint8_t>>* g_audio = nullptr;

void keep_present(void*, const uint8_t* i420, int w, int h, uint64_t) {
    if (g_presented) g_presented->push_back({std::vector<uint8_t>(i420, i420 + size_t(w) * h * 3 / 2), w, h});
}
void keep_audio(void*, const uint8_t* pcm, uint32_t bytes, uint64_t) {
    if (g_audio) g_audio->emplace_back(pcm, pcm + bytes);
}

// A window, a renderer over the fake display, a display buffer and a recorder of
// notifications: what the window sets up before a recording plays.
class Pipeline : public ::testing::Test {
protected:
    void SetUp() override {
        reset_player_state();
        renderer_ = RendererCreate();
        g_pRenderer = renderer_;
        g_hVideoWnd = &window_;
        g_hPlayerWnd = &window_;
        g_pDisplayBuffer = NewDisplayBuffer();
        g_bStopped = 0;
        g_bFirstPictureShown = 0;
        MediaObserver o;
        o.onPresent = keep_present;
        o.onAudio = keep_audio;
        MediaSetObserver(&o);
        g_presented = &presented_;
        g_audio = &audio_;
    }
    void TearDown() override {
        MediaSetObserver(nullptr);
        g_presented = nullptr;
        g_audio = nullptr;
        RendererDestroy(renderer_);
        FreeDisplayBuffer(g_pDisplayBuffer);
        delete[] g_pHeldPicture;
        reset_player_state();
        sys::set_tick_source(nullptr, nullptr);
    }

    // A decoded picture in heap planes of exactly its size, so that any read beyond
    // them is caught by the address sanitizer.
    struct Decoded {
        std::vector<uint8_t> y, u, v;
        DecodedPicture pic{};
    };
    // shown_w x shown_h is the size the media information gave (default: the decoder's).
    static std::unique_ptr<Decoded> decoded(int w, int h, int shown_w = -1, int shown_h = -1) {
        auto d = std::make_unique<Decoded>();
        d->y.resize(size_t(w) * h);
        d->u.resize(size_t(w / 2) * (h / 2));
        d->v.resize(d->u.size());
        for (int r = 0; r < h; r++)
            for (int c = 0; c < w; c++) d->y[size_t(r) * w + c] = uint8_t(r * 7 + c);
        for (size_t i = 0; i < d->u.size(); i++) d->u[i] = uint8_t(i * 3), d->v[i] = uint8_t(i * 5 + 1);
        d->pic.planes[0] = d->y.data();
        d->pic.planes[1] = d->u.data();
        d->pic.planes[2] = d->v.data();
        d->pic.strides[0] = w;
        d->pic.strides[1] = d->pic.strides[2] = w / 2;
        d->pic.width_px = uint32_t(shown_w < 0 ? w : shown_w);
        d->pic.height_px = uint32_t(shown_h < 0 ? h : shown_h);
        g_nDecodedWidth = w;
        g_nDecodedHeight = h;
        return d;
    }

    display::FakeWindow window_;
    VideoRenderer* renderer_ = nullptr;
    PlayerNotifyRecorder recorder_;
    std::vector<Presented> presented_;
    std::vector<std::vector<uint8_t>> audio_;
};

TEST_F(Pipeline, DisplayCopiesRowsByStrideAndNeverReadsPastTheDecodedPicture) {
    struct Case { int info_w, info_h, dec_w, dec_h; };
    // A width that is not a multiple of 16 (decoder rows wider than shown), a damaged
    // frame claiming the largest size, and a smaller claim.
    const Case cases[] = {{350, 286, 352, 288}, {4095, 1023, 640, 480}, {320, 240, 640, 480}};
    for (const Case& c : cases) {
        presented_.clear();
        auto d = decoded(c.dec_w, c.dec_h, c.info_w, c.info_h);
        MediaDisplay(&d->pic);
        ASSERT_EQ(presented_.size(), 1u);
        const auto& p = presented_[0];
        ASSERT_EQ(p.w, c.info_w);
        const int w = c.info_w, h = c.info_h;
        const int cw = std::min(w, c.dec_w), ch = std::min(h, c.dec_h);
        for (int r = 0; r < h; r += 7)
            for (int col = 0; col < w; col += 5) {
                uint8_t want = (r < ch && col < cw) ? uint8_t(r * 7 + col) : 0;
                ASSERT_EQ(p.i420[size_t(r) * w + col], want) << c.info_w << " row " << r << " col " << col;
            }
        const uint8_t* u = p.i420.data() + size_t(w) * h;
        for (int r = 0; r < h / 2; r += 3)
            for (int col = 0; col < w / 2; col += 3) {
                uint8_t want = (r < ch / 2 && col < cw / 2) ? uint8_t((size_t(r) * (c.dec_w / 2) + col) * 3) : 128;
                ASSERT_EQ(u[size_t(r) * (w / 2) + col], want) << c.info_w << " chroma row " << r;
            }
    }
}

TEST_F(Pipeline, FirstPictureIsAnnouncedOnceBeforeItIsShown) {
    auto d = decoded(64, 48);
    MediaDisplay(&d->pic);
    MediaDisplay(&d->pic);
    auto msgs = recorder_.messages();
    int first = 0;
    for (auto& m : msgs) first += m.wParam == 0 && m.lParam == NOTIFY_FIRST_PICTURE;
    EXPECT_EQ(first, 1);
    EXPECT_EQ(presented_.size(), 2u);
    EXPECT_EQ(window_.locks, 2);  // both pictures reached the renderer
}

TEST_F(Pipeline, NothingIsShownWithoutPictureSizeOrAfterStopped) {
    auto d = decoded(64, 48, 0, 0);
    MediaDisplay(&d->pic);  // read before any media-information frame
    EXPECT_TRUE(presented_.empty());
    EXPECT_TRUE(recorder_.messages().empty());  // not even the first-picture notice
    d = decoded(64, 48);
    MediaOnState(kPlayerStopped);
    MediaDisplay(&d->pic);
    EXPECT_TRUE(presented_.empty());
    EXPECT_EQ(MediaOutputAudio(std::vector<uint8_t>(320).data(), 320, 0), 0);
    MediaOnState(kPlayerPlaying);
    MediaDisplay(&d->pic);
    EXPECT_EQ(presented_.size(), 1u);
    auto msgs = recorder_.messages();
    ASSERT_GE(msgs.size(), 2u);
    EXPECT_EQ(msgs[0].lParam, NOTIFY_STOPPED);
    EXPECT_EQ(msgs[1].lParam, NOTIFY_PLAYING);
}

TEST_F(Pipeline, WithoutSoundBlocksAreAcceptedAtFiftyPerSecond) {
    sys::set_tick_source(fake_clock, nullptr);
    g_fake_us = 5'000'000;
    g_bPacingStarted = 0;
    std::vector<uint8_t> block(320, 1);
    int accepted = 0;
    uint64_t rel = 0;
    // One second of wall time, offered every 5 ms as the engine does.
    for (int step = 0; step <= 200; step++, g_fake_us += 5000)
        if (MediaOutputAudio(block.data(), 320, rel)) accepted++, rel += 20000;
    EXPECT_EQ(accepted, 50);
    int positions = 0;
    for (auto& m : recorder_.messages()) positions += m.wParam == NOTIFY_POSITION;
    EXPECT_EQ(positions, 50);
    // Falling behind gives a burst of acceptances that catches up.
    g_fake_us += 100'000;
    int burst = 0;
    while (MediaOutputAudio(block.data(), 320, rel)) burst++, rel += 20000;
    EXPECT_EQ(burst, 5);
}

// A recording without sound still moves the time label (positions from its pictures),
// and one without video is timed from its own first sound, not from the device clock.
TEST_F(Pipeline, PositionsCountFromTheRecordingsStartWithoutSoundOrVideo) {
    struct Case { const char* name; int duration_ms; int last_min_ms, last_max_ms; };
    const Case cases[] = {
        {"video_only_320x240", 2966, 2966, 2966},  // the last picture
        {"audio_only", 2960, 2960, 2980},          // the last frame's second sub-frame
    };
    for (const Case& c : cases) {
        recorder_.clear();
        const std::string path = std::string(PELMAR_SOURCE_DIR) + "/tests/data/av/" + c.name + ".av";
        std::snprintf(g_szFileNameA, sizeof g_szFileNameA, "%s", path.c_str());
        ASSERT_EQ(MediaOpen(), 1) << c.name;
        const auto stopped = [&] {
            for (const auto& m : recorder_.messages())
                if (m.wParam == 0 && m.lParam == NOTIFY_STOPPED) return true;
            return false;
        };
        for (int i = 0; i < 1000 && !stopped(); i++) sys::sleep_ms(10);
        AVDestroy(g_pEngine);
        g_pEngine = nullptr;
        EXPECT_TRUE(stopped()) << c.name;
        std::vector<int> positions;
        int duration = -1;
        for (const auto& m : recorder_.messages()) {
            if (m.wParam == NOTIFY_DURATION) duration = int(m.lParam);
            if (m.wParam == NOTIFY_POSITION) positions.push_back(int(m.lParam));
        }
        EXPECT_EQ(duration, c.duration_ms) << c.name;
        ASSERT_GT(positions.size(), 50u) << c.name;
        EXPECT_LE(positions.front(), 40) << c.name;
        EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end())) << c.name;
        EXPECT_GE(positions.back(), c.last_min_ms) << c.name;
        EXPECT_LE(positions.back(), c.last_max_ms) << c.name;
        g_bStopped = 0;
    }
}

// A sound output on the fake device, created, playing and primed, installed as g_pSound
// for the life of the object.
struct PrimedSound {
    sound::FakeBackend fake;
    std::optional<CDirectSound> sound;
    PrimedSound() {
        sound::set_backend(&fake);
        sound.emplace();
        _AUDIO_CONFIG cfg{1, 1, 8000, 16000, 2, 16, 0, 0};
        EXPECT_EQ(sound->CreateDSound(&cfg, 320), 1);
        sound->Play(0, 1);
        EXPECT_EQ(sound->WriteDataToBuf(std::vector<uint8_t>(320).data(), 320), 1);  // priming
        g_pSound = &*sound;
    }
    ~PrimedSound() {
        g_pSound = nullptr;
        sound->Stop();
        sound.reset();
        sound::set_backend(nullptr);
    }
};

TEST_F(Pipeline, VolumeScalesSamplesTruncatingTowardZero) {
    {
        PrimedSound out;
        for (int volume : {100, 50, 0}) {
            out.fake.advance(320);  // a block played: the write below does not wait
            g_nVolume = volume;
            std::vector<int16_t> s(160, 0);
            s[0] = 1001, s[1] = -1001, s[2] = 32767, s[3] = -32768;
            ASSERT_EQ(MediaOutputAudio(reinterpret_cast<uint8_t*>(s.data()), 320, 0), 1) << volume;
        }
    }
    ASSERT_EQ(audio_.size(), 3u);
    auto sample = [&](int block, int i) { return reinterpret_cast<const int16_t*>(audio_[block].data())[i]; };
    EXPECT_EQ(sample(0, 0), 1001);
    EXPECT_EQ(sample(0, 3), -32768);
    EXPECT_EQ(sample(1, 0), 500);
    EXPECT_EQ(sample(1, 1), -500);
    EXPECT_EQ(sample(1, 2), 16383);
    EXPECT_EQ(sample(1, 3), -16384);
    EXPECT_EQ(sample(2, 0), 0);
}

// A block the sound buffer refuses is offered again as the engine holds it: the volume
// once scaled it in place, so every refusal halved it once more at volume 50.
TEST_F(Pipeline, RefusedBlockIsScaledOnceWhenItIsOfferedAgain) {
    std::vector<int16_t> s(160, 0);
    s[0] = 1000, s[1] = -1000;
    {
        PrimedSound out;
        g_nVolume = 50;
        // No block has come free: the buffer refuses after its wait.
        ASSERT_EQ(MediaOutputAudio(reinterpret_cast<uint8_t*>(s.data()), 320, 0), 0);
        out.fake.advance(320);
        ASSERT_EQ(MediaOutputAudio(reinterpret_cast<uint8_t*>(s.data()), 320, 0), 1);
    }
    EXPECT_EQ(s[0], 1000);  // the engine's block is left as it was
    ASSERT_EQ(audio_.size(), 1u);
    const int16_t* played = reinterpret_cast<const int16_t*>(audio_[0].data());
    EXPECT_EQ(played[0], 500);
    EXPECT_EQ(played[1], -500);
}

TEST_F(Pipeline, SnapshotRequestIsServedByTheNextPictureAndClearedEvenOnFailure) {
    auto d = decoded(64, 48);
    ASSERT_TRUE(set_snapshot_path("/nonexistent-folder/x.jpg"));
    g_bSnapshotRequest = 1;
    MediaDisplay(&d->pic);
    EXPECT_EQ(g_bSnapshotRequest, 0);
    EXPECT_EQ(presented_.size(), 1u);  // the picture is still presented
    for (auto& m : recorder_.messages()) EXPECT_NE(m.lParam, NOTIFY_SNAPSHOT_SAVED);

    std::string path = ::testing::TempDir() + "pipeline_snapshot.jpg";
    std::remove(path.c_str());
    ASSERT_TRUE(set_snapshot_path(path.c_str()));
    g_bSnapshotRequest = 1;
    MediaDisplay(&d->pic);
    EXPECT_EQ(g_bSnapshotRequest, 0);
    EXPECT_TRUE(sys::path_exists(path));
    int saved = 0;
    for (auto& m : recorder_.messages()) saved += m.lParam == NOTIFY_SNAPSHOT_SAVED;
    EXPECT_EQ(saved, 1);
    std::remove(path.c_str());
}

TEST_F(Pipeline, EachPictureIsShownAndHeldAtItsOwnSize) {
    // A media-information frame read meanwhile changes nothing for pictures already
    // queued: the display, the held picture and snapshots follow the picture's own size.
    const uint8_t vga[6] = {0x00, 0x20, 0x00, 0x28, 0xE0, 0x01};  // 640 x 480
    EXPECT_EQ(MediaOnMediaInfo(vga), 1);
    auto small = decoded(352, 288);
    MediaDisplay(&small->pic);
    ASSERT_EQ(presented_.size(), 1u);
    EXPECT_EQ(presented_[0].w, 352);
    EXPECT_EQ(presented_[0].h, 288);
    EXPECT_EQ(presented_[0].i420, std::vector<uint8_t>(g_pDisplayBuffer, g_pDisplayBuffer + 352 * 288 * 3 / 2));
    EXPECT_EQ(g_nPictureWidth.load(), 352);
    EXPECT_EQ(g_nPictureHeight.load(), 288);
    MediaHoldPicture();
    ASSERT_NE(g_pHeldPicture, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(g_pHeldPicture, g_pHeldPicture + 352 * 288 * 3 / 2), presented_[0].i420);

    auto large = decoded(640, 480);
    MediaDisplay(&large->pic);
    ASSERT_EQ(presented_.size(), 2u);
    EXPECT_EQ(presented_[1].w, 640);
    EXPECT_EQ(g_nPictureHeight.load(), 480);
}

// In the window nothing watches the display buffer: the decoder's planes go to the
// renderer as they are, and the held picture is the one shown last even though the
// decoder has reused its planes since and the window re-presented an older held
// picture in between.
TEST_F(Pipeline, HeldPictureIsTheOneShownLastWhenOnlyTheRendererKeptIt) {
    MediaSetObserver(nullptr);
    auto d = decoded(352, 288);
    std::vector<uint8_t> shown(d->y);
    shown.insert(shown.end(), d->u.begin(), d->u.end());
    shown.insert(shown.end(), d->v.begin(), d->v.end());
    MediaDisplay(&d->pic);
    EXPECT_EQ(std::count(g_pDisplayBuffer, g_pDisplayBuffer + shown.size(), 0), ptrdiff_t(shown.size()))
        << "the display buffer was written";
    std::fill(d->y.begin(), d->y.end(), 1);
    std::fill(d->u.begin(), d->u.end(), 2);
    std::fill(d->v.begin(), d->v.end(), 3);
    const std::vector<uint8_t> older(shown.size(), 77);
    MediaPresentPicture(older.data());
    MediaHoldPicture();
    ASSERT_NE(g_pHeldPicture, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(g_pHeldPicture, g_pHeldPicture + shown.size()), shown);
    ASSERT_FALSE(window_.blits.empty());
    EXPECT_EQ(window_.blits.back().memory[0], 77) << "the older picture was not drawn";

    // A snapshot request takes the display buffer again, and so does the held picture.
    ASSERT_TRUE(set_snapshot_path("/nonexistent-folder/x.jpg"));
    g_bSnapshotRequest = 1;
    MediaDisplay(&d->pic);
    EXPECT_EQ(g_bSnapshotRequest, 0);
    EXPECT_EQ(g_pDisplayBuffer[0], 1);
    std::fill(g_pDisplayBuffer, g_pDisplayBuffer + shown.size(), 9);
    MediaHoldPicture();
    EXPECT_EQ(g_pHeldPicture[0], 9);
}

TEST_F(Pipeline, HeldNotificationsGoOutInOrderOrNotAtAll) {
    hold_player_notify();
    post_player_event(NOTIFY_PLAYING);
    post_player_event(NOTIFY_STOPPED);
    hold_player_notify_second(NOTIFY_DURATION, 4960);
    EXPECT_EQ(recorder_.count(), 0u);
    release_player_notify();
    post_player_event(NOTIFY_FIRST_PICTURE);  // straight out again
    hold_player_notify();
    post_player_event(NOTIFY_PLAYING);
    drop_player_notify();
    post_player_event(NOTIFY_STOPPED);
    release_player_notify();
    auto m = recorder_.messages();
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m[0].lParam, NOTIFY_PLAYING);
    EXPECT_EQ(m[1].wParam, NOTIFY_DURATION);
    EXPECT_EQ(m[1].lParam, 4960);
    EXPECT_EQ(m[2].lParam, NOTIFY_STOPPED);
    EXPECT_EQ(m[3].lParam, NOTIFY_FIRST_PICTURE);
}

// MediaOpen says why a file cannot be played, and the window hears nothing of an engine
// that was closed again at once; a recording is announced Playing, then its duration.
TEST_F(Pipeline, OpenTellsWhyAFileCannotBePlayed) {
    const std::string dir = ::testing::TempDir();
    const std::string text = dir + "pipeline_text.av";
    {
        std::FILE* f = std::fopen(text.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs("not a recording\n", f);
        std::fclose(f);
    }
    // A FIFO without a writer and a device behind a .av name once blocked the open for ever.
    const std::string tag = std::to_string(getpid());
    const std::string fifo = dir + "pipeline_fifo_" + tag + ".av", zero = dir + "pipeline_zero_" + tag + ".av";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(symlink("/dev/zero", zero.c_str()), 0);
    struct Case { std::string path; int failure; };
    const Case cases[] = {{dir + "pipeline_missing.av", ENOENT}, {dir, EISDIR}, {text, kOpenNoRecording},
                          {fifo, kOpenNotRegularFile}, {zero, kOpenNotRegularFile}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        recorder_.clear();
        std::snprintf(g_szFileNameA, sizeof g_szFileNameA, "%s", c.path.c_str());
        EXPECT_EQ(MediaOpen(), 0);
        EXPECT_EQ(g_nOpenFailure, c.failure);
        EXPECT_EQ(g_pEngine, nullptr);
        EXPECT_EQ(recorder_.count(), 0u);
        if (!g_pDisplayBuffer) g_pDisplayBuffer = NewDisplayBuffer();  // freed by the close
    }
    std::remove(text.c_str());
    std::remove(fifo.c_str());
    std::remove(zero.c_str());

    recorder_.clear();
    std::snprintf(g_szFileNameA, sizeof g_szFileNameA, "%s", PELMAR_SOURCE_DIR "/tests/data/av/clean_640x480.av");
    ASSERT_EQ(MediaOpen(), 1);
    ASSERT_NE(g_pEngine, nullptr);
    ASSERT_TRUE(recorder_.wait_for_count(2, 5000));
    AVDestroy(g_pEngine);
    g_pEngine = nullptr;
    g_pDisplayBuffer = NewDisplayBuffer();
    auto m = recorder_.messages();
    EXPECT_EQ(m[0].wParam, 0u);
    EXPECT_EQ(m[0].lParam, NOTIFY_PLAYING);
    EXPECT_EQ(m[1].wParam, NOTIFY_DURATION);
    EXPECT_EQ(m[1].lParam, 4960);
}

TEST_F(Pipeline, PayloadWithoutPictureReturnsAtOnce) {
    // With the clock frozen, a retry loop bounded by elapsed time would never end.
    sys::set_tick_source(fake_clock, nullptr);
    ASSERT_EQ(MediaInitDecoders(), 1);
    // A lone sequence parameter set: no picture can come of it.
    const uint8_t sps[] = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1E, 0xD9, 0x00, 0xA0, 0x47, 0xFE, 0xC8};
    DecodedPicture pic{};
    EXPECT_EQ(MediaDecodeVideo(sps, sizeof sps, 1234, &pic), 0);
    EXPECT_EQ(MediaDecodeVideo(nullptr, 0, 0, &pic), 0);
    MediaExitDecoders();
    EXPECT_EQ(g_pDecoder, nullptr);
    EXPECT_EQ(g_pDisplayBuffer, nullptr);
    g_pDisplayBuffer = NewDisplayBuffer();  // TearDown frees it
}

}  // namespace
