// Opening a path that should name a recording: read-only, never blocking, and only when
// it is a regular file. A FIFO without a writer would block the open for ever, and a
// device such as /dev/zero reports size 0 and never ends, so neither may be read.
#pragma once

namespace sys {

// Why a path cannot be read as a file: 0 (it can), an errno value, or this.
constexpr int kNotRegularFile = -2;  // a FIFO, a device or a socket (symlinks followed)

// Opens path read-only (close-on-exec, no controlling terminal). The open itself uses
// O_NONBLOCK, so it returns at once whatever the path names; the kind is then taken
// from the open descriptor (fstat), so a path swapped meanwhile cannot slip through,
// and O_NONBLOCK is cleared again. A folder gives EISDIR. Returns the descriptor, or
// -1 with the reason in *why (when given).
int open_regular_file(const char* path, int* why);

// The reason open_regular_file would give for path; 0 when it can be opened.
int regular_file_error(const char* path);

}  // namespace sys
