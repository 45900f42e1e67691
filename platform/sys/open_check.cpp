#include "platform/sys/open_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace sys {

namespace {
int kind_error(mode_t mode) {
    if (S_ISREG(mode)) return 0;
    if (S_ISDIR(mode)) return EISDIR;
    return kNotRegularFile;
}
}  // namespace

int open_regular_file(const char* path, int* why) {
    int dummy = 0;
    int& reason = why ? *why : dummy;
    reason = 0;
    if (!path || !*path) {
        reason = ENOENT;
        return -1;
    }
    // A look first, so that a FIFO's writer or a device never sees an open at all.
    struct stat st {};
    if (stat(path, &st) != 0) {
        reason = errno ? errno : ENOENT;
        return -1;
    }
    if (const int e = kind_error(st.st_mode)) {
        reason = e;
        return -1;
    }
    int fd;
    do {
        fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        reason = errno ? errno : EACCES;
        return -1;
    }
    // The descriptor decides: the path may name something else by now.
    reason = fstat(fd, &st) != 0 ? EIO : kind_error(st.st_mode);
    if (reason) {
        ::close(fd);
        return -1;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        reason = errno ? errno : EIO;
        ::close(fd);
        return -1;
    }
    return fd;
}

int regular_file_error(const char* path) {
    int why = 0;
    const int fd = open_regular_file(path, &why);
    if (fd >= 0) ::close(fd);
    return why;
}

}  // namespace sys
