/* Loaded with LD_PRELOAD by the read-error tests: every fread of the file named by
 * PELMAR_FAULT_FILE delivers the bytes before PELMAR_FAULT_OFFSET and then fails with
 * EIO, as a bad sector does. Other files and other processes' files read normally. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>

typedef size_t (*fread_fn)(void*, size_t, size_t, FILE*);
static fread_fn real_fread;
static int armed;
static dev_t fault_dev;
static ino_t fault_ino;
static long long fault_at;
static pthread_once_t once = PTHREAD_ONCE_INIT;

static void setup(void) {
    real_fread = (fread_fn)dlsym(RTLD_NEXT, "fread");
    const char* path = getenv("PELMAR_FAULT_FILE");
    const char* at = getenv("PELMAR_FAULT_OFFSET");
    struct stat st;
    if (path && at && stat(path, &st) == 0) {
        fault_dev = st.st_dev;
        fault_ino = st.st_ino;
        fault_at = atoll(at);
        armed = 1;
    }
}

size_t fread(void* dst, size_t size, size_t count, FILE* f) {
    pthread_once(&once, setup);
    struct stat st;
    if (!armed || size != 1 || fstat(fileno(f), &st) != 0 || st.st_dev != fault_dev || st.st_ino != fault_ino)
        return real_fread(dst, size, count, f);
    const long long pos = (long long)ftello(f);
    if (pos < 0 || pos + (long long)count <= fault_at) return real_fread(dst, size, count, f);
    const size_t allowed = pos >= fault_at ? 0 : (size_t)(fault_at - pos);
    const size_t got = allowed ? real_fread(dst, 1, allowed, f) : 0;
    errno = EIO;
    return got;
}
