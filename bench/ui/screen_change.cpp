// Time from a mouse click to a change of the picture in a screen rectangle, for the
// window's seek figure: grabs the rectangle, clicks the given screen
// point through the XTest extension, and prints the milliseconds from the button's
// release until it differs clearly from what it held before the click.
//
//   pelmar_screen_change X Y W H CLICK_X CLICK_Y [--timeout-ms 5000]
// Prints "<ms>", or "none" and exits 3 when nothing changed before the time-out.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The whole rectangle, every second pixel of every second row: a test pattern's moving
// parts (counters, clock, sweeps) are small.
std::vector<int> sample(Display* d, int x, int y, int w, int h) {
    std::vector<int> out;
    XImage* img = XGetImage(d, DefaultRootWindow(d), x, y, unsigned(w), unsigned(h), AllPlanes, ZPixmap);
    if (!img) return out;
    for (int r = 0; r < h; r += 2)
        for (int c = 0; c < w; c += 2) {
            const unsigned long p = XGetPixel(img, c, r);
            out.push_back(int(p >> 16 & 255) + int(p >> 8 & 255) + int(p & 255));
        }
    XDestroyImage(img);
    return out;
}

// Samples that changed clearly, in the sum of three channels.
size_t changed(const std::vector<int>& a, const std::vector<int>& b) {
    if (a.size() != b.size()) return SIZE_MAX;
    size_t n = 0;
    for (size_t i = 0; i < a.size(); i++) n += std::abs(a[i] - b[i]) > 90;
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 7) {
        std::fprintf(stderr, "usage: pelmar_screen_change X Y W H CLICK_X CLICK_Y [--timeout-ms 5000]\n");
        return 2;
    }
    int v[6];
    for (int i = 0; i < 6; i++) v[i] = std::atoi(argv[i + 1]);
    long timeout_ms = 5000;
    if (argc >= 9 && !std::strcmp(argv[7], "--timeout-ms")) timeout_ms = std::atol(argv[8]);
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        std::fprintf(stderr, "pelmar_screen_change: no X display\n");
        return 1;
    }
    int ev, er, major, minor;
    if (!XTestQueryExtension(d, &ev, &er, &major, &minor)) {
        std::fprintf(stderr, "pelmar_screen_change: no XTest extension\n");
        return 1;
    }
    const std::vector<int> before = sample(d, v[0], v[1], v[2], v[3]);
    XTestFakeMotionEvent(d, -1, v[4], v[5], 0);
    XTestFakeButtonEvent(d, 1, True, 0);
    XTestFakeButtonEvent(d, 1, False, 0);
    XSync(d, False);
    const Clock::time_point t0 = Clock::now();
    // A seek's picture differs from the one before it in far more samples than this;
    // the threshold only keeps a few pixels of a scaled edge from counting.
    constexpr size_t kChanged = 40;
    for (;;) {
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (changed(before, sample(d, v[0], v[1], v[2], v[3])) > kChanged) {
            std::printf("%.1f\n", ms);
            break;
        }
        if (ms > double(timeout_ms)) {
            std::printf("none\n");
            XCloseDisplay(d);
            return 3;
        }
    }
    XCloseDisplay(d);
    return 0;
}
