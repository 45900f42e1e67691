/*
 * Holds the process-wide backend pointer, falling back to SDL2 while it is null, and adds two
 * stateless helpers: texts for result codes and the check of PCM formats.
 */
#include "platform/sound/sound_device.h"

#include <atomic>

namespace sound {

namespace {
std::atomic<Backend*> g_backend{nullptr};
}  // namespace

Backend& backend() {
    Backend* b = g_backend.load(std::memory_order_acquire);
    return b ? *b : sdl_backend();
}

// Ownership stays with the caller. The release store pairs with the acquire load in backend(), so
// a thread that sees b also sees its construction.
void set_backend(Backend* b) { g_backend.store(b, std::memory_order_release); }

const char* result_text(Result r) {
    switch (r) {
        case Result::ok: return "ok";
        case Result::allocated: return "allocated";
        case Result::no_driver: return "no driver";
        case Result::buffer_lost: return "buffer lost";
        case Result::invalid_param: return "invalid parameter";
        case Result::invalid_call: return "invalid call";
        case Result::bad_format: return "bad format";
        case Result::no_interface: return "no interface";
        case Result::out_of_memory: return "out of memory";
    }
    return "unknown";
}

bool is_playable_format(const tWAVEFORMATEX& f) {
    if (f.wFormatTag != 1) return false;
    if (f.nChannels < 1 || f.nChannels > 8) return false;
    if (f.wBitsPerSample != 8 && f.wBitsPerSample != 16) return false;
    // A frame holds one sample per channel: 2 channels of 16 bits need 2 * 16 / 8 = 4 bytes.
    if (f.nBlockAlign != f.nChannels * f.wBitsPerSample / 8) return false;
    return f.nSamplesPerSec >= kMinSamplesPerSec && f.nSamplesPerSec <= kMaxSamplesPerSec;
}

}  // namespace sound
