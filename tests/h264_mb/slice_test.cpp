// The macroblock loop: skip runs, the end of the picture, out-of-range mb_type and the
// error rules, and I_PCM.
#include <gtest/gtest.h>

#include <random>

#include "tests/h264_mb/mb_test_util.h"

namespace {

using h264test::BitWriter;
using h264test::Harness;

constexpr uint8_t kStale = 77;

// A 2x2 picture whose current planes hold a stale value and whose reference is 50.
Harness p_picture() {
    Harness t(2, 2);
    std::fill(t.y.begin(), t.y.end(), kStale);
    std::fill(t.ry.begin(), t.ry.end(), 50);
    t.sp.slice_class = h264::kSliceP;
    t.start_picture();
    return t;
}

bool mb_is(Harness& t, int mb, int value) {
    int x0 = (mb % t.wmb) * 16, y0 = (mb / t.wmb) * 16;
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            if (t.Y(x0 + x, y0 + y) != value) return false;
    return true;
}

void coded_p16x16_zero(BitWriter& bw) {
    bw.ue(0);  // P_L0_16x16
    bw.se(0);
    bw.se(0);
    bw.ue(0);  // coded_block_pattern 0
}

TEST(Slice, SkipRunCoveringTheRestEndsThePicture) {
    Harness t = p_picture();
    BitWriter bw;
    bw.ue(0);
    coded_p16x16_zero(bw);
    bw.ue(3);
    EXPECT_EQ(t.decode(bw), 0);
    EXPECT_EQ(t.mb_count, 4);
    for (int mb = 0; mb < 4; ++mb) EXPECT_TRUE(mb_is(t, mb, 50)) << mb;
}

TEST(Slice, SkipRunPastTheEndFailsAndKeepsEarlierMacroblocks) {
    Harness t = p_picture();
    BitWriter bw;
    bw.ue(0);
    coded_p16x16_zero(bw);
    bw.ue(4);  // 1 + 4 > 4 macroblocks
    EXPECT_EQ(t.decode(bw), 1);
    EXPECT_EQ(t.mb_count, 1);
    EXPECT_TRUE(mb_is(t, 0, 50));
    for (int mb = 1; mb < 4; ++mb) EXPECT_TRUE(mb_is(t, mb, kStale)) << mb;
}

TEST(Slice, MbType31InAPSliceFailsBeforeWriting) {
    Harness t = p_picture();
    BitWriter bw;
    bw.ue(1);   // one skipped macroblock
    bw.ue(31);  // no such mb_type in a P slice
    bw.ue(0);
    EXPECT_EQ(t.decode(bw), -1);
    EXPECT_EQ(t.mb_count, 1);
    EXPECT_TRUE(mb_is(t, 0, 50));
    EXPECT_TRUE(mb_is(t, 1, kStale));
}

TEST(Slice, MbType26InAnISliceFailsAfterDecodingIt) {
    Harness t(2, 1);
    std::fill(t.y.begin(), t.y.end(), kStale);
    t.start_picture();
    BitWriter bw;
    bw.ue(26);  // decoded as Intra16x16 by the formulas: horizontal, luma AC coded
    bw.ue(0);   // intra_chroma_pred_mode
    bw.se(0);   // mb_qp_delta
    bw.bits("1");                               // DC block: no coefficients
    for (int i = 0; i < 16; ++i) bw.bits("1");  // 16 AC blocks, empty
    bw.ue(0);   // a next macroblock that must not be decoded
    EXPECT_EQ(t.decode(bw), 1);
    EXPECT_EQ(t.mb_count, 1);
    EXPECT_FALSE(mb_is(t, 0, kStale));
    EXPECT_TRUE(mb_is(t, 1, kStale));
}

TEST(Slice, BadSliceStartsAndTruncatedData) {
    {
        Harness t = p_picture();
        t.sp.first_mb_in_slice = 4;
        BitWriter bw;
        bw.ue(4);
        EXPECT_EQ(t.decode(bw), 1);
        EXPECT_EQ(t.mb_count, 0);
    }
    {   // The stream ends inside the second macroblock's residual.
        Harness t = p_picture();
        BitWriter bw;
        bw.ue(0);
        coded_p16x16_zero(bw);
        bw.ue(0);
        bw.ue(0);
        bw.se(0);
        bw.se(0);
        bw.ue(2);  // coded_block_pattern 1: luma 8x8 0 coded
        bw.se(0);  // mb_qp_delta, then the residual is missing
        uint32_t len = bw.finish();
        h264::BitReader br(bw.data(), len);
        EXPECT_EQ(h264::decode_slice_data(t.dec, br, t.sp, &t.mb_count), 1);
        EXPECT_EQ(t.mb_count, 1);
        EXPECT_TRUE(mb_is(t, 1, kStale));
    }
}

TEST(Slice, IPcmIsCopiedBitExactly) {
    Harness t(1, 1);
    t.start_picture();
    BitWriter bw;
    bw.ue(25);
    while (bw.size_bits() % 8) bw.bit(false);
    std::vector<uint8_t> samples(384);
    for (int i = 0; i < 384; ++i) samples[i] = uint8_t(i * 7 + 1);
    for (uint8_t s : samples) bw.u(8, s);
    EXPECT_EQ(t.decode(bw), 0);
    EXPECT_EQ(t.mb_count, 1);
    EXPECT_EQ(0, memcmp(t.y.data(), samples.data(), 256));
    EXPECT_EQ(0, memcmp(t.u.data(), samples.data() + 256, 64));
    EXPECT_EQ(0, memcmp(t.v.data(), samples.data() + 320, 64));
}

// Random slice data in every configuration: the decoder returns one of its codes, never
// counts more macroblocks than the picture has, and (under the sanitizers) never reads
// or writes outside its buffers.
TEST(Slice, RandomDataIsRefusedOrDecodedSafely) {
    std::mt19937 rng(20261221);
    for (int iter = 0; iter < 600; ++iter) {
        Harness t(3, 2);
        t.sp.slice_class = (iter & 1) ? h264::kSliceP : h264::kSliceI;
        t.sp.structure = iter % 3;
        t.sp.num_ref_idx_active = 1 + int(rng() % 4);
        t.sp.disable_deblocking_filter_idc = int(rng() % 3);
        t.sp.constrained_intra_pred = rng() & 1;
        t.sp.weighted_pred = rng() & 1;
        t.sp.luma_log2_weight_denom = int(rng() % 8);
        t.sp.chroma_log2_weight_denom = int(rng() % 8);
        for (auto& w : t.sp.weights) {
            w.luma_flag = w.chroma_flag = 1;
            w.luma_weight = int16_t(int(rng() % 256) - 128);
            w.luma_offset = int16_t(int(rng() % 256) - 128);
        }
        t.sp.first_mb_in_slice = int(rng() % 6);
        t.sp.slice_qp = int(rng() % 52);
        t.start_picture();
        BitWriter bw;
        int nbits = 8 + int(rng() % 3000);
        // Mostly ones: short codes, so that the parser gets deep into macroblocks.
        unsigned ones = 2 + rng() % 3;  // a half to three quarters of the bits set
        for (int i = 0; i < nbits; ++i) bw.bit((rng() % ones) != 0);
        int e = t.decode(bw);
        ASSERT_TRUE(e == 0 || e == 1 || e == -1) << "iteration " << iter << " returned " << e;
        ASSERT_LE(t.mb_count, 6);
    }
}

// An Intra16x16 DC macroblock right of an inter one (reference 50): it predicts 50 from
// its left neighbour, or 128 when constrained_intra_pred_flag makes inter neighbours
// unavailable for intra prediction.
TEST(Slice, ConstrainedIntraPredictionIgnoresInterNeighbours) {
    for (bool constrained : {false, true}) {
        Harness t(2, 1);
        std::fill(t.ry.begin(), t.ry.end(), 50);
        t.sp.slice_class = h264::kSliceP;
        t.sp.constrained_intra_pred = constrained;
        t.start_picture();
        BitWriter bw;
        bw.ue(0);
        coded_p16x16_zero(bw);
        bw.ue(0);
        bw.ue(5 + 3);  // Intra16x16 DC in a P slice, no coefficients but the DC block
        bw.ue(0);      // intra_chroma_pred_mode DC
        bw.se(0);
        bw.bits("1");  // empty DC block
        ASSERT_EQ(t.decode(bw), 0);
        ASSERT_EQ(t.mb_count, 2);
        EXPECT_TRUE(mb_is(t, 0, 50));
        EXPECT_TRUE(mb_is(t, 1, constrained ? 128 : 50)) << "constrained " << constrained;
    }
}

// Intra4x4PredMode prediction next to an inter macroblock: the block below a vertical
// (mode 0) block, with the inter macroblock on its left, predicts min(2, 0) = 0, or DC (2)
// when constrained_intra_pred_flag makes the inter neighbour unavailable.
TEST(Slice, PredictedIntra4x4ModeNextToInterMacroblock) {
    for (bool constrained : {false, true}) {
        Harness t(2, 1);
        t.sp.slice_class = h264::kSliceP;
        t.sp.constrained_intra_pred = constrained;
        t.start_picture();
        BitWriter bw;
        bw.ue(0);
        coded_p16x16_zero(bw);
        bw.ue(0);
        bw.ue(5);                // I_NxN
        bw.bits("0 000");        // block 0: predicted DC, rem 0 -> vertical
        for (int b = 1; b < 16; ++b) bw.bits("1");  // the rest take the predicted mode
        bw.ue(0);                // intra_chroma_pred_mode
        bw.ue(3);                // coded_block_pattern 0 (intra code 3)
        ASSERT_EQ(t.decode(bw), 0);
        ASSERT_EQ(t.mb_count, 2);
        const h264::MbInfo& mb = t.dec->lines[0][1];
        EXPECT_EQ(mb.i4mode[0], 0);
        EXPECT_EQ(mb.i4mode[4], constrained ? 2 : 0) << "constrained " << constrained;
    }
}

}  // namespace
