// Copy routines, surface descriptions and plane views of every pixel type. Each copy is
// checked byte by byte over the whole destination, so bytes written beyond a row's
// width or into the wrong place show up as well as missing ones.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "video/picture_format.h"

namespace {

constexpr uint8_t kGuard = 0xCD;

// A byte that depends on plane, row and column, so misplaced copies are seen.
uint8_t pattern(int plane, size_t y, size_t x) {
    return uint8_t(plane * 89 + y * 31 + x * 7 + (x >> 8) * 13 + 1);
}

struct Source {
    std::vector<uint8_t> planes[3];
    PlaneView view{};
};

// Planes of rows x stride bytes each with the pattern.
Source make_source(const ptrdiff_t strides[3], const size_t rows[3], const bool present[3]) {
    Source s;
    for (int p = 0; p < 3; p++) {
        s.view.strides[p] = strides[p];  // a view has its strides even without the plane
        if (!present[p]) continue;
        s.planes[p].resize(size_t(strides[p]) * rows[p] + 16);
        for (size_t i = 0; i < s.planes[p].size(); i++)
            s.planes[p][i] = pattern(p, i / std::max<ptrdiff_t>(strides[p], 1),
                                     i % std::max<ptrdiff_t>(strides[p], 1));
        s.view.planes[p] = s.planes[p].data();
        s.view.strides[p] = strides[p];
    }
    return s;
}

// Expected rows: row_bytes of src per row at dst offsets off + y * dst_step.
size_t put_rows(std::vector<uint8_t>& exp, size_t off, ptrdiff_t dst_step, const uint8_t* src,
                ptrdiff_t src_step, size_t row_bytes, size_t rows) {
    for (size_t y = 0; y < rows; y++)
        std::memcpy(&exp[off + y * dst_step], src + y * src_step, row_bytes);
    return off + rows * dst_step;
}

struct PlanarCase {
    uint32_t type;
    uint32_t w, h;
    int32_t pitch;
    bool present[3];
};

TEST(PictureFormatCopy, PlanarAndTwoPlaneLayouts) {
    const PlanarCase cases[] = {
        {0, 352, 288, 384, {true, true, true}},
        {1, 352, 288, 384, {true, true, true}},
        {0, 175, 143, 192, {true, true, true}},   // odd: 87-byte chroma rows, 71 of them
        {1, 175, 143, 177, {true, true, true}},   // odd pitch: chroma step 88
        {0, 352, 288, 384, {true, true, false}},  // no V: U takes its place after luma
        {1, 352, 288, 384, {true, false, true}},  // no U: V takes its place
        {0, 64, 32, 64, {false, true, true}},     // no luma: chroma starts at the top
        {0, 2, 2, 2, {true, true, true}},
        {0, 1, 1, 4, {true, true, true}},         // no chroma row at all
        {5, 352, 288, 384, {true, true, false}},
        {5, 175, 143, 176, {true, true, false}},
        {5, 64, 32, 64, {false, true, false}},
    };
    for (const PlanarCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " " << c.w << "x" << c.h
                                        << " pitch " << c.pitch);
        const bool nv12 = c.type == 5;
        const ptrdiff_t strides[3] = {c.w, c.w / 2, c.w / 2};
        const size_t rows[3] = {c.h, nv12 ? c.h : c.h / 2, c.h / 2};
        Source s = make_source(strides, rows, c.present);
        const size_t size = size_t(c.pitch) * c.h * 2 + 64;
        std::vector<uint8_t> got(size, kGuard), exp(size, kGuard);
        copy_routine_for(c.type)(got.data(), s.view, c.w, c.h, c.pitch);

        size_t off = 0;
        if (c.present[0]) off = put_rows(exp, 0, c.pitch, s.view.planes[0], c.w, c.w, c.h);
        if (nv12) {
            // Interleaved chroma: h/2 rows of w bytes, source step w, destination step P.
            if (c.present[1]) put_rows(exp, off, c.pitch, s.view.planes[1], c.w, c.w, c.h / 2);
        } else {
            const int order[2] = {c.type == 0 ? 2 : 1, c.type == 0 ? 1 : 2};
            for (int p : order)
                if (c.present[p])
                    off = put_rows(exp, off, c.pitch / 2, s.view.planes[p], c.w / 2, c.w / 2,
                                   c.h / 2);
        }
        EXPECT_EQ(got, exp);
    }
}

TEST(PictureFormatCopy, YV12LayoutOf352x288AtPitch384) {
    // The renderer's own path: V rows at 288 * 384 in steps of 192, then U rows.
    const ptrdiff_t strides[3] = {352, 176, 176};
    const size_t rows[3] = {288, 144, 144};
    const bool present[3] = {true, true, true};
    Source s = make_source(strides, rows, present);
    std::vector<uint8_t> d(384 * 288 * 2, kGuard);
    copy_planar_yv12(d.data(), s.view, 352, 288, 384);
    EXPECT_EQ(d[287 * 384 + 351], s.planes[0][287 * 352 + 351]);
    EXPECT_EQ(d[287 * 384 + 352], kGuard);
    EXPECT_EQ(d[288 * 384], s.planes[2][0]);
    EXPECT_EQ(d[288 * 384 + 143 * 192 + 175], s.planes[2][143 * 176 + 175]);
    EXPECT_EQ(d[288 * 384 + 143 * 192 + 176], kGuard);
    EXPECT_EQ(d[288 * 384 + 144 * 192], s.planes[1][0]);
    EXPECT_EQ(d[288 * 384 + 144 * 192 + 143 * 192 + 175], s.planes[1][143 * 176 + 175]);
    EXPECT_EQ(d[288 * 384 + 288 * 192], kGuard);
}

struct PackedCase {
    uint32_t type;
    uint32_t w, h;
    int32_t pitch;
    ptrdiff_t src_stride;  // 0: the view's own
    int32_t dst_step;      // expected destination step
    ptrdiff_t src_step;    // expected source step
};

// Expected output of one pixel for the repacking types, written out field by field.
void expect_pixel(uint32_t type, const uint8_t* s, uint8_t* d) {
    switch (type) {
    case 8: {
        uint32_t v = s[0] | s[1] << 8, r = v & 0x1F, g = (v >> 5) & 0x1F, b = (v >> 10) & 0x1F;
        uint32_t o = r << 10 | g << 5 | b;
        d[0] = uint8_t(o), d[1] = uint8_t(o >> 8);
        break;
    }
    case 9: {
        uint32_t v = s[0] | s[1] << 8, r = v & 0x1F, g = (v >> 5) & 0x3F, b = (v >> 11) & 0x1F;
        uint32_t o = r << 11 | g << 5 | b;
        d[0] = uint8_t(o), d[1] = uint8_t(o >> 8);
        break;
    }
    case 10: d[0] = s[0], d[1] = s[1], d[2] = s[2], d[3] = 0; break;
    case 11: d[0] = s[0], d[1] = s[1], d[2] = s[2], d[3] = s[3]; break;
    case 12: d[0] = s[2], d[1] = s[1], d[2] = s[0], d[3] = s[3]; break;
    }
}

TEST(PictureFormatCopy, PackedAndRgbRows) {
    const PackedCase cases[] = {
        {2, 320, 4, 640, 0, 640, 640},
        {2, 175, 5, 351, 0, 351, 350},  // odd width and odd pitch
        {3, 175, 5, 400, 0, 400, 350},
        {4, 2, 3, 4, 0, 4, 4},
        {7, 175, 5, 181, 0, 181, 175},  // one byte per pixel: a row copy
        {8, 640, 3, 1282, 0, 1282, 1280},
        {8, 640, 3, 1283, 0, 1282, 1280},  // 16-bit destination step rounded down to even
        {9, 640, 3, 1283, 0, 1282, 1280},
        {9, 175, 3, 352, 1283, 352, 1282},  // source step rounded down to even as well
        {10, 640, 3, 2563, 0, 2560, 1920},  // 32-bit step rounded down to a multiple of 4
        {10, 175, 4, 703, 0, 700, 525},
        {11, 640, 3, 2563, 0, 2560, 2560},
        {11, 175, 2, 704, 0, 704, 700},
        {12, 640, 3, 2563, 0, 2560, 2560},
        {12, 1, 1, 4, 0, 4, 4},
    };
    for (const PackedCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " " << c.w << "x" << c.h
                                        << " pitch " << c.pitch);
        SourcePicture pic{c.type, c.w, c.h, {nullptr, nullptr, nullptr}};
        PlaneView view = build_plane_view(pic);
        if (c.src_stride) view.strides[0] = c.src_stride;
        std::vector<uint8_t> src(size_t(view.strides[0]) * c.h + 8);
        for (size_t i = 0; i < src.size(); i++) src[i] = pattern(0, i / 97, i % 97);
        view.planes[0] = src.data();

        const size_t size = size_t(c.pitch) * (c.h + 1);
        std::vector<uint8_t> got(size, kGuard), exp(size, kGuard);
        copy_routine_for(c.type)(got.data(), view, c.w, c.h, c.pitch);

        const int in_bytes = c.type == 10 ? 3 : c.type >= 11 ? 4 : c.type >= 8 ? 2 : 0;
        const int out_bytes = c.type >= 10 ? 4 : 2;
        for (size_t y = 0; y < c.h; y++) {
            uint8_t* d = &exp[y * c.dst_step];
            const uint8_t* s = &src[y * c.src_step];
            if (in_bytes == 0) {  // plain row copy
                std::memcpy(d, s, c.type == 7 ? c.w : 2 * c.w);
                continue;
            }
            for (size_t x = 0; x < c.w; x++)
                expect_pixel(c.type, s + x * in_bytes, d + x * out_bytes);
        }
        EXPECT_EQ(got, exp);
    }
}

TEST(PictureFormatCopy, ChannelExchangeBitPatterns) {
    struct Bits {
        uint32_t type;
        std::vector<uint8_t> in;
        uint32_t out;  // little-endian value of the written pixel
    };
    const Bits cases[] = {
        {8, {0x00, 0x7C}, 0x001F}, {8, {0x1F, 0x00}, 0x7C00}, {8, {0xE0, 0x03}, 0x03E0},
        {8, {0x00, 0x80}, 0x0000}, {8, {0xFF, 0xFF}, 0x7FFF},
        {9, {0x00, 0xF8}, 0x001F}, {9, {0x1F, 0x00}, 0xF800}, {9, {0xE0, 0x07}, 0x07E0},
        {9, {0xFF, 0xFF}, 0xFFFF},
        {10, {0x11, 0x22, 0x33}, 0x00332211},
        {11, {0x11, 0x22, 0x33, 0x44}, 0x44332211},
        {12, {0x11, 0x22, 0x33, 0x44}, 0x44112233},
    };
    for (const Bits& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " out " << std::hex << c.out);
        PlaneView v{};
        v.planes[0] = c.in.data();
        v.strides[0] = ptrdiff_t(c.in.size());
        uint8_t d[8];
        std::memset(d, kGuard, sizeof d);
        copy_routine_for(c.type)(d, v, 1, 1, 8);
        const int n = c.type >= 10 ? 4 : 2;
        uint32_t got = 0;
        for (int i = 0; i < n; i++) got |= uint32_t(d[i]) << (8 * i);
        EXPECT_EQ(got, c.out);
        for (int i = n; i < 8; i++) EXPECT_EQ(d[i], kGuard) << i;
    }
}

TEST(PictureFormatCopy, NullPlaneWritesNothing) {
    for (uint32_t type = 0; type < kPixelTypeCount; type++) {
        CopyRoutine copy = copy_routine_for(type);
        if (!copy) continue;
        std::vector<uint8_t> d(64 * 64, kGuard);
        copy(d.data(), PlaneView{}, 16, 16, 64);
        EXPECT_EQ(d, std::vector<uint8_t>(64 * 64, kGuard)) << type;
    }
}

TEST(PictureFormatDesc, RequestOfEachType) {
    struct Want {
        uint32_t type, pf_flags, fourcc, bits, r, g, b;
    };
    const Want wants[] = {
        {0, 0x204, 0x32315659, 8, 0, 0, 0},       {1, 0x204, 0x30323449, 8, 0, 0, 0},
        {2, 0x204, 0x32595559, 16, 0, 0, 0},      {3, 0x204, 0x55595659, 16, 0, 0, 0},
        {4, 0x204, 0x59565955, 16, 0, 0, 0},      {5, 0x204, 0x3231564E, 8, 0, 0, 0},
        {7, 0x60, 0, 8, 0, 0, 0},                 {8, 0x40, 0, 16, 0x7C00, 0x03E0, 0x001F},
        {9, 0x40, 0, 16, 0xF800, 0x07E0, 0x001F}, {10, 0x40, 0, 32, 0, 0, 0},
        {11, 0x40, 0, 32, 0, 0, 0},               {12, 0x40, 0, 32, 0, 0, 0},
    };
    for (const Want& w : wants) {
        SCOPED_TRACE(w.type);
        display::DDSURFACEDESC2 d;
        ASSERT_TRUE(build_surface_desc(w.type, 352, 288, &d));
        EXPECT_EQ(d.dwSize, 124u);
        EXPECT_EQ(d.dwFlags, 0x1007u);
        EXPECT_EQ(d.dwWidth, 352u);
        EXPECT_EQ(d.dwHeight, 288u);
        EXPECT_EQ(d.ddpfPixelFormat.dwSize, 32u);
        EXPECT_EQ(d.ddpfPixelFormat.dwFlags, w.pf_flags);
        EXPECT_EQ(d.ddpfPixelFormat.dwFourCC, w.fourcc);
        EXPECT_EQ(d.ddpfPixelFormat.dwRGBBitCount, w.bits);
        EXPECT_EQ(d.ddpfPixelFormat.dwRBitMask, w.r);
        EXPECT_EQ(d.ddpfPixelFormat.dwGBitMask, w.g);
        EXPECT_EQ(d.ddpfPixelFormat.dwBBitMask, w.b);
        EXPECT_EQ(d.ddpfPixelFormat.dwRGBAlphaBitMask, 0u);
        EXPECT_EQ(d.ddsCaps.dwCaps, 0x4040u);
        // Every other byte of the record stays zero.
        display::DDSURFACEDESC2 z;
        std::memset(&z, 0, sizeof z);
        z.dwSize = d.dwSize, z.dwFlags = d.dwFlags, z.dwWidth = d.dwWidth, z.dwHeight = d.dwHeight;
        z.ddpfPixelFormat = d.ddpfPixelFormat;
        z.ddsCaps.dwCaps = d.ddsCaps.dwCaps;
        EXPECT_EQ(std::memcmp(&z, &d, sizeof d), 0);
        EXPECT_NE(copy_routine_for(w.type), nullptr);
    }
    for (uint32_t type : {6u, 13u, 14u, 0xFFFFFFFFu}) {
        display::DDSURFACEDESC2 d;
        d.dwSize = 77;
        EXPECT_FALSE(build_surface_desc(type, 352, 288, &d)) << type;
        EXPECT_EQ(d.dwSize, 0u);
        EXPECT_EQ(copy_routine_for(type), nullptr);
        EXPECT_FALSE(pixel_type_has_surface(type));
    }
    EXPECT_EQ(copy_routine_for(2), copy_routine_for(3));
    EXPECT_EQ(copy_routine_for(2), copy_routine_for(4));
}

TEST(PictureFormatView, StridesFromTheWidth) {
    const uint8_t a = 0, b = 0, c = 0;
    struct Want {
        uint32_t type;
        bool planes[3];
        ptrdiff_t strides[3];
    };
    const Want wants[] = {
        {0, {1, 1, 1}, {175, 87, 87}}, {1, {1, 1, 1}, {175, 87, 87}}, {2, {1, 0, 0}, {350, 0, 0}},
        {3, {1, 0, 0}, {350, 0, 0}},   {4, {1, 0, 0}, {350, 0, 0}},   {5, {1, 1, 0}, {175, 87, 0}},
        {6, {1, 1, 0}, {175, 87, 0}},  {7, {1, 0, 0}, {175, 0, 0}},   {8, {1, 0, 0}, {350, 0, 0}},
        {9, {1, 0, 0}, {350, 0, 0}},   {10, {1, 0, 0}, {525, 0, 0}},  {11, {1, 0, 0}, {700, 0, 0}},
        {12, {1, 0, 0}, {700, 0, 0}},  {13, {0, 0, 0}, {0, 0, 0}},
    };
    for (const Want& w : wants) {
        SourcePicture pic{w.type, 175, 143, {&a, &b, &c}};
        PlaneView v = build_plane_view(pic);
        const uint8_t* expect_planes[3] = {&a, &b, &c};
        for (int p = 0; p < 3; p++) {
            EXPECT_EQ(v.planes[p], w.planes[p] ? expect_planes[p] : nullptr) << w.type << " " << p;
            EXPECT_EQ(v.strides[p], w.strides[p]) << w.type << " " << p;
        }
    }
}

}  // namespace

// Reading a planar surface back gives the packed picture that was copied in, for both
// chroma orders, a pitch wider than the rows and odd sizes; other types read nothing.
TEST(PictureFormatCopy, PlanarSurfacesReadBackToThePackedPicture) {
    struct Case { uint32_t type, w, h; int32_t pitch; };
    const Case cases[] = {{0, 352, 288, 384}, {1, 352, 288, 384}, {0, 176, 144, 176}, {1, 175, 143, 192}};
    for (const Case& c : cases) {
        const size_t luma = size_t(c.w) * c.h, chroma = size_t(c.w / 2) * (c.h / 2);
        std::vector<uint8_t> pic(luma + luma / 4 + chroma);
        for (size_t i = 0; i < pic.size(); i++) pic[i] = uint8_t(i * 13 + 5);
        const PlaneView view{{pic.data(), pic.data() + luma, pic.data() + luma + luma / 4},
                             {ptrdiff_t(c.w), ptrdiff_t(c.w / 2), ptrdiff_t(c.w / 2)}};
        std::vector<uint8_t> surface(size_t(c.pitch) * c.h * 2, 0x5A);
        copy_routine_for(c.type)(surface.data(), view, c.w, c.h, c.pitch);
        std::vector<uint8_t> back(pic.size(), 0xA5);
        ASSERT_TRUE(read_planar_back(surface.data(), c.type, c.w, c.h, c.pitch, back.data()));
        // Odd sizes leave a gap between U and V that neither routine touches.
        for (size_t i = luma + chroma; i < luma + luma / 4; i++) back[i] = pic[i];
        EXPECT_EQ(back, pic) << c.type << " " << c.w << "x" << c.h;
    }
    std::vector<uint8_t> surface(64 * 32 * 2), back(64 * 32 * 2, 1);
    for (uint32_t type : {2u, 5u, 11u}) EXPECT_FALSE(read_planar_back(surface.data(), type, 64, 32, 128, back.data()));
    EXPECT_EQ(back, std::vector<uint8_t>(64 * 32 * 2, 1));
}
