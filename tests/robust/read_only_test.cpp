// Recordings are evidence: opening, playing, seeking, pausing, snapshotting and closing
// one leaves it byte for byte unchanged with its modification time, and the program
// opens it for reading only (seen in the engine's own descriptor flags, and in every
// open system call of pelmar-tool play under strace).
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <regex>
#include <sstream>

#include "engine/av_engine.h"
#include "platform/sys/sys.h"
#include "tests/robust/robust_util.h"

namespace {

// Two states are equal only if content, size, modification time and change time all agree. The
// change time matters because a program can set the modification time back after a write, but not
// the change time. The access time is left out, since plain reading may move it.
struct FileState {
    robust::Bytes bytes;
    timespec mtime{}, ctime{};
    off_t size = 0;
    bool operator==(const FileState& o) const {
        return bytes == o.bytes && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
    }
};

FileState state_of(const std::string& path) {
    FileState s;
    s.bytes = robust::read_file(path);
    struct stat st {};
    // If stat fails, the times and the size stay zero, and a file that cannot be read gives no
    // bytes. Two states of a missing file would therefore compare equal.
    if (stat(path.c_str(), &st) == 0) s.mtime = st.st_mtim, s.ctime = st.st_ctim, s.size = st.st_size;
    return s;
}

// A private copy of the base recording whose times lie in the past, so that any write
// (or a chmod, a truncate to the same size) would move them.
std::string fresh_copy(const std::string& name) {
    const std::string path = robust::temp_dir() + "read_only_" + name + ".av";
    robust::write_file(path, robust::read_file(robust::kRobustData + "robust_base.av"));
    // The first entry is the access time, the second the modification time. Setting them moves the
    // change time to the present, so the state to compare against has to be taken after this
    // function returns.
    const timespec past[2] = {{1700000000, 0}, {1700000000, 0}};
    utimensat(AT_FDCWD, path.c_str(), past, 0);
    return path;
}

// Access modes of this process's descriptors open on `path` (read from /proc).
std::vector<int> open_modes(const std::string& path) {
    std::vector<int> out;
    char real[PATH_MAX];
    // The links under /proc/self/fd hold resolved absolute paths, so the name is resolved the same
    // way before comparing. A file that does not exist gives an empty list.
    if (!realpath(path.c_str(), real)) return out;
    DIR* d = opendir("/proc/self/fd");
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        char target[PATH_MAX] = {};
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        // readlink writes no terminating zero, so the string is built from the returned length.
        // Links to sockets, pipes and other files simply fail to match.
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0 || std::string(target, size_t(n)) != real) continue;
        for (const auto& line : robust::read_lines(std::string("/proc/self/fdinfo/") + e->d_name)) {
            std::istringstream info(line);
            std::string key, flags;
            info >> key >> flags;  // "flags:\t0100000" (octal)
            // One entry is added per matching descriptor, so a file opened twice appears twice.
            // Octal 0100000 becomes 32768, whose access-mode bits are 0, which is O_RDONLY.
            if (key == "flags:") out.push_back(int(std::strtol(flags.c_str(), nullptr, 8)));
        }
    }
    closedir(d);
    return out;
}

// ---- a host for the engine --------------------------------------------------------

std::string g_path;
std::atomic<int> g_pictures{0}, g_state{0};
std::vector<int> g_modes_seen;  // written by the reader thread's first media-information call
// Set before g_modes_seen is filled, so true means only that the first call has begun. The test
// reads the vector after AVDestroy has returned.
std::atomic<bool> g_modes_taken{false};
// Shared by the three planes of every picture: a stride of 8 over 64 bytes gives 8 rows.
uint8_t g_plane[64];

int init_decoders() { return 1; }
int exit_decoders() { return 1; }
int decode_audio(const uint8_t*, uint8_t* pcm) {
    std::memset(pcm, 0, 320);
    return 1;
}
// Ignores the payload and reports success with the same static buffer each time. The pixels do not
// matter here, because display only counts its calls.
int decode_video(const uint8_t*, uint32_t, uint64_t, DecodedPicture* p) {
    for (int i = 0; i < 3; i++) p->planes[i] = g_plane, p->strides[i] = 8;
    p->planes[3] = nullptr;
    p->strides[3] = 0;
    return 1;
}
void on_state(int s) { g_state = s; }
// exchange returns the previous value, so just the first call scans /proc, and later calls return
// at once.
int on_media_info(const uint8_t*) {
    // While the engine is reading the file: how is it open?
    if (!g_modes_taken.exchange(true)) g_modes_seen = open_modes(g_path);
    return 1;
}
int output_audio(uint8_t*, uint32_t, uint64_t) {
    sys::sleep_ms(2);
    return 1;
}
void display(DecodedPicture*) { g_pictures++; }
int log_text(const char*, const wchar_t*) { return 1; }
int log_numbers(const wchar_t*, int64_t, int64_t, int64_t, int64_t) { return 1; }

// Checks every 5 ms and gives the condition a last look at the end, which decides the result. With
// 5000 there are at most 1000 sleeps; below 5 ms it checks without sleeping.
bool wait_for(const std::function<bool()>& cond, int ms) {
    for (int i = 0; i < ms / 5 && !cond(); i++) sys::sleep_ms(5);
    return cond();
}

}  // namespace

// The descriptors are examined three times: from the test while playing, from inside a
// media-information callback, and after closing, when none may remain.
TEST(ReadOnly, EngineOpensForReadingAndLeavesTheFileUnchanged) {
    g_path = fresh_copy("engine");
    const FileState before = state_of(g_path);
    // Without this, a copy that could not be made would compare equal to itself at the end.
    ASSERT_FALSE(before.bytes.empty());

    uint64_t duration = 0;
    PlayerCallbacks cb{};
    // This points into g_path's own storage, and on_media_info reads g_path too, so the string
    // must stay unchanged while the engine exists.
    cb.fileName = g_path.c_str();
    cb.durationOut = &duration;
    cb.initDecoders = init_decoders;
    cb.decodeAudio = decode_audio;
    cb.decodeVideo = decode_video;
    cb.exitDecoders = exit_decoders;
    cb.onState = on_state;
    cb.onMediaInfo = on_media_info;
    cb.outputAudio = output_audio;
    cb.display = display;
    cb.logText = log_text;
    cb.logNumbers = log_numbers;
    PlayerContext* ctx = AVCreate(&cb);
    ASSERT_NE(ctx, nullptr);
    // The seeks below take their targets from this value, so AVCreate must have filled it in by
    // the time it returns.
    ASSERT_GT(duration, 0u);

    // The engine's descriptor on the recording, while it plays.
    const std::vector<int> modes = open_modes(g_path);
    // An empty list would let the loop below pass without checking anything.
    ASSERT_FALSE(modes.empty()) << "no descriptor on the recording while it plays";
    for (int m : modes) {
        // The access mode is a small field rather than separate flags, and O_RDONLY is 0, so it
        // has to be masked out and compared as a whole.
        EXPECT_EQ(m & O_ACCMODE, O_RDONLY) << std::oct << m;
        EXPECT_EQ(m & (O_APPEND | O_TRUNC | O_CREAT), 0) << std::oct << m;
    }
    // Three displayed pictures show that playback is really under way before the control calls and
    // seeks begin.
    ASSERT_TRUE(wait_for([] { return g_pictures.load() >= 3; }, 5000));
    EXPECT_EQ(AVControl(ctx, 2), 1);
    // The seeks go to the middle, the very end and the start, with control calls between them, so
    // the file is exercised at both limits.
    EXPECT_EQ(AVSeek(ctx, duration / 2), 1);
    EXPECT_EQ(AVControl(ctx, 1), 1);
    EXPECT_EQ(AVSeek(ctx, duration), 1);
    EXPECT_EQ(AVSeek(ctx, 0), 1);
    EXPECT_EQ(AVControl(ctx, 3), 1);
    EXPECT_EQ(AVControl(ctx, 1), 1);
    ASSERT_TRUE(wait_for([] { return g_modes_taken.load(); }, 5000));
    EXPECT_EQ(AVDestroy(ctx), 1);
    for (int m : g_modes_seen) EXPECT_EQ(m & O_ACCMODE, O_RDONLY) << std::oct << m;

    // Closed: no descriptor left, nothing changed.
    EXPECT_TRUE(open_modes(g_path).empty());
    // EXPECT_TRUE on the comparison keeps a failure short; EXPECT_EQ would print both states as
    // raw bytes.
    EXPECT_TRUE(state_of(g_path) == before) << "the recording changed";
    std::remove(g_path.c_str());
}

// The same promise checked through the command-line tool, in a separate process, with a snapshot
// written along the way.
TEST(ReadOnly, PlaySeekPauseAndSnapshotLeaveTheFileUnchanged) {
    const std::string path = fresh_copy("tool");
    const std::string snaps = robust::temp_dir() + "read_only_snaps";
    sys::make_directory(snaps);
    const FileState before = state_of(path);
    const robust::ToolRun r = robust::run_command(robust::kTool +
                                                      " play --audio none --display none --seek-ms 900 --pause 300:200"
                                                      " --snapshot 1200 --snapshot-dir " + snaps + " " + path,
                                                  60);
    ASSERT_EQ(r.status, 0) << r.output;
    // These two lines of output prove that the snapshot and the seek took place. Otherwise an
    // unchanged file would say nothing about them.
    EXPECT_NE(r.output.find("SNAPSHOT_SAVED"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("SEEK 900"), std::string::npos) << r.output;
    EXPECT_TRUE(state_of(path) == before) << "the recording changed";
    std::remove(path.c_str());
}

TEST(ReadOnly, EveryOpenOfTheRecordingIsForReading) {
    if (std::system("command -v strace >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "strace is not installed: the system-call check was skipped";
    const std::string path = fresh_copy("strace");
    const std::string trace = robust::temp_dir() + "read_only_strace.log";
    const std::string snaps = robust::temp_dir() + "read_only_strace_snaps";
    sys::make_directory(snaps);
    const FileState before = state_of(path);
    // The leak checker cannot run under ptrace; leaks are checked by the other tests.
    const robust::ToolRun r = robust::run_command(
        "env \"ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" strace -f -qq -e trace=open,openat,openat2,creat,truncate,rename,renameat,renameat2,unlink,unlinkat,"
        "chmod,fchmodat,utimensat -o " + trace + " " + robust::kTool +
            " play --audio none --display none --seek-ms 500 --snapshot 200 --snapshot-dir " + snaps + " " + path,
        90);
    // Some environments forbid tracing, which counts as a skip. A failure whose output does not
    // mention ptrace goes on to the assertion below and fails the test.
    if (r.status != 0 && r.output.find("ptrace") != std::string::npos)
        GTEST_SKIP() << "strace cannot trace here (" << r.output.substr(0, 120) << ")";
    ASSERT_EQ(r.status, 0) << r.output;
    const auto lines = robust::read_lines(trace);
    ASSERT_FALSE(lines.empty());
    int opens = 0;
    for (const auto& l : lines) {
        // strace prints path arguments in quotes, so searching with both quotes matches the full
        // name and not a longer one that begins with it.
        if (l.find("\"" + path + "\"") == std::string::npos) continue;
        SCOPED_TRACE(l);
        // The names open, openat and openat2 all contain this text. A traced call such as
        // truncate, rename, unlink or chmod on the recording does not, and fails the next check.
        const bool is_open = l.find("open") != std::string::npos;
        EXPECT_TRUE(is_open) << "a call other than open names the recording";
        if (!is_open) continue;
        opens++;
        EXPECT_NE(l.find("O_RDONLY"), std::string::npos);
        for (const char* flag : {"O_WRONLY", "O_RDWR", "O_CREAT", "O_TRUNC", "O_APPEND"})
            EXPECT_EQ(l.find(flag), std::string::npos) << flag;
    }
    // The index build and the engine both open it.
    EXPECT_GE(opens, 1);
    // Nor is any recording opened for writing under another name.
    for (const auto& l : lines) {
        // Writing elsewhere is allowed, as the snapshot needs it. A line fails only if it has a
        // writing or creating flag and also a quoted name ending in .av.
        const bool writes = l.find("O_WRONLY") != std::string::npos || l.find("O_RDWR") != std::string::npos ||
                            l.find("O_CREAT") != std::string::npos;
        EXPECT_FALSE(writes && l.find(".av\"") != std::string::npos) << l;
    }
    EXPECT_TRUE(state_of(path) == before) << "the recording changed";
    std::remove(path.c_str());
    std::remove(trace.c_str());
}
