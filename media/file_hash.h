// The background work on an open recording: one walk for its facts, then its SHA-256,
// on one thread of low priority that reads with a modest buffer and yields between
// reads, so that playback of the same file never waits for it.
//
// Threads: the owner (the media session, on the driver's thread) starts and stops the
// job; Stop cancels the work and joins the thread. The job's thread publishes the facts,
// then the digest, each once, with a release store of the state, and then calls the
// owner's callback (on the job's thread, holding no lock). Readers on any thread load
// the state first: what it announces is complete and never changes again.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "format/file_facts.h"

class FileHashJob {
public:
    enum class Event { kFacts, kHashed };
    using Callback = std::function<void(Event)>;

    // Bytes per read of the digest pass.
    static constexpr size_t kReadBytes = 262144;

    FileHashJob() = default;
    ~FileHashJob() { Stop(); }
    FileHashJob(const FileHashJob&) = delete;
    FileHashJob& operator=(const FileHashJob&) = delete;

    // Starts the work on path (a job that runs is stopped first). callback may be empty.
    void Start(const std::string& path, Callback callback);
    // Cancels the work and joins the thread; what was published stays readable.
    void Stop();
    bool Running() const { return m_thread.joinable(); }

    // ---- any thread ----
    bool FactsReady() const { return m_factsState.load(std::memory_order_acquire) != kPending; }
    // The facts once published (null before, or when the file could not be walked);
    // valid until the next Start.
    const av::FileFacts* Facts() const {
        return m_factsState.load(std::memory_order_acquire) == kOk ? &m_facts : nullptr;
    }
    // Bytes hashed so far and the file's size (0 until known).
    uint64_t HashedBytes() const { return m_hashed.load(std::memory_order_relaxed); }
    uint64_t SizeBytes() const { return m_size.load(std::memory_order_relaxed); }
    // 0..1 while hashing; 1 when done.
    double HashProgress() const;
    // kNotStarted before the digest pass, then kRunning, kDone (with the digest) or
    // kFailed (the file could not be read); a cancelled pass stays kRunning.
    av::HashState Hash() const;

private:
    enum : int { kPending, kOk, kFailed };
    void Run(std::string path);
    bool HashFile(const std::string& path);

    std::thread m_thread;
    Callback m_callback;  // set before the thread starts; read by it only
    std::atomic<bool> m_cancel{false};
    std::atomic<int> m_factsState{kPending};
    std::atomic<int> m_hashState{kPending};
    std::atomic<bool> m_hashStarted{false};
    std::atomic<uint64_t> m_hashed{0}, m_size{0};
    av::FileFacts m_facts;  // written by the job's thread before m_factsState announces it
    std::string m_hex;      // written by the job's thread before m_hashState announces it
};
