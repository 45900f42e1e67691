// Whole-program figures of the player window on the bundled sample:
//   start-up: time from starting the process to the first video picture on screen
//             (the video area's pixels stop being the idle picture), median of runs;
//   playing:  CPU time of the whole process per second of playback.
//   for scale: the same file through pelmar-tool play without a window, and the ratio.
// Runs in its own Xvfb (or in $DISPLAY with --use-display). Sound goes to SDL's dummy
// driver. Usage: pelmar_player_bench [--runs N] [--seconds S] [--use-display] [FILE.av]
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

// Forks and replaces the child with argv[0], looked up in PATH, with DISPLAY and the dummy sound
// driver set in the child only. The returned pid is the caller's to end and reap through stop().
pid_t spawn(const std::vector<std::string>& argv, const std::string& display) {
    pid_t pid = fork();
    if (pid == 0) {
        setenv("DISPLAY", display.c_str(), 1);
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        std::vector<char*> a;
        for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        // execvp finds the end of the argument list by this null pointer.
        a.push_back(nullptr);
        execvp(a[0], a.data());
        // Reached only when execvp failed. _exit leaves without flushing stdio buffers or running
        // exit handlers copied from the parent.
        _exit(127);
    }
    return pid;
}

void stop(pid_t pid) {
    kill(pid, SIGTERM);
    // Up to 200 polls 10 ms apart give the process about 2 s to end by itself before SIGKILL.
    // Either way it is reaped here, so no zombie is left behind.
    for (int i = 0; i < 200; i++) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// Sum of a few pixels across the video area, or -1 when the window is not there yet.
long probe(Display* d) {
    Window root = DefaultRootWindow(d);
    // The root window is read, so the offsets are screen coordinates and hold only while the
    // player's window sits at the screen's origin. The strip covers x 237 to 836 and y 435 to 438.
    XImage* img = XGetImage(d, root, 137 + 100, 35 + 400, 600, 4, AllPlanes, ZPixmap);
    if (!img) return -1;
    long sum = 0;
    // Every third pixel of the strip's second row gives 200 samples. An all-black strip sums to 0,
    // which the callers treat as nothing drawn yet.
    for (int x = 0; x < 600; x += 3) sum += long(XGetPixel(img, x, 1) & 0xFFFFFF) % 9973;
    XDestroyImage(img);
    return sum;
}

double cpu_seconds(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), {});
    // The program name in parentheses may itself hold spaces or parentheses, so splitting starts
    // after the last one.
    auto p = s.rfind(')');
    if (p == std::string::npos) return 0;
    std::vector<std::string> fields;
    size_t i = p + 2;
    while (i < s.size()) {
        size_t j = s.find(' ', i);
        if (j == std::string::npos) j = s.size();
        fields.push_back(s.substr(i, j - i));
        i = j + 1;
    }
    if (fields.size() < 13) return 0;
    // With the pid and the name cut off, fields[0] is the state, and 11 and 12 are user and system
    // time in clock ticks. At 100 ticks a second, 150 + 50 ticks make 2.0 s.
    return double(std::stoll(fields[11]) + std::stoll(fields[12])) / double(sysconf(_SC_CLK_TCK));
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    // An even count takes the upper of the two middle values: of four, the third smallest.
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 5;
    double seconds = 10;
    bool own_x = true;
    std::string file = PELMAR_SOURCE_DIR "/samples/demo.av";
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
        else if (a == "--seconds" && i + 1 < argc) seconds = std::max(1.0, std::atof(argv[++i]));
        else if (a == "--use-display") own_x = false;
        else if (a == "--help") {
            std::printf("usage: pelmar_player_bench [--runs N] [--seconds S] [--use-display] [FILE.av]\n");
            return 0;
        } else file = a;
    }
    const std::string pelmar = PELMAR_BINARY_DIR "/bin/pelmar";
    std::string display = own_x ? "" : (getenv("DISPLAY") ? getenv("DISPLAY") : "");
    pid_t xvfb = -1;
    if (own_x) {
        int fds[2];
        if (pipe(fds) != 0) return 1;
        xvfb = fork();
        if (xvfb == 0) {
            // With -displayfd the server picks a free display number itself and writes it to the
            // pipe once it is ready, so the read below also waits for start-up.
            execlp("Xvfb", "Xvfb", "-displayfd", std::to_string(fds[1]).c_str(), "-screen", "0", "1280x800x24",
                   "-nolisten", "tcp", nullptr);
            _exit(127);
        }
        // While the parent held the write end open, the read would never see end of file if Xvfb
        // failed to start.
        close(fds[1]);
        char buf[32] = {};
        ssize_t n = read(fds[0], buf, sizeof buf - 1);
        close(fds[0]);
        if (n <= 0) {
            std::fprintf(stderr, "pelmar_player_bench: Xvfb did not start\n");
            return 1;
        }
        // The server ends the number with a newline: "99\n" becomes ":99".
        display = ":" + std::string(buf, size_t(std::strcspn(buf, "\n")));
    }
    Display* d = XOpenDisplay(display.c_str());
    if (!d) {
        std::fprintf(stderr, "pelmar_player_bench: no X display %s\n", display.c_str());
        return 1;
    }

    // idle picture reference: the window without a file
    pid_t idle = spawn({pelmar}, display);
    long idle_sum = -1;
    for (int i = 0; i < 500 && idle_sum <= 0; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        idle_sum = probe(d);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Sampled again after the pause, since the first non-zero sum may come from a window still
    // being drawn.
    idle_sum = probe(d);
    stop(idle);

    std::vector<double> startup_ms, cpu;
    int no_picture = 0;
    for (int r = 0; r < runs; r++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // Taken before the fork, so process creation and loading count as start-up.
        const auto t0 = Clock::now();
        pid_t p = spawn({pelmar, file}, display);
        double ms = -1;
        while (Clock::now() - t0 < std::chrono::seconds(10)) {
            const long s = probe(d);
            // A failed grab, the idle picture and a black strip all mean that no video picture is
            // up yet.
            if (s >= 0 && s != idle_sum && s != 0) {
                ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (ms < 0) no_picture++;
        else startup_ms.push_back(ms);
        // CPU per second of playback, after the start-up
        const double c0 = cpu_seconds(p);
        const auto w0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const double c1 = cpu_seconds(p);
        // Measured rather than taken from the option, as a sleep can overshoot. 2.4 s of CPU over
        // 10 s gives 0.24; several busy threads can push the figure above 1.
        const double wall = std::chrono::duration<double>(Clock::now() - w0).count();
        cpu.push_back((c1 - c0) / wall);
        stop(p);
    }
    // the same playback without a window (the pipeline alone), for the window's share
    std::vector<double> bare;
    const std::string tool = PELMAR_BINARY_DIR "/bin/pelmar-tool";
    // Without the tool, bare stays empty and the comparison is left out of the report.
    if (access(tool.c_str(), X_OK) == 0) {
        for (int r = 0; r < std::min(runs, 3); r++) {
            pid_t p = spawn({tool, "play", "--audio", "none", "--display", "none", file}, display);
            // With no window to probe, a fixed second keeps the tool's start-up cost out of the
            // interval.
            std::this_thread::sleep_for(std::chrono::milliseconds(1000));
            const double c0 = cpu_seconds(p);
            const auto w0 = Clock::now();
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
            const double c1 = cpu_seconds(p);
            bare.push_back((c1 - c0) / std::chrono::duration<double>(Clock::now() - w0).count());
            stop(p);
        }
    }
    // Closed before Xvfb is stopped, because Xlib ends the whole process when it finds its server
    // gone, and the report would be lost.
    XCloseDisplay(d);
    if (xvfb > 0) {
        kill(xvfb, SIGTERM);
        waitpid(xvfb, nullptr, 0);
    }
    std::printf("file %s, %d runs\n", file.c_str(), runs);
    if (!startup_ms.empty())
        std::printf("start to first picture on screen: median %.0f ms (min %.0f, max %.0f)\n", median(startup_ms),
                    *std::min_element(startup_ms.begin(), startup_ms.end()),
                    *std::max_element(startup_ms.begin(), startup_ms.end()));
    if (no_picture) std::printf("runs without a picture within 10 s: %d\n", no_picture);
    std::printf("CPU while playing: median %.3f s per second of playback (%.1f %% of one core)\n", median(cpu),
                100 * median(cpu));
    if (!bare.empty() && median(bare) > 0)
        std::printf("pipeline alone (pelmar-tool play, no window, no sound device): median %.3f s per second; "
                    "player / pipeline = %.2f\n",
                    median(bare), median(cpu) / median(bare));
    return 0;
}
