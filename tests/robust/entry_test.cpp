// Every way into a recording: only regular files are opened, and never with a blocking
// open (a FIFO without a writer, /dev/zero behind a .av name, a folder); names that are
// not UTF-8 stay valid JSON; refused requests are said; SIGINT and SIGTERM end playback
// cleanly in pelmar-tool play and in the window.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/sys/open_check.h"
#include "platform/sys/sys.h"
#include "platform/sys/utf8.h"
#include "tests/robust/robust_util.h"

namespace {

const std::string kShort = std::string(PELMAR_SOURCE_DIR) + "/tests/data/av/clean_320x240_30fps.av";  // 2.97 s
const std::string kPlayer = std::string(PELMAR_BINARY_DIR) + "/bin/pelmar";

// The special files of these tests, made in this process's own folder.
struct SpecialFiles {
    std::string dir = robust::temp_dir() + "entry/";
    std::string fifo = dir + "fifo.av", zero = dir + "x.av", folder = dir + "folder.av";
    std::string regular = dir + "rec.av", link = dir + "link.av";
    SpecialFiles() {
        mkdir(dir.c_str(), 0700);
        mkfifo(fifo.c_str(), 0600);
        symlink("/dev/zero", zero.c_str());
        mkdir(folder.c_str(), 0700);
        robust::write_file(regular, robust::read_file(kShort));
        symlink(regular.c_str(), link.c_str());
    }
};

const SpecialFiles& special() {
    static SpecialFiles f;
    return f;
}

TEST(OpenCheck, OnlyRegularFilesOpenAndNothingBlocks) {
    const SpecialFiles& f = special();
    struct Case { std::string path; int why; };
    const Case cases[] = {{f.regular, 0},
                          {f.link, 0},  // symlinks are followed
                          {f.fifo, sys::kNotRegularFile},
                          {f.zero, sys::kNotRegularFile},
                          {f.folder, EISDIR},
                          {f.dir + "missing.av", ENOENT},
                          {"", ENOENT}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        int why = 12345;
        const int fd = sys::open_regular_file(c.path.c_str(), &why);
        EXPECT_EQ(why, c.why);
        EXPECT_EQ(fd >= 0, c.why == 0);
        if (fd >= 0) {
            EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);  // reads block as usual again
            EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
            close(fd);
        }
        sys::ReadFile rf;
        EXPECT_EQ(rf.open(c.path.c_str()), c.why == 0);
    }
}

TEST(OpenCheck, AFifoWithAWriterIsRefusedWithoutBeingOpened) {
    const SpecialFiles& f = special();
    // The writer's open blocks until a reader opens the FIFO: it must still be waiting
    // after the check, so a one-shot writer is not disturbed.
    std::atomic<bool> writer_opened{false};
    std::thread writer([&] {
        const int fd = open(f.fifo.c_str(), O_WRONLY);
        writer_opened = true;
        if (fd >= 0) close(fd);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(sys::regular_file_error(f.fifo.c_str()), sys::kNotRegularFile);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(writer_opened.load());
    // release the writer
    const int fd = open(f.fifo.c_str(), O_RDONLY | O_NONBLOCK);
    writer.join();
    if (fd >= 0) close(fd);
}

TEST(OpenCheck, EveryToolCommandRefusesSpecialFiles) {
    const SpecialFiles& f = special();
    struct Case { std::string path; std::string says; };
    const Case cases[] = {{f.fifo, "fifo.av is not a regular file"},
                          {f.zero, "x.av is not a regular file"},
                          {f.folder, "Cannot open " + f.folder + ": is a directory"}};
    const char* commands[] = {"probe", "probe --json", "decode", "play --audio none --display none"};
    for (const Case& c : cases) {
        for (const char* cmd : commands) {
            SCOPED_TRACE(std::string(cmd) + " " + c.path);
            // A hang shows as the time-out's 124.
            const robust::ToolRun r = robust::run_command(robust::kTool + " " + cmd + " " + c.path, 20);
            EXPECT_EQ(r.status, 1) << r.output;
            ASSERT_EQ(r.lines.size(), 1u) << r.output;
            EXPECT_NE(r.lines[0].find(c.says), std::string::npos) << r.output;
        }
    }
    // the window's command line too
    for (const Case& c : {cases[0], cases[1]}) {
        const robust::ToolRun r = robust::run_command(kPlayer + " " + c.path, 20);
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
    }
}

TEST(Utf8, IllFormedPartsBecomeOneReplacementEach) {
    const std::string R = "\xEF\xBF\xBD";
    struct Case { std::string in, out; };
    const Case cases[] = {
        {"plain.av", "plain.av"},
        {"录像 1.av", "录像 1.av"},
        {"\xF0\x9F\x8E\xA5", "\xF0\x9F\x8E\xA5"},     // U+1F3A5, four bytes
        {"\xEF\xBF\xBD", R},                          // a real U+FFFD stays
        {"\xFF\xFE\x80", R + R + R},                  // never lead bytes, a lone continuation
        {"\xE2\x82" "A", R + "A"},                    // a cut three-byte sequence: one
        {"\xF0\x9F\x8E", R},                          // a cut four-byte sequence at the end
        {"\xC0\xAF", R + R},                          // overlong: C0 never leads
        {"\xE0\x80\xAF", R + R + R},                  // overlong: E0 needs A0..BF next
        {"\xED\xA0\x80", R + R + R},                  // a surrogate
        {"\xF4\x90\x80\x80", R + R + R + R},          // above U+10FFFF
        {"\xF1\x80\x80\xE1\x80\xC0", R + R + R},      // Unicode's own example of maximal subparts
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sys::utf8_sanitize(c.in), c.out) << c.in;
        EXPECT_EQ(sys::utf8_valid(c.in), c.in == c.out) << c.in;
    }
    char32_t cp = 0;
    EXPECT_EQ(sys::utf8_decode(reinterpret_cast<const unsigned char*>("\xE5\xBD\x95"), 3, &cp), 3u);
    EXPECT_EQ(cp, U'录');
}

// JSON strings of the probe and the export record: escaped, and valid UTF-8 whatever came in.
TEST(Utf8, JsonStringsEscapeAndRepair) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"plain /rec/\xE5\xBD\x95.av", "\"plain /rec/\xE5\xBD\x95.av\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"\n\r\t\x01", "\"\\n\\r\\t\\u0001\""},
        {"bad \xC3\x28", "\"bad \xEF\xBF\xBD(\""},
        {std::string("nul\0", 4), "\"nul\\u0000\""},
    };
    for (const auto& c : cases) EXPECT_EQ(sys::json_string(c.in), c.out) << c.in;
}

// Wide text for the window: the same parts become U+FFFD, and a wide character that is no
// code point does too on the way back.
TEST(Utf8, WideTextAgreesWithTheDecoder) {
    EXPECT_EQ(sys::utf8_to_wide("/rec/\xc3\x28\xc0\xaf\xed\xa0\x80\xF0\x9F\x8E\xA5"),
              L"/rec/\uFFFD(\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\U0001F3A5");
    EXPECT_EQ(sys::wide_to_utf8(L"\u5F55\U0001F3A5"), "\xE5\xBD\x95\xF0\x9F\x8E\xA5");
    const std::wstring not_code_points = {wchar_t(0xD800), L'a', wchar_t(0xDFFF), wchar_t(0x110000)};
    EXPECT_EQ(sys::wide_to_utf8(not_code_points), "\xEF\xBF\xBD" "a" "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(ProbeJson, ANameThatIsNotUtf8StaysValidJsonWithItsExactBytes) {
    const SpecialFiles& f = special();
    const std::string name = f.dir + "r\xFF\xFE\x80.av";
    ASSERT_TRUE(robust::write_file(name, robust::read_file(kShort)));
    const robust::ToolRun r = robust::run_command(robust::kTool + " probe --json '" + name + "'", 20);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(sys::utf8_valid(r.output));
    const std::string shown = sys::utf8_sanitize(f.dir) + "r\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD.av";
    EXPECT_NE(r.output.find("{\"file\": \"" + shown + "\""), std::string::npos) << r.output;
    std::string hex;
    for (unsigned char c : name) {
        char b[3];
        std::snprintf(b, sizeof b, "%02x", c);
        hex += b;
    }
    EXPECT_NE(r.output.find("\"path_hex\": \"" + hex + "\""), std::string::npos) << r.output;
    // and python's strict parser agrees, where there is one
    const robust::ToolRun py = robust::run_command(
        "sh -c 'command -v python3 >/dev/null || exit 77; " + robust::kTool + " probe --json \"$0\" | "
        "python3 -c \"import json,sys; d=json.load(sys.stdin); print(d[chr(112)+\\\"ath_hex\\\"])\"' '" + name + "'", 20);
    if (py.status != 77) {
        EXPECT_EQ(py.status, 0) << py.output;
        EXPECT_NE(py.output.find(hex), std::string::npos) << py.output;
    }
}

TEST(PlaySeek, BeyondTheDurationIsSaidAndRefused) {
    // 2966 ms: the end itself is a valid target, one millisecond more is not.
    const std::string play = robust::kTool + " play --audio none --display none --seek-ms ";
    const robust::ToolRun beyond = robust::run_command(play + "2967 " + kShort, 20);
    EXPECT_EQ(beyond.status, 2) << beyond.output;
    EXPECT_NE(beyond.output.find("--seek-ms 2967 is beyond the end of the recording (2966 ms)"), std::string::npos)
        << beyond.output;
    EXPECT_EQ(beyond.output.find("PLAYING"), std::string::npos) << beyond.output;
    const robust::ToolRun at_end = robust::run_command(play + "2966 " + kShort, 30);
    EXPECT_EQ(at_end.status, 0) << at_end.output;
    EXPECT_NE(at_end.output.find("SEEK 2966"), std::string::npos) << at_end.output;
}

// Starts argv with stdout and stderr on a pipe; returns the pid, the read end in *out.
pid_t spawn(const std::vector<std::string>& args, int* out) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        setenv("SDL_VIDEODRIVER", "offscreen", 1);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(fds[1]);
    *out = fds[0];
    return pid;
}

// Reads from fd until text appears, the writers are gone or timeout_ms passes; returns
// what was read.
std::string read_until(int fd, const std::string& text, int timeout_ms) {
    std::string got;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (got.find(text) == std::string::npos && std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[4096];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, size_t(n));
    }
    return got;
}

// Waits for pid up to timeout_ms; the exit status, or -1 (killed, then reaped) on time-out
// or a death by signal.
int wait_exit(pid_t pid, int timeout_ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int st = 0;
    while (std::chrono::steady_clock::now() < until) {
        if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
    return -1;
}

// Waits until pid has a handler of its own for signo (SigCgt in /proc), so the signal is
// not sent before the program could take it.
bool catches(pid_t pid, int signo, int timeout_ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < until) {
        for (const std::string& line : robust::read_lines("/proc/" + std::to_string(pid) + "/status")) {
            if (line.rfind("SigCgt:", 0) != 0) continue;
            const unsigned long long mask = std::strtoull(line.c_str() + 7, nullptr, 16);
            if (mask >> (signo - 1) & 1) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

struct SignalCase { int signo; int status; };
const SignalCase kSignals[] = {{SIGINT, 130}, {SIGTERM, 143}};

TEST(QuitSignals, PlayWithASoundDeviceEndsCleanly) {
    const std::string demo = std::string(PELMAR_SOURCE_DIR) + "/samples/demo.av";  // 20 s
    for (const SignalCase& c : kSignals) {
        SCOPED_TRACE(c.signo);
        int out = -1;
        const pid_t pid = spawn({robust::kTool, "play", "--audio", "device", "--display", "none", demo}, &out);
        ASSERT_GT(pid, 0);
        const std::string before = read_until(out, "POSITION", 20000);
        ASSERT_NE(before.find("POSITION"), std::string::npos) << before;
        ASSERT_TRUE(catches(pid, c.signo, 5000));
        kill(pid, c.signo);
        const int status = wait_exit(pid, 10000);
        const std::string after = read_until(out, "\x01", 3000);
        close(out);
        EXPECT_EQ(status, c.status) << before << after;
        EXPECT_NE(after.find("the recording is closed"), std::string::npos) << after;
    }
}

TEST(QuitSignals, TheWindowClosesTheRecordingAndEnds) {
    for (const SignalCase& c : kSignals) {
        SCOPED_TRACE(c.signo);
        int out = -1;
        const pid_t pid = spawn({kPlayer, kShort}, &out);
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(catches(pid, c.signo, 20000));
        // Soon after the handler is in place (the window may not be up yet), and once it plays.
        std::this_thread::sleep_for(std::chrono::milliseconds(c.signo == SIGINT ? 0 : 1000));
        kill(pid, c.signo);
        const int status = wait_exit(pid, 10000);
        const std::string said = read_until(out, "\x01", 3000);
        close(out);
        EXPECT_EQ(status, c.status) << said;
    }
}

}  // namespace
