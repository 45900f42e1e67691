// The capture side of snapshots: the player state read, the folder and the file name
// chosen, the picture buffer layout handed to the writer, the notification posted.
#include "media/snapshot_capture.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "media/player_state.h"
#include "tests/snapshot/guarded_buffer.h"
#include "tests/snapshot/jpeg_probe.h"

namespace fs = std::filesystem;

namespace {

// Tests snapshots from the encoder up to the capture command, using synthetic pictures in the
// player's buffer layout and reading the JPEGs back with libjpeg. Settings travel through global
// state: picture size, buffer pointers, quality, path, source and the request flag, which is why
// the fixtures set them up and reset them around each test. While playing, OnCapture only chooses
// the path and raises the flag; serve_request then stands for the display path, encoding, posting
// the event and lowering the flag. While paused, OnCapture encodes the held picture itself. The
// variable here only lends its address as a window handle.
int g_window_object;

// A picture with smooth areas, edges and fine texture, in the picture buffer layout,
// followed by garbage in the rest of the buffer (the rows libjpeg may read below).
void fill_picture(std::vector<uint8_t>& buf, int w, int h) {
    // A fixed seed makes each run produce the same picture. The top four bits of the generator are
    // used, so the noise is 0..15.
    uint32_t seed = 12345;
    auto noise = [&] { seed = seed * 1664525u + 1013904223u; return int(seed >> 28); };
    // The whole buffer gets the garbage pattern first; the loops below then overwrite just the
    // three planes.
    for (size_t i = 0; i < buf.size(); i++) buf[i] = static_cast<uint8_t>(0xA5 ^ (i * 7));
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            // A ramp across the width, a checkerboard of 32-pixel squares and noise. The largest
            // sum is 16 + 179 + 20 + 15 = 230, so the luma stays within the limited range.
            int v = 16 + (x * 180) / w + ((y / 32 + x / 32) % 2 ? 20 : 0) + noise();
            buf[size_t(y) * w + x] = static_cast<uint8_t>(std::min(v, 235));
        }
    const size_t u0 = picture_u_offset(w, h), v0 = picture_v_offset(w, h);
    for (int y = 0; y < h / 2; y++)
        for (int x = 0; x < w / 2; x++) {
            // U rises down the picture to at most 64 + 127 + 15 = 206, and V falls across it from
            // 200 to no less than 73, both inside 16..240. The different directions make swapped
            // planes or swapped axes show up in the comparison.
            buf[u0 + size_t(y) * (w / 2) + x] = static_cast<uint8_t>(64 + (y * 128) / (h / 2) + noise());
            buf[v0 + size_t(y) * (w / 2) + x] = static_cast<uint8_t>(200 - (x * 128) / (w / 2));
        }
}

// Peak signal-to-noise ratio in dB over n samples, both arrays holding at least that many. A mean
// squared error of 1 gives about 48.1 dB, and the limit of 45 dB used below allows about 2.06.
double psnr(const uint8_t* a, const uint8_t* b, size_t n) {
    double se = 0;
    for (size_t i = 0; i < n; i++) se += double(a[i] - b[i]) * double(a[i] - b[i]);
    // Identical data would divide by zero, so 99 stands for a perfect match.
    if (se == 0) return 99;
    return 10 * std::log10(255.0 * 255.0 / (se / double(n)));
}

using snaptest::GuardedBuffer;

class Snapshot : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/pelmar-snap-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    // The player state is global and would otherwise carry over into the next test in the same
    // process.
    void TearDown() override {
        sys::set_local_time_override(nullptr);
        clear_snapshot_source();
        reset_player_state();
        set_snapshot_path("");
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    size_t files_in(const std::string& d) const {
        std::error_code ec;
        size_t n = 0;
        // A folder that cannot be opened sets ec and counts as 0 files.
        for (auto it = fs::directory_iterator(d, ec); !ec && it != fs::directory_iterator(); ++it) ++n;
        return n;
    }
    std::string dir_;
};

TEST_F(Snapshot, EncodesTheBufferAtThePictureSizeInTheColourOfTheState) {
    // The snapshot holds the picture's samples stretched to JFIF's full range, or as
    // they are when they already use it. An odd width has chroma rows of w / 2 bytes,
    // as the display path copies them.
    struct Size { int w, h; };
    for (Size s : {Size{640, 480}, Size{641, 481}})
        for (bool full : {false, true}) {
            SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h) + (full ? " full range" : " limited range"));
            std::vector<uint8_t> buf(kDisplayBufferBytes);
            fill_picture(buf, s.w, s.h);
            g_nPictureWidth = s.w;
            g_nPictureHeight = s.h;
            set_snapshot_colour({.full_range = full});
            const std::string path = dir_ + "/q100_" + std::to_string(s.w) + ".jpg";
            ASSERT_TRUE(set_snapshot_path(path.c_str()));
            ASSERT_EQ(EncodeSnapshot(buf.data(), 100), 1);
            set_snapshot_colour({});

            RawPlanes out;
            std::string error;
            ASSERT_TRUE(decode_raw_planes(path, &out, &error)) << error;
            ASSERT_EQ(out.width, s.w);
            ASSERT_EQ(out.height, s.h);
            // Chroma sizes round down: 641x481 has 320 x 240 = 76800 bytes in each chroma plane.
            const size_t l = picture_luma_bytes(s.w, s.h), c = size_t(s.w / 2) * size_t(s.h / 2);
            // The planes are gathered from their offsets in the buffer into one packed I420
            // picture, the form that full_range_i420 takes and in which the decoded planes can be
            // compared.
            std::vector<uint8_t> packed(buf.begin(), buf.begin() + l);
            packed.insert(packed.end(), buf.begin() + picture_u_offset(s.w, s.h),
                          buf.begin() + picture_u_offset(s.w, s.h) + c);
            packed.insert(packed.end(), buf.begin() + picture_v_offset(s.w, s.h),
                          buf.begin() + picture_v_offset(s.w, s.h) + c);
            const std::vector<uint8_t> want = full ? packed : full_range_i420(packed.data(), s.w, s.h);
            const double py = psnr(out.y.data(), want.data(), l);
            const double pu = psnr(out.u.data(), want.data() + l, c);
            const double pv = psnr(out.v.data(), want.data() + l + c, c);
            EXPECT_GE(py, 45.0);
            EXPECT_GE(pu, 45.0);
            EXPECT_GE(pv, 45.0);
            std::printf("%dx%d %s PSNR Y %.2f U %.2f V %.2f dB\n", s.w, s.h, full ? "full" : "limited", py, pu, pv);
        }
}

// Each snapshot says where its picture comes from: the recording, the picture's position
// once the recording's start is known, its recording time (as EXIF DateTimeOriginal when
// the clock reads as a date), and the source's fingerprint once computed.
TEST_F(Snapshot, CarriesItsSourcePositionRecordingTimeAndFingerprint) {
    // Microseconds since 1970: 1700000000 s is 2023-11-14 22:13:20 UTC. A picture 6640000 us later
    // is therefore recorded at 22:13:26.640 and, when the start equals this base, sits at position
    // 0:00:06.640.
    constexpr uint64_t kBase = 1700000000000000ull;
    std::vector<uint8_t> buf(kDisplayBufferBytes);
    fill_picture(buf, 64, 48);
    g_nPictureWidth = 64;
    g_nPictureHeight = 48;
    const std::string sha(64, 'c');
    struct Case {
        const char* name;
        uint64_t start;  // UINT64_MAX: not known
        std::string sha;
        uint64_t picture_us;
        std::string comment;  // empty: no source, no metadata at all
        std::string date, subsec;
    };
    const Case cases[] = {
        {"", 0, "", kBase, "", "", ""},
        {"rec.av", UINT64_MAX, "", kBase + 6640000, "Recording: rec.av; recorded: 2023-11-14 22:13:26.640",
         "2023:11:14 22:13:26", "640"},
        {"rec.av", kBase, sha, kBase + 6640000,
         "Recording: rec.av; position: 0:00:06.640; recorded: 2023-11-14 22:13:26.640; source SHA-256: " + sha,
         "2023:11:14 22:13:26", "640"},
        // A clock that counts from the device's start is no date.
        {"rec.av", 2000000, "", 14500000, "Recording: rec.av; position: 0:00:12.500; recorded: 00:00:14.500", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.comment);
        // The source is named before its start and fingerprint, which count for nothing without
        // one. Naming it again must also drop the earlier details: the last case follows one with
        // a fingerprint and expects none.
        set_snapshot_source(c.name);
        if (c.start != UINT64_MAX) set_snapshot_source_start(c.start);
        if (!c.sha.empty()) set_snapshot_source_sha256(c.sha);
        set_snapshot_picture_time(c.picture_us);
        const snapshot::JpegMetadata m = snapshot_metadata(c.picture_us);
        EXPECT_EQ(m.comment, c.comment);
        EXPECT_EQ(m.date_time_original, c.date);
        EXPECT_EQ(m.subsec_time_original, c.subsec);

        const std::string path = dir_ + "/source.jpg";
        ASSERT_TRUE(set_snapshot_path(path.c_str()));
        ASSERT_EQ(EncodeSnapshot(buf.data(), 100), 1);
        std::string com;
        bool exif = false;
        for (const JpegMarker& k : list_markers(read_file(path))) {
            // 0xFE is the JPEG comment segment and 0xE1 is APP1, where EXIF is stored.
            if (k.code == 0xFE) com.assign(k.payload.begin(), k.payload.end());
            if (k.code == 0xE1) exif = true;
        }
        EXPECT_EQ(com, c.comment);
        // EXIF is expected for each named source, even in the last case, where there is no date to
        // put in it.
        EXPECT_EQ(exif, !c.comment.empty());
    }
    // A start or a fingerprint without a source (a job that outlived its recording)
    // adds nothing.
    clear_snapshot_source();
    set_snapshot_source_start(kBase);
    set_snapshot_source_sha256(sha);
    EXPECT_EQ(snapshot_metadata(kBase).comment, "");
}

TEST_F(Snapshot, ReadsNoFurtherThanTheRowsBelowThePicture) {
    // Exactly sized buffers followed by a guard page: any read past them crashes.
    struct Case { int w, h, imcu_rows; };
    // The last number is the count of 16-line rows of blocks, rounded up: 1000 lines need 63 rows
    // (1008 lines) and 1079 need 68.
    const Case cases[] = {{1280, 1000, 63}, {640, 480, 30}, {17, 9, 1}, {2, 2, 1},
                          {1918, 1079, 68}, {4095, 1023, 64}, {1920, 1080, 68}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        GuardedBuffer buf(snapshot_buffer_bytes(c.w, c.h));
        ASSERT_NE(buf.data(), nullptr);
        ASSERT_GE(buf.size(), picture_total_bytes(c.w, c.h));
        // The picture is built in a vector of the same size, because fill_picture takes one, and
        // then copied in front of the guard page.
        std::vector<uint8_t> picture(buf.size());
        fill_picture(picture, c.w, c.h);
        std::copy(picture.begin(), picture.end(), buf.data());
        const std::string path = dir_ + "/tight.jpg";
        // Starts at a value no encode can report, so a count that was left unset is noticed.
        int rows = -1;
        ASSERT_EQ(encode_snapshot_file(path.c_str(), buf.data(), buf.size(), c.w, c.h, 100, &rows), 1);
        EXPECT_EQ(rows, c.imcu_rows);
        RawPlanes out;
        std::string error;
        ASSERT_TRUE(decode_raw_planes(path, &out, &error)) << error;
        EXPECT_EQ(out.width, c.w);
        EXPECT_EQ(out.height, c.h);
        // Below one block the garbage past the picture shares its DCT blocks (and the
        // stretch to the full range makes every error 255/219 larger).
        const std::vector<uint8_t> want = full_range_i420(buf.data(), c.w, c.h);
        // Sizes narrower than 16 need only 30 dB and those lower than 16 only 42 dB: 2x2 falls
        // under the first limit, 17x9 under the second.
        EXPECT_GE(psnr(out.y.data(), want.data(), picture_luma_bytes(c.w, c.h)),
                  c.w < 16 ? 30.0 : c.h < 16 ? 42.0 : 45.0);
    }
    // Every small size, odd ones included, against the guard page.
    for (int w = 1; w <= 40; w++)
        for (int h = 1; h <= 40; h += (w % 3) + 1) {
            GuardedBuffer buf(snapshot_buffer_bytes(w, h));
            std::fill(buf.data(), buf.data() + buf.size(), uint8_t(0x80));
            // The row count is optional; null is passed here.
            ASSERT_EQ(encode_snapshot_file((dir_ + "/small.jpg").c_str(), buf.data(), buf.size(),
                                           w, h, 100, nullptr), 1) << w << "x" << h;
        }
    // 63 block rows take 504 chroma rows where the picture has 500, so the last plane is read 4
    // rows of 640 bytes past its end. That makes 1920000 + 2560 bytes. The extra luma rows fall
    // into the chroma planes that follow and need no space of their own.
    EXPECT_EQ(snapshot_buffer_bytes(1280, 1000), 1280u * 1000 * 3 / 2 + 4 * 640);
    EXPECT_LE(snapshot_buffer_bytes(4095, 1023), kDisplayBufferBytes);
}

TEST_F(Snapshot, WithoutAPictureSizeABufferOrAPathNothingIsWritten) {
    std::vector<uint8_t> buf(kDisplayBufferBytes);
    const std::string path = dir_ + "/refused.jpg";
    ASSERT_TRUE(set_snapshot_path(path.c_str()));
    EXPECT_EQ(EncodeSnapshot(buf.data(), 100), 0);  // no picture size yet
    g_nPictureWidth = 640;
    g_nPictureHeight = 480;
    EXPECT_EQ(EncodeSnapshot(nullptr, 100), 0);
    EXPECT_FALSE(fs::exists(path));
    // An empty path is accepted as a setting, but leaves the encoder with nowhere to write.
    ASSERT_TRUE(set_snapshot_path(""));
    EXPECT_EQ(EncodeSnapshot(buf.data(), 100), 0);
    // A buffer shorter than the rows the writer reads.
    int rows = -1;
    // 480 lines are exactly 30 block rows, so no rows below the picture are needed and the stated
    // size is just one byte short. The vector itself is larger; only the size passed in causes the
    // refusal.
    EXPECT_EQ(encode_snapshot_file(path.c_str(), buf.data(), picture_total_bytes(640, 480) - 1, 640, 480,
                                   100, &rows), 0);
    EXPECT_EQ(rows, 0);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(files_in(dir_), 0u);
}

TEST(SnapshotName, FormatsTheLocalTime) {
    struct Case { sys::LocalTime t; const char* name; };
    const Case cases[] = {
        {{2013, 1, 13, 14, 25, 1, 7}, "/20130113_142501_007.jpg"},
        {{2026, 12, 31, 23, 59, 59, 999}, "/20261231_235959_999.jpg"},
        {{2000, 2, 29, 0, 0, 0, 0}, "/20000229_000000_000.jpg"},
    };
    // The name begins with a slash so that it can be appended directly to a folder. Fields are
    // padded with zeros, so 7 ms becomes 007.
    for (const Case& c : cases) EXPECT_EQ(snapshot_file_name(c.t), c.name);
}

class Capture : public Snapshot {
protected:
    void SetUp() override {
        // The base fixture comes first, since it creates dir_.
        Snapshot::SetUp();
        display_.resize(kDisplayBufferBytes);
        fill_picture(display_, 640, 480);
        // A raw pointer into display_, so the vector must not be resized after this.
        g_pDisplayBuffer = display_.data();
        g_nPictureWidth = 640;
        g_nPictureHeight = 480;
        g_hPlayerWnd = &g_window_object;
        // OnCapture sets 100; starting from 0 shows whether it got that far.
        g_nJpegQuality = 0;
        sys::set_local_time_override(&kT);
    }
    // What the display path does with a raised request.
    int serve_request() {
        // Acquire keeps the reads of the buffer and the quality after this load. Returns -1 when
        // nothing was requested, otherwise the encoder's result.
        if (!g_bSnapshotRequest.load(std::memory_order_acquire)) return -1;
        int ok = EncodeSnapshot(g_pDisplayBuffer, g_nJpegQuality);
        if (ok == 1) post_player_event(NOTIFY_SNAPSHOT_SAVED);
        // Lowered last, and after a failed encode too. Whoever sees the flag at 0 knows that the
        // encode and its event are done.
        g_bSnapshotRequest = 0;
        return ok;
    }
    static constexpr sys::LocalTime kT{2013, 1, 13, 14, 25, 1, 7};
    std::vector<uint8_t> display_;
    std::wstring last_;
};

TEST_F(Capture, WhilePlayingNamesTheFileAndRaisesTheRequest) {
    PlayerNotifyRecorder rec;
    OnCapture({dir_, last_, true, false});
    const std::string want = dir_ + "/20130113_142501_007.jpg";
    EXPECT_EQ(snapshot_path(), want);
    // Widening byte by byte is right only because this path is plain ASCII.
    EXPECT_EQ(last_, std::wstring(want.begin(), want.end()));
    EXPECT_EQ(g_nJpegQuality.load(), 100);
    EXPECT_EQ(g_bSnapshotRequest.load(), 1);
    EXPECT_FALSE(fs::exists(want));  // written by the next displayed picture
    EXPECT_EQ(rec.count(), 0u);

    // A second press before the picture comes: only the later file is written.
    const sys::LocalTime later{2013, 1, 13, 14, 25, 1, 480};
    sys::set_local_time_override(&later);
    // The flag is still up, so this press replaces the path without adding a second request: one
    // serve gives one file and one event.
    OnCapture({dir_, last_, true, false});
    EXPECT_EQ(serve_request(), 1);
    EXPECT_EQ(g_bSnapshotRequest.load(), 0);
    EXPECT_FALSE(fs::exists(want));
    EXPECT_TRUE(fs::exists(dir_ + "/20130113_142501_480.jpg"));
    EXPECT_EQ(files_in(dir_), 1u);
    ASSERT_EQ(rec.count(), 1u);
    EXPECT_EQ(rec.messages()[0].lParam, NOTIFY_SNAPSHOT_SAVED);
}

// The file goes to the folder's exact bytes; the tip shows ill-formed parts as U+FFFD.
TEST_F(Capture, AFolderNameThatIsNotUtf8IsShownWithReplacementCharacters) {
    // The cut sequence e2 82 becomes a single U+FFFD and the "(" after it survives. Neither c0 nor
    // af can begin a valid sequence, so each gets its own replacement character.
    const std::string dir = dir_ + "/r\xe2\x82(\xc0\xaf";  // a cut sequence, an overlong '/'
    OnCapture({dir, last_, true, false});
    EXPECT_EQ(snapshot_path(), dir + "/20130113_142501_007.jpg");
    EXPECT_EQ(last_, std::wstring(dir_.begin(), dir_.end()) + L"/r\uFFFD(\uFFFD\uFFFD/20130113_142501_007.jpg");
    EXPECT_EQ(g_bSnapshotRequest.load(), 1);
}

TEST_F(Capture, WhilePausedEncodesTheHeldPictureAtOnce) {
    PlayerNotifyRecorder rec;
    // No held picture: nothing is written or posted.
    OnCapture({dir_, last_, false, true});
    EXPECT_EQ(files_in(dir_), 0u);
    EXPECT_EQ(rec.count(), 0u);
    EXPECT_EQ(g_bSnapshotRequest.load(), 0);

    std::vector<uint8_t> held = display_;
    g_pHeldPicture = held.data();
    // With no display buffer, the file can only come from the held picture.
    g_pDisplayBuffer = nullptr;  // the recording may be closed meanwhile
    OnCapture({dir_, last_, false, true});
    const std::string want = dir_ + "/20130113_142501_007.jpg";
    EXPECT_TRUE(fs::exists(want));
    EXPECT_EQ(g_bSnapshotRequest.load(), 0);
    ASSERT_EQ(rec.count(), 1u);
    const auto m = rec.messages()[0];
    EXPECT_EQ(m.window, &g_window_object);
    EXPECT_EQ(m.message, WM_PLAYER_NOTIFY);
    EXPECT_EQ(m.wParam, 0u);
    EXPECT_EQ(m.lParam, NOTIFY_SNAPSHOT_SAVED);

    // A failing encode posts nothing.
    g_nPictureWidth = 0;
    const sys::LocalTime later{2013, 1, 13, 14, 25, 2, 0};
    sys::set_local_time_override(&later);
    OnCapture({dir_, last_, false, true});
    EXPECT_EQ(rec.count(), 1u);
}

TEST_F(Capture, WithoutARecordingOrWithAnOverlongPathDoesNothing) {
    PlayerNotifyRecorder rec;
    // Known values for the path and the shown name, so that a change by either refused capture
    // would be seen.
    set_snapshot_path("/before");
    last_ = L"before";
    // Neither playing nor paused: no recording is open.
    OnCapture({dir_, last_, false, false});
    const std::string overlong(1100, 'd');
    OnCapture({overlong, last_, true, false});
    EXPECT_EQ(snapshot_path(), "/before");
    EXPECT_EQ(last_, L"before");
    EXPECT_EQ(g_bSnapshotRequest.load(), 0);
    EXPECT_EQ(g_nJpegQuality.load(), 0);
    EXPECT_EQ(rec.count(), 0u);
}

TEST_F(Capture, RequestsServedOnAnotherThreadWhileTheWindowKeepsCapturing) {
    PlayerNotifyRecorder rec;
    std::atomic<bool> run{true};
    std::atomic<int> served{0};
    std::thread presentation([&] {
        while (run.load()) {
            if (serve_request() == 1) served++;
            std::this_thread::yield();
        }
    });
    for (int i = 0; i < 40; i++) {
        // The press number serves as the milliseconds, so each press has its own file name.
        const sys::LocalTime t{2013, 1, 13, 14, 25, 1, i};
        sys::set_local_time_override(&t);
        OnCapture({dir_, last_, true, false});
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    while (g_bSnapshotRequest.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    run = false;
    presentation.join();
    // Presses that come before the previous request is served merge with it, so the number of
    // files is not fixed at 40. What must hold is one event for each successful encode.
    EXPECT_GE(served.load(), 1);
    EXPECT_EQ(rec.count(), size_t(served.load()));
    // Every file written has a name of one press and decodes.
    for (const auto& e : fs::directory_iterator(dir_)) {
        const std::string name = e.path().filename().string();
        EXPECT_EQ(name.substr(0, 16), "20130113_142501_") << name;
        RawPlanes out;
        std::string error;
        EXPECT_TRUE(decode_raw_planes(e.path().string(), &out, &error)) << name << ": " << error;
    }
}

// Adds nothing to Capture; it only groups the folder tests under their own name.
class SnapshotDir : public Capture {};

TEST_F(SnapshotDir, ChosenInThePicturesFolderAndMadeOnlyByTheFirstCapture) {
    std::string chosen;
    const std::string pics = dir_ + "/home/Pictures";
    EXPECT_EQ(setup_snapshot_dir_in(pics, chosen), 1);
    EXPECT_EQ(chosen, pics + "/Pelmar");
    EXPECT_FALSE(fs::exists(dir_ + "/home"));  // nothing at start-up
    // An unknown home never becomes a folder under the root.
    EXPECT_EQ(setup_snapshot_dir_in("", chosen), 0);
    EXPECT_EQ(chosen, "");
    // The path that appending "/Pictures" to an empty home would give.
    EXPECT_EQ(setup_snapshot_dir_in("/Pictures", chosen), 0);

    // Chosen again, because the call with an empty folder cleared the name.
    setup_snapshot_dir_in(pics, chosen);
    EXPECT_EQ(OnCapture({chosen, last_, true, false}), CaptureResult::kRequested);
    EXPECT_TRUE(fs::is_directory(chosen));  // parents included
    EXPECT_EQ(serve_request(), 1);
    EXPECT_TRUE(fs::exists(chosen + "/20130113_142501_007.jpg"));
}

TEST_F(SnapshotDir, UnwritableFolderIsExplainedAndNothingIsRequested) {
    PlayerNotifyRecorder rec;
    std::ofstream(dir_ + "/plainfile") << "x";
    struct Case { std::string dir; std::string reason; };
    std::vector<Case> cases = {{dir_ + "/plainfile/Pelmar", "Not a directory"},
                               {dir_ + "/plainfile", "Not a directory"},
                               {"", "no pictures folder"}};
    if (geteuid() != 0) {  // root writes anywhere
        fs::create_directory(dir_ + "/ro");
        // Readable and searchable but not writable: "ro/Pelmar" cannot be created, and "ro" exists
        // but takes no files.
        chmod((dir_ + "/ro").c_str(), 0555);
        cases.push_back({dir_ + "/ro/Pelmar", "Permission denied"});
        cases.push_back({dir_ + "/ro", "Permission denied"});
    }
    set_snapshot_path("/before");
    for (const Case& c : cases) {
        // The folder is checked in both modes, before a request is raised or a held picture is
        // encoded.
        for (bool paused : {false, true}) {
            std::string why;
            EXPECT_EQ(OnCapture({c.dir, last_, !paused, paused}, &why), CaptureResult::kFolderUnwritable) << c.dir;
            EXPECT_NE(why.find(c.reason), std::string::npos) << why;
            // An empty folder has no name that the message could contain.
            if (!c.dir.empty()) {
                EXPECT_NE(why.find(c.dir), std::string::npos) << why;
            }
        }
    }
    // A refused capture leaves the earlier path, the shown name and the request flag as they were.
    EXPECT_EQ(snapshot_path(), "/before");
    EXPECT_TRUE(last_.empty());
    EXPECT_EQ(g_bSnapshotRequest.load(), 0);
    EXPECT_EQ(rec.count(), 0u);
    // Write permission returns so that the clean-up can delete the folder. Under root it was never
    // made, and the call just fails.
    chmod((dir_ + "/ro").c_str(), 0755);
}

}  // namespace
