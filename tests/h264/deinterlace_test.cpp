// The deinterlacing line kernel on hand-checked rows.
#include <gtest/gtest.h>

#include <vector>

#include "h264/kernels/deinterlace.h"

TEST(H264Deinterlace, LineKernelPicksTheEdgeDirection) {
    // A diagonal edge: the row above is bright from x = 6, the row below from x = 4, so the
    // best match for x = 5 pairs above x + 1 with below x - 1 (direction -1).
    const int w = 12;
    std::vector<uint8_t> r0(w, 10), r1(w, 0), r2(w, 10), r3(w, 0), p(w, 0), still(w, 0), dst(w, 0);
    for (int x = 6; x < w; x++) r0[x] = 200;
    for (int x = 4; x < w; x++) r2[x] = 200;
    const uint8_t* r[4] = {r0.data(), r1.data(), r2.data(), r3.data()};
    const uint8_t* pp[4] = {p.data(), p.data(), p.data(), p.data()};
    h264::deinterlace_line_c(dst.data(), r, pp, still.data(), w);
    EXPECT_EQ(dst[0], 10);
    EXPECT_EQ(dst[w - 1], 200);
    // x = 5: g = |r0[6] - r2[4]| = 0 is the smallest: dir -1, (r0[6] + r2[4] + 1) >> 1.
    EXPECT_EQ(dst[5], 200);
    // x = 8: flat around it: vertical average.
    EXPECT_EQ(dst[8], 200);
    // x = 2: all three differences are 0 -> dir 0, (10 + 10 + 1) >> 1.
    EXPECT_EQ(dst[2], 10);
    // Rows without motion against the previous picture count up to the weave.
    std::vector<uint8_t> flat(w, 80), still2(w, 0), out(w, 0);
    const uint8_t* fr[4] = {flat.data(), flat.data(), flat.data(), flat.data()};
    for (int i = 0; i < 4; i++) h264::deinterlace_line_c(out.data(), fr, fr, still2.data(), w);
    EXPECT_EQ(still2[4], 3);
    EXPECT_EQ(out[4], 80);
}
