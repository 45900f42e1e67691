// The player in a real X server: Xvfb with openbox, driven by xdotool, looked at through
// ImageMagick screenshots. Each test starts the pelmar program and talks to it only as a
// user would (mouse, keyboard, what is on screen, what reaches the sound device).
#include <gtest/gtest.h>

#include <SDL.h>
#include <jpeglib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/window/gdi.h"
#include "ui/resources.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string kBin = PELMAR_BINARY_DIR "/bin";
const std::string kData = PELMAR_SOURCE_DIR "/tests/data/av";
const std::string kFixture = kData + "/clean_640x480.av";  // 5 s, 125 pictures, speech
constexpr int kVideoX = 137, kVideoY = 35, kVideoW = 806, kVideoH = 604;

bool have(const char* tool) {
    std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

std::string capture(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            int stdout_fd = -1) {
    pid_t pid = fork();
    if (pid == 0) {
        for (auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        if (stdout_fd >= 0) dup2(stdout_fd, 1);
        std::vector<char*> a;
        for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        execvp(a[0], a.data());
        _exit(127);
    }
    return pid;
}

// Waits for the process; its exit status, or -1 when it did not end in time.
int wait_exit(pid_t pid, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        int st = 0;
        if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        std::this_thread::sleep_for(20ms);
    }
    return -1;
}

// One X server with a window manager for the whole suite.
struct XServer {
    pid_t xvfb = -1, wm = -1;
    std::string display;
    bool start() {
        int fds[2];
        if (pipe(fds) != 0) return false;
        xvfb = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1280x800x24", "-nolisten",
                      "tcp", "-noreset"},
                     {});
        close(fds[1]);
        char buf[32] = {};
        ssize_t n = read(fds[0], buf, sizeof buf - 1);
        close(fds[0]);
        if (n <= 0) return false;
        display = ":" + std::string(buf, size_t(n));
        display.erase(display.find_last_not_of("\n ") + 1);
        wm = spawn({"openbox", "--sm-disable"}, {{"DISPLAY", display}});
        std::this_thread::sleep_for(500ms);
        return true;
    }
    void stop() {
        if (wm > 0) kill(wm, SIGTERM), waitpid(wm, nullptr, 0);
        if (xvfb > 0) kill(xvfb, SIGTERM), waitpid(xvfb, nullptr, 0);
    }
};

XServer* g_x = nullptr;

struct Picture {
    int w = 0, h = 0;
    std::vector<uint8_t> rgb;  // packed
    std::array<int, 3> at(int x, int y) const {
        const uint8_t* p = &rgb[(size_t(y) * size_t(w) + size_t(x)) * 3];
        return {p[0], p[1], p[2]};
    }
};

double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    if (a.size() != b.size() || a.empty()) return 0;
    double se = 0;
    for (size_t i = 0; i < a.size(); i++) se += double(int(a[i]) - int(b[i])) * double(int(a[i]) - int(b[i]));
    if (se == 0) return 99;
    return 10 * std::log10(255.0 * 255.0 * double(a.size()) / se);
}

// BT.601 limited range, as the display layer converts.
// The picture as the window draws it on the software path, computed exactly: every output
// pixel samples Y, U and V bilinearly at its centre (chroma sited as in 4:2:0 streams: on
// the even luma columns, halfway between two luma rows) and is converted with BT.601's
// limited-range matrix.
std::vector<uint8_t> scale_i420_to_rgb(const uint8_t* y, const uint8_t* u, const uint8_t* v, int w, int h,
                                       int dw, int dh) {
    auto sample = [](const uint8_t* p, int pw, int ph, double fx, double fy) {
        fx = std::clamp(fx, 0.0, double(pw - 1));
        fy = std::clamp(fy, 0.0, double(ph - 1));
        const int x0 = int(fx), y0 = int(fy), x1 = std::min(x0 + 1, pw - 1), y1 = std::min(y0 + 1, ph - 1);
        const double tx = fx - x0, ty = fy - y0;
        return (p[y0 * pw + x0] * (1 - tx) + p[y0 * pw + x1] * tx) * (1 - ty) +
               (p[y1 * pw + x0] * (1 - tx) + p[y1 * pw + x1] * tx) * ty;
    };
    std::vector<uint8_t> out(size_t(dw) * size_t(dh) * 3);
    for (int j = 0; j < dh; j++)
        for (int i = 0; i < dw; i++) {
            const double fx = (i + 0.5) * w / dw - 0.5, fy = (j + 0.5) * h / dh - 0.5;
            const double Y = 255.0 / 219.0 * (sample(y, w, h, fx, fy) - 16);
            const double U = 255.0 / 224.0 * (sample(u, w / 2, h / 2, fx / 2, (fy - 0.5) / 2) - 128);
            const double V = 255.0 / 224.0 * (sample(v, w / 2, h / 2, fx / 2, (fy - 0.5) / 2) - 128);
            auto c = [](double x) { return uint8_t(std::clamp(std::lround(x), 0L, 255L)); };
            uint8_t* p = &out[(size_t(j) * size_t(dw) + size_t(i)) * 3];
            p[0] = c(Y + 1.402 * V);
            p[1] = c(Y - 0.344136 * U - 0.714136 * V);
            p[2] = c(Y + 1.772 * U);
        }
    return out;
}

// The planes of a JPEG file decoded to YCbCr (full-size luma only is compared).
bool decode_jpeg_luma(const std::string& path, std::vector<uint8_t>* luma, int* w, int* h) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return false;
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr jerr;
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_decompress(&cinfo);
    jpeg_stdio_src(&cinfo, f);
    jpeg_read_header(&cinfo, TRUE);
    cinfo.out_color_space = JCS_YCbCr;
    jpeg_start_decompress(&cinfo);
    *w = int(cinfo.output_width);
    *h = int(cinfo.output_height);
    std::vector<uint8_t> row(size_t(*w) * 3);
    luma->resize(size_t(*w) * size_t(*h));
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW r = row.data();
        const int y = int(cinfo.output_scanline);
        jpeg_read_scanlines(&cinfo, &r, 1);
        for (int x = 0; x < *w; x++) (*luma)[size_t(y) * size_t(*w) + size_t(x)] = row[size_t(x) * 3];
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    fclose(f);
    return true;
}

class PlayerE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        for (const char* t : {"Xvfb", "openbox", "xdotool", "import"})
            if (!have(t)) {
                missing_ = std::string(t) + " is not installed";
                return;
            }
        if (!fs::exists(kBin + "/pelmar")) {
            missing_ = "pelmar is not built";
            return;
        }
        g_x = new XServer;
        if (!g_x->start()) missing_ = "Xvfb did not start";
    }
    static void TearDownTestSuite() {
        if (g_x) g_x->stop();
        delete g_x;
        g_x = nullptr;
    }
    void SetUp() override {
        if (!missing_.empty()) GTEST_SKIP() << "skipped: " << missing_;
        tmp_ = fs::temp_directory_path() / ("pelmar-e2e-" + std::to_string(getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(tmp_);
        fs::create_directories(tmp_);
    }
    void TearDown() override {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (!HasFailure()) fs::remove_all(tmp_);
    }
    std::string X(const std::string& cmd) { return capture("DISPLAY=" + g_x->display + " " + cmd + " 2>/dev/null"); }

    // Starts the player (optionally on a file) and waits for its window.
    void Start(const std::string& file) {
        std::vector<std::string> argv = {kBin + "/pelmar"};
        if (!file.empty()) argv.push_back(file);
        pid_ = spawn(argv, {{"DISPLAY", g_x->display},
                            {"SDL_AUDIODRIVER", "disk"},
                            {"SDL_DISKAUDIOFILE", (tmp_ / "sound.raw").string()},
                            {"GTK_USE_PORTAL", "0"},
                            {"NO_AT_BRIDGE", "1"},
                            {"GSETTINGS_BACKEND", "memory"},
                            {"XDG_DATA_HOME", (tmp_ / "data").string()},
                            {"XDG_STATE_HOME", (tmp_ / "state").string()},
                            {"XDG_PICTURES_DIR", (tmp_ / "pictures").string()}});
        wid_ = X("timeout 15 xdotool search --sync --onlyvisible --name '^Pelmar$' | head -1");
        wid_.erase(wid_.find_last_not_of("\n ") + 1);
        ASSERT_FALSE(wid_.empty()) << "the player window did not appear";
        Origin();
    }
    void Origin() {
        const std::string g = X("xdotool getwindowgeometry --shell " + wid_);
        auto num = [&](const char* key) {
            auto p = g.find(key);
            return p == std::string::npos ? 0 : std::atoi(g.c_str() + p + std::strlen(key));
        };
        ox_ = num("X=");
        oy_ = num("Y=");
    }
    void Click(int x, int y) {
        X("xdotool mousemove --sync " + std::to_string(ox_ + x) + " " + std::to_string(oy_ + y) + " click 1");
    }
    void Drag(int x0, int y0, int x1, int y1) {
        X("xdotool mousemove --sync " + std::to_string(ox_ + x0) + " " + std::to_string(oy_ + y0) + " mousedown 1");
        for (int i = 1; i <= 8; i++) {
            const int x = x0 + (x1 - x0) * i / 8, y = y0 + (y1 - y0) * i / 8;
            X("xdotool mousemove --sync " + std::to_string(ox_ + x) + " " + std::to_string(oy_ + y));
            std::this_thread::sleep_for(30ms);
        }
        X("xdotool mouseup 1");
    }
    Picture Shot(int x, int y, int w, int h) {
        const std::string png = (tmp_ / "shot.png").string();
        X("import -window root -crop " + std::to_string(w) + "x" + std::to_string(h) + "+" + std::to_string(ox_ + x) +
          "+" + std::to_string(oy_ + y) + " +repage png:" + png);
        Picture p;
        std::ifstream f(png, std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), {});
        win::Image img;
        if (!win::decode_image(bytes.data(), bytes.size(), &img)) return p;
        p.w = img.width;
        p.h = img.height;
        p.rgb.resize(size_t(p.w) * size_t(p.h) * 3);
        for (size_t i = 0; i < size_t(p.w) * size_t(p.h); i++)
            for (int c = 0; c < 3; c++) p.rgb[i * 3 + size_t(c)] = img.rgba[i * 4 + size_t(c)];
        return p;
    }
    // The time label as the player draws it for text.
    static std::vector<uint8_t> LabelPixels(const std::string& text) {
        win::Surface bg;
        EXPECT_TRUE(LoadBitmapResource(IDB_BACKGROUND, &bg));
        win::Surface dc(130, 18);
        dc.blit(0, 0, 130, 18, bg, 890, 676);
        win::Font font;
        EXPECT_TRUE(font.open(12));
        dc.text_color = win::rgb(255, 255, 255);
        dc.bk_color = win::rgb(8, 13, 19);
        font.draw(dc, 0, std::max(0, (18 - font.height()) / 2), text, {0, 0, 130, 18});
        std::vector<uint8_t> out;
        for (int y = 0; y < 18; y++)
            for (int x = 0; x < 130; x++) {
                const win::Color c = dc.get_pixel(x, y);
                out.push_back(uint8_t(win::red_of(c)));
                out.push_back(uint8_t(win::green_of(c)));
                out.push_back(uint8_t(win::blue_of(c)));
            }
        return out;
    }
    // Which of the candidate texts the time label shows now ("" when none).
    std::string TimeLabel(const std::vector<std::string>& candidates) {
        const Picture p = Shot(890, 676, 130, 18);
        for (const auto& c : candidates)
            if (psnr(p.rgb, LabelPixels(c)) > 40) return c;
        return "";
    }
    void Close() {
        Click(1051 + 12, 4 + 12);
        const int st = wait_exit(pid_, 10s);
        pid_ = -1;
        EXPECT_EQ(st, 0) << "the player did not end cleanly";
    }

    static std::string missing_;
    fs::path tmp_;
    pid_t pid_ = -1;
    std::string wid_;
    int ox_ = 0, oy_ = 0;
};
std::string PlayerE2E::missing_;

// All pictures of the fixture as our decoder delivers them, I420 packed.
std::vector<std::vector<uint8_t>> DecodedPictures(const fs::path& tmp, int w, int h) {
    const std::string yuv = (tmp / "ref.yuv").string();
    capture(kBin + "/pelmar-tool decode --yuv " + yuv + " " + kFixture + " >/dev/null 2>&1");
    std::ifstream f(yuv, std::ios::binary);
    std::vector<std::vector<uint8_t>> out;
    const size_t n = size_t(w) * size_t(h) * 3 / 2;
    std::vector<uint8_t> buf(n);
    while (f.read(reinterpret_cast<char*>(buf.data()), std::streamsize(n))) out.push_back(buf);
    return out;
}

}  // namespace

TEST_F(PlayerE2E, PauseShowsThePictureAndCaptureSavesIt) {
    const std::string snapdir = (tmp_ / "pictures" / "Pelmar").string();
    std::set<std::string> before;
    ASSERT_NO_FATAL_FAILURE(Start(kFixture));
    EXPECT_FALSE(fs::exists(snapdir)) << "the snapshot folder was made before any snapshot";
    std::this_thread::sleep_for(2000ms);
    Click(385 + 34, 660 + 23);  // pause
    std::this_thread::sleep_for(600ms);
    const Picture shown = Shot(kVideoX, kVideoY, kVideoW, kVideoH);
    ASSERT_EQ(shown.w, kVideoW);

    Click(300 + 34, 660 + 23);  // capture: the held picture is saved at once
    std::this_thread::sleep_for(400ms);
    // the tip is yellow text where the file name was
    const Picture tip = Shot(180, 5, 720, 18);
    int yellow = 0;
    for (int y = 0; y < tip.h; y++)
        for (int x = 0; x < tip.w; x++) {
            auto c = tip.at(x, y);
            yellow += c[0] > 200 && c[1] > 200 && c[2] < 80;
        }
    EXPECT_GT(yellow, 30) << "no snapshot tip";
    std::this_thread::sleep_for(2300ms);
    const Picture after = Shot(180, 5, 720, 18);
    int yellow_after = 0;
    for (int y = 0; y < after.h; y++)
        for (int x = 0; x < after.w; x++) {
            auto c = after.at(x, y);
            yellow_after += c[0] > 200 && c[1] > 200 && c[2] < 80;
        }
    EXPECT_EQ(yellow_after, 0) << "the tip stayed longer than about 2 s";

    std::string jpeg;
    if (fs::exists(snapdir))
        for (auto& e : fs::directory_iterator(snapdir))
            if (!before.count(e.path().string()) && e.path().extension() == ".jpg") jpeg = e.path().string();
    ASSERT_FALSE(jpeg.empty()) << "no snapshot written into " << snapdir;

    const auto pics = DecodedPictures(tmp_, 640, 480);
    ASSERT_EQ(pics.size(), 125u) << "pelmar-tool decode did not deliver the fixture's pictures";
    std::vector<uint8_t> luma;
    int jw = 0, jh = 0;
    ASSERT_TRUE(decode_jpeg_luma(jpeg, &luma, &jw, &jh));
    ASSERT_EQ(jw, 640);
    ASSERT_EQ(jh, 480);
    double best = 0;
    size_t best_i = 0;
    for (size_t i = 0; i < pics.size(); i++) {
        // The snapshot's luma is the picture's, stretched from 16..235 to the full range.
        std::vector<uint8_t> full(640 * 480);
        for (size_t k = 0; k < full.size(); k++)
            full[k] = uint8_t(std::clamp((pics[i][k] - 16) * 255.0 / 219.0 + 0.5, 0.0, 255.0));
        const double p = psnr(luma, full);
        if (p > best) best = p, best_i = i;
    }
    EXPECT_GE(best, 40.0) << "the snapshot matches no decoded picture";
    EXPECT_GT(best_i, 10u);  // paused after about 2 s, not on the first picture
    const uint8_t* y = pics[best_i].data();
    // The window converts and scales in one pass with chroma interpolated at its sites;
    // the model below does the same in doubles. (Against RGB scaled after nearest chroma,
    // as SDL's own software path drew it, the sharp colour edges of the fixture alone
    // keep the figure near 30 dB.)
    const auto exact = scale_i420_to_rgb(y, y + 640 * 480, y + 640 * 480 * 5 / 4, 640, 480, kVideoW, kVideoH);
    const double shown_psnr = psnr(shown.rgb, exact);
    std::printf("paused video area against picture %zu converted and scaled alike: PSNR %.2f dB\n", best_i,
                shown_psnr);
    EXPECT_GE(shown_psnr, 45.0) << "the paused video area does not show picture " << best_i;
    fs::remove(jpeg);
    Close();
}

TEST_F(PlayerE2E, StopShowsTheIdlePictureAndZeroTime) {
    ASSERT_NO_FATAL_FAILURE(Start(kFixture));
    std::this_thread::sleep_for(1500ms);
    EXPECT_NE(TimeLabel({"00:00:00/00:00:00"}), "00:00:00/00:00:00") << "the time does not run";
    Click(555 + 34, 660 + 23);  // stop
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(TimeLabel({"00:00:00/00:00:00"}), "00:00:00/00:00:00");
    win::Surface idle;
    ASSERT_TRUE(LoadBitmapResource(IDB_IDLE, &idle));
    const Picture shown = Shot(kVideoX, kVideoY, kVideoW, kVideoH);
    // away from the open button, which lies over the idle picture
    int same = 0, total = 0;
    for (int y = 0; y < kVideoH; y += 7)
        for (int x = 0; x < kVideoW; x += 7) {
            if (y > 280 && y < 350 && x > 330 && x < 470) continue;
            const win::Color c = idle.get_pixel(x, y);
            auto s = shown.at(x, y);
            total++;
            same += std::abs(s[0] - win::red_of(c)) <= 2 && std::abs(s[1] - win::green_of(c)) <= 2 &&
                    std::abs(s[2] - win::blue_of(c)) <= 2;
        }
    EXPECT_GT(same, total * 98 / 100) << "the idle picture is not back";
    Close();
}

// Without sound the pictures move the time label, and without video the sound does, from
// the recording's own start; both show the duration as soon as they open.
TEST_F(PlayerE2E, RecordingsWithoutSoundOrVideoShowTheirTime) {
    for (const char* name : {"video_only_320x240", "audio_only"}) {
        ASSERT_NO_FATAL_FAILURE(Start(kData + "/" + name + ".av"));
        // Polls the label for at most `tries` shots, 50 ms apart.
        auto wait_label = [&](const std::string& text, int tries) {
            std::string t;
            for (int i = 0; i < tries && t.empty(); i++) {
                t = TimeLabel({text});
                if (t.empty()) std::this_thread::sleep_for(50ms);
            }
            return t;
        };
        // Shown from the open on: before it the label would go from 00:00:00/00:00:00
        // straight to 00:00:01/00:00:02.
        EXPECT_EQ(wait_label("00:00:00/00:00:02", 8), "00:00:00/00:00:02") << name << ": the duration is not shown";
        EXPECT_EQ(wait_label("00:00:01/00:00:02", 40), "00:00:01/00:00:02") << name << ": the time does not run";
        Close();
    }
}

TEST_F(PlayerE2E, DraggingTheProgressThumbSeeks) {
    ASSERT_NO_FATAL_FAILURE(Start(kFixture));
    std::this_thread::sleep_for(800ms);
    // the thumb centre runs 10..960 over 0..duration (4.96 s): drag it to 80 %
    const int from = 50 + 10 + 950 * 1 / 5, to = 50 + 10 + 950 * 4 / 5;
    Drag(from, 650, to, 650);
    std::this_thread::sleep_for(600ms);
    const std::string t = TimeLabel({"00:00:03/00:00:04", "00:00:04/00:00:04"});
    EXPECT_NE(t, "") << "the time label did not follow the seek";
    Close();
}

TEST_F(PlayerE2E, OpenDialogVolumeAndWindowMove) {
    ASSERT_NO_FATAL_FAILURE(Start(""));
    // volume to 50: thumb centre pixel 5 + 76 / 2 = 43
    Click(666 + 43, 676 + 5);
    // the top band moves the window
    Drag(600, 12, 650, 52);
    std::this_thread::sleep_for(300ms);
    const int ox = ox_, oy = oy_;
    Origin();
    EXPECT_NEAR(ox_ - ox, 50, 3);
    EXPECT_NEAR(oy_ - oy, 40, 3);
    // the Open button brings up the file chooser; a typed path opens and plays
    Click(482 + 57, 329 + 24);
    const std::string dlg = X("timeout 10 xdotool search --sync --onlyvisible --name '^Open$' | head -1");
    ASSERT_FALSE(dlg.empty()) << "no file chooser";
    std::this_thread::sleep_for(500ms);
    X("xdotool key --clearmodifiers ctrl+l");
    std::this_thread::sleep_for(200ms);
    X("xdotool type --delay 10 '" + kFixture + "'");
    std::this_thread::sleep_for(200ms);
    X("xdotool key Return");
    std::this_thread::sleep_for(6500ms);  // the whole 5 s recording
    Close();
    // what reached the sound device: the speech at half its level
    std::ifstream out(tmp_ / "sound.raw", std::ios::binary), ref(kData + "/clean_640x480.pcm", std::ios::binary);
    std::vector<char> o((std::istreambuf_iterator<char>(out)), {}), r((std::istreambuf_iterator<char>(ref)), {});
    auto peak = [](const std::vector<char>& v) {
        int m = 0;
        for (size_t i = 0; i + 1 < v.size(); i += 2) m = std::max(m, std::abs(int(int16_t(uint8_t(v[i]) | (uint8_t(v[i + 1]) << 8)))));
        return m;
    };
    ASSERT_GT(o.size(), 16000u * 3) << "no sound reached the device";
    const double ratio = double(peak(o)) / double(peak(r));
    EXPECT_NEAR(ratio, 0.5, 0.05);
}

// The keys act on the player whatever has the focus: Enter, Escape and Tab leave it
// playing; g asks for a time and goes there; F1 shows the key list over the picture and
// takes it away again; q quits.
TEST_F(PlayerE2E, KeysGoToTimeHelpAndQuit) {
    ASSERT_NO_FATAL_FAILURE(Start(kFixture));
    std::this_thread::sleep_for(800ms);
    // Space twice: paused and playing again, so the time runs on
    X("xdotool key --clearmodifiers Return Escape Tab space Return Escape space");
    std::this_thread::sleep_for(400ms);
    int st = 0;
    ASSERT_EQ(waitpid(pid_, &st, WNOHANG), 0) << "a dialog key ended the player";
    const std::string before_t = TimeLabel({"00:00:00/00:00:04", "00:00:01/00:00:04"});
    ASSERT_NE(before_t, "") << "the time label shows neither 0 nor 1 s";
    std::string later;
    for (int i = 0; i < 30 && later.empty(); i++) {
        std::this_thread::sleep_for(100ms);
        later = TimeLabel({"00:00:02/00:00:04"});
    }
    EXPECT_EQ(later, "00:00:02/00:00:04") << "the player did not play on";

    X("xdotool key --clearmodifiers g");
    const std::string dlg = X("timeout 10 xdotool search --sync --onlyvisible --name '^Go to time$' | head -1");
    ASSERT_FALSE(dlg.empty()) << "no go-to-time dialog";
    std::this_thread::sleep_for(300ms);
    X("xdotool key --clearmodifiers ctrl+a");
    X("xdotool type --delay 10 '0:00:03.5'");
    X("xdotool key Return");
    std::string t;
    for (int i = 0; i < 30 && t.empty(); i++) {
        std::this_thread::sleep_for(100ms);
        t = TimeLabel({"00:00:03/00:00:04"});
    }
    EXPECT_EQ(t, "00:00:03/00:00:04") << "go to time did not move to 3.5 s";

    X("xdotool key --clearmodifiers space");  // paused: one picture to compare with
    std::this_thread::sleep_for(500ms);
    const Picture before = Shot(kVideoX, kVideoY, kVideoW, kVideoH);
    X("xdotool key --clearmodifiers F1");
    std::this_thread::sleep_for(400ms);
    const Picture help = Shot(kVideoX, kVideoY, kVideoW, kVideoH);
    EXPECT_LT(psnr(help.rgb, before.rgb), 30) << "F1 showed no key list";
    X("xdotool key --clearmodifiers F1");
    std::this_thread::sleep_for(400ms);
    const Picture after = Shot(kVideoX, kVideoY, kVideoW, kVideoH);
    EXPECT_GT(psnr(after.rgb, before.rgb), 40) << "the key list stayed over the picture";

    X("xdotool key --clearmodifiers q");
    EXPECT_EQ(wait_exit(pid_, 10s), 0) << "q did not end the player cleanly";
    pid_ = -1;
}

// . and , step one picture forward and back (pausing first); the video area then shows
// exactly the decoded picture after, and again the one before, as converted and scaled.
TEST_F(PlayerE2E, StepsForwardAndBackShowTheNextAndThePreviousPicture) {
    ASSERT_NO_FATAL_FAILURE(Start(kFixture));
    std::this_thread::sleep_for(1500ms);
    const auto pics = DecodedPictures(tmp_, 640, 480);
    ASSERT_EQ(pics.size(), 125u);
    auto scaled = [&](size_t i) {
        const uint8_t* y = pics[i].data();
        return scale_i420_to_rgb(y, y + 640 * 480, y + 640 * 480 * 5 / 4, 640, 480, kVideoW, kVideoH);
    };
    // which picture the video area shows, and how closely: among all of them, or near
    // the one expected (each comparison scales a whole picture)
    auto shown = [&](size_t* at, size_t from, size_t to) {
        const Picture p = Shot(kVideoX, kVideoY, kVideoW, kVideoH);
        double best = 0;
        for (size_t i = from; i < std::min(to, pics.size()); i++) {
            const double q = psnr(p.rgb, scaled(i));
            if (q > best) best = q, *at = i;
        }
        return best;
    };
    X("xdotool key --clearmodifiers period");  // pauses, then one picture on
    std::this_thread::sleep_for(600ms);
    size_t first = 0;
    ASSERT_GE(shown(&first, 0, pics.size()), 45.0) << "the first step shows no decoded picture";
    ASSERT_GT(first, 5u);
    ASSERT_LT(first + 3, pics.size());
    struct Step { const char* key; int moves; };
    const Step steps[] = {{"period", 1}, {"period", 1}, {"comma", -1}, {"comma", -1}, {"comma", -1}};
    size_t expect = first;
    for (const Step& st : steps) {
        X(std::string("xdotool key --clearmodifiers ") + st.key);
        std::this_thread::sleep_for(600ms);
        expect = size_t(int64_t(expect) + st.moves);
        size_t at = 0;
        const double q = shown(&at, expect - 3, expect + 4);
        EXPECT_EQ(at, expect) << st.key;
        EXPECT_GE(q, 45.0) << st.key << ": picture " << at;
    }
    Close();
}

// f fills the 1280 x 800 screen with the picture at its 4:3 aspect (black bars left and
// right), the controls hidden until the mouse moves; Escape brings the window back.
TEST_F(PlayerE2E, FullScreenAndBack) {
    ASSERT_NO_FATAL_FAILURE(Start(kFixture));
    std::this_thread::sleep_for(800ms);
    X("xdotool key --clearmodifiers space");  // paused: the same picture throughout
    std::this_thread::sleep_for(300ms);
    const Picture windowed = Shot(kVideoX, kVideoY, kVideoW, kVideoH);
    const Picture band = Shot(0, 645, 1080, 61);  // below the video area's edge
    X("xdotool key --clearmodifiers f");
    std::this_thread::sleep_for(1000ms);
    const int sx = ox_, sy = oy_;
    ox_ = oy_ = 0;
    const Picture screen = Shot(0, 0, 1280, 800);
    ASSERT_EQ(screen.w, 1280);
    auto dark = [](std::array<int, 3> c) { return c[0] + c[1] + c[2] < 30; };
    // 4:3 in 1280 x 800 is 1067 x 800 from x = 106
    for (int y : {10, 400, 790}) {
        EXPECT_TRUE(dark(screen.at(50, y))) << "no bar on the left at y " << y;
        EXPECT_TRUE(dark(screen.at(1230, y))) << "no bar on the right at y " << y;
    }
    // the picture, scaled: its middle where the windowed one had it
    int close_px = 0, total = 0;
    for (int v = 100; v < 500; v += 20)
        for (int u = 100; u < 700; u += 20) {
            const auto a = windowed.at(u, v);
            const auto b = screen.at(106 + u * 1067 / kVideoW, v * 800 / kVideoH);
            total++;
            close_px += std::abs(a[0] - b[0]) + std::abs(a[1] - b[1]) + std::abs(a[2] - b[2]) < 60;
        }
    EXPECT_GT(close_px, total * 8 / 10) << "the screen does not show the paused picture";
    // the band of the controls (its windowed look) at the bottom only while the mouse moves
    auto band_shown = [&] { return psnr(Shot(100, 800 - 61, 1080, 61).rgb, band.rgb) > 30; };
    EXPECT_FALSE(band_shown()) << "the controls show before the mouse moved";
    X("xdotool mousemove --sync 600 300 mousemove --sync 620 310");
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(band_shown()) << "the controls did not come with the mouse";
    std::this_thread::sleep_for(2600ms);
    EXPECT_FALSE(band_shown()) << "the controls stayed after 2 s";

    X("xdotool key --clearmodifiers Escape");
    std::this_thread::sleep_for(1000ms);
    Origin();
    EXPECT_EQ(ox_, sx);
    EXPECT_EQ(oy_, sy);
    const Picture back = Shot(kVideoX, kVideoY, kVideoW, kVideoH);
    EXPECT_GT(psnr(back.rgb, windowed.rgb), 35) << "the window did not come back as it was";
    Close();
}

// The clipboard's text on the test's X server, read as any other program would.
std::string ClipboardText(const std::string& display) {
    setenv("DISPLAY", display.c_str(), 1);
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return "(no SDL video: " + std::string(SDL_GetError()) + ")";
    char* t = SDL_GetClipboardText();
    std::string text = t ? t : "";
    SDL_free(t);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    return text;
}

// In full screen the help (F1) and information (i) panels stand over the picture at
// their own size, centred on the screen as they are on the video area, with the picture
// letterboxed behind them; the information panel's Copy takes a click there; Escape
// closes the panel first and leaves full screen on the next press.
TEST_F(PlayerE2E, FullScreenShowsThePanelsOverThePicture) {
    ASSERT_NO_FATAL_FAILURE(Start(kFixture));
    std::this_thread::sleep_for(800ms);
    X("xdotool key --clearmodifiers space");  // paused: the same picture throughout
    std::this_thread::sleep_for(300ms);
    const Picture plain = Shot(kVideoX, kVideoY, kVideoW, kVideoH);
    X("xdotool key --clearmodifiers F1");
    std::this_thread::sleep_for(400ms);
    const Picture help = Shot(kVideoX, kVideoY, kVideoW, kVideoH);
    X("xdotool key --clearmodifiers F1");
    std::this_thread::sleep_for(400ms);
    // The windowed panel: where the two shots differ.
    win::Rect panel{kVideoW, kVideoH, 0, 0};
    for (int y = 0; y < kVideoH; y++)
        for (int x = 0; x < kVideoW; x++) {
            const auto a = plain.at(x, y), b = help.at(x, y);
            if (std::abs(a[0] - b[0]) + std::abs(a[1] - b[1]) + std::abs(a[2] - b[2]) > 30)
                panel = {std::min(panel.left, x), std::min(panel.top, y), std::max(panel.right, x + 1),
                         std::max(panel.bottom, y + 1)};
        }
    ASSERT_NEAR(panel.width(), 480, 4) << "F1 showed no key list in the window";
    ASSERT_GT(panel.height(), 200);
    // Its pixels, as the window showed them.
    auto region = [](const Picture& p, const win::Rect& r, int dx, int dy) {
        std::vector<uint8_t> out;
        for (int y = r.top; y < r.bottom; y++)
            for (int x = r.left; x < r.right; x++)
                for (int c : p.at(x + dx, y + dy)) out.push_back(uint8_t(c));
        return out;
    };
    const std::vector<uint8_t> help_px = region(help, panel, 0, 0);

    X("xdotool key --clearmodifiers f");
    std::this_thread::sleep_for(1000ms);
    const int sx = ox_, sy = oy_;
    ox_ = oy_ = 0;
    // The video area's centre (540, 337) goes to the screen's (640, 400).
    const int dx = kVideoX + 100, dy = kVideoY + 63;
    const Picture fs_plain = Shot(0, 0, 1280, 800);
    ASSERT_EQ(fs_plain.w, 1280);
    auto dark = [](std::array<int, 3> c) { return c[0] + c[1] + c[2] < 30; };
    X("xdotool key --clearmodifiers F1");
    std::this_thread::sleep_for(500ms);
    const Picture fs_help = Shot(0, 0, 1280, 800);
    const double shown = psnr(region(fs_help, panel, dx, dy), help_px);
    std::printf("full-screen key list against the windowed one: PSNR %.2f dB\n", shown);
    EXPECT_GE(shown, 40.0) << "the key list is not drawn over the full-screen picture";
    EXPECT_TRUE(dark(fs_help.at(50, 400)) && dark(fs_help.at(1230, 400))) << "the picture is no longer letterboxed";
    // and the picture beside it is the full-screen one
    EXPECT_GT(psnr(region(fs_help, {0, 0, 100, 800}, 106, 0), region(fs_plain, {0, 0, 100, 800}, 106, 0)), 40.0);
    X("xdotool key --clearmodifiers F1");
    std::this_thread::sleep_for(500ms);
    EXPECT_GT(psnr(region(Shot(0, 0, 1280, 800), panel, dx, dy), region(fs_plain, panel, dx, dy)), 35.0)
        << "F1 again did not take the key list away";

    // The information panel: 8 px inside the video area, so (245, 106) to (1035, 694) here,
    // with its light blue frame on the dark plate.
    X("xdotool key --clearmodifiers i");
    std::this_thread::sleep_for(600ms);
    const win::Rect info{245, 106, 1035, 694};
    auto framed = [&](const Picture& p) {
        int edge = 0, total = 0;
        for (int x = info.left + 20; x < info.right - 20; x += 10) {
            for (int y : {info.top, info.bottom - 1}) {
                const auto c = p.at(x, y);
                total++;
                edge += std::abs(c[0] - 70) + std::abs(c[1] - 130) + std::abs(c[2] - 190) < 12;
            }
        }
        return edge == total;
    };
    const Picture fs_info = Shot(0, 0, 1280, 800);
    EXPECT_TRUE(framed(fs_info)) << "i showed no information panel over the full-screen picture";
    const auto plate = fs_info.at(info.left + 4, info.top + 4);
    EXPECT_LT(std::abs(plate[0] - 12) + std::abs(plate[1] - 18) + std::abs(plate[2] - 28), 12);
    EXPECT_TRUE(dark(fs_info.at(50, 400))) << "the picture is no longer letterboxed";
    // Copy, the first of its boxed choices at the bottom left, by a click on the screen
    X("xdotool mousemove --sync " + std::to_string(info.left + 12 + 12) + " " + std::to_string(info.bottom - 12 - 12) +
      " click 1");
    std::this_thread::sleep_for(400ms);
    const std::string copied = ClipboardText(g_x->display);
    EXPECT_NE(copied.find("clean_640x480.av"), std::string::npos) << "Copy in full screen copied: " << copied;

    X("xdotool key --clearmodifiers Escape");
    std::this_thread::sleep_for(600ms);
    const Picture closed = Shot(0, 0, 1280, 800);
    EXPECT_FALSE(framed(closed)) << "Escape did not close the information panel";
    const win::Rect inside{0, 0, 790, 500};  // above the controls' band, which the click brought
    EXPECT_GT(psnr(region(closed, inside, info.left, info.top), region(fs_plain, inside, info.left, info.top)), 35.0)
        << "the picture is not back where the panel was";
    Origin();
    EXPECT_EQ(ox_, 0) << "the first Escape left full screen";
    EXPECT_EQ(oy_, 0);
    X("xdotool key --clearmodifiers Escape");
    std::this_thread::sleep_for(1000ms);
    Origin();
    EXPECT_EQ(ox_, sx) << "the second Escape did not leave full screen";
    EXPECT_EQ(oy_, sy);
    Close();
}

TEST(PlayerCommandLine, HelpUsageAndUnreadableFiles) {
    const std::string pelmar = kBin + "/pelmar";
    if (!fs::exists(pelmar)) GTEST_SKIP() << "skipped: pelmar is not built";
    auto status = [&](const std::string& args) {
        const int st = std::system((pelmar + " " + args + " >/dev/null 2>&1").c_str());
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    };
    struct Case { const char* args; int status; };
    const Case cases[] = {{"--help", 0}, {"-h", 0}, {"--volume 3", 2}, {"a.av b.av", 2},
                          {"/nonexistent/file.av", 1}, {"/", 1}};
    for (const auto& c : cases) EXPECT_EQ(status(c.args), c.status) << c.args;
    EXPECT_NE(capture(pelmar + " --help").find("usage: pelmar [FILE.av]"), std::string::npos);
    // no screen: a message and status 1, not an invisible window
    const std::string out = capture("env -u DISPLAY -u WAYLAND_DISPLAY -u SDL_VIDEODRIVER SDL_AUDIODRIVER=dummy " +
                                    pelmar + " 2>&1; echo status=$?");
    EXPECT_NE(out.find("the window could not be opened"), std::string::npos) << out;
    EXPECT_NE(out.find("status=1"), std::string::npos) << out;
}
