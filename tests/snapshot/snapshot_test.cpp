#include "snapshot/snapshot.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "media/player_state.h"
#include "tests/snapshot/jpeg_probe.h"

namespace fs = std::filesystem;

namespace {

int g_window_object;

// A picture with smooth areas, edges and fine texture, in the picture buffer layout,
// followed by garbage in the rest of the buffer (the rows libjpeg may read below).
void fill_picture(std::vector<uint8_t>& buf, int w, int h) {
    uint32_t seed = 12345;
    auto noise = [&] { seed = seed * 1664525u + 1013904223u; return int(seed >> 28); };
    for (size_t i = 0; i < buf.size(); i++) buf[i] = static_cast<uint8_t>(0xA5 ^ (i * 7));
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            int v = 16 + (x * 180) / w + ((y / 32 + x / 32) % 2 ? 20 : 0) + noise();
            buf[size_t(y) * w + x] = static_cast<uint8_t>(std::min(v, 235));
        }
    const size_t u0 = picture_u_offset(w, h), v0 = picture_v_offset(w, h);
    for (int y = 0; y < h / 2; y++)
        for (int x = 0; x < w / 2; x++) {
            buf[u0 + size_t(y) * (w / 2) + x] = static_cast<uint8_t>(64 + (y * 128) / (h / 2) + noise());
            buf[v0 + size_t(y) * (w / 2) + x] = static_cast<uint8_t>(200 - (x * 128) / (w / 2));
        }
}

double psnr(const uint8_t* a, const uint8_t* b, size_t n) {
    double se = 0;
    for (size_t i = 0; i < n; i++) se += double(a[i] - b[i]) * double(a[i] - b[i]);
    if (se == 0) return 99;
    return 10 * std::log10(255.0 * 255.0 / (se / double(n)));
}

// n bytes that end right at an inaccessible page: reading one byte past them faults,
// also inside libjpeg, which the sanitizers do not see into.
class GuardedBuffer {
public:
    explicit GuardedBuffer(size_t n) : n_(n) {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        map_bytes_ = (n + page - 1) / page * page + page;
        map_ = static_cast<uint8_t*>(mmap(nullptr, map_bytes_, PROT_READ | PROT_WRITE,
                                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (map_ == MAP_FAILED) { map_ = nullptr; return; }
        mprotect(map_ + map_bytes_ - page, page, PROT_NONE);
        data_ = map_ + map_bytes_ - page - n;
    }
    ~GuardedBuffer() { if (map_) munmap(map_, map_bytes_); }
    uint8_t* data() const { return data_; }
    size_t size() const { return n_; }
private:
    size_t n_, map_bytes_ = 0;
    uint8_t* map_ = nullptr;
    uint8_t* data_ = nullptr;
};

class Snapshot : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/pelmar-snap-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        sys::set_local_time_override(nullptr);
        reset_player_state();
        set_snapshot_path("");
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    size_t files_in(const std::string& d) const {
        std::error_code ec;
        size_t n = 0;
        for (auto it = fs::directory_iterator(d, ec); !ec && it != fs::directory_iterator(); ++it) ++n;
        return n;
    }
    std::string dir_;
};

TEST_F(Snapshot, QualityHundredDecodesBackToThePlanesInTheFullRange) {
    // Video samples are limited range and JFIF's are full range: the snapshot holds the
    // picture's samples stretched to the full range, or as they are when they already
    // use it.
    struct Size { int w, h; };
    for (Size s : {Size{640, 480}, Size{1280, 720}})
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
            const std::vector<uint8_t> want =
                full ? std::vector<uint8_t>(buf.begin(), buf.begin() + picture_total_bytes(s.w, s.h))
                     : full_range_i420(buf.data(), s.w, s.h);
            const size_t l = picture_luma_bytes(s.w, s.h), c = picture_chroma_bytes(s.w, s.h);
            const double py = psnr(out.y.data(), want.data(), l);
            const double pu = psnr(out.u.data(), want.data() + l, c);
            const double pv = psnr(out.v.data(), want.data() + l + c, c);
            EXPECT_GE(py, 45.0);
            EXPECT_GE(pu, 45.0);
            EXPECT_GE(pv, 45.0);
            std::printf("%dx%d %s PSNR Y %.2f U %.2f V %.2f dB\n", s.w, s.h, full ? "full" : "limited", py, pu, pv);
        }
}

TEST_F(Snapshot, FileIsBaselineJfif420WithQualityHundredTables) {
    std::vector<uint8_t> buf(kDisplayBufferBytes);
    fill_picture(buf, 640, 480);
    g_nPictureWidth = 640;
    g_nPictureHeight = 480;
    const std::string path = dir_ + "/markers.jpg";
    ASSERT_TRUE(set_snapshot_path(path.c_str()));
    ASSERT_EQ(EncodeSnapshot(buf.data(), 100), 1);
    const std::vector<uint8_t> file = read_file(path);
    const auto markers = list_markers(file);
    ASSERT_GE(markers.size(), 4u);
    EXPECT_EQ(markers.front().code, 0xD8);
    EXPECT_EQ(markers[1].code, 0xE0);  // JFIF right behind SOI
    ASSERT_GE(markers[1].payload.size(), 5u);
    EXPECT_EQ(std::string(markers[1].payload.begin(), markers[1].payload.begin() + 5), std::string("JFIF\0", 5));
    EXPECT_EQ(markers.back().code, 0xD9);
    int sof0 = 0, dqt = 0, dht = 0, sos = 0;
    for (const auto& m : markers) {
        EXPECT_FALSE(m.code >= 0xC1 && m.code <= 0xCF && m.code != 0xC4 && m.code != 0xC8 && m.code != 0xCC)
            << "non-baseline frame marker " << int(m.code);
        EXPECT_NE(m.code, 0xDD) << "restart interval";
        EXPECT_NE(m.code, 0xEE) << "Adobe marker";
        if (m.code == 0xC0) {
            ++sof0;
            const auto& p = m.payload;
            ASSERT_EQ(p.size(), 6u + 3 * 3);
            EXPECT_EQ(p[0], 8);                   // 8-bit samples
            EXPECT_EQ((p[1] << 8) | p[2], 480);
            EXPECT_EQ((p[3] << 8) | p[4], 640);
            EXPECT_EQ(p[5], 3);
            EXPECT_EQ(p[7], 0x22);                // Y 2 x 2
            EXPECT_EQ(p[10], 0x11);               // Cb 1 x 1
            EXPECT_EQ(p[13], 0x11);               // Cr 1 x 1
        }
        if (m.code == 0xDB) {
            for (size_t i = 0; i < m.payload.size(); i += 65) {
                EXPECT_EQ(m.payload[i] >> 4, 0) << "8-bit (baseline) table";
                for (size_t k = 1; k < 65 && i + k < m.payload.size(); k++)
                    EXPECT_EQ(m.payload[i + k], 1) << "quality 100 quantiser";
                ++dqt;
            }
        }
        if (m.code == 0xC4) ++dht;
        if (m.code == 0xDA) ++sos;
    }
    EXPECT_EQ(sof0, 1);
    EXPECT_EQ(dqt, 2);
    EXPECT_GE(dht, 1);
    EXPECT_EQ(sos, 1);  // one sequential scan
    // No restart markers in the entropy-coded data.
    for (size_t i = 0; i + 1 < file.size() - 2; i++)
        if (file[i] == 0xFF) {
            ASSERT_FALSE(file[i + 1] >= 0xD0 && file[i + 1] <= 0xD7) << i;
        }
}

TEST_F(Snapshot, ReadsNoFurtherThanTheRowsBelowThePicture) {
    // Exactly sized buffers followed by a guard page: any read past them crashes.
    struct Case { int w, h, imcu_rows; };
    const Case cases[] = {{1280, 1000, 63}, {640, 480, 30}, {17, 9, 1}, {2, 2, 1},
                          {1918, 1079, 68}, {4095, 1023, 64}, {1920, 1080, 68}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        GuardedBuffer buf(snapshot_buffer_bytes(c.w, c.h));
        ASSERT_NE(buf.data(), nullptr);
        ASSERT_GE(buf.size(), picture_total_bytes(c.w, c.h));
        std::vector<uint8_t> picture(buf.size());
        fill_picture(picture, c.w, c.h);
        std::copy(picture.begin(), picture.end(), buf.data());
        const std::string path = dir_ + "/tight.jpg";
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
        EXPECT_GE(psnr(out.y.data(), want.data(), picture_luma_bytes(c.w, c.h)),
                  c.w < 16 ? 30.0 : c.h < 16 ? 42.0 : 45.0);
    }
    // Every small size, odd ones included, against the guard page.
    for (int w = 1; w <= 40; w++)
        for (int h = 1; h <= 40; h += (w % 3) + 1) {
            GuardedBuffer buf(snapshot_buffer_bytes(w, h));
            std::fill(buf.data(), buf.data() + buf.size(), uint8_t(0x80));
            ASSERT_EQ(encode_snapshot_file((dir_ + "/small.jpg").c_str(), buf.data(), buf.size(),
                                           w, h, 100, nullptr), 1) << w << "x" << h;
        }
    EXPECT_EQ(snapshot_buffer_bytes(1280, 1000), 1280u * 1000 * 3 / 2 + 4 * 640);
    EXPECT_LE(snapshot_buffer_bytes(4095, 1023), kDisplayBufferBytes);
}

TEST_F(Snapshot, RefusedInputsWriteNoFile) {
    std::vector<uint8_t> buf(kDisplayBufferBytes);
    const std::string path = dir_ + "/refused.jpg";
    struct Case { const uint8_t* buffer; size_t bytes; int w, h; const char* why; };
    const Case cases[] = {
        {nullptr, buf.size(), 640, 480, "null buffer"},
        {buf.data(), buf.size(), 0, 480, "width 0"},
        {buf.data(), buf.size(), 640, 0, "height 0"},
        {buf.data(), buf.size(), -640, 480, "negative width"},
        {buf.data(), buf.size(), 4096, 480, "wider than the size word"},
        {buf.data(), buf.size(), 640, 1081, "taller than the row tables"},
        {buf.data(), picture_total_bytes(640, 480) - 1, 640, 480, "buffer too small"},
    };
    for (const Case& c : cases) {
        int rows = -1;
        EXPECT_EQ(encode_snapshot_file(path.c_str(), c.buffer, c.bytes, c.w, c.h, 100, &rows), 0) << c.why;
        EXPECT_EQ(rows, 0) << c.why;
        EXPECT_FALSE(fs::exists(path)) << c.why;
    }
    // Through the shared state: no picture size yet, or no buffer.
    ASSERT_TRUE(set_snapshot_path(path.c_str()));
    EXPECT_EQ(EncodeSnapshot(buf.data(), 100), 0);
    g_nPictureWidth = 640;
    g_nPictureHeight = 480;
    EXPECT_EQ(EncodeSnapshot(nullptr, 100), 0);
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(Snapshot, UnwritableFolderGivesZeroAndNoFile) {
    std::vector<uint8_t> buf(kDisplayBufferBytes);
    fill_picture(buf, 640, 480);
    g_nPictureWidth = 640;
    g_nPictureHeight = 480;
    const std::string missing = dir_ + "/missing/x.jpg";
    ASSERT_TRUE(set_snapshot_path(missing.c_str()));
    EXPECT_EQ(EncodeSnapshot(buf.data(), 100), 0);
    std::ofstream(dir_ + "/plainfile") << "x";
    const std::string under_file = dir_ + "/plainfile/x.jpg";
    ASSERT_TRUE(set_snapshot_path(under_file.c_str()));
    EXPECT_EQ(EncodeSnapshot(buf.data(), 100), 0);
    if (geteuid() != 0) {  // root writes through permissions
        fs::create_directory(dir_ + "/ro");
        chmod((dir_ + "/ro").c_str(), 0555);
        const std::string ro = dir_ + "/ro/x.jpg";
        ASSERT_TRUE(set_snapshot_path(ro.c_str()));
        EXPECT_EQ(EncodeSnapshot(buf.data(), 100), 0);
        EXPECT_EQ(files_in(dir_ + "/ro"), 0u);
        chmod((dir_ + "/ro").c_str(), 0755);
    }
    EXPECT_FALSE(fs::exists(missing));
    EXPECT_EQ(files_in(dir_), 1u + (geteuid() != 0));
}

TEST_F(Snapshot, FailedWritesGiveZeroLeaveNoFileAndThePlayerRunsOn) {
    std::vector<uint8_t> buf(kDisplayBufferBytes);
    fill_picture(buf, 1280, 720);
    g_nPictureWidth = 1280;
    g_nPictureHeight = 720;

    // A full device: every write fails. The device itself is left alone.
    struct stat st {};
    if (stat("/dev/full", &st) == 0 && S_ISCHR(st.st_mode)) {
        ASSERT_TRUE(set_snapshot_path("/dev/full"));
        EXPECT_EQ(EncodeSnapshot(buf.data(), 100), 0);
        ASSERT_EQ(stat("/dev/full", &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode));
    } else {
        std::printf("no /dev/full here: that half is skipped\n");
    }

    // A file that stops growing midway (a full disk): the truncated JPEG is removed.
    const std::string path = dir_ + "/partial.jpg";
    ASSERT_TRUE(set_snapshot_path(path.c_str()));
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small = old;
    small.rlim_cur = 20000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const int result = EncodeSnapshot(buf.data(), 100);
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, SIG_DFL);
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(fs::exists(path));

    // The next snapshot works.
    EXPECT_EQ(EncodeSnapshot(buf.data(), 100), 1);
    EXPECT_GT(fs::file_size(path), 20000u);
}

TEST(SnapshotName, FormatsTheLocalTime) {
    struct Case { sys::LocalTime t; const char* name; };
    const Case cases[] = {
        {{2013, 1, 13, 14, 25, 1, 7}, "/20130113_142501_007.jpg"},
        {{2026, 12, 31, 23, 59, 59, 999}, "/20261231_235959_999.jpg"},
        {{2000, 2, 29, 0, 0, 0, 0}, "/20000229_000000_000.jpg"},
    };
    for (const Case& c : cases) EXPECT_EQ(snapshot_file_name(c.t), c.name);
}

class Capture : public Snapshot {
protected:
    void SetUp() override {
        Snapshot::SetUp();
        display_.resize(kDisplayBufferBytes);
        fill_picture(display_, 640, 480);
        g_pDisplayBuffer = display_.data();
        g_nPictureWidth = 640;
        g_nPictureHeight = 480;
        g_hPlayerWnd = &g_window_object;
        g_nJpegQuality = 0;
        sys::set_local_time_override(&kT);
    }
    // What the display path does with a raised request.
    int serve_request() {
        if (!g_bSnapshotRequest.load(std::memory_order_acquire)) return -1;
        int ok = EncodeSnapshot(g_pDisplayBuffer, g_nJpegQuality);
        if (ok == 1) post_player_event(NOTIFY_SNAPSHOT_SAVED);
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
    EXPECT_EQ(last_, std::wstring(want.begin(), want.end()));
    EXPECT_EQ(g_nJpegQuality.load(), 100);
    EXPECT_EQ(g_bSnapshotRequest.load(), 1);
    EXPECT_FALSE(fs::exists(want));  // written by the next displayed picture
    EXPECT_EQ(rec.count(), 0u);

    // A second press before the picture comes: only the later file is written.
    const sys::LocalTime later{2013, 1, 13, 14, 25, 1, 480};
    sys::set_local_time_override(&later);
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
    set_snapshot_path("/before");
    last_ = L"before";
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
        const sys::LocalTime t{2013, 1, 13, 14, 25, 1, i};
        sys::set_local_time_override(&t);
        OnCapture({dir_, last_, true, false});
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    while (g_bSnapshotRequest.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    run = false;
    presentation.join();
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
    EXPECT_EQ(setup_snapshot_dir_in("/Pictures", chosen), 0);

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
        chmod((dir_ + "/ro").c_str(), 0555);
        cases.push_back({dir_ + "/ro/Pelmar", "Permission denied"});
        cases.push_back({dir_ + "/ro", "Permission denied"});
    }
    set_snapshot_path("/before");
    for (const Case& c : cases) {
        for (bool paused : {false, true}) {
            std::string why;
            EXPECT_EQ(OnCapture({c.dir, last_, !paused, paused}, &why), CaptureResult::kFolderUnwritable) << c.dir;
            EXPECT_NE(why.find(c.reason), std::string::npos) << why;
            if (!c.dir.empty()) {
                EXPECT_NE(why.find(c.dir), std::string::npos) << why;
            }
        }
    }
    EXPECT_EQ(snapshot_path(), "/before");
    EXPECT_TRUE(last_.empty());
    EXPECT_EQ(g_bSnapshotRequest.load(), 0);
    EXPECT_EQ(rec.count(), 0u);
    chmod((dir_ + "/ro").c_str(), 0755);
}

TEST_F(SnapshotDir, PicturesFolderFollowsUserDirs) {
    const char* old_config = std::getenv("XDG_CONFIG_HOME");
    const std::string saved = old_config ? old_config : "";
    const char* old_pictures = std::getenv("XDG_PICTURES_DIR");
    const std::string saved_pictures = old_pictures ? old_pictures : "";
    unsetenv("XDG_PICTURES_DIR");
    setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
    const std::string home = sys::home_dir();
    struct Case { const char* file; std::string want; };
    const Case cases[] = {
        {nullptr, home + "/Pictures"},
        {"XDG_PICTURES_DIR=\"$HOME/Bilder\"\n", home + "/Bilder"},
        {"# comment\nXDG_MUSIC_DIR=\"$HOME/M\"\nXDG_PICTURES_DIR=\"/srv/pics/\"\n", "/srv/pics"},
        {"XDG_PICTURES_DIR=\"$HOME/\"\n", home + "/Pictures"},  // disabled
        {"XDG_PICTURES_DIR=\"relative\"\n", home + "/Pictures"},
    };
    for (const Case& c : cases) {
        fs::remove(dir_ + "/user-dirs.dirs");
        if (c.file) std::ofstream(dir_ + "/user-dirs.dirs") << c.file;
        EXPECT_EQ(user_pictures_dir(), c.want) << (c.file ? c.file : "no file");
    }
    // The environment wins over the file when it holds an absolute path.
    setenv("XDG_PICTURES_DIR", "/srv/env-pics/", 1);
    EXPECT_EQ(user_pictures_dir(), "/srv/env-pics");
    setenv("XDG_PICTURES_DIR", "relative", 1);
    EXPECT_EQ(user_pictures_dir(), home + "/Pictures");
    if (old_pictures) setenv("XDG_PICTURES_DIR", saved_pictures.c_str(), 1);
    else unsetenv("XDG_PICTURES_DIR");
    if (old_config) setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    else unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
