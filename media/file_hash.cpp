/*
 * Computes a file's facts and then its SHA-256 on one background thread. Start clears the previous
 * results and launches Run, which publishes the facts, calls the callback, then has HashFile read
 * the file again from the beginning for the digest. Progress travels through relaxed atomics,
 * while the facts and the hex string are plain members that a reader may touch only after an
 * acquire load shows kOk.
 */
#include "media/file_hash.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <new>

#include "format/sha256.h"
#include "platform/sys/sys.h"

namespace {
// The lowest priority for the calling thread only (Linux keeps a nice value per thread):
// the digest of a large file then takes idle time, never the player's.
void lower_thread_priority() {
    const auto tid = static_cast<id_t>(syscall(SYS_gettid));
    setpriority(PRIO_PROCESS, tid, 19);
}
}  // namespace

void FileHashJob::Start(const std::string& path, Callback callback) {
    // Joining the old thread first is what makes the plain members below safe to reset. Pointers
    // from Facts() go stale here.
    Stop();
    m_cancel.store(false);
    m_factsState.store(kPending);
    m_hashState.store(kPending);
    m_hashStarted.store(false);
    m_hashed.store(0);
    m_size.store(0);
    m_facts = av::FileFacts{};
    m_hex.clear();
    m_callback = std::move(callback);
    m_thread = std::thread(&FileHashJob::Run, this, path);
}

void FileHashJob::Stop() {
    // A thread that has finished its work is still joinable and needs this join. The callback must
    // not call Stop or Start, since the job's thread would then join itself.
    if (!m_thread.joinable()) return;
    m_cancel.store(true, std::memory_order_relaxed);
    m_thread.join();
}

double FileHashJob::HashProgress() const {
    if (m_hashState.load(std::memory_order_acquire) == kOk) return 1;
    const uint64_t size = m_size.load(std::memory_order_relaxed);
    const uint64_t done = m_hashed.load(std::memory_order_relaxed);
    // The size is taken once at opening, so a file that grows is clamped to 1. With 262144 of
    // 1048576 bytes hashed the result is 0.25.
    return size ? double(std::min(done, size)) / double(size) : 0;
}

av::HashState FileHashJob::Hash() const {
    av::HashState h;
    switch (m_hashState.load(std::memory_order_acquire)) {
        case kOk:
            h.kind = av::HashState::kDone;
            h.progress = 1;
            h.hex = m_hex;
            return h;
        case kFailed: h.kind = av::HashState::kFailed; return h;
        default: break;
    }
    if (m_hashStarted.load(std::memory_order_relaxed)) {
        h.kind = av::HashState::kRunning;
        h.progress = HashProgress();
    }
    return h;
}

void FileHashJob::Run(std::string path) {
    lower_thread_priority();
    {
        sys::ReadFile file;
        av::FileFacts facts;
        bool ok = file.open(path.c_str());
        if (ok) {
            av::FileSource src(&file);
            ok = av::collect_file_facts(src, path, &facts, &m_cancel);
        }
        // Leaves the state at kPending, so a cancelled walk is not reported as a failed one.
        if (m_cancel.load(std::memory_order_relaxed)) return;
        if (ok) m_facts = std::move(facts);
        m_factsState.store(ok ? kOk : kFailed, std::memory_order_release);
    }
    if (m_callback) m_callback(Event::kFacts);
    // Runs even when the facts failed.
    const bool hashed = HashFile(path);
    // HashFile returns false for a cancel too; without this check that would be published as
    // kFailed.
    if (m_cancel.load(std::memory_order_relaxed)) return;
    m_hashState.store(hashed ? kOk : kFailed, std::memory_order_release);
    if (m_callback) m_callback(Event::kHashed);
}

bool FileHashJob::HashFile(const std::string& path) {
    m_hashStarted.store(true, std::memory_order_relaxed);
    sys::ReadFile file;
    if (!file.open(path.c_str())) return false;
    const int64_t size = file.size();
    m_size.store(size > 0 ? static_cast<uint64_t>(size) : 0, std::memory_order_relaxed);
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[kReadBytes]);
    if (!buf) return false;
    av::Sha256 sha;
    uint64_t done = 0;
    while (!m_cancel.load(std::memory_order_relaxed)) {
        const size_t n = file.read(buf.get(), kReadBytes);
        if (n == 0) break;
        sha.update(buf.get(), n);
        done += n;
        m_hashed.store(done, std::memory_order_relaxed);
        // Leaves the processor to any thread that waits, between reads of a few 100 KiB.
        std::this_thread::yield();
    }
    // A read of 0 bytes ends the loop at the end of the file or on an error; only error() tells
    // them apart.
    if (m_cancel.load(std::memory_order_relaxed) || file.error() != 0) return false;
    m_hex = sha.finish_hex();
    return true;
}
