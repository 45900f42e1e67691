// The background job on an open recording (its facts, then its SHA-256) and the media
// session that owns it: started on open, cancelled and joined on close, told to the
// driver once each through its message queue.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "format/sha256.h"
#include "media/file_hash.h"
#include "media/player_state.h"
#include "media/session.h"
#include "media/snapshot_capture.h"
#include "tests/engine/fixtures.h"

namespace {

using fixture::kBase;

// What a job's callback heard, in order; the callback runs on the job's thread.
struct Events {
    std::mutex lock;
    std::vector<FileHashJob::Event> seen;
    FileHashJob::Callback callback() {
        return [this](FileHashJob::Event e) {
            std::lock_guard lk(lock);
            seen.push_back(e);
        };
    }
    std::vector<FileHashJob::Event> get() {
        std::lock_guard lk(lock);
        return seen;
    }
};

bool wait_until(const std::function<bool()>& done, int timeout_ms = 20000) {
    for (int i = 0; i < timeout_ms / 5; i++) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

// A recording of 25 pictures a second with sound, padded with random bytes after its
// end so that the digest pass takes several reads and a part read.
std::string write_recording(const fixture::TempDir& dir, const std::string& name, size_t padding) {
    avw::FrameBuilder b;
    b.media_info(320, 240);
    for (int i = 0; i < 50; i++)
        b.data(kBase + i * 40000, kBase + i * 40000, {fixture::amr()},
               i % 25 ? fixture::delta_payload(200) : fixture::key_payload(200));
    std::mt19937 rng(7);
    fixture::Bytes pad(padding);
    for (auto& v : pad) v = static_cast<uint8_t>(rng());
    b.raw(pad);
    const std::string path = dir.file(name);
    EXPECT_TRUE(b.save(path));
    return path;
}

TEST(FileHashJob, FactsThenTheDigestOfTheWholeFile) {
    fixture::TempDir dir;
    const std::string path = write_recording(dir, "rec.av", 3 * FileHashJob::kReadBytes + 123);
    std::string want;
    ASSERT_EQ(av::sha256_file(path, &want), av::HashResult::kDone);

    Events events;
    FileHashJob job;
    job.Start(path, events.callback());
    ASSERT_TRUE(wait_until([&] { return events.get().size() == 2; }));
    job.Stop();
    EXPECT_EQ(events.get(), (std::vector<FileHashJob::Event>{FileHashJob::Event::kFacts, FileHashJob::Event::kHashed}));
    ASSERT_NE(job.Facts(), nullptr);
    EXPECT_EQ(job.Facts()->name, "rec.av");
    EXPECT_EQ(job.Facts()->video_payloads, 50u);
    EXPECT_EQ(job.Facts()->key_frames, 2u);
    const av::HashState h = job.Hash();
    EXPECT_EQ(h.kind, av::HashState::kDone);
    EXPECT_EQ(h.hex, want);
    EXPECT_EQ(job.HashProgress(), 1.0);
    EXPECT_EQ(job.HashedBytes(), job.SizeBytes());

    // Started again on a file that is gone: no facts, and the digest cannot be made.
    Events again;
    job.Start(dir.file("missing.av"), again.callback());
    ASSERT_TRUE(wait_until([&] { return again.get().size() == 2; }));
    job.Stop();
    EXPECT_TRUE(job.FactsReady());
    EXPECT_EQ(job.Facts(), nullptr);
    EXPECT_EQ(job.Hash().kind, av::HashState::kFailed);
}

// Stop cancels a pass under way: nothing more is published or called back, and the
// thread is joined (a large file of zeros would take many seconds to hash).
TEST(FileHashJob, StopCancelsThePassUnderWay) {
    fixture::TempDir dir;
    const std::string path = dir.file("zeros.av");
    ASSERT_TRUE(fixture::write_sparse(path, 16ull << 30, {}));
    Events events;
    FileHashJob job;
    job.Start(path, events.callback());
    ASSERT_TRUE(wait_until([&] { return job.HashedBytes() > 0; }));
    const av::HashState running = job.Hash();
    EXPECT_EQ(running.kind, av::HashState::kRunning);
    EXPECT_LT(running.progress, 1.0);
    job.Stop();
    EXPECT_FALSE(job.Running());
    EXPECT_EQ(job.Hash().kind, av::HashState::kRunning);  // never done
    EXPECT_EQ(events.get(), std::vector<FileHashJob::Event>{FileHashJob::Event::kFacts});
}

// Stand-ins for the engine side: an open succeeds without an engine thread.
struct OpenOnly : MediaServices {
    int engine = 0, renderer = 0;
    int SetupSnapshotDir(std::string& dir) override { dir.clear(); return 0; }
    std::string Capture(const std::string&, std::wstring&, bool, bool) override { return {}; }
    VideoRenderer* CreateRenderer() override { return reinterpret_cast<VideoRenderer*>(&renderer); }
    void DestroyRenderer(VideoRenderer*) override {}
    CDirectSound* NewSound() override { return nullptr; }
    int CreateSound(CDirectSound*) override { return 0; }
    void PlaySound(CDirectSound*) override {}
    void WriteSound(CDirectSound*, const uint8_t*, uint32_t) override {}
    void StopSound(CDirectSound*) override {}
    void DeleteSound(CDirectSound*) override {}
    int MediaOpen() override {
        g_pEngine = reinterpret_cast<PlayerContext*>(&engine);
        return 1;
    }
    int Control(PlayerContext*, int) override { return 1; }
    int Seek(PlayerContext*, uint64_t) override { return 1; }
    int Close(PlayerContext*) override { return 1; }
    void HoldPicture() override {}
    void PresentPicture(const uint8_t*) override {}
};

struct HeardFacts : SessionListener {
    int facts = 0, hashed = 0;
    std::string hex;
    void OnFileFacts() override { facts++; }
    void OnFileHashed(const av::HashState& h) override {
        hashed++;
        hex = h.hex;
    }
};

class SessionFacts : public ::testing::Test {
protected:
    void SetUp() override {
        reset_player_state();
        session.SetListener(&heard);
        ASSERT_TRUE(session.CreateOutputs(false));
        session.Publish(&window, &window);
    }
    void TearDown() override {
        session.ShutDown();
        clear_snapshot_source();
        reset_player_state();
    }
    // Hands every notification posted so far to the session, as the driver does.
    void Pump(PlayerNotifyRecorder& rec, size_t from = 0) {
        const auto messages = rec.messages();
        for (size_t i = from; i < messages.size(); i++) session.HandleNotification(messages[i].wParam, messages[i].lParam);
    }
    int window = 0;
    OpenOnly services;
    HeardFacts heard;
    MediaSession session{services};
};

TEST_F(SessionFacts, OpenStartsTheJobAndTheDriverHearsEachResultOnce) {
    fixture::TempDir dir;
    const std::string path = write_recording(dir, "a.av", 1000);
    std::string want;
    ASSERT_EQ(av::sha256_file(path, &want), av::HashResult::kDone);
    PlayerNotifyRecorder rec;
    ASSERT_TRUE(session.SetFile(path));
    ASSERT_TRUE(session.Open());
    ASSERT_TRUE(rec.wait_for_count(2, 20000));
    const auto messages = rec.messages();
    EXPECT_EQ(messages[0].lParam, NOTIFY_FILE_FACTS);
    EXPECT_EQ(messages[1].lParam, NOTIFY_FILE_HASHED);
    Pump(rec);
    Pump(rec);  // a repeated post tells nothing new
    EXPECT_EQ(heard.facts, 1);
    EXPECT_EQ(heard.hashed, 1);
    EXPECT_EQ(heard.hex, want);
    EXPECT_EQ(session.HashHex(), want);
    EXPECT_EQ(session.HashProgress(), 1.0);
    ASSERT_NE(session.Facts(), nullptr);
    EXPECT_EQ(session.Facts()->first_us, kBase);
    const std::string text = session.FactsText();
    EXPECT_EQ(text.rfind("Name: a.av\n", 0), 0u) << text;
    EXPECT_NE(text.find("SHA-256: " + want + "\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("Read error"), std::string::npos) << text;
    // A read that fails while playing is damage too.
    g_nReadError = EIO;
    g_nReadErrorOffset = 900;
    session.HandleNotification(0, NOTIFY_READ_ERROR);
    EXPECT_NE(session.FactsText().find("Read error: at 900, nothing after it was read\n"), std::string::npos)
        << session.FactsText();
    // Snapshots from now on carry the source, its start and its fingerprint.
    EXPECT_EQ(snapshot_metadata(kBase + 40000).comment,
              "Recording: a.av; position: 0:00:00.040; recorded: 2023-11-14 22:13:20.040; source SHA-256: " + want);

    // Closing drops all of it; the posts already queued then tell nothing.
    session.Close();
    EXPECT_EQ(session.Facts(), nullptr);
    EXPECT_EQ(session.HashHex(), "");
    EXPECT_EQ(session.FactsText(), "");
    EXPECT_EQ(snapshot_metadata(kBase).comment, "");
    Pump(rec);
    EXPECT_EQ(heard.facts, 1);
    EXPECT_EQ(heard.hashed, 1);
}

// Opening another recording while the first is still being hashed cancels that pass:
// what the driver then hears is the second file's.
TEST_F(SessionFacts, ReopeningCancelsThePassOfTheFileBefore) {
    fixture::TempDir dir;
    const std::string zeros = dir.file("zeros.av");
    ASSERT_TRUE(fixture::write_sparse(zeros, 16ull << 30, {}));
    const std::string small = write_recording(dir, "b.av", 10);
    std::string want;
    ASSERT_EQ(av::sha256_file(small, &want), av::HashResult::kDone);
    PlayerNotifyRecorder rec;
    ASSERT_TRUE(session.SetFile(zeros));
    ASSERT_TRUE(session.Open());
    ASSERT_TRUE(wait_until([&] { return session.HashProgress() > 0; }));
    ASSERT_TRUE(session.SetFile(small));
    ASSERT_TRUE(session.Open());
    ASSERT_TRUE(wait_until([&] { return !session.HashHex().empty(); }));
    ASSERT_TRUE(rec.wait_for_count(3, 20000));  // facts of the first; facts and digest of the second
    Pump(rec);
    EXPECT_EQ(heard.hashed, 1);
    EXPECT_EQ(heard.hex, want);
    ASSERT_NE(session.Facts(), nullptr);
    EXPECT_EQ(session.Facts()->name, "b.av");
}

}  // namespace
