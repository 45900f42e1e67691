// Time from a seek request to the seek's picture on screen, for the window's seek figure
// while the recording plays. The pictures carry their frame number in a code strip
// (bench/ui/seek_window_bench.py makes such recordings): the top tenth of the picture
// holds kBits bars side by side, bar k white when bit k of the frame number is set. The
// tool reads the number off the screen, so that the pictures that go on changing while
// a recording plays are told apart from the one the seek asked for.
//
//   pelmar_screen_change X Y W H FIRST LAST (--click CX CY | --ipc SOCKET LINE) [--timeout-ms 5000]
// X Y W H: where the picture lies on the screen (without the letterbox). Waits until
// the number shown lies in FIRST..LAST. --click: a click at CX CY through XTest, timed
// from the button's release. --ipc: LINE (a JSON command with "request_id") is written
// to the Unix socket, timed from the write; the reply with that request id and the
// first "playback-restart" event after the reply are timed too.
// Prints "<ms> <frame>" (--click) or "<ms> <frame> <reply ms> <restart ms>" (--ipc, -1
// for one that did not come), or "none" and exits 3 when the picture did not come in time.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kBits = 10;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// The frame number on screen, or -1 while a bar is neither clearly white nor clearly
// black (a picture half drawn, or no coded picture there).
int read_code(Display* d, int x, int y, int w, int h) {
    const int row = y + h / 20;  // the middle of the strip
    XImage* img = XGetImage(d, DefaultRootWindow(d), x, row, unsigned(w), 1, AllPlanes, ZPixmap);
    if (!img) return -1;
    int n = 0;
    for (int k = 0; k < kBits && n >= 0; k++) {
        // The middle third of the bar, clear of its edges.
        const int c0 = w * (3 * k + 1) / (3 * kBits), c1 = w * (3 * k + 2) / (3 * kBits);
        long sum = 0;
        for (int c = c0; c < c1; c++) {
            const unsigned long p = XGetPixel(img, c, 0);
            sum += long(p >> 16 & 255) + long(p >> 8 & 255) + long(p & 255);
        }
        const long mean = sum / (3 * std::max(1, c1 - c0));
        if (mean > 170)
            n |= 1 << k;
        else if (mean > 80)
            n = -1;
    }
    XDestroyImage(img);
    return n;
}

// The player's IPC connection: lines in, one request out.
struct Ipc {
    int fd = -1;
    std::string pending;
    bool connect_to(const char* path) {
        fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path);
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
        return fcntl(fd, F_SETFL, O_NONBLOCK) == 0;
    }
    bool send_line(const std::string& line) {
        const std::string l = line + "\n";
        size_t done = 0;
        while (done < l.size()) {
            const ssize_t n = write(fd, l.data() + done, l.size() - done);
            if (n <= 0) return false;
            done += size_t(n);
        }
        return true;
    }
    // The next whole line received, if any.
    bool next_line(std::string* out) {
        char buf[4096];
        for (;;) {
            const size_t nl = pending.find('\n');
            if (nl != std::string::npos) {
                *out = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                return true;
            }
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) return false;
            pending.append(buf, size_t(n));
        }
    }
};

// The request id a JSON command line carries, as text; empty when none.
std::string request_id_of(const std::string& line) {
    const size_t k = line.find("\"request_id\"");
    if (k == std::string::npos) return "";
    size_t v = line.find(':', k);
    if (v == std::string::npos) return "";
    v = line.find_first_not_of(" ", v + 1);
    const size_t e = line.find_first_of(",}", v);
    return v == std::string::npos || e == std::string::npos ? "" : line.substr(v, e - v);
}

}  // namespace

int main(int argc, char** argv) {
    const char* usage =
        "usage: pelmar_screen_change X Y W H FIRST LAST (--click CX CY | --ipc SOCKET LINE) [--timeout-ms 5000]\n";
    if (argc < 10) {
        std::fputs(usage, stderr);
        return 2;
    }
    int v[6];
    for (int i = 0; i < 6; i++) v[i] = std::atoi(argv[i + 1]);
    const bool click = !std::strcmp(argv[7], "--click");
    const bool ipc = !std::strcmp(argv[7], "--ipc");
    if (!click && !ipc) {
        std::fputs(usage, stderr);
        return 2;
    }
    long timeout_ms = 5000;
    if (argc >= 12 && !std::strcmp(argv[10], "--timeout-ms")) timeout_ms = std::atol(argv[11]);
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        std::fprintf(stderr, "pelmar_screen_change: no X display\n");
        return 1;
    }
    int ev, er, major, minor;
    if (click && !XTestQueryExtension(d, &ev, &er, &major, &minor)) {
        std::fprintf(stderr, "pelmar_screen_change: no XTest extension\n");
        return 1;
    }
    Ipc link;
    std::string id;
    if (ipc) {
        id = request_id_of(argv[9]);
        if (id.empty() || !link.connect_to(argv[8])) {
            std::fprintf(stderr, "pelmar_screen_change: cannot reach %s, or no request_id in the command\n", argv[8]);
            return 1;
        }
    }
    const int first = v[4], last = v[5];
    Clock::time_point t0;
    if (click) {
        XTestFakeMotionEvent(d, -1, std::atoi(argv[8]), std::atoi(argv[9]), 0);
        XTestFakeButtonEvent(d, 1, True, 0);
        XTestFakeButtonEvent(d, 1, False, 0);
        XSync(d, False);
        t0 = Clock::now();
    } else {
        t0 = Clock::now();
        if (!link.send_line(argv[9])) {
            std::fprintf(stderr, "pelmar_screen_change: the command could not be sent\n");
            return 1;
        }
    }
    double shown_ms = -1, reply_ms = -1, restart_ms = -1;
    int frame = -1;
    for (;;) {
        if (ipc) {
            // Events from before the reply belong to what the player did before: only the
            // restart that follows the reply to this command is its own.
            std::string line;
            while (link.next_line(&line)) {
                if (reply_ms < 0 && line.find("\"request_id\"") != std::string::npos && request_id_of(line) == id)
                    reply_ms = ms_since(t0);
                else if (reply_ms >= 0 && restart_ms < 0 && line.find("\"playback-restart\"") != std::string::npos)
                    restart_ms = ms_since(t0);
            }
        }
        if (shown_ms < 0) {
            const int n = read_code(d, v[0], v[1], v[2], v[3]);
            if (n >= first && n <= last) {
                shown_ms = ms_since(t0);
                frame = n;
            }
        }
        const bool done = shown_ms >= 0 && (!ipc || restart_ms >= 0);
        if (done || ms_since(t0) > double(timeout_ms)) break;
    }
    XCloseDisplay(d);
    if (shown_ms < 0) {
        std::printf("none\n");
        return 3;
    }
    if (ipc)
        std::printf("%.1f %d %.1f %.1f\n", shown_ms, frame, reply_ms, restart_ms);
    else
        std::printf("%.1f %d\n", shown_ms, frame);
    return 0;
}
