/*
 * Carries decoded pictures into display surfaces, with one table row per pixel type that holds the
 * surface's format and the routine that fills it. build_surface_desc turns a row into a surface
 * description, build_plane_view gives the source's planes and strides, and copy_routine_for picks
 * the routine that takes that view and the surface's pitch. Some routines copy rows as they are,
 * others reorder or widen the pixels on the way. read_planar_back goes the other way for the two
 * planar 4:2:0 types. Nothing is kept between calls.
 */
#include "video/picture_format.h"

#include <cstring>

namespace {

using display::DDSURFACEDESC2;

// Rows of row_bytes from src (step src_step) to dst (step dst_step); returns where the
// destination continues after the last row.
uint8_t* copy_rows(uint8_t* dst, ptrdiff_t dst_step, const uint8_t* src, ptrdiff_t src_step,
                   size_t row_bytes, uint32_t rows) {
    // Only row_bytes of each row are written, so the padding up to the pitch keeps what it held.
    for (uint32_t y = 0; y < rows; y++) {
        std::memcpy(dst, src, row_bytes);
        dst += dst_step;
        src += src_step;
    }
    return dst;
}

// Luma, then the two chroma planes in the order given; a null plane is skipped and the
// next one takes its place.
void copy_planar(uint8_t* dst, const PlaneView& view, uint32_t width, uint32_t height,
                 int32_t pitch, int first_chroma, int second_chroma) {
    if (view.planes[0])
        dst = copy_rows(dst, pitch, view.planes[0], view.strides[0], width, height);
    // The planes follow each other without a gap, and chroma rows step by half the luma pitch.
    // With 640 x 480 and a pitch of 704, luma takes 704 * 480 = 337920 bytes, then each chroma
    // plane takes 352 * 240 = 84480.
    const ptrdiff_t chroma_pitch = pitch / 2;
    for (int plane : {first_chroma, second_chroma}) {
        if (!view.planes[plane]) continue;
        dst = copy_rows(dst, chroma_pitch, view.planes[plane], view.strides[plane], width / 2,
                        height / 2);
    }
}

// Pixels are put together byte by byte, low byte first, so the result depends neither on the
// machine's byte order nor on the alignment of the row.
inline uint16_t load16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline void store16(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void store32(uint8_t* p, uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) {
    p[0] = b0;
    p[1] = b1;
    p[2] = b2;
    p[3] = b3;
}

// Calls row once per line with the starts of the target and source lines; the callback knows the
// width and converts the pixels. A view without a first plane leaves the surface untouched.
template <typename PixelFn>
void copy_pixels(uint8_t* dst, const PlaneView& view, uint32_t height, ptrdiff_t dst_step,
                 ptrdiff_t src_step, PixelFn row) {
    const uint8_t* src = view.planes[0];
    if (!src) return;
    for (uint32_t y = 0; y < height; y++) {
        row(dst, src);
        dst += dst_step;
        src += src_step;
    }
}

// Rounds a pitch down to a multiple of unit (a power of two) for whole pixels.
inline ptrdiff_t pitch_down(int32_t pitch, int32_t unit) { return pitch & ~(unit - 1); }

}  // namespace

void copy_planar_yv12(uint8_t* dst, const PlaneView& view, uint32_t width, uint32_t height,
                      int32_t pitch) {
    // Plane 2 goes ahead of plane 1, because a YV12 surface holds V before U.
    copy_planar(dst, view, width, height, pitch, 2, 1);
}

void copy_planar_i420(uint8_t* dst, const PlaneView& view, uint32_t width, uint32_t height,
                      int32_t pitch) {
    copy_planar(dst, view, width, height, pitch, 1, 2);
}

// Undoes copy_planar into a tightly packed buffer of Y, then U, then V, which must have room for
// width * height * 3 / 2 bytes. For 640 x 480, U starts at 307200 and V at 384000. It counts on
// both chroma planes having been written, since a skipped one would shift the rest. Any other type
// returns false with dst untouched.
bool read_planar_back(const uint8_t* src, uint32_t type, uint32_t width, uint32_t height,
                      int32_t pitch, uint8_t* dst) {
    if (type != kPixelI420ToYV12 && type != kPixelI420) return false;
    const size_t luma = size_t(width) * height;
    const ptrdiff_t chroma_pitch = pitch / 2;
    uint8_t* u = dst + luma;
    uint8_t* v = dst + luma + luma / 4;
    // Rows in the surface's order, as copy_planar wrote them.
    uint8_t* const first = type == kPixelI420ToYV12 ? v : u;
    uint8_t* const second = type == kPixelI420ToYV12 ? u : v;
    const uint8_t* s = src;
    // Stepping s by the full pitch leaves it on the first chroma row once the luma is done, and
    // the loops below carry on from there.
    for (uint32_t y = 0; y < height; y++, s += pitch) std::memcpy(dst + size_t(y) * width, s, width);
    for (uint8_t* plane : {first, second})
        for (uint32_t y = 0; y < height / 2; y++, s += chroma_pitch)
            std::memcpy(plane + size_t(y) * (width / 2), s, width / 2);
    return true;
}

// Serves all three packed orders: the bytes are not rearranged, since the surface's FOURCC already
// names their order. Two bytes per pixel make the row width * 2.
void copy_packed422(uint8_t* dst, const PlaneView& view, uint32_t width, uint32_t height,
                    int32_t pitch) {
    if (view.planes[0])
        copy_rows(dst, pitch, view.planes[0], view.strides[0], size_t(width) * 2, height);
}

void copy_nv12(uint8_t* dst, const PlaneView& view, uint32_t width, uint32_t height,
               int32_t pitch) {
    if (view.planes[0])
        dst = copy_rows(dst, pitch, view.planes[0], view.strides[0], width, height);
    // The interleaved chroma rows are w bytes long and step by the luma stride.
    if (view.planes[1]) copy_rows(dst, pitch, view.planes[1], view.strides[0], width, height / 2);
}

// One byte per pixel on both sides, so a row copy fits; no palette is involved.
void copy_pal8(uint8_t* dst, const PlaneView& view, uint32_t width, uint32_t height,
               int32_t pitch) {
    if (view.planes[0]) copy_rows(dst, pitch, view.planes[0], view.strides[0], width, height);
}

namespace {

// The two outer 5-bit fields of a 16-bit pixel change places (the low one moves up to
// kTopShift), the middle field stays, and a spare top bit (5-5-5) becomes 0.
template <int kTopShift, uint32_t kMiddleMask>
void copy_rgb16_exchange(uint8_t* dst, const PlaneView& view, uint32_t width, uint32_t height,
                         int32_t pitch) {
    // An odd pitch or stride is rounded down to an even one, so each row starts on a whole pixel:
    // 1283 becomes 1282.
    copy_pixels(dst, view, height, pitch_down(pitch, 2), view.strides[0] & ~ptrdiff_t(1),
                [width](uint8_t* d, const uint8_t* s) {
                    for (uint32_t x = 0; x < width; x++) {
                        // For 5-5-5, 0xFC00 gives 0x001F: the top field moves to the bottom, the
                        // middle and low fields are 0, and the spare bit is in none of the three
                        // terms. For 5-6-5, 0xF800 gives 0x001F as well.
                        const uint32_t v = load16(s + 2 * x);
                        store16(d + 2 * x, ((v >> kTopShift) & 0x1F) | (v & kMiddleMask) |
                                               ((v & 0x1F) << kTopShift));
                    }
                });
}

}  // namespace

void copy_rgb555_exchange(uint8_t* dst, const PlaneView& view, uint32_t width,
                          uint32_t height, int32_t pitch) {
    copy_rgb16_exchange<10, 0x03E0>(dst, view, width, height, pitch);
}

void copy_rgb565_exchange(uint8_t* dst, const PlaneView& view, uint32_t width,
                          uint32_t height, int32_t pitch) {
    copy_rgb16_exchange<11, 0x07E0>(dst, view, width, height, pitch);
}

void copy_rgb24_widen(uint8_t* dst, const PlaneView& view, uint32_t width, uint32_t height,
                      int32_t pitch) {
    // The source steps by its own 3-byte stride while the target pitch is cut to whole 4-byte
    // pixels. The three colour bytes keep their order and the added fourth is 0.
    copy_pixels(dst, view, height, pitch_down(pitch, 4), view.strides[0],
                [width](uint8_t* d, const uint8_t* s) {
                    for (uint32_t x = 0; x < width; x++, d += 4, s += 3)
                        store32(d, s[0], s[1], s[2], 0);
                });
}

void copy_rgb32(uint8_t* dst, const PlaneView& view, uint32_t width, uint32_t height,
                int32_t pitch) {
    copy_pixels(dst, view, height, pitch_down(pitch, 4), view.strides[0],
                [width](uint8_t* d, const uint8_t* s) { std::memcpy(d, s, size_t(width) * 4); });
}

void copy_rgb32_swap(uint8_t* dst, const PlaneView& view, uint32_t width, uint32_t height,
                     int32_t pitch) {
    copy_pixels(dst, view, height, pitch_down(pitch, 4), view.strides[0],
                [width](uint8_t* d, const uint8_t* s) {
                    // Bytes 0 and 2 change places, while bytes 1 and 3 stay where they are.
                    for (uint32_t x = 0; x < width; x++, d += 4, s += 4)
                        store32(d, s[2], s[1], s[0], s[3]);
                });
}

namespace {

struct FormatRow {
    uint32_t pf_flags;
    uint32_t fourcc;
    uint32_t bit_count;
    uint32_t r_mask, g_mask, b_mask;
    CopyRoutine copy;
};

constexpr uint32_t kYuvFlags = display::DDPF_FOURCC | display::DDPF_YUV;

// Indexed by pixel type, so the rows must stay in the order of the type numbers. The bit counts
// and masks describe the surface, not the source: 24-bit pictures are listed with 32 because their
// routine widens them. The row with a null routine is a type that gets no surface.
const FormatRow kFormats[kPixelTypeCount] = {
    {kYuvFlags, display::kFourccYV12, 8, 0, 0, 0, copy_planar_yv12},
    {kYuvFlags, display::kFourccI420, 8, 0, 0, 0, copy_planar_i420},
    {kYuvFlags, display::kFourccYUY2, 16, 0, 0, 0, copy_packed422},
    {kYuvFlags, display::kFourccYVYU, 16, 0, 0, 0, copy_packed422},
    {kYuvFlags, display::kFourccUYVY, 16, 0, 0, 0, copy_packed422},
    {kYuvFlags, display::kFourccNV12, 8, 0, 0, 0, copy_nv12},
    {0, 0, 0, 0, 0, 0, nullptr},
    {display::DDPF_RGB | display::DDPF_PALETTEINDEXED8, 0, 8, 0, 0, 0, copy_pal8},
    {display::DDPF_RGB, 0, 16, 0x7C00, 0x03E0, 0x001F, copy_rgb555_exchange},
    {display::DDPF_RGB, 0, 16, 0xF800, 0x07E0, 0x001F, copy_rgb565_exchange},
    {display::DDPF_RGB, 0, 32, 0, 0, 0, copy_rgb24_widen},
    {display::DDPF_RGB, 0, 32, 0, 0, 0, copy_rgb32},
    {display::DDPF_RGB, 0, 32, 0, 0, 0, copy_rgb32_swap},
};

}  // namespace

bool pixel_type_has_surface(uint32_t type) {
    return type < kPixelTypeCount && kFormats[type].copy != nullptr;
}

bool build_surface_desc(uint32_t type, uint32_t width, uint32_t height, DDSURFACEDESC2* out) {
    // Cleared before the type is checked, so a refused type leaves an all-zero description.
    std::memset(out, 0, sizeof *out);
    if (!pixel_type_has_surface(type)) return false;
    const FormatRow& f = kFormats[type];
    out->dwSize = sizeof(DDSURFACEDESC2);
    out->dwFlags = display::DDSD_CAPS | display::DDSD_HEIGHT | display::DDSD_WIDTH |
                   display::DDSD_PIXELFORMAT;
    out->dwHeight = height;
    out->dwWidth = width;
    out->ddpfPixelFormat.dwSize = sizeof(display::DDPIXELFORMAT);
    out->ddpfPixelFormat.dwFlags = f.pf_flags;
    out->ddpfPixelFormat.dwFourCC = f.fourcc;
    out->ddpfPixelFormat.dwRGBBitCount = f.bit_count;
    out->ddpfPixelFormat.dwRBitMask = f.r_mask;
    out->ddpfPixelFormat.dwGBitMask = f.g_mask;
    out->ddpfPixelFormat.dwBBitMask = f.b_mask;
    out->ddsCaps.dwCaps = display::DDSCAPS_OFFSCREENPLAIN | display::DDSCAPS_VIDEOMEMORY;
    return true;
}

// Strides come from the width alone, so the source rows must be packed without padding: at width
// 640, a 4:2:0 picture has strides 640, 320 and 320, and a 24-bit one has 1920. The view only
// borrows the picture's plane pointers. An unknown type gives null planes, which the copy routines
// skip.
PlaneView build_plane_view(const SourcePicture& picture) {
    PlaneView v{};
    const ptrdiff_t w = picture.width;
    switch (picture.type) {
    case kPixelI420ToYV12:
    case kPixelI420:
        v.planes[0] = picture.planes[0];
        v.planes[1] = picture.planes[1];
        v.planes[2] = picture.planes[2];
        v.strides[0] = w;
        v.strides[1] = v.strides[2] = w / 2;
        break;
    case kPixelYUY2:
    case kPixelYVYU:
    case kPixelUYVY:
    case kPixelRGB555:
    case kPixelRGB565:
        v.planes[0] = picture.planes[0];
        v.strides[0] = 2 * w;
        break;
    case kPixelNV12:
    case kPixelNV12NoSurface:
        v.planes[0] = picture.planes[0];
        v.planes[1] = picture.planes[1];
        v.strides[0] = w;
        v.strides[1] = w / 2;
        break;
    case kPixelPal8:
        v.planes[0] = picture.planes[0];
        v.strides[0] = w;
        break;
    case kPixelRGB24:
        v.planes[0] = picture.planes[0];
        v.strides[0] = 3 * w;
        break;
    case kPixelRGB32:
    case kPixelRGB32Swap:
        v.planes[0] = picture.planes[0];
        v.strides[0] = 4 * w;
        break;
    default:
        break;
    }
    return v;
}

// Null means either a number outside the table or a type without a surface, so callers must check
// before calling the result.
CopyRoutine copy_routine_for(uint32_t type) {
    return type < kPixelTypeCount ? kFormats[type].copy : nullptr;
}
