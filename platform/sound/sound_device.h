// The sound service that the streaming sound buffer is built on: a device, one looping
// buffer with region locks, play and write cursors, volume, and position notifications
// on auto-reset events. Two implementations: SDL2 audio (the player's) and a fake that a
// test drives by hand (fake_sound_device.h).
//
// Objects are created through the process-wide backend and given back with release();
// each object keeps what it needs alive, so the order of the releases does not matter.
#pragma once

#include <cstdint>

#include "platform/sys/sys.h"

// The platform's wave format record (18 bytes, no padding). Byte-packed so that it can
// point straight into a RIFF image at any alignment.
#pragma pack(push, 1)
struct tWAVEFORMATEX {
    uint16_t wFormatTag;       // 1 = PCM, the only tag the buffers play
    uint16_t nChannels;
    uint32_t nSamplesPerSec;
    uint32_t nAvgBytesPerSec;
    uint16_t nBlockAlign;      // bytes per sample frame
    uint16_t wBitsPerSample;   // 8 (unsigned) or 16 (signed)
    uint16_t cbSize;           // extra format bytes after the record
};
#pragma pack(pop)
static_assert(sizeof(tWAVEFORMATEX) == 18);

namespace sound {

enum class Result : int {
    ok = 0,
    allocated,       // the device is held by another program, or could not be opened
    no_driver,       // no sound driver at all
    buffer_lost,     // the device went away; restore() brings the buffer back
    invalid_param,   // a length, offset or flag out of range
    invalid_call,    // not allowed in the object's state (for example while playing)
    bad_format,      // a wave format the buffer cannot play
    no_interface,    // the object lacks what was asked for
    out_of_memory,
};

const char* result_text(Result r);

constexpr uint32_t kCoopNormal = 1;

// Buffer capability flags.
constexpr uint32_t kCapsCtrlVolume = 0x00000080;
constexpr uint32_t kCapsCtrlPositionNotify = 0x00000100;
constexpr uint32_t kCapsGlobalFocus = 0x00008000;
constexpr uint32_t kCapsGetCurrentPosition2 = 0x00010000;

constexpr uint32_t kLockEntireBuffer = 2;
constexpr uint32_t kPlayLooping = 1;

constexpr uint32_t kBufferDescSize = 36;
constexpr uint32_t kMinBufferBytes = 4;
constexpr uint32_t kMaxBufferBytes = 0x0FFFFFFF;
constexpr uint32_t kMinSamplesPerSec = 100;
constexpr uint32_t kMaxSamplesPerSec = 200000;
constexpr uint32_t kMaxNotifications = 16;

constexpr long kVolumeMax = 0;        // hundredths of a decibel
constexpr long kVolumeMin = -10000;

struct BufferDesc {
    uint32_t dwSize = kBufferDescSize;
    uint32_t dwFlags = 0;
    uint32_t dwBufferBytes = 0;
    uint32_t dwReserved = 0;
    const tWAVEFORMATEX* lpwfxFormat = nullptr;
    uint8_t guid3DAlgorithm[16] = {};  // unused: no 3D processing
};

// The event is signalled when the play cursor reaches dwOffset.
struct PositionNotify {
    uint32_t dwOffset;
    sys::Event* hEventNotify;
};

class Notify {
public:
    // Only while the buffer is stopped; count 0 clears the table.
    virtual Result set_notification_positions(uint32_t count, const PositionNotify* table) = 0;
    virtual void release() = 0;

protected:
    virtual ~Notify() = default;
};

class Buffer {
public:
    // The buffer's notification interface (the buffer must have been created with
    // kCapsCtrlPositionNotify).
    virtual Result query_notify(Notify** out) = 0;
    // Flags 0: bytes at offset, as one span or, when the region wraps past the end, two
    // (*p2 null and *n2 0 when there is one). kLockEntireBuffer: the whole buffer as one
    // span whatever the length. Every successful lock is paired with an unlock on the same
    // thread; a second lock waits until the first is given back.
    virtual Result lock(uint32_t offset, uint32_t bytes, void** p1, uint32_t* n1, void** p2,
                        uint32_t* n2, uint32_t flags) = 0;
    // n1 and n2 are the byte counts written into the spans.
    virtual Result unlock(void* p1, uint32_t n1, void* p2, uint32_t n2) = 0;
    virtual Result restore() = 0;
    // Play cursor: the next byte that goes to the device. Write cursor: the first byte
    // that is safe to change.
    virtual Result get_current_position(uint32_t* play, uint32_t* write) = 0;
    virtual Result set_current_position(uint32_t play) = 0;
    virtual Result play(uint32_t flags) = 0;   // kPlayLooping
    virtual Result stop() = 0;                 // in place: the play cursor stays
    virtual Result set_volume(long hundredths_db) = 0;  // kVolumeMin..kVolumeMax
    virtual Result get_volume(long* hundredths_db) = 0;
    virtual void release() = 0;

protected:
    virtual ~Buffer() = default;
};

class Device {
public:
    virtual Result set_cooperative_level(void* window, uint32_t level) = 0;
    virtual Result create_sound_buffer(const BufferDesc& desc, Buffer** out) = 0;
    virtual void release() = 0;

protected:
    virtual ~Device() = default;
};

class Backend {
public:
    virtual ~Backend() = default;
    // The default output device; allocated and no_driver are worth retrying.
    virtual Result create_device(Device** out) = 0;
};

// The backend every CDirectSound uses: SDL2 unless a test installed another before
// constructing one. set_backend(nullptr) goes back to SDL2.
Backend& backend();
void set_backend(Backend* b);
Backend& sdl_backend();

// Checks a PCM format the buffers can play.
bool is_playable_format(const tWAVEFORMATEX& f);

}  // namespace sound
