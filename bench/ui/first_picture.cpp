// Start to first video picture on screen for any player program, so that peers are
// timed the same way: starts the program (in $DISPLAY, with the caller's environment),
// watches a strip across the middle of the given screen rectangle, and prints the
// milliseconds until most of that strip holds strongly coloured pixels (the benchmark
// recordings are colour test patterns; the player's skin and the peers' empty windows
// are grey or black), then ends the program.
//
//   pelmar_first_picture X Y W H [--timeout-ms 10000] -- PROGRAM ARG...
// Prints "<ms>" or "none" (no picture before the timeout, exit 3).
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Share of sampled pixels whose channels spread by more than 80 (of 255).
double coloured_share(Display* d, int x, int y, int w) {
    XImage* img = XGetImage(d, DefaultRootWindow(d), x, y, unsigned(w), 3, AllPlanes, ZPixmap);
    if (!img) return 0;
    int coloured = 0, n = 0;
    for (int r = 0; r < 3; r++)
        for (int c = 0; c < w; c += 4, n++) {
            const unsigned long p = XGetPixel(img, c, r);
            const int R = int(p >> 16 & 255), G = int(p >> 8 & 255), B = int(p & 255);
            const int hi = std::max(R, std::max(G, B)), lo = std::min(R, std::min(G, B));
            coloured += hi - lo > 80;
        }
    XDestroyImage(img);
    return n ? double(coloured) / n : 0;
}

void stop(pid_t pid) {
    kill(pid, SIGTERM);
    for (int i = 0; i < 300; i++) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
    int rect[4] = {0, 0, 0, 0}, n = 0, sep = 0;
    long timeout_ms = 10000;
    for (int i = 1; i < argc; i++) {
        if (!std::strcmp(argv[i], "--")) {
            sep = i;
            break;
        }
        if (!std::strcmp(argv[i], "--timeout-ms") && i + 1 < argc) timeout_ms = std::atol(argv[++i]);
        else if (n < 4) rect[n++] = std::atoi(argv[i]);
    }
    if (n != 4 || sep == 0 || sep + 1 >= argc || rect[2] < 8 || rect[3] < 8) {
        std::fprintf(stderr, "usage: pelmar_first_picture X Y W H [--timeout-ms MS] -- PROGRAM ARG...\n");
        return 2;
    }
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        std::fprintf(stderr, "pelmar_first_picture: no X display\n");
        return 1;
    }
    const int x = rect[0] + rect[2] / 8, w = rect[2] * 3 / 4, y = rect[1] + rect[3] / 2;
    if (coloured_share(d, x, y, w) > 0.05) {
        std::fprintf(stderr, "pelmar_first_picture: the screen already shows colour there\n");
        return 1;
    }
    const auto t0 = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        execvp(argv[sep + 1], argv + sep + 1);
        _exit(127);
    }
    double ms = -1;
    while (Clock::now() - t0 < std::chrono::milliseconds(timeout_ms)) {
        if (coloured_share(d, x, y, w) > 0.5) {
            ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            break;
        }
        if (waitpid(pid, nullptr, WNOHANG) == pid) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stop(pid);
    XCloseDisplay(d);
    if (ms < 0) {
        std::printf("none\n");
        return 3;
    }
    std::printf("%.1f\n", ms);
    return 0;
}
