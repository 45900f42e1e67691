// Picture formats the renderer accepts: for each source pixel layout, the off-screen
// surface format it asks for, the plane view read from the picture, and the routine
// that fills a locked surface from that view. The routines run on the presenting
// thread while the surface is locked and allocate nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/display/display.h"

// The layout of a SourcePicture.
enum SourcePixelType : uint32_t {
    kPixelI420ToYV12 = 0,  // planar 4:2:0 Y, U, V -> surface Y, V, U
    kPixelI420 = 1,        // planar 4:2:0 Y, U, V -> surface Y, U, V
    kPixelYUY2 = 2,        // packed 4:2:2
    kPixelYVYU = 3,
    kPixelUYVY = 4,
    kPixelNV12 = 5,        // Y plane and one interleaved chroma plane
    kPixelNV12NoSurface = 6,  // as 5, but no surface is ever made for it
    kPixelPal8 = 7,        // one byte per pixel, palette-indexed
    kPixelRGB555 = 8,      // 16-bit 5-5-5, red in the low bits
    kPixelRGB565 = 9,      // 16-bit 5-6-5, red in the low bits
    kPixelRGB24 = 10,      // 3 bytes per pixel
    kPixelRGB32 = 11,      // 4 bytes per pixel, copied unchanged
    kPixelRGB32Swap = 12,  // 4 bytes per pixel, bytes 0 and 2 exchanged
};
constexpr uint32_t kPixelTypeCount = 13;

// The picture handed to RendererDraw. Rows are packed: the strides follow from the
// type and the width.
struct SourcePicture {
    uint32_t type;    // SourcePixelType
    uint32_t width;   // pixels
    uint32_t height;  // pixels
    const uint8_t* planes[3];
    // How to show it; the defaults are BT.601 limited range, filling the area.
    display::YuvColour colour = display::YuvColour::bt601_limited;
    uint32_t aspectWidth = 0, aspectHeight = 0;  // display aspect ratio; 0:0 fills the area
};

// What a copy routine reads: three planes and their row strides in bytes. Unused
// entries are null and 0; the planar routines skip a null plane.
struct PlaneView {
    const uint8_t* planes[3];
    ptrdiff_t strides[3];
};

// dst: the locked surface memory; width, height (pixels) and pitch (bytes from one
// surface row to the next, may exceed the row's bytes) as the lock reported them.
using CopyRoutine = void (*)(uint8_t* dst, const PlaneView& view, uint32_t width,
                             uint32_t height, int32_t pitch);

// The routines, one per type that has a surface (2, 3 and 4 share copy_packed422).
void copy_planar_yv12(uint8_t* dst, const PlaneView& view, uint32_t width, uint32_t height,
                      int32_t pitch);
void copy_planar_i420(uint8_t* dst, const PlaneView& view, uint32_t width, uint32_t height,
                      int32_t pitch);
void copy_packed422(uint8_t* dst, const PlaneView& view, uint32_t width, uint32_t height,
                    int32_t pitch);
void copy_nv12(uint8_t* dst, const PlaneView& view, uint32_t width, uint32_t height,
               int32_t pitch);
void copy_pal8(uint8_t* dst, const PlaneView& view, uint32_t width, uint32_t height,
               int32_t pitch);
void copy_rgb555_exchange(uint8_t* dst, const PlaneView& view, uint32_t width,
                          uint32_t height, int32_t pitch);
void copy_rgb565_exchange(uint8_t* dst, const PlaneView& view, uint32_t width,
                          uint32_t height, int32_t pitch);
void copy_rgb24_widen(uint8_t* dst, const PlaneView& view, uint32_t width, uint32_t height,
                      int32_t pitch);
void copy_rgb32(uint8_t* dst, const PlaneView& view, uint32_t width, uint32_t height,
                int32_t pitch);
void copy_rgb32_swap(uint8_t* dst, const PlaneView& view, uint32_t width, uint32_t height,
                     int32_t pitch);

// The inverse of copy_planar_yv12 (type 0) and copy_planar_i420 (type 1) for a picture
// written with all three planes: reads the surface memory src (width x height pixels,
// pitch as the lock reported it) back into one buffer of packed planes: Y (rows of
// width bytes) at 0, U (rows of width / 2 bytes) at width x height, V at
// width x height + (width x height) / 4. False, with nothing written, for other types.
bool read_planar_back(const uint8_t* src, uint32_t type, uint32_t width, uint32_t height,
                      int32_t pitch, uint8_t* dst);

// True for the types that get a surface: 0 to 5 and 7 to 12.
bool pixel_type_has_surface(uint32_t type);
// The off-screen surface request for a type and size; false (and *out zeroed) for the
// types without a surface.
bool build_surface_desc(uint32_t type, uint32_t width, uint32_t height,
                        display::DDSURFACEDESC2* out);
// The plane view of a picture (type 6 reads as type 5); all zero for types above 12.
PlaneView build_plane_view(const SourcePicture& picture);
// The copy routine of a type; null for the types without a surface.
CopyRoutine copy_routine_for(uint32_t type);
