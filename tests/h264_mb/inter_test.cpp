// Inter prediction: fractional luma positions against the standard's definitions, and
// reference fetches far outside the picture through the macroblock decoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "tests/h264_mb/mb_test_util.h"

namespace {

using h264test::BitWriter;
using h264test::Harness;

int clip255(int v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }

// Luma sample at quarter position (xf, yf) of integer sample (x, y), from H.264
// 8.4.2.2.1, with j taken from the vertical intermediates.
int reference_luma(const uint8_t* p, int s, int xf, int yf) {
    auto G = [&](int dx, int dy) { return int(p[dy * s + dx]); };
    auto tap6 = [](int a, int b, int c, int d, int e, int f) { return a - 5 * b + 20 * c + 20 * d - 5 * e + f; };
    auto b1 = [&](int dx, int dy) { return tap6(G(dx - 2, dy), G(dx - 1, dy), G(dx, dy), G(dx + 1, dy), G(dx + 2, dy), G(dx + 3, dy)); };
    auto h1 = [&](int dx, int dy) { return tap6(G(dx, dy - 2), G(dx, dy - 1), G(dx, dy), G(dx, dy + 1), G(dx, dy + 2), G(dx, dy + 3)); };
    auto b = [&](int dx, int dy) { return clip255((b1(dx, dy) + 16) >> 5); };
    auto h = [&](int dx, int dy) { return clip255((h1(dx, dy) + 16) >> 5); };
    int j1 = tap6(h1(-2, 0), h1(-1, 0), h1(0, 0), h1(1, 0), h1(2, 0), h1(3, 0));
    int j = clip255((j1 + 512) >> 10);
    auto avg = [](int u, int v) { return (u + v + 1) >> 1; };
    switch (xf + 4 * yf) {
    case 0: return G(0, 0);
    case 1: return avg(G(0, 0), b(0, 0));    // a
    case 2: return b(0, 0);
    case 3: return avg(b(0, 0), G(1, 0));    // c
    case 4: return avg(G(0, 0), h(0, 0));    // d
    case 5: return avg(b(0, 0), h(0, 0));    // e
    case 6: return avg(b(0, 0), j);          // f
    case 7: return avg(b(0, 0), h(1, 0));    // g
    case 8: return h(0, 0);
    case 9: return avg(h(0, 0), j);          // i
    case 10: return j;
    case 11: return avg(j, h(1, 0));         // k
    case 12: return avg(h(0, 0), G(0, 1));   // n
    case 13: return avg(h(0, 0), b(0, 1));   // p
    case 14: return avg(j, b(0, 1));         // q
    default: return avg(h(1, 0), b(0, 1));   // r
    }
}

TEST(Inter, LumaQuarterSamplesMatchTheStandardForEveryPositionAndWidth) {
    h264::DecoderKernels k;
    h264::init_decoder_kernels_c(&k);
    std::mt19937 rng(7);
    constexpr int S = 48;
    std::vector<uint8_t> src(S * 48);
    for (uint8_t& x : src) x = uint8_t(rng());
    for (int i = 0; i < 200; ++i) src[rng() % src.size()] = (i & 1) ? 255 : 0;  // force clipping
    const int widths[3] = {16, 8, 4};
    for (int pos = 0; pos < 16; ++pos)
        for (int wi = 0; wi < 3; ++wi)
            for (int h : {4, 8, 16}) {
                int w = widths[wi];
                const uint8_t* p = src.data() + 8 * S + 8;
                uint8_t dst[16 * 16];
                k.mc_luma[pos][wi](dst, 16, p, S, h);
                for (int y = 0; y < h; ++y)
                    for (int x = 0; x < w; ++x)
                        ASSERT_EQ(dst[y * 16 + x], reference_luma(p + y * S + x, S, pos & 3, pos >> 2))
                            << "position " << pos << " width " << w << " at " << x << "," << y;
            }
}

TEST(Inter, ChromaEighthSamplesAndWeights) {
    h264::DecoderKernels k;
    h264::init_decoder_kernels_c(&k);
    uint8_t src[9 * 16] = {};
    for (int i = 0; i < 9 * 16; ++i) src[i] = uint8_t((i * 37) ^ (i >> 3));
    const int widths[3] = {8, 4, 2};
    for (int wi = 0; wi < 3; ++wi)
        for (int mx = 0; mx < 8; ++mx)
            for (int my = 0; my < 8; ++my) {
                uint8_t dst[8 * 8];
                int w = widths[wi], h = w;
                k.mc_chroma[wi](dst, 8, src, 16, h, mx, my);
                for (int y = 0; y < h; ++y)
                    for (int x = 0; x < w; ++x) {
                        const uint8_t* s = src + y * 16 + x;
                        int want = ((8 - mx) * (8 - my) * s[0] + mx * (8 - my) * s[1] + (8 - mx) * my * s[16] +
                                    mx * my * s[17] + 32) >> 6;
                        ASSERT_EQ(dst[y * 8 + x], want) << "width " << w << " mx " << mx << " my " << my;
                    }
            }
    struct Case { int in, denom, w, o, want; };
    const Case cases[] = {
        {100, 0, 1, 5, 105}, {100, 1, 3, 0, 150}, {101, 1, 1, 0, 51}, {200, 5, 64, 10, 255},
        {10, 2, -4, 3, 0},   {77, 7, 128, 0, 77}, {3, 1, 1, 0, 2},
    };
    for (const Case& c : cases) {
        uint8_t b[2 * 2] = {uint8_t(c.in), uint8_t(c.in), uint8_t(c.in), uint8_t(c.in)};
        k.weight[3](b, 2, 2, c.denom, c.w, c.o);
        EXPECT_EQ(b[3], c.want) << c.in << " denom " << c.denom << " w " << c.w << " o " << c.o;
    }
}

// Decodes a 2x2-macroblock P slice whose first macroblock is P_L0_16x16 with the
// given vector difference (the predictor is zero there) and no residual.
void decode_one_vector(Harness& t, int mvd_x, int mvd_y) {
    t.sp.slice_class = h264::kSliceP;
    t.start_picture();
    BitWriter bw;
    bw.ue(0);                  // mb_skip_run
    bw.ue(0);                  // P_L0_16x16
    bw.se(mvd_x);
    bw.se(mvd_y);
    bw.ue(0);                  // coded_block_pattern 0
    bw.ue(3);                  // the rest skipped
    ASSERT_EQ(t.decode(bw), 0);
    ASSERT_EQ(t.mb_count, 4);
}

TEST(Inter, VectorsFarOutsideThePicturePredictFromTheRepeatedEdge) {
    Harness t(2, 2);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) t.ry[y * 32 + x] = uint8_t(20 + 2 * x + 3 * y);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) t.ru[y * 16 + x] = uint8_t(30 + x + 5 * y);
    // 100 samples to the left, integer: every row repeats the reference's column 0.
    decode_one_vector(t, -400, 0);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) ASSERT_EQ(t.Y(x, y), 20 + 3 * y) << x << "," << y;
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) ASSERT_EQ(t.U(x, y), 30 + 5 * y) << x << "," << y;
    // Far below and right with a fractional vector: all taps see the corner sample.
    decode_one_vector(t, 4001, 4003);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) ASSERT_EQ(t.Y(x, y), 20 + 2 * 31 + 3 * 31) << x << "," << y;
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) ASSERT_EQ(t.U(x, y), 30 + 15 + 5 * 15) << x << "," << y;
    // Half a sample to the left: the six taps of column 0 read columns -3..2, clamped
    // to 0, 0, 0, 0, 1, 2, which gives (32 v + 10) >> 5 = v; column 1 gives v + 1.
    decode_one_vector(t, -2, 0);
    for (int y = 0; y < 16; ++y) {
        ASSERT_EQ(t.Y(0, y), 20 + 3 * y) << y;
        ASSERT_EQ(t.Y(1, y), 21 + 3 * y) << y;
    }
}

// A field predicted from a field of the other parity moves chroma by a quarter chroma
// row: +2 eighths for a bottom field from a top field, -2 for the reverse; same parity
// keeps the vector. Zero vectors, so only that offset shapes the chroma prediction.
TEST(Inter, OppositeParityChromaOffset) {
    struct Case { int structure, ref_bottom, offset; };
    const Case cases[] = {{h264::kBottomField, 0, 2}, {h264::kTopField, 1, -2},
                          {h264::kTopField, 0, 0},    {h264::kBottomField, 1, 0}};
    for (const Case& c : cases) {
        Harness t(2, 2);
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x) t.ru[y * 16 + x] = uint8_t(40 + 8 * y + x);
        for (auto& r : t.refs) r.bottom_field = c.ref_bottom;
        t.sp.structure = c.structure;
        decode_one_vector(t, 0, 0);
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x) {
                auto ref = [&](int yy) { return int(t.ru[std::clamp(yy, 0, 15) * 16 + x]); };
                int frac = c.offset & 7, base = y + (c.offset >> 3);
                int want = ((8 - frac) * ref(base) + frac * ref(base + 1) + 4) >> 3;
                ASSERT_EQ(t.U(x, y), want) << "structure " << c.structure << " at " << x << "," << y;
            }
    }
}

}  // namespace
