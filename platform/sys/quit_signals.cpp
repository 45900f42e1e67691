/*
 * Turns SIGINT and SIGTERM into ordinary calls on a watcher thread by way of a pipe. on_signal
 * writes the signal's number as one byte; watch sleeps in poll, reads the byte and passes the
 * number to the owner's handler. The signal handler finds the pipe through the global g_write_fd,
 * hence one active instance at a time. start makes the pipe and the watcher before it installs the
 * handlers, and stop undoes this in the opposite order.
 */
#include "platform/sys/quit_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>

namespace sys {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM};
constexpr unsigned char kStopByte = 0;  // no signal has number 0

std::atomic<int> g_received{0};
std::atomic<int> g_write_fd{-1};
struct sigaction g_previous[2];

// Async-signal-safe: an atomic store and a write(2), errno kept for the interrupted code.
void on_signal(int signo) {
    const int saved = errno;
    int none = 0;
    // Only the first signal replaces the 0: after SIGINT (2) and then SIGTERM (15), received()
    // still gives 2, though a byte is written for both.
    g_received.compare_exchange_strong(none, signo);
    const int fd = g_write_fd.load();
    const unsigned char b = static_cast<unsigned char>(signo);
    if (fd >= 0) (void)!write(fd, &b, 1);  // a full pipe already holds a wake-up
    errno = saved;
}

}  // namespace

bool QuitSignals::start(Handler handler, void* user) {
    if (started_) return true;
    assert(g_write_fd.load() < 0 && "one QuitSignals at a time");
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    // Only the write end is non-blocking, so that on_signal cannot hang the interrupted thread on
    // a full pipe.
    fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    on_signal_ = handler;
    user_ = user;
    read_fd_ = fds[0];
    g_received.store(0);
    g_write_fd.store(fds[1]);
    if (!watcher_.start(&QuitSignals::watch, this)) {
        g_write_fd.store(-1);
        ::close(fds[0]);
        ::close(fds[1]);
        read_fd_ = -1;
        return false;
    }
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int i = 0; i < 2; i++) sigaction(kSignals[i], &sa, &g_previous[i]);
    started_ = true;
    return true;
}

void QuitSignals::stop() {
    if (!started_) return;
    // The previous handling comes back before the pipe is closed, so that later signals are no
    // longer routed to it.
    for (int i = 0; i < 2; i++) sigaction(kSignals[i], &g_previous[i], nullptr);
    const int wfd = g_write_fd.load();
    unsigned char b = kStopByte;
    while (write(wfd, &b, 1) < 0 && errno == EINTR) {
    }
    watcher_.join();
    g_write_fd.store(-1);
    ::close(wfd);
    ::close(read_fd_);
    read_fd_ = -1;
    started_ = false;
}

int QuitSignals::received() { return g_received.load(); }

void QuitSignals::watch(void* arg) {
    auto* self = static_cast<QuitSignals*>(arg);
    for (;;) {
        pollfd p{self->read_fd_, POLLIN, 0};
        if (poll(&p, 1, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        unsigned char b;
        const ssize_t n = read(self->read_fd_, &b, 1);
        if (n < 0 && errno == EINTR) continue;
        // End of file, a read error or the stop byte ends the thread, which lets the join in
        // stop() return.
        if (n <= 0 || b == kStopByte) return;
        if (self->on_signal_) self->on_signal_(b, self->user_);
    }
}

}  // namespace sys
