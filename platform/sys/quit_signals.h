// SIGINT and SIGTERM as a request to end: the signal handler only records the signal
// and writes one byte into a pipe; a watcher thread of its own reads it and calls the
// owner's handler as ordinary code, which may lock, post a message or wake a loop.
//
// Threads: start and stop on the owner's thread; the handler runs on the watcher.
// One instance at a time per process.
#pragma once

#include <atomic>

#include "platform/sys/sys.h"

namespace sys {

class QuitSignals {
public:
    using Handler = void (*)(int signo, void* user);

    QuitSignals() = default;
    ~QuitSignals() { stop(); }
    QuitSignals(const QuitSignals&) = delete;
    QuitSignals& operator=(const QuitSignals&) = delete;

    // Catches SIGINT and SIGTERM from now on (system calls are restarted) and calls
    // on_signal for each one taken. False when the pipe or the watcher cannot be made;
    // the signals then keep their previous handling.
    bool start(Handler on_signal, void* user);
    // Ends the watcher and puts the previous handling back. Idempotent.
    void stop();

    // The first signal taken since start, 0 when none. Any thread.
    static int received();
    // The shell's status for a process ended by signo: 130 for SIGINT, 143 for SIGTERM.
    static int exit_status(int signo) { return 128 + signo; }

private:
    static void watch(void* self);
    Handler on_signal_ = nullptr;
    void* user_ = nullptr;
    int read_fd_ = -1;
    bool started_ = false;
    Thread watcher_;
};

}  // namespace sys
