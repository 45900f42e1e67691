// Inverse transforms against the standard's equations written out element by element.
#include <gtest/gtest.h>

#include <random>

#include "tests/h264_mb/mb_test_util.h"

namespace {

int clip255(int v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }

// H.264 8.5.12.2 with the butterflies expanded into one sum per output.
void reference_idct(const int16_t* c, int out[16]) {
    // The first pass combines each row and the second each column. Rounding waits until the end,
    // but the halving shifts drop a bit at once, so 3 >> 1 gives 1 and -3 >> 1 gives -2. Swapping
    // the passes could therefore change the result.
    int f[16];
    for (int i = 0; i < 4; ++i) {
        const int16_t* d = c + 4 * i;
        f[4 * i + 0] = d[0] + d[1] + d[2] + (d[3] >> 1);
        f[4 * i + 1] = d[0] + (d[1] >> 1) - d[2] - d[3];
        f[4 * i + 2] = d[0] - (d[1] >> 1) - d[2] + d[3];
        f[4 * i + 3] = d[0] - d[1] + d[2] - (d[3] >> 1);
    }
    for (int j = 0; j < 4; ++j) {
        int g0 = f[j], g1 = f[4 + j], g2 = f[8 + j], g3 = f[12 + j];
        // Adding 32 before the shift rounds to the nearest integer: a sum of 31 gives 0, 32 gives
        // 1, -32 gives 0 and -33 gives -1.
        out[0 + j] = (g0 + g1 + g2 + (g3 >> 1) + 32) >> 6;
        out[4 + j] = (g0 + (g1 >> 1) - g2 - g3 + 32) >> 6;
        out[8 + j] = (g0 - (g1 >> 1) - g2 + g3 + 32) >> 6;
        out[12 + j] = (g0 - g1 + g2 - (g3 >> 1) + 32) >> 6;
    }
}

// Scaling factor for a DC coefficient, indexed by qp % 6. Each further six qp steps double it
// through a shift, so qp 28 uses 16 with a shift of 4.
constexpr int kV0[6] = {10, 11, 13, 14, 16, 18};

TEST(Transform, Idct4x4AddMatchesTheEquationsAndClearsCoefficients) {
    h264::DecoderKernels k;
    h264::init_decoder_kernels_c(&k);
    std::mt19937 rng(1234);
    for (int iter = 0; iter < 2000; ++iter) {
        alignas(16) int16_t c[16];
        // The wider range of the second half can push sums well outside 0..255, which exercises
        // the clipping.
        int range = iter < 1000 ? 600 : 8000;
        for (int16_t& x : c) x = int16_t(int(rng() % (2 * range + 1)) - range);
        if (iter % 3 == 0)
            for (int i = 4; i < 16; ++i) c[i] = 0;  // typical sparse blocks
        // The block is 4 wide but the stride is 8, so columns 4 to 7 hold random bytes that the
        // final memcmp expects to be untouched.
        uint8_t dst[4 * 8], want[4 * 8];
        for (uint8_t& x : dst) x = uint8_t(rng());
        memcpy(want, dst, sizeof dst);
        int r[16];
        // The reference has to run first, because the kernel zeroes c.
        reference_idct(c, r);
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j) want[i * 8 + j] = uint8_t(clip255(want[i * 8 + j] + r[4 * i + j]));
        k.idct4x4_add(dst, 8, c);
        ASSERT_EQ(0, memcmp(dst, want, sizeof dst)) << "iteration " << iter;
        for (int16_t x : c) ASSERT_EQ(x, 0);
    }
}

TEST(Transform, DcOnlyAddEqualsTheFullTransform) {
    h264::DecoderKernels k;
    h264::init_decoder_kernels_c(&k);
    // These values sit on both sides of rounding steps: 95 adds (95 + 32) >> 6 = 1 and 96 adds 2.
    // The extremes, -62 and +78, force clipping at both ends of the 3..243 samples.
    for (int dc : {-4000, -33, -32, -31, 0, 31, 32, 95, 96, 5000}) {
        alignas(16) int16_t a[16] = {int16_t(dc)}, b[16] = {int16_t(dc)};
        uint8_t da[4 * 4], db[4 * 4];
        for (int i = 0; i < 16; ++i) da[i] = db[i] = uint8_t(i * 16 + 3);
        k.idct4x4_add(da, 4, a);
        k.idct4x4_dc_add(db, 4, b);
        EXPECT_EQ(0, memcmp(da, db, 16)) << "dc " << dc;
        EXPECT_EQ(b[0], 0);
    }
}

TEST(Transform, LumaDcHadamardWithScaling) {
    h264::DecoderKernels k;
    h264::init_decoder_kernels_c(&k);
    std::mt19937 rng(99);
    for (int qp = 0; qp <= 51; ++qp) {
        alignas(16) int16_t dc[16], coeffs[256] = {};
        int c[16];
        // c keeps the input for the reference, since the kernel clears dc.
        for (int i = 0; i < 16; ++i) c[i] = dc[i] = int16_t(int(rng() % 61) - 30);
        // f = A c A with A the 4x4 Hadamard matrix of H.264 8.5.10.
        static const int A[4][4] = {{1, 1, 1, 1}, {1, 1, -1, -1}, {1, -1, -1, 1}, {1, -1, 1, -1}};
        // A is symmetric, so the same matrix serves on both sides without a transpose.
        int t[16] = {}, f[16] = {};
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j)
                for (int m = 0; m < 4; ++m) t[4 * i + j] += A[i][m] * c[4 * m + j];
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j)
                for (int m = 0; m < 4; ++m) f[4 * i + j] += t[4 * i + m] * A[m][j];
        k.luma_dc_dequant(coeffs, dc, qp);
        int ls = 16 * kV0[qp % 6];
        for (int i = 0; i < 16; ++i) {
            // Below qp 36 the result is rounded: at qp 0, f = 1 gives (160 + 32) >> 6 = 3. From 36
            // on it is scaled up by a multiplication, which is also defined for negative f.
            int want = qp >= 36 ? (f[i] * ls) * (1 << (qp / 6 - 6))
                                : (f[i] * ls + (1 << (5 - qp / 6))) >> (6 - qp / 6);
            want = want > 32767 ? 32767 : (want < -32768 ? -32768 : want);  // kept to int16
            ASSERT_EQ(coeffs[i * 16], want) << "qp " << qp << " block " << i;
            ASSERT_EQ(dc[i], 0);
            for (int n = 1; n < 16; ++n) ASSERT_EQ(coeffs[i * 16 + n], 0);
        }
    }
}

TEST(Transform, ChromaDcWithScaling) {
    h264::DecoderKernels k;
    h264::init_decoder_kernels_c(&k);
    for (int qp = 0; qp <= 39; ++qp) {
        alignas(16) int16_t dc[4] = {7, -3, 2, 5}, coeffs[64] = {};
        int c[4] = {7, -3, 2, 5};
        // The 2x2 transform written out gives f = {11, 7, -3, 13}.
        int f[4] = {c[0] + c[1] + c[2] + c[3], c[0] - c[1] + c[2] - c[3], c[0] + c[1] - c[2] - c[3],
                    c[0] - c[1] - c[2] + c[3]};
        k.chroma_dc_dequant(coeffs, dc, qp);
        for (int i = 0; i < 4; ++i) {
            // Chroma has no rounding term, so the shift rounds down: at qp 1, f = -3 gives -528 >>
            // 5 = -17.
            int want = ((f[i] * 16 * kV0[qp % 6]) << (qp / 6)) >> 5;
            ASSERT_EQ(coeffs[i * 16], want) << "qp " << qp << " block " << i;
            ASSERT_EQ(dc[i], 0);
        }
    }
}

}  // namespace
