// One pass from a decoded I420 picture to the pixels of a window surface: the YUV to RGB
// conversion and the scaling to the size shown, done together so that each output pixel
// is written once. Used on the software drawing path, where the GPU does neither.
//
// Threads: one owner thread per scaler (the window thread). Memory: configure() allocates
// its tables and row buffers; run() allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/display/display.h"

// 32-bit output pixels, as the window surface holds them (native-endian words).
enum class ScalerPixels : uint8_t {
    kXrgb8888,  // 0x00RRGGBB
    kXbgr8888,  // 0x00BBGGRR
};

class PictureScaler {
public:
    PictureScaler();
    ~PictureScaler();
    PictureScaler(const PictureScaler&) = delete;
    PictureScaler& operator=(const PictureScaler&) = delete;

    // src_w x src_h: the picture (both even, at least 2); dst_w x dst_h: the size shown
    // (at least 1 each, at most 8192). cpu_level: -1 for the machine's best (capped by
    // PELMAR_CPU_LEVEL), or a processor level (platform/sys/cpu.h) to force lower ones.
    // False when a size is out of range or memory is short; the scaler is then empty.
    bool configure(int src_w, int src_h, int dst_w, int dst_h, ScalerPixels pixels,
                   display::YuvColour colour, int cpu_level = -1);

    // Writes dst_h rows of dst_w pixels, dst_pitch bytes apart (a multiple of 4). planes:
    // Y, U, V; strides in bytes. Nothing happens on an empty scaler.
    void run(const uint8_t* const planes[3], const int strides[3], uint8_t* dst,
             ptrdiff_t dst_pitch) const;

    bool configured() const;

private:
    struct Plan;
    std::unique_ptr<Plan> plan_;
};
