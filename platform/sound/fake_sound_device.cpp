/*
 * Simulates a sound service in memory. A device creates buffers and a buffer hands out its
 * notification object; all of them share one State through shared_ptr, so they keep working after
 * the backend is gone. Written bytes pass through a ring's private copy and reach the playable
 * memory at unlock. Nothing moves by itself: advance() plays the part of the device thread, moving
 * the newest buffer's cursor and setting the events it reaches. The scripting and reading members
 * work on that same State.
 */
#include "platform/sound/fake_sound_device.h"

#include <algorithm>
#include <deque>
#include <mutex>

#include "platform/sound/ring_lock.h"

namespace sound {

// Everything the fake knows, under one mutex. Events are signalled after it is released.
struct FakeBackend::State {
    mutable std::mutex m;
    // One entry is consumed per attempt, and an empty queue means success. With {no_driver, ok,
    // no_driver} the second attempt creates a device, the first and third fail, and later ones
    // succeed.
    std::deque<Result> device_results;
    Result buffer_result = Result::ok;
    Result notify_result = Result::ok;
    Result positions_result = Result::ok;
    bool recording = true;

    int device_attempts = 0;
    std::vector<uint64_t> device_attempt_ms;
    int devices_created = 0;
    // Raised on creation and lowered in release(), so a value above zero at the end of a test
    // shows an object that was not released.
    int live_devices = 0;
    int buffers_created = 0;
    int live_buffers = 0;
    int restores = 0;

    // Outlives the FakeBuffer that uses it: notification objects and State::newest hold references
    // too, so a test can still read a buffer after its release.
    struct BufferState {
        uint32_t flags = 0;
        tWAVEFORMATEX format{};
        std::vector<uint8_t> memory;
        uint32_t cursor = 0;
        bool playing = false;
        bool looping = true;
        bool lost = false;
        bool restore_fails = false;
        long volume = 0;
        int volume_calls = 0;
        std::vector<PositionNotify> notify;
        std::vector<FakeWrite> writes;
        // Belongs to the current lock: set while the ring's writers' mutex is held, not under m.
        bool whole_lock = false;
        std::vector<std::string> calls;
        detail::LockableRing ring;
    };
    // Replaced by each successful creation and kept after release. An older buffer still accepts
    // calls, but advance() no longer moves it.
    std::shared_ptr<BufferState> newest;
};

namespace {

using State = FakeBackend::State;
using BufferState = State::BufferState;

class FakeNotify final : public Notify {
public:
    FakeNotify(std::shared_ptr<State> s, std::shared_ptr<BufferState> b)
        : s_(std::move(s)), b_(std::move(b)) {}
    Result set_notification_positions(uint32_t count, const PositionNotify* table) override {
        std::lock_guard lk(s_->m);
        if (s_->positions_result != Result::ok) return s_->positions_result;
        // A count of zero with a null table is valid and clears the registrations. The upper limit
        // also keeps the fixed array in advance() large enough.
        if (count > kMaxNotifications || (count && !table)) return Result::invalid_param;
        // The whole table is checked before anything is stored, so a rejected one leaves the
        // earlier registrations in place.
        for (uint32_t i = 0; i < count; i++)
            if (table[i].dwOffset >= b_->memory.size() || !table[i].hEventNotify)
                return Result::invalid_param;
        if (b_->playing) return Result::invalid_call;
        b_->notify.assign(table, table + count);
        return Result::ok;
    }
    void release() override { delete this; }

private:
    std::shared_ptr<State> s_;
    std::shared_ptr<BufferState> b_;
};

class FakeBuffer final : public Buffer {
public:
    FakeBuffer(std::shared_ptr<State> s, std::shared_ptr<BufferState> b)
        : s_(std::move(s)), b_(std::move(b)) {}

    Result query_notify(Notify** out) override {
        if (!out) return Result::invalid_param;
        *out = nullptr;
        std::lock_guard lk(s_->m);
        if (s_->notify_result != Result::ok) return s_->notify_result;
        if (!(b_->flags & kCapsCtrlPositionNotify)) return Result::no_interface;
        *out = new FakeNotify(s_, b_);
        return Result::ok;
    }

    Result lock(uint32_t offset, uint32_t bytes, void** p1, uint32_t* n1, void** p2, uint32_t* n2,
                uint32_t flags) override {
        {
            // m is dropped before ring.lock(), which can block until another writer unlocks. That
            // unlock needs m to publish its bytes, so holding m here would deadlock both threads.
            std::lock_guard lk(s_->m);
            if (b_->lost) {
                if (p1) *p1 = nullptr;
                if (n1) *n1 = 0;
                if (p2) *p2 = nullptr;
                if (n2) *n2 = 0;
                return Result::buffer_lost;
            }
        }
        Result r = b_->ring.lock(offset, bytes, p1, n1, p2, n2, flags);
        if (r == Result::ok) b_->whole_lock = (flags & kLockEntireBuffer) != 0;  // writers' mutex held
        return r;
    }

    // Does not test for loss, so a lock taken before the buffer was lost can still be given back.
    // Must run on the thread that locked, since it releases a std::mutex.
    Result unlock(void* p1, uint32_t n1, void* p2, uint32_t n2) override {
        const bool whole = b_->whole_lock;
        // Runs once per non-empty span. In a 1000-byte buffer, a lock of 200 bytes at 900 that is
        // given back in full records two writes: 100 bytes at 900, then 100 at 0.
        return b_->ring.unlock(p1, n1, p2, n2, [&](uint32_t at, const uint8_t* src, uint32_t n) {
            std::lock_guard lk(s_->m);
            std::copy(src, src + n, b_->memory.begin() + at);
            if (s_->recording) b_->writes.push_back({at, std::vector<uint8_t>(src, src + n), whole});
        });
    }

    // Counted and logged even when it fails or nothing was lost. Cursor, contents and the playing
    // flag are left alone, so a buffer lost while playing advances again once restored.
    Result restore() override {
        std::lock_guard lk(s_->m);
        s_->restores++;
        b_->calls.push_back("restore");
        if (b_->lost && b_->restore_fails) return Result::buffer_lost;
        b_->lost = false;
        return Result::ok;
    }

    // Both positions are the same cursor, and they are filled in even when the result is
    // buffer_lost.
    Result get_current_position(uint32_t* play, uint32_t* write) override {
        std::lock_guard lk(s_->m);
        if (play) *play = b_->cursor;
        if (write) *write = b_->cursor;
        return b_->lost ? Result::buffer_lost : Result::ok;
    }

    Result set_current_position(uint32_t play) override {
        std::lock_guard lk(s_->m);
        // Logged before the range check, so calls() also shows rejected positions.
        b_->calls.push_back("position " + std::to_string(play));
        if (play >= b_->memory.size()) return Result::invalid_param;
        b_->cursor = play;
        return Result::ok;
    }

    Result play(uint32_t flags) override {
        std::lock_guard lk(s_->m);
        b_->calls.push_back("play " + std::to_string(flags));
        if (b_->lost) return Result::buffer_lost;
        b_->playing = true;
        b_->looping = (flags & kPlayLooping) != 0;
        return Result::ok;
    }

    Result stop() override {
        std::lock_guard lk(s_->m);
        b_->calls.push_back("stop");
        b_->playing = false;
        return Result::ok;
    }

    // Rejected values are counted and logged too, but leave the stored volume unchanged.
    Result set_volume(long v) override {
        std::lock_guard lk(s_->m);
        b_->volume_calls++;
        b_->calls.push_back("volume " + std::to_string(v));
        if (v < kVolumeMin || v > kVolumeMax) return Result::invalid_param;
        b_->volume = v;
        return Result::ok;
    }

    Result get_volume(long* v) override {
        if (!v) return Result::invalid_param;
        std::lock_guard lk(s_->m);
        *v = b_->volume;
        return Result::ok;
    }

    void release() override {
        {
            // The guard's scope must end before the delete: this object may hold the last
            // reference to State, and with it the mutex. Clearing playing keeps later advance()
            // calls from setting this buffer's events.
            std::lock_guard lk(s_->m);
            s_->live_buffers--;
            b_->playing = false;
        }
        delete this;
    }

private:
    std::shared_ptr<State> s_;
    std::shared_ptr<BufferState> b_;
};

class FakeDevice final : public Device {
public:
    explicit FakeDevice(std::shared_ptr<State> s) : s_(std::move(s)) {}

    Result set_cooperative_level(void*, uint32_t level) override {
        return level >= 1 && level <= 4 ? Result::ok : Result::invalid_param;
    }

    Result create_sound_buffer(const BufferDesc& desc, Buffer** out) override {
        if (!out) return Result::invalid_param;
        *out = nullptr;
        std::lock_guard lk(s_->m);
        if (s_->buffer_result != Result::ok) return s_->buffer_result;
        if (desc.dwSize != kBufferDescSize || !desc.lpwfxFormat) return Result::invalid_param;
        if (desc.dwBufferBytes < kMinBufferBytes || desc.dwBufferBytes > kMaxBufferBytes)
            return Result::invalid_param;
        // Has to come before the next check, which divides by nBlockAlign. The size must be whole
        // frames: with 4-byte frames, 4002 leaves 2 and is refused.
        if (!is_playable_format(*desc.lpwfxFormat)) return Result::bad_format;
        if (desc.dwBufferBytes % desc.lpwfxFormat->nBlockAlign) return Result::invalid_param;
        auto b = std::make_shared<BufferState>();
        b->flags = desc.dwFlags;
        b->format = *desc.lpwfxFormat;
        b->memory.assign(desc.dwBufferBytes, 0);
        // Counters and newest change only after this last failure point, so a failed creation
        // leaves the previous buffer observable.
        if (!b->ring.init(desc.dwBufferBytes)) return Result::out_of_memory;
        s_->newest = b;
        s_->buffers_created++;
        s_->live_buffers++;
        *out = new FakeBuffer(s_, std::move(b));
        return Result::ok;
    }

    void release() override {
        {
            std::lock_guard lk(s_->m);
            s_->live_devices--;
        }
        delete this;
    }

private:
    std::shared_ptr<State> s_;
};

}  // namespace

FakeBackend::FakeBackend() : s_(std::make_shared<State>()) {}
FakeBackend::~FakeBackend() = default;

Result FakeBackend::create_device(Device** out) {
    if (!out) return Result::invalid_param;
    *out = nullptr;
    std::lock_guard lk(s_->m);
    // Counted and timed before the script is consulted, so failed attempts are included.
    s_->device_attempts++;
    s_->device_attempt_ms.push_back(sys::tick_ms());
    if (!s_->device_results.empty()) {
        Result r = s_->device_results.front();
        s_->device_results.pop_front();
        if (r != Result::ok) return r;
    }
    s_->devices_created++;
    s_->live_devices++;
    *out = new FakeDevice(s_);
    return Result::ok;
}

void FakeBackend::fail_device_creation(std::vector<Result> results) {
    std::lock_guard lk(s_->m);
    // Replaces whatever an earlier script had left unused.
    s_->device_results.assign(results.begin(), results.end());
}

void FakeBackend::fail_buffer_creation(Result r) {
    std::lock_guard lk(s_->m);
    s_->buffer_result = r;
}

void FakeBackend::fail_notify_query(Result r) {
    std::lock_guard lk(s_->m);
    s_->notify_result = r;
}

void FakeBackend::fail_notification_positions(Result r) {
    std::lock_guard lk(s_->m);
    s_->positions_result = r;
}

void FakeBackend::lose_buffer(bool restore_fails) {
    std::lock_guard lk(s_->m);
    // Without a buffer this does nothing; a buffer created later starts out not lost.
    if (!s_->newest) return;
    s_->newest->lost = true;
    s_->newest->restore_fails = restore_fails;
}

void FakeBackend::set_recording(bool on) {
    std::lock_guard lk(s_->m);
    // Only the write log is affected: unlocks still update the contents, and entries already
    // logged stay.
    s_->recording = on;
}

int FakeBackend::advance(uint32_t bytes) {
    sys::Event* due[kMaxNotifications];
    int n_due = 0;
    {
        std::lock_guard lk(s_->m);
        auto& b = s_->newest;
        if (!b || !b->playing || b->lost || bytes == 0) return 0;
        const uint32_t size = static_cast<uint32_t>(b->memory.size());
        uint32_t step = bytes;
        // A one-shot buffer stops at its end. With size 1000, cursor 900 and 200 bytes asked, step
        // becomes 100, playing ends and the cursor wraps to 0, which also reaches a notification
        // at offset 0.
        if (!b->looping) step = std::min(step, size - b->cursor);
        // Each entry is signalled at most once per call, even when step covers several turns.
        // Looping from 900 by 200 in 1000 bytes reaches offsets 0 and 100 but not 900.
        for (const PositionNotify& p : b->notify)
            if (detail::reaches(p.dwOffset, b->cursor, step, size)) due[n_due++] = p.hEventNotify;
        // Summed in 64 bits so that a large step cannot wrap before the modulo.
        uint64_t end = uint64_t(b->cursor) + step;
        if (!b->looping && end >= size) b->playing = false;
        b->cursor = static_cast<uint32_t>(end % size);
    }
    // With m released, a thread woken here can call straight back into the fake. The events must
    // stay open until advance() returns, even if the buffer is stopped meanwhile.
    for (int i = 0; i < n_due; i++) due[i]->set();
    return n_due;
}

// Defines a getter that evaluates expr under the mutex and returns a copy, so callers hold a
// snapshot that later calls do not change. Neither type nor expr may contain a comma outside
// parentheses, as it would split the macro arguments.
#define FAKE_GET(type, name, expr)          \
    type FakeBackend::name() const {         \
        std::lock_guard lk(s_->m);           \
        return expr;                         \
    }
FAKE_GET(int, device_attempts, s_->device_attempts)
FAKE_GET(std::vector<uint64_t>, device_attempt_ms, s_->device_attempt_ms)
FAKE_GET(int, devices_created, s_->devices_created)
FAKE_GET(int, live_devices, s_->live_devices)
FAKE_GET(int, buffers_created, s_->buffers_created)
FAKE_GET(int, live_buffers, s_->live_buffers)
FAKE_GET(int, restores, s_->restores)
FAKE_GET(bool, has_buffer, s_->newest != nullptr)
FAKE_GET(bool, playing, s_->newest && s_->newest->playing)
FAKE_GET(uint32_t, play_cursor, s_->newest ? s_->newest->cursor : 0)
FAKE_GET(uint32_t, buffer_bytes, s_->newest ? static_cast<uint32_t>(s_->newest->memory.size()) : 0)
FAKE_GET(uint32_t, buffer_flags, s_->newest ? s_->newest->flags : 0)
FAKE_GET(tWAVEFORMATEX, buffer_format, s_->newest ? s_->newest->format : tWAVEFORMATEX{})
FAKE_GET(long, volume, s_->newest ? s_->newest->volume : 0)
FAKE_GET(int, volume_calls, s_->newest ? s_->newest->volume_calls : 0)
FAKE_GET(std::vector<PositionNotify>, notifications,
         s_->newest ? s_->newest->notify : std::vector<PositionNotify>{})
FAKE_GET(std::vector<uint8_t>, contents, s_->newest ? s_->newest->memory : std::vector<uint8_t>{})
FAKE_GET(std::vector<FakeWrite>, writes, s_->newest ? s_->newest->writes : std::vector<FakeWrite>{})
FAKE_GET(std::vector<std::string>, calls,
         s_->newest ? s_->newest->calls : std::vector<std::string>{})
#undef FAKE_GET

void FakeBackend::clear_writes() {
    std::lock_guard lk(s_->m);
    // Empties only the newest buffer's write log; its contents and call log remain.
    if (s_->newest) s_->newest->writes.clear();
}

}  // namespace sound
