// A sound service for tests: nothing is heard. The test advances the play cursor by
// hand (which signals the notifications it reaches), scripts failures of device
// creation, buffer creation, notifications and lost buffers, and reads back every write.
//
// Install it with sound::set_backend(&fake) before constructing the object under test,
// and sound::set_backend(nullptr) afterwards. All members may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/sound/sound_device.h"

namespace sound {

// One span given back by an unlock, in the order of the unlocks.
struct FakeWrite {
    uint32_t offset;
    std::vector<uint8_t> bytes;
    bool whole_buffer;  // the lock was a whole-buffer lock
};

class FakeBackend final : public Backend {
public:
    FakeBackend();
    ~FakeBackend() override;
    FakeBackend(const FakeBackend&) = delete;
    FakeBackend& operator=(const FakeBackend&) = delete;

    Result create_device(Device** out) override;

    // ---- script ---------------------------------------------------------------
    // Results of the next device creations, one per attempt; then they succeed.
    void fail_device_creation(std::vector<Result> results);
    // Every buffer creation / notification query / position registration fails with r
    // until set back to Result::ok.
    void fail_buffer_creation(Result r);
    void fail_notify_query(Result r);
    void fail_notification_positions(Result r);
    // The buffer is lost: lock and play report buffer_lost until a restore succeeds.
    // restore_fails keeps restore from succeeding.
    void lose_buffer(bool restore_fails = false);
    // Keeps the copies of the writes (on by default; a benchmark turns it off).
    void set_recording(bool on);

    // ---- driving --------------------------------------------------------------
    // Moves the play cursor bytes forward if the buffer plays, signalling each
    // notification offset reached. Returns how many were signalled.
    int advance(uint32_t bytes);

    // ---- observing ------------------------------------------------------------
    int device_attempts() const;
    std::vector<uint64_t> device_attempt_ms() const;  // sys::tick_ms() of each attempt
    int devices_created() const;
    int live_devices() const;
    int buffers_created() const;
    int live_buffers() const;
    int restores() const;
    // Of the newest buffer (zeros when there has been none).
    bool has_buffer() const;
    bool playing() const;
    uint32_t play_cursor() const;
    uint32_t buffer_bytes() const;
    uint32_t buffer_flags() const;
    tWAVEFORMATEX buffer_format() const;
    long volume() const;
    int volume_calls() const;
    std::vector<PositionNotify> notifications() const;
    std::vector<uint8_t> contents() const;
    std::vector<FakeWrite> writes() const;
    void clear_writes();
    // Calls on the newest buffer, for example "play 1", "stop", "position 640".
    std::vector<std::string> calls() const;

    struct State;  // internal, shared with the objects handed out

private:
    std::shared_ptr<State> s_;
};

}  // namespace sound
