// Intra prediction kernels on small canvases with known neighbours.
#include <gtest/gtest.h>

#include "tests/h264_mb/mb_test_util.h"

namespace {

constexpr int kS = 32;  // canvas stride; the block starts at (8, 8)

// A zeroed 32x32 buffer with the block under test 8 samples in from the top and left. Coordinates
// passed to at() may run from -8 to 23 in both directions, which covers neighbours at -1 and a
// 16x16 block ending at 15.
struct Canvas {
    uint8_t px[kS * 32] = {};
    uint8_t* at(int x, int y) { return px + (8 + y) * kS + 8 + x; }
};

// Top p[x,-1] = 10 (x + 1) for x 0..3, left p[-1,y] = 100 + 10 y, top-left 50; the
// top-right samples come through their own pointer as 50, 60, 70, 80.
struct Block4 : Canvas {
    uint8_t tr[4] = {50, 60, 70, 80};
    // The four samples at x 4..7 above the block stay 0 although tr holds 50..80, so a kernel that
    // took its top-right samples from the canvas would miss. Down-left at (1, 2) needs (40 + 2 *
    // 50 + 60 + 2) >> 2 = 50; with zeros it would give 10.
    Block4() {
        for (int x = 0; x < 8; ++x) *at(x, -1) = x < 4 ? uint8_t(10 * (x + 1)) : 0;
        for (int y = 0; y < 4; ++y) *at(-1, y) = uint8_t(100 + 10 * y);
        *at(-1, -1) = 50;
    }
};

TEST(Intra, FourByFourModesAtHandComputedSamples) {
    h264::DecoderKernels k;
    h264::init_decoder_kernels_c(&k);
    struct Case { int mode, x, y, want; };
    // The DC rows follow from the sums 100 (top) and 460 (left): (560 + 4) >> 3 = 70, (460 + 2) >>
    // 2 = 115 and (100 + 2) >> 2 = 25. Down-right at (0, 0) takes both sides and the corner: (100
    // + 2 * 50 + 10 + 2) >> 2 = 53.
    const Case cases[] = {
        {h264::kI4Vertical, 2, 3, 30},        {h264::kI4Horizontal, 3, 2, 120},
        {h264::kI4Dc, 1, 1, 70},              {h264::kI4DcLeft, 0, 3, 115},
        {h264::kI4DcTop, 3, 0, 25},           {h264::kI4Dc128, 2, 2, 128},
        {h264::kI4DiagDownLeft, 0, 0, 20},    {h264::kI4DiagDownLeft, 1, 2, 50},
        {h264::kI4DiagDownLeft, 3, 3, 78},    {h264::kI4DiagDownRight, 0, 0, 53},
        {h264::kI4DiagDownRight, 3, 0, 30},   {h264::kI4DiagDownRight, 0, 3, 120},
        {h264::kI4VerticalRight, 0, 0, 30},   {h264::kI4VerticalRight, 0, 1, 53},
        {h264::kI4VerticalRight, 0, 3, 110},  {h264::kI4HorizontalDown, 0, 0, 75},
        {h264::kI4HorizontalDown, 3, 0, 20},  {h264::kI4VerticalLeft, 0, 0, 15},
        {h264::kI4VerticalLeft, 3, 3, 60},    {h264::kI4HorizontalUp, 0, 0, 105},
        {h264::kI4HorizontalUp, 1, 2, 128},   {h264::kI4HorizontalUp, 3, 3, 130},
    };
    for (const Case& c : cases) {
        // Prediction happens in place, so each case builds a new block and no output of an earlier
        // mode remains.
        Block4 b;
        k.pred4x4[c.mode](b.at(0, 0), kS, b.tr);
        EXPECT_EQ(*b.at(c.x, c.y), c.want) << "mode " << c.mode << " at " << c.x << "," << c.y;
        // The constructor leaves the sample just right of the first row at zero, so a nonzero
        // value means the kernel wrote past column 3.
        EXPECT_EQ(*b.at(4, 0), 0) << "mode " << c.mode << " wrote outside its block";
    }
}

// A linear ramp f(x, y) = 40 + 3x + 2y around the block is reproduced exactly by
// plane prediction, for 16x16 luma and 8x8 chroma.
TEST(Intra, PlanePredictionReproducesALinearRamp) {
    h264::DecoderKernels k;
    h264::init_decoder_kernels_c(&k);
    for (int n : {16, 8}) {
        Canvas c;
        // The ramp runs from 35 at (-1, -1) to 115 at (15, 15), so it fits in a byte and clipping
        // plays no part in the result.
        auto f = [](int x, int y) { return 40 + 3 * x + 2 * y; };
        // Starting at -1 also sets the corner, which the plane gradients read; both assignments
        // give it the same value.
        for (int i = -1; i < n; ++i) {
            *c.at(i, -1) = uint8_t(f(i, -1));
            *c.at(-1, i) = uint8_t(f(-1, i));
        }
        (n == 16 ? k.pred16x16 : k.pred_chroma)[h264::kIbPlane](c.at(0, 0), kS);
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x) ASSERT_EQ(*c.at(x, y), f(x, y)) << n << ": " << x << "," << y;
    }
}

// Chroma DC works per 4x4 sub-block with its own preference for a missing neighbour.
TEST(Intra, ChromaDcPerSubBlock) {
    h264::DecoderKernels k;
    h264::init_decoder_kernels_c(&k);
    Canvas c;
    for (int i = 0; i < 8; ++i) {
        *c.at(i, -1) = i < 4 ? 10 : 30;  // top halves 10 and 30
        *c.at(-1, i) = i < 4 ? 50 : 70;  // left halves 50 and 70
    }
    struct Case { int kernel; int want[4]; };  // sub-blocks (0,0), (1,0), (0,1), (1,1)
    // With both neighbours, the diagonal sub-blocks average them: (4 * 10 + 4 * 50 + 4) >> 3 = 30
    // and (4 * 30 + 4 * 70 + 4) >> 3 = 50. Sub-block (1, 0) takes its top alone, 30, and (0, 1)
    // its left alone, 70.
    const Case cases[] = {
        {h264::kIbDc, {30, 30, 70, 50}},
        {h264::kIbDcLeft, {50, 50, 70, 70}},
        {h264::kIbDcTop, {10, 30, 10, 30}},
        {h264::kIbDc128, {128, 128, 128, 128}},
    };
    // One canvas serves all four kernels, because the neighbours lie outside the 8x8 block and
    // each kernel overwrites the whole block.
    for (const Case& cs : cases) {
        k.pred_chroma[cs.kernel](c.at(0, 0), kS);
        for (int b = 0; b < 4; ++b) {
            int x = (b & 1) * 4, y = (b >> 1) * 4;
            for (int j = 0; j < 4; ++j)
                for (int i = 0; i < 4; ++i)
                    ASSERT_EQ(*c.at(x + i, y + j), cs.want[b]) << "kernel " << cs.kernel << " sub-block " << b;
        }
    }
}

TEST(Intra, SixteenBySixteenDcVariants) {
    h264::DecoderKernels k;
    h264::init_decoder_kernels_c(&k);
    Canvas c;
    for (int i = 0; i < 16; ++i) {
        *c.at(i, -1) = uint8_t(i);        // sum 120
        *c.at(-1, i) = uint8_t(200 + i);  // sum 3320
    }
    struct Case { int kernel, want; };
    // The DC results are 108, 208, 8 and 128, far enough apart to expose a mixed-up kernel. The
    // negative entries are markers for predictions that vary across the block.
    const Case cases[] = {{h264::kIbDc, (120 + 3320 + 16) >> 5}, {h264::kIbDcLeft, (3320 + 8) >> 4},
                          {h264::kIbDcTop, (120 + 8) >> 4},      {h264::kIbDc128, 128},
                          {h264::kIbVertical, -1},               {h264::kIbHorizontal, -2}};
    for (const Case& cs : cases) {
        k.pred16x16[cs.kernel](c.at(0, 0), kS);
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x) {
                // Marker -1 expects the top row repeated downwards, -2 the left column repeated to
                // the right.
                int want = cs.want == -1 ? x : (cs.want == -2 ? 200 + y : cs.want);
                ASSERT_EQ(*c.at(x, y), want) << "kernel " << cs.kernel;
            }
    }
}

}  // namespace
