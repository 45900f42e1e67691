// The sound service on SDL2 audio.
//
// One SDL playback device per buffer, opened in the buffer's own format with no changes
// allowed (SDL converts for the hardware). SDL's device thread calls fill(), which plays
// the looping buffer at the play cursor, advances the cursor and signals the events of
// the notification offsets that it reaches. fill() never allocates and takes no lock of
// ours: the buffer's bytes, the cursor and the flags are atomics; the notification table
// changes only while SDL's device lock is held, which SDL also holds around fill().
//
// Device loss: SDL disables a device that went away (the device-removed event) but goes
// on calling fill() at the device's rate, so playback stays paced while nothing is heard.
// A disabled device makes lock, play and the cursor query report buffer_lost, at most
// once per kReconnectMs, and restore() then tries to open the device again; until that
// works the buffer plays on into the disabled device. A device that cannot be opened at
// creation is "allocated".
#include <SDL.h>
#include <alsa/asoundlib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "platform/sound/ring_lock.h"
#include "platform/sound/sound_device.h"

namespace sound {

namespace {

constexpr int32_t kUnityGain = 32768;  // Q15
constexpr uint64_t kReconnectMs = 500;

int32_t gain_of(long hundredths_db) {
    if (hundredths_db >= 0) return kUnityGain;
    return static_cast<int32_t>(std::lround(kUnityGain * std::pow(10.0, hundredths_db / 2000.0)));
}

// The ALSA library reports every failed open on stderr (eight lines with no sound card),
// and a missing device is tried again every kReconnectMs: the failure itself is what
// open_device_locked returns, so the text goes nowhere.
void quiet_alsa(const char*, int, const char*, int, const char*, ...) {}

// Holds one reference on SDL's audio subsystem (SDL counts them).
struct AudioSubsystem {
    bool held = false;
    bool acquire() {
        static std::once_flag quiet;
        std::call_once(quiet, [] { snd_lib_error_set_handler(quiet_alsa); });
        held = SDL_InitSubSystem(SDL_INIT_AUDIO) == 0 && SDL_GetCurrentAudioDriver() != nullptr;
        return held;
    }
    ~AudioSubsystem() {
        if (held) SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }
};

class SdlBufferCore {
public:
    ~SdlBufferCore() { close_device(); }

    Result init(const BufferDesc& desc) {
        const tWAVEFORMATEX& f = *desc.lpwfxFormat;
        caps_ = desc.dwFlags;
        frame_bytes_ = f.nBlockAlign;
        bits_ = f.wBitsPerSample;
        silence_ = bits_ == 8 ? 0x80 : 0x00;
        if (!subsystem_.acquire()) return Result::no_driver;
        if (!ring_.init(desc.dwBufferBytes)) return Result::out_of_memory;
        size_ = desc.dwBufferBytes;
        played_.reset(new (std::nothrow) std::atomic<uint8_t>[size_]);
        if (!played_) return Result::out_of_memory;
        for (uint32_t i = 0; i < size_; i++) played_[i].store(silence_, std::memory_order_relaxed);
        if (bits_ == 8) {
            void *p1, *p2;
            uint32_t n1, n2;
            ring_.lock(0, 0, &p1, &n1, &p2, &n2, kLockEntireBuffer);
            std::memset(p1, silence_, n1);
            ring_.unlock(p1, n1, nullptr, 0, [](uint32_t, const uint8_t*, uint32_t) {});
        }

        // The device period: at most 20 ms and at most a quarter of the buffer, so that one
        // period reaches at most one of four evenly spaced notifications; a power of two,
        // because SDL's timer-driven drivers (dummy) pace by the next power of two.
        uint32_t limit = std::min(f.nSamplesPerSec / 50, size_ / 4 / frame_bytes_);
        uint32_t frames = 1;
        while (frames * 2 <= limit) frames *= 2;
        chunk_bytes_ = frames * frame_bytes_;

        SDL_zero(want_);
        want_.freq = static_cast<int>(f.nSamplesPerSec);
        want_.format = bits_ == 8 ? AUDIO_U8 : AUDIO_S16SYS;
        want_.channels = static_cast<Uint8>(f.nChannels);
        want_.samples = static_cast<Uint16>(std::min<uint32_t>(frames, 0xFFFF));
        want_.callback = &SdlBufferCore::fill;
        want_.userdata = this;
        std::lock_guard lk(device_lock_);
        return open_device_locked() ? Result::ok : Result::allocated;
    }

    uint32_t caps() const { return caps_; }

    Result lock(uint32_t offset, uint32_t bytes, void** p1, uint32_t* n1, void** p2,
                uint32_t* n2, uint32_t flags) {
        if (reconnect_due()) {
            if (p1) *p1 = nullptr;
            if (n1) *n1 = 0;
            if (p2) *p2 = nullptr;
            if (n2) *n2 = 0;
            return Result::buffer_lost;
        }
        return ring_.lock(offset, bytes, p1, n1, p2, n2, flags);
    }

    Result unlock(void* p1, uint32_t n1, void* p2, uint32_t n2) {
        return ring_.unlock(p1, n1, p2, n2, [this](uint32_t at, const uint8_t* src, uint32_t n) {
            for (uint32_t i = 0; i < n; i++) played_[at + i].store(src[i], std::memory_order_relaxed);
        });
    }

    Result restore() {
        std::lock_guard lk(device_lock_);
        if (!disconnected_locked()) return Result::ok;
        last_attempt_ms_ = sys::tick_ms();
        // The old device keeps the pace until a new one plays; paused meanwhile so that
        // fill() never runs on two devices at once.
        const SDL_AudioDeviceID old = dev_;
        if (old) SDL_PauseAudioDevice(old, 1);
        if (!open_device_locked()) {
            dev_ = old;
            if (old) SDL_PauseAudioDevice(old, 0);
            return Result::buffer_lost;
        }
        if (old) SDL_CloseAudioDevice(old);
        return Result::ok;
    }

    Result get_current_position(uint32_t* play, uint32_t* write) {
        uint32_t p = play_cursor_.load(std::memory_order_acquire);
        if (play) *play = p;
        if (write) *write = (p + chunk_bytes_) % size_;
        return reconnect_due() ? Result::buffer_lost : Result::ok;
    }

    Result set_current_position(uint32_t play) {
        if (play >= size_) return Result::invalid_param;
        play_cursor_.store(play - play % frame_bytes_, std::memory_order_release);
        return Result::ok;
    }

    Result play(uint32_t flags) {
        if (reconnect_due()) return Result::buffer_lost;
        looping_.store((flags & kPlayLooping) != 0, std::memory_order_relaxed);
        playing_.store(true, std::memory_order_release);
        return Result::ok;
    }

    Result stop() {
        playing_.store(false, std::memory_order_release);
        // Wait out a fill() in progress: after stop no event is signalled any more, so
        // the owner may close them.
        with_fill_excluded([] {});
        return Result::ok;
    }

    Result set_volume(long v) {
        if (!(caps_ & kCapsCtrlVolume)) return Result::invalid_call;
        if (v < kVolumeMin || v > kVolumeMax) return Result::invalid_param;
        volume_.store(v, std::memory_order_relaxed);
        gain_.store(gain_of(v), std::memory_order_relaxed);
        return Result::ok;
    }

    Result get_volume(long* v) {
        if (!(caps_ & kCapsCtrlVolume)) return Result::invalid_call;
        if (!v) return Result::invalid_param;
        *v = volume_.load(std::memory_order_relaxed);
        return Result::ok;
    }

    Result set_notification_positions(uint32_t count, const PositionNotify* table) {
        if (count > kMaxNotifications || (count && !table)) return Result::invalid_param;
        for (uint32_t i = 0; i < count; i++)
            if (table[i].dwOffset >= size_ || !table[i].hEventNotify) return Result::invalid_param;
        if (playing_.load(std::memory_order_acquire)) return Result::invalid_call;
        with_fill_excluded([&] {
            std::copy(table, table + count, notify_);
            notify_count_ = count;
        });
        return Result::ok;
    }

private:
    bool open_device_locked() {
        SDL_AudioSpec have;
        dev_ = SDL_OpenAudioDevice(nullptr, 0, &want_, &have, 0);
        if (dev_ == 0) return false;
        SDL_PauseAudioDevice(dev_, 0);
        return true;
    }

    void close_device() {
        std::lock_guard lk(device_lock_);
        if (dev_) SDL_CloseAudioDevice(dev_);  // joins SDL's device thread
        dev_ = 0;
    }

    // An open device that SDL reports stopped has been disabled: it went away.
    bool disconnected_locked() {
        return dev_ == 0 || SDL_GetAudioDeviceStatus(dev_) == SDL_AUDIO_STOPPED;
    }

    bool reconnect_due() {
        std::lock_guard lk(device_lock_);
        return disconnected_locked() && sys::tick_ms() - last_attempt_ms_ >= kReconnectMs;
    }

    template <class F>
    void with_fill_excluded(F f) {
        std::lock_guard lk(device_lock_);
        if (dev_) SDL_LockAudioDevice(dev_);
        f();
        if (dev_) SDL_UnlockAudioDevice(dev_);
    }

    // SDL's device thread, under SDL's device lock. len is a whole number of frames.
    static void SDLCALL fill(void* user, Uint8* out, int len_signed) {
        auto* c = static_cast<SdlBufferCore*>(user);
        const uint32_t len = len_signed > 0 ? static_cast<uint32_t>(len_signed) : 0;
        if (!c->playing_.load(std::memory_order_acquire)) {
            std::memset(out, c->silence_, len);
            return;
        }
        const uint32_t size = c->size_;
        const uint32_t start = c->play_cursor_.load(std::memory_order_acquire) % size;
        const int32_t gain = c->gain_.load(std::memory_order_relaxed);
        const bool looping = c->looping_.load(std::memory_order_relaxed);
        uint32_t pos = start, done = 0;
        bool ended = false;
        while (done < len) {
            uint32_t n = std::min(len - done, size - pos);
            c->copy_out(pos, out + done, n, gain);
            done += n;
            pos += n;
            if (pos == size) {
                pos = 0;
                if (!looping) {
                    std::memset(out + done, c->silence_, len - done);
                    ended = true;
                    break;
                }
            }
        }
        sys::Event* due[kMaxNotifications];
        uint32_t n_due = 0;
        for (uint32_t i = 0; i < c->notify_count_; i++)
            if (detail::reaches(c->notify_[i].dwOffset, start, done, size))
                due[n_due++] = c->notify_[i].hEventNotify;
        // A cursor moved by set_current_position meanwhile stays where it was put.
        uint32_t expected = start;
        c->play_cursor_.compare_exchange_strong(expected, pos, std::memory_order_acq_rel);
        if (ended) c->playing_.store(false, std::memory_order_release);
        for (uint32_t i = 0; i < n_due; i++) due[i]->set();
    }

    void copy_out(uint32_t pos, uint8_t* out, uint32_t n, int32_t gain) const {
        if (gain == kUnityGain) {
            for (uint32_t i = 0; i < n; i++) out[i] = played_[pos + i].load(std::memory_order_relaxed);
        } else if (bits_ == 8) {
            for (uint32_t i = 0; i < n; i++) {
                int v = played_[pos + i].load(std::memory_order_relaxed) - 128;
                out[i] = static_cast<uint8_t>(((v * gain) >> 15) + 128);
            }
        } else {
            // Whole frames only, so a sample never straddles the end of the buffer.
            for (uint32_t i = 0; i + 1 < n; i += 2) {
                uint8_t b[2] = {played_[pos + i].load(std::memory_order_relaxed),
                                played_[pos + i + 1].load(std::memory_order_relaxed)};
                int16_t s;
                std::memcpy(&s, b, 2);
                s = static_cast<int16_t>((s * gain) >> 15);
                std::memcpy(out + i, &s, 2);
            }
        }
    }

    AudioSubsystem subsystem_;
    uint32_t caps_ = 0;
    uint32_t size_ = 0;
    uint32_t frame_bytes_ = 1;
    uint32_t chunk_bytes_ = 1;
    int bits_ = 16;
    uint8_t silence_ = 0;
    SDL_AudioSpec want_{};

    detail::LockableRing ring_;                   // the writers' copy
    std::unique_ptr<std::atomic<uint8_t>[]> played_;  // what fill() plays
    std::atomic<uint32_t> play_cursor_{0};
    std::atomic<bool> playing_{false};
    std::atomic<bool> looping_{true};
    std::atomic<int32_t> gain_{kUnityGain};
    std::atomic<long> volume_{0};

    // Changed only with fill() excluded (SDL's device lock held).
    PositionNotify notify_[kMaxNotifications] = {};
    uint32_t notify_count_ = 0;

    std::mutex device_lock_;  // guards dev_ and last_attempt_ms_ across open, close, status
    SDL_AudioDeviceID dev_ = 0;
    uint64_t last_attempt_ms_ = 0;
};

class SdlNotify final : public Notify {
public:
    explicit SdlNotify(std::shared_ptr<SdlBufferCore> core) : core_(std::move(core)) {}
    Result set_notification_positions(uint32_t count, const PositionNotify* table) override {
        return core_->set_notification_positions(count, table);
    }
    void release() override { delete this; }

private:
    std::shared_ptr<SdlBufferCore> core_;
};

class SdlBuffer final : public Buffer {
public:
    explicit SdlBuffer(std::shared_ptr<SdlBufferCore> core) : core_(std::move(core)) {}

    Result query_notify(Notify** out) override {
        if (!out) return Result::invalid_param;
        *out = nullptr;
        if (!(core_->caps() & kCapsCtrlPositionNotify)) return Result::no_interface;
        *out = new (std::nothrow) SdlNotify(core_);
        return *out ? Result::ok : Result::out_of_memory;
    }
    Result lock(uint32_t offset, uint32_t bytes, void** p1, uint32_t* n1, void** p2, uint32_t* n2,
                uint32_t flags) override {
        return core_->lock(offset, bytes, p1, n1, p2, n2, flags);
    }
    Result unlock(void* p1, uint32_t n1, void* p2, uint32_t n2) override {
        return core_->unlock(p1, n1, p2, n2);
    }
    Result restore() override { return core_->restore(); }
    Result get_current_position(uint32_t* play, uint32_t* write) override {
        return core_->get_current_position(play, write);
    }
    Result set_current_position(uint32_t play) override { return core_->set_current_position(play); }
    Result play(uint32_t flags) override { return core_->play(flags); }
    Result stop() override { return core_->stop(); }
    Result set_volume(long v) override { return core_->set_volume(v); }
    Result get_volume(long* v) override { return core_->get_volume(v); }
    void release() override { delete this; }

private:
    std::shared_ptr<SdlBufferCore> core_;
};

class SdlDevice final : public Device {
public:
    bool init() { return subsystem_.acquire(); }

    Result set_cooperative_level(void*, uint32_t level) override {
        return level >= 1 && level <= 4 ? Result::ok : Result::invalid_param;
    }

    Result create_sound_buffer(const BufferDesc& desc, Buffer** out) override {
        if (!out) return Result::invalid_param;
        *out = nullptr;
        if (desc.dwSize != kBufferDescSize || !desc.lpwfxFormat) return Result::invalid_param;
        if (desc.dwBufferBytes < kMinBufferBytes || desc.dwBufferBytes > kMaxBufferBytes)
            return Result::invalid_param;
        if (!is_playable_format(*desc.lpwfxFormat)) return Result::bad_format;
        if (desc.dwBufferBytes % desc.lpwfxFormat->nBlockAlign) return Result::invalid_param;
        std::shared_ptr<SdlBufferCore> core;
        try {
            core = std::make_shared<SdlBufferCore>();
        } catch (...) {
            return Result::out_of_memory;
        }
        Result r = core->init(desc);
        if (r != Result::ok) return r;
        *out = new (std::nothrow) SdlBuffer(std::move(core));
        return *out ? Result::ok : Result::out_of_memory;
    }

    void release() override { delete this; }

private:
    AudioSubsystem subsystem_;
};

// SDL 2.26's PulseAudio backend asks the server for a buffer of one device period (16 ms
// here), which underruns at the slightest delay of SDL's thread and leaves gaps in the
// sound. libpulse reads PULSE_LATENCY_MSEC when a stream connects: 40 ms gives the server
// room while fill() still takes one period at a time. A value the user set stays. Set on
// the first creation, at the window's start-up, before any other thread reads the
// environment.
void ask_for_server_latency() {
    static std::once_flag once;
    std::call_once(once, [] { setenv("PULSE_LATENCY_MSEC", "40", 0); });
}

class SdlBackend final : public Backend {
public:
    Result create_device(Device** out) override {
        if (!out) return Result::invalid_param;
        *out = nullptr;
        ask_for_server_latency();
        auto* d = new (std::nothrow) SdlDevice;
        if (!d) return Result::out_of_memory;
        if (!d->init()) {
            d->release();
            return Result::no_driver;
        }
        *out = d;
        return Result::ok;
    }
};

}  // namespace

Backend& sdl_backend() {
    static SdlBackend b;
    return b;
}

}  // namespace sound
