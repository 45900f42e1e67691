/*
 * Wraps clocks, threads, events, locks, read-only files, path queries and page allocation over the
 * C++ library and POSIX. The tick functions all go through tick_us, where a test clock can replace
 * the steady one. An Event keeps its flag and a list of waiting calls under one mutex; wait_any
 * registers a Waiter with each event, sleeps until a set() marks it, and then competes for the
 * signal through try_take. ReadFile holds a stdio stream and a sticky error. The test clock, the
 * pinned local time and the read hook are process-wide.
 */
#include "platform/sys/sys.h"

#include "platform/sys/open_check.h"

#include <pwd.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <vector>

namespace sys {

// ---- time ---------------------------------------------------------------------

namespace {
std::atomic<TickSource> g_tick_source{nullptr};
std::atomic<void*> g_tick_user{nullptr};
std::mutex g_local_time_lock;
bool g_local_time_pinned = false;
LocalTime g_local_time_pin{};
}  // namespace

uint64_t tick_us() {
    TickSource src = g_tick_source.load(std::memory_order_acquire);
    if (src) return src(g_tick_user.load(std::memory_order_relaxed));
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now).count());
}

uint64_t tick_ms() { return tick_us() / 1000; }

void sleep_ms(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void sleep_tick_ms(uint32_t ms) {
    if (!g_tick_source.load(std::memory_order_acquire)) {
        sleep_ms(ms);
        return;
    }
    // The loop also ends when the test clock is removed, so a sleeper is not left waiting for a
    // clock that no longer moves.
    const uint64_t start = tick_ms();
    while (g_tick_source.load(std::memory_order_acquire) && tick_ms() - start < ms) sleep_ms(1);
}

void set_tick_source(TickSource source, void* user) {
    // The argument is stored before the source is released, so a tick_us that loads the new source
    // also sees its argument.
    g_tick_user.store(user, std::memory_order_relaxed);
    g_tick_source.store(source, std::memory_order_release);
}

LocalTime local_time_now() {
    {
        std::lock_guard lk(g_local_time_lock);
        if (g_local_time_pinned) return g_local_time_pin;
    }
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm t{};
    localtime_r(&ts.tv_sec, &t);
    // tm counts years from 1900 and months from 0, while LocalTime holds the calendar year and
    // months from 1.
    return LocalTime{t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                     static_cast<int>(ts.tv_nsec / 1000000)};
}

void set_local_time_override(const LocalTime* t) {
    std::lock_guard lk(g_local_time_lock);
    g_local_time_pinned = t != nullptr;
    if (t) g_local_time_pin = *t;
}

// ---- threads ------------------------------------------------------------------

bool Thread::start(Routine routine, void* arg) {
    // Assigning to a std::thread that is still joinable calls std::terminate, so a second start is
    // refused until join() has run.
    if (impl_.joinable()) return false;
    try {
        impl_ = std::thread(routine, arg);
    } catch (...) {
        return false;
    }
    return true;
}

void Thread::join() {
    if (impl_.joinable()) impl_.join();
}

bool raise_thread_priority() {
    // Linux threads share the nice scale; one step above normal is nice -1.
    return setpriority(PRIO_PROCESS, 0, -1) == 0;
}

// ---- events -------------------------------------------------------------------

namespace {
// One blocked wait_any call, kept on that call's stack. woken says that some registered event was
// set since it was last cleared, not which one.
struct Waiter {
    std::mutex m;
    std::condition_variable cv;
    bool woken = false;
};
}  // namespace

// Lock order: an event's mutex, then a waiter's mutex; never the reverse.
struct Event::Shared {
    std::mutex m;
    bool signaled = false;
    std::vector<Waiter*> waiters;
};

Event::Event() : shared_(std::make_shared<Shared>()) {}
Event::~Event() = default;

void Event::set() {
    std::lock_guard lk(shared_->m);
    shared_->signaled = true;
    // Every registered waiter is marked, but try_take clears the flag under the event's mutex, so
    // one of them gets the signal and the others go back to sleep.
    for (Waiter* w : shared_->waiters) {
        // Changing woken under the waiter's mutex keeps the wake-up from falling between the
        // waiter's test of woken and its sleep.
        std::lock_guard wl(w->m);
        w->woken = true;
        w->cv.notify_one();
    }
}

void Event::reset() {
    std::lock_guard lk(shared_->m);
    shared_->signaled = false;
}

bool Event::try_take() {
    std::lock_guard lk(shared_->m);
    if (!shared_->signaled) return false;
    shared_->signaled = false;
    return true;
}

bool Event::wait(uint32_t timeout_ms) {
    Event* self = this;
    return wait_any(&self, 1, timeout_ms) == 0;
}

int wait_any(Event* const* events, int count, uint32_t timeout_ms) {
    if (count <= 0) return kWaitTimeout;
    for (int i = 0; i < count; i++)
        if (events[i]->try_take()) return i;
    if (timeout_ms == 0) return kWaitTimeout;

    Waiter w;
    for (int i = 0; i < count; i++) {
        std::lock_guard lk(events[i]->shared_->m);
        events[i]->shared_->waiters.push_back(&w);
    }
    // One deadline serves the whole call, so wake-ups that yield no signal do not lengthen the
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int taken = kWaitTimeout;
    for (;;) {
        // This scan follows the registration, so an event set after the first scan but before
        // push_back is still found.
        for (int i = 0; i < count && taken < 0; i++)
            if (events[i]->try_take()) taken = i;
        if (taken >= 0) break;
        std::unique_lock wl(w.m);
        if (!w.woken) {
            if (timeout_ms == kInfinite) {
                w.cv.wait(wl, [&] { return w.woken; });
            } else if (!w.cv.wait_until(wl, deadline, [&] { return w.woken; })) {
                break;
            }
        }
        // Cleared before the next scan: a set() that comes later marks it again, so its signal is
        // met either by that scan or by the test before sleeping.
        w.woken = false;
    }
    // Both ways out of the loop pass through here. w is about to go out of scope, and an entry
    // left behind would give a later set() a dangling pointer.
    for (int i = 0; i < count; i++) {
        std::lock_guard lk(events[i]->shared_->m);
        auto& v = events[i]->shared_->waiters;
        // Removes all entries for w, which also covers an event that was passed more than once.
        v.erase(std::remove(v.begin(), v.end(), &w), v.end());
    }
    return taken;
}

// ---- locks --------------------------------------------------------------------

bool TimedMutex::lock(uint32_t timeout_ms) {
    // kInfinite needs its own branch: as a plain count of milliseconds it would be a time-out of
    // about 49.7 days.
    if (timeout_ms == kInfinite) {
        m_.lock();
        return true;
    }
    return m_.try_lock_for(std::chrono::milliseconds(timeout_ms));
}

void TimedMutex::unlock() { m_.unlock(); }

// ---- files --------------------------------------------------------------------

bool ReadFile::open(const char* path) {
    // Drops any file already open, together with its sticky error.
    close();
    int why = 0;
    const int fd = open_regular_file(path, &why);
    if (fd < 0) {
        errno = why > 0 ? why : EINVAL;
        return false;
    }
    f_ = fdopen(fd, "rb");
    // fdopen takes over the descriptor only when it succeeds.
    if (!f_) ::close(fd);
    return f_ != nullptr;
}

void ReadFile::close() {
    if (f_) std::fclose(f_);
    f_ = nullptr;
    clear_error();
}

namespace {
std::atomic<ReadHook> g_read_hook{nullptr};
std::atomic<void*> g_read_hook_user{nullptr};
}  // namespace

void set_read_hook(ReadHook hook, void* user) {
    // Same order as in set_tick_source: argument first, then the hook that uses it.
    g_read_hook_user.store(user, std::memory_order_relaxed);
    g_read_hook.store(hook, std::memory_order_release);
}

size_t ReadFile::read(void* dst, size_t n) {
    if (!f_ || n == 0) return 0;
    size_t allowed = n;
    int injected = 0;
    if (ReadHook hook = g_read_hook.load(std::memory_order_acquire)) {
        const off_t at = ftello(f_);
        // The min keeps a hook from enlarging the read beyond dst. If n is 4096 and the hook
        // returns 1000 with EIO, 1000 bytes are delivered and EIO is recorded at the position just
        // after them.
        allowed = std::min(n, hook(g_read_hook_user.load(std::memory_order_relaxed), at, n, &injected));
        if (allowed == n) injected = 0;
    }
    // Cleared so that an errno left by an earlier call is not taken for the cause of this read's
    // failure.
    errno = 0;
    const size_t got = std::fread(dst, 1, allowed, f_);
    // A short read is the end of the data only when the stream says so; anything else
    // is a failure (a bad sector, a share that went away).
    int failure = 0;
    if (got < allowed && !std::feof(f_)) failure = errno ? errno : EIO;
    else if (injected && got == allowed) failure = injected;
    if (failure) {
        // Keeps the first failure. The offset is stored before the error is released, so a thread
        // that sees the error through error() also finds its offset.
        if (error_.load(std::memory_order_relaxed) == 0) {
            const off_t at = ftello(f_);
            error_offset_.store(at >= 0 ? static_cast<uint64_t>(at) : 0, std::memory_order_relaxed);
            error_.store(failure, std::memory_order_release);
        }
        // Resets the stream's own error flag so that later reads try again; error_ keeps the
        // record.
        std::clearerr(f_);
    }
    return got;
}

void ReadFile::clear_error() {
    error_.store(0, std::memory_order_release);
    error_offset_.store(0, std::memory_order_relaxed);
}

bool ReadFile::seek(int64_t offset) {
    if (!f_ || offset < 0) return false;
    return fseeko(f_, static_cast<off_t>(offset), SEEK_SET) == 0;
}

bool ReadFile::seek_end() { return f_ && fseeko(f_, 0, SEEK_END) == 0; }

int64_t ReadFile::tell() const {
    if (!f_) return -1;
    return static_cast<int64_t>(ftello(f_));
}

int64_t ReadFile::size() {
    int64_t here = tell();
    if (here < 0 || !seek_end()) return -1;
    int64_t end = tell();
    // Puts the position back, so that size() can be called between reads.
    seek(here);
    return end;
}

bool path_exists(const std::string& path) {
    struct stat st {};
    return !path.empty() && stat(path.c_str(), &st) == 0;
}

bool is_directory(const std::string& path) {
    struct stat st {};
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool make_directory(const std::string& path) {
    if (is_directory(path)) return true;
    if (path.empty()) return false;
    // The second check accepts a folder that another process made between the first check and
    // mkdir.
    return mkdir(path.c_str(), 0755) == 0 || is_directory(path);
}

bool is_writable_directory(const std::string& path) {
    return is_directory(path) && access(path.c_str(), W_OK | X_OK) == 0;
}

std::string executable_path() {
    char buf[PATH_MAX];
    // readlink writes no terminating zero, so the string is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    return std::string(buf, static_cast<size_t>(n));
}

std::string executable_dir() {
    std::string p = executable_path();
    size_t slash = p.rfind('/');
    if (slash == std::string::npos) return {};
    return p.substr(0, slash);
}

std::string home_dir() {
    if (const char* h = std::getenv("HOME"); h && *h) return h;
    if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return {};
}

// ---- memory -------------------------------------------------------------------

void* alloc_zero_pages(size_t bytes) {
#if defined(__SANITIZE_ADDRESS__)
    return std::calloc(1, bytes);
#else
    // mmap rejects a length of zero.
    if (bytes == 0) return nullptr;
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
#endif
}

void free_zero_pages(void* block, size_t bytes) {
    if (!block) return;
#if defined(__SANITIZE_ADDRESS__)
    (void)bytes;
    std::free(block);
#else
    // bytes must be the size given to alloc_zero_pages; a smaller one could leave pages mapped.
    munmap(block, bytes);
#endif
}

}  // namespace sys
