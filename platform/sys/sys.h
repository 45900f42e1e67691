// Kernel services for the rest of the program: threads, sleeps, the millisecond
// timer, auto-reset events with wait-for-any, a mutex with a time-out, a re-entrant
// lock, read-only files with 64-bit positions, folders, the executable's path and
// the local time. Built on the C++ standard library and POSIX stdio.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace sys {

// ---- time ---------------------------------------------------------------------

// Milliseconds since an arbitrary fixed origin (monotonic, never set back: only
// differences mean anything). Tests may install a clock of their own (see
// set_tick_source).
uint64_t tick_ms();
// Microseconds on the same monotonic origin.
uint64_t tick_us();
void sleep_ms(uint32_t ms);
// Sleeps ms on the millisecond timer: real time, or, while a test clock is installed,
// until that clock has moved on by ms (looked at every real millisecond), so that a
// test can drive a timed wait without waiting it out.
void sleep_tick_ms(uint32_t ms);

// A test clock: when set, tick_ms()/tick_us() return source(user) microseconds
// instead of the steady clock. Pass nullptr to go back to the real clock.
using TickSource = uint64_t (*)(void* user);  // returns microseconds
void set_tick_source(TickSource source, void* user);

struct LocalTime {
    int year, month, day;         // 1..12, 1..31
    int hour, minute, second;     // 0..23, 0..59, 0..60
    int millisecond;              // 0..999
};
LocalTime local_time_now();
// A test may pin the local time (nullptr restores the real one).
void set_local_time_override(const LocalTime* t);

// ---- threads ------------------------------------------------------------------

// A joinable thread with a start routine and one argument. The owner starts it and
// joins it; destruction joins a thread that is still running.
class Thread {
public:
    using Routine = void (*)(void* arg);
    Thread() = default;
    ~Thread() { join(); }
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Returns false when the thread cannot be created.
    bool start(Routine routine, void* arg);
    void join();
    bool running() const { return impl_.joinable(); }

private:
    std::thread impl_;
};

// Raise the calling thread's priority one step above normal. Returns false when the
// operating system refuses (unprivileged users usually cannot raise it).
bool raise_thread_priority();

// ---- events -------------------------------------------------------------------

// Auto-reset event, initially unsignalled: set() wakes one waiter, or stays
// signalled until one wait consumes it.
class Event {
public:
    Event();
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void set();
    void reset();
    // Waits up to timeout_ms (kInfinite for no limit); true when the signal was taken.
    bool wait(uint32_t timeout_ms);
    // Consumes the signal if set, without waiting.
    bool try_take();

    struct Shared;                // internal: waiter list for wait_any
    std::shared_ptr<Shared> shared_;
};

constexpr uint32_t kInfinite = 0xFFFFFFFFu;
constexpr int kWaitTimeout = -1;

// Waits for any of count events; returns the index of the one taken (the lowest
// index when several are signalled; that one signal is consumed) or kWaitTimeout.
int wait_any(Event* const* events, int count, uint32_t timeout_ms);

// ---- locks --------------------------------------------------------------------

// A mutex whose wait can time out.
class TimedMutex {
public:
    bool lock(uint32_t timeout_ms);   // false on time-out
    void unlock();
private:
    std::timed_mutex m_;
};

// Re-entrant lock for its owner thread.
using RecursiveLock = std::recursive_mutex;

// ---- memory -------------------------------------------------------------------

// A block of fresh zero pages straight from the kernel: they cost no memory until
// written, where calloc would clear recycled heap memory page by page (malloc serves
// large sizes from the heap once a large block has been freed). nullptr when none is
// to be had. AddressSanitizer builds use calloc, whose guard zones check the bounds.
void* alloc_zero_pages(size_t bytes);
// Returns a block of alloc_zero_pages, given its size; nullptr is ignored.
void free_zero_pages(void* block, size_t bytes);

// ---- files --------------------------------------------------------------------

// Read-only file with 64-bit positions. Never opened for writing.
class ReadFile {
public:
    ReadFile() = default;
    ~ReadFile() { close(); }
    ReadFile(const ReadFile&) = delete;
    ReadFile& operator=(const ReadFile&) = delete;

    // False (errno set) when missing, unreadable, or not a regular file (open_check.h).
    bool open(const char* path);
    void close();
    bool is_open() const { return f_ != nullptr; }
    // Reads up to n bytes; returns the count obtained (0 at the end or on error). A read
    // that fails before the end of the data leaves a sticky error: the first one's errno
    // and the position at which the data stopped coming, kept until clear_error().
    size_t read(void* dst, size_t n);
    int error() const { return error_.load(std::memory_order_acquire); }
    uint64_t error_offset() const { return error_offset_.load(std::memory_order_acquire); }
    void clear_error();
    bool seek(int64_t offset);        // absolute
    bool seek_end();
    int64_t tell() const;             // -1 on error
    int64_t size();                   // by seeking to the end and back

private:
    FILE* f_ = nullptr;
    // Written by the thread that reads; atomic so that another thread may look.
    std::atomic<int> error_{0};
    std::atomic<uint64_t> error_offset_{0};
};

// Test hook in front of every ReadFile::read: given the position and the count asked
// for, returns how many bytes the read may deliver; when that is fewer and *error is
// set non-zero, the read then fails with that errno. It may also block, as a stalled
// device does. Null removes it. Any thread; set while no read is under way.
using ReadHook = size_t (*)(void* user, int64_t offset, size_t n, int* error);
void set_read_hook(ReadHook hook, void* user);

bool path_exists(const std::string& path);
bool is_directory(const std::string& path);
bool make_directory(const std::string& path);  // one level; true if it exists after
bool is_writable_directory(const std::string& path);
std::string executable_path();                 // absolute; empty if unknown
std::string executable_dir();                  // without trailing separator
std::string home_dir();                        // $HOME or the passwd entry

}  // namespace sys
