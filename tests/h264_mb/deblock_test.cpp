// Deblocking: the edge filters on hand-computed lines, and the slice rules of
// disable_deblocking_filter_idc through the macroblock decoder.
#include <gtest/gtest.h>

#include <vector>

#include "tests/h264_mb/mb_test_util.h"

namespace {

using h264test::BitWriter;
using h264test::Harness;

constexpr int kS = 16;

// 16 rows across a vertical edge at column 8: p3..p0 = columns 4..7, q0..q3 = 8..11.
struct Lines {
    uint8_t px[16 * kS];
    Lines(int p, int q) {
        for (int r = 0; r < 16; ++r)
            for (int c = 0; c < kS; ++c) px[r * kS + c] = uint8_t(c < 8 ? p : q);
    }
    uint8_t* edge() { return px + 8; }
    int at(int row, int col) const { return px[row * kS + col]; }
    // The same content transposed, for the horizontal-edge kernels.
    void transpose_into(uint8_t* out) const {
        for (int r = 0; r < 16; ++r)
            for (int c = 0; c < 16; ++c) out[c * 16 + r] = px[r * kS + c];
    }
};

TEST(Deblock, LumaFiltersOnHandComputedLines) {
    h264::DecoderKernels k;
    h264::init_decoder_kernels_c(&k);
    struct Case {
        const char* what;
        int p, q, alpha, beta, tc0;  // tc0 < 0: strong (bS 4) filter
        int want[6];                 // p2 p1 p0 q0 q1 q2 after filtering
    };
    const Case cases[] = {
        {"bS<4, tc clipped", 100, 110, 20, 5, 1, {100, 101, 103, 107, 109, 110}},
        {"bS<4, step above alpha", 100, 130, 20, 5, 2, {100, 100, 100, 130, 130, 130}},
        {"bS 4, small step: three samples each side", 100, 104, 20, 5, -1, {101, 101, 102, 103, 103, 104}},
        {"bS 4, larger step: p0 and q0 only", 100, 115, 20, 5, -1, {100, 100, 104, 111, 115, 115}},
    };
    for (const Case& c : cases) {
        Lines v(c.p, c.q);
        // The tC0 row of the edge: bS 2 stands for c.tc0, bS 1 for another value.
        const int8_t tc0[4] = {-1, int8_t(c.tc0 + 5), int8_t(c.tc0), 0};
        const uint32_t bs = 0x02000202;  // segments 0, 1, 3 at bS 2, segment 2 at 0
        if (c.tc0 < 0) k.luma_intra_v(v.edge(), kS, c.alpha, c.beta);
        else k.luma_v(v.edge(), kS, c.alpha, c.beta, tc0, bs);
        for (int i = 0; i < 6; ++i) EXPECT_EQ(v.at(0, 5 + i), c.want[i]) << c.what << " sample " << i;
        // Segment 2 (rows 8..11) has bS 0 for the normal filter.
        if (c.tc0 >= 0) {
            EXPECT_EQ(v.at(9, 7), c.p) << c.what;
        }
        // The horizontal kernel on the transposed block gives the transposed result.
        Lines h(c.p, c.q);
        uint8_t t[256], want_t[256];
        h.transpose_into(t);
        v.transpose_into(want_t);
        if (c.tc0 < 0) k.luma_intra_h(t + 8 * 16, 16, c.alpha, c.beta);
        else k.luma_h(t + 8 * 16, 16, c.alpha, c.beta, tc0, bs);
        EXPECT_EQ(0, memcmp(t, want_t, 256)) << c.what << " (horizontal)";
    }
}

TEST(Deblock, ChromaFiltersChangeOnlyTheEdgeSamplesOfBothPlanes) {
    h264::DecoderKernels k;
    h264::init_decoder_kernels_c(&k);
    // Cb steps 100 -> 110, Cr 60 -> 50: both move by tc = tc0 + 1 = 1 towards each other.
    Lines cb(100, 110), cr(60, 50);
    const int8_t tc0[4] = {-1, 0, 3, 3};
    k.chroma_v(cb.edge(), cr.edge(), kS, 20, 5, tc0, 0x01000101);
    EXPECT_EQ(cb.at(0, 6), 100);
    EXPECT_EQ(cb.at(0, 7), 101);
    EXPECT_EQ(cb.at(0, 8), 109);
    EXPECT_EQ(cb.at(0, 9), 110);
    EXPECT_EQ(cr.at(0, 7), 59);
    EXPECT_EQ(cr.at(0, 8), 51);
    EXPECT_EQ(cb.at(4, 7), 100) << "segment 2 (rows 4, 5) has bS 0";
    EXPECT_EQ(cr.at(5, 8), 50) << "segment 2 (rows 4, 5) has bS 0";
    EXPECT_EQ(cb.at(7, 7), 101);
    EXPECT_EQ(cb.at(8, 7), 100) << "chroma edges are 8 lines long";
    EXPECT_EQ(cr.at(8, 7), 60) << "chroma edges are 8 lines long";
    Lines s(100, 110), s2(60, 50);
    k.chroma_intra_v(s.edge(), s2.edge(), kS, 20, 5);
    EXPECT_EQ(s.at(0, 7), (2 * 100 + 100 + 110 + 2) >> 2);
    EXPECT_EQ(s.at(0, 8), (2 * 110 + 110 + 100 + 2) >> 2);
    EXPECT_EQ(s.at(0, 6), 100);
    EXPECT_EQ(s2.at(7, 7), (2 * 60 + 60 + 50 + 2) >> 2);
    EXPECT_EQ(s2.at(7, 8), (2 * 50 + 50 + 60 + 2) >> 2);
}

// Two Intra16x16 DC macroblocks side by side at QP 26: the left one flat 128, the
// right one 136 (a DC level of 10). The edge between them has bS 4 and, with
// alpha 15 and beta 6, a step of 8 moves p0 to 130 and q0 to 134.
void write_i16_dc_mb(BitWriter& bw, bool with_dc) {
    bw.ue(3);   // I_16x16_2_0_0: DC prediction, no chroma or AC coefficients
    bw.ue(0);   // intra_chroma_pred_mode DC
    bw.se(0);   // mb_qp_delta
    if (!with_dc) {
        bw.bits("1");  // coeff_token: no coefficients
        return;
    }
    bw.bits("0001 01");             // one coefficient, no trailing ones
    bw.bits("0000 0000 0000 001");  // level_prefix 14
    bw.u(4, 2);                     // levelCode 16 + 2 = 18: level +10
    bw.bits("1");                   // total_zeros 0
}

TEST(Deblock, DisableIdcAndSliceEdges) {
    struct Case { int idc; bool two_slices; int p0, q0; };
    const Case cases[] = {{0, false, 130, 134}, {1, false, 128, 136}, {2, true, 128, 136}, {0, true, 130, 134}};
    for (const Case& c : cases) {
        Harness t(2, 1);
        t.sp.slice_class = h264::kSliceI;
        t.sp.disable_deblocking_filter_idc = c.idc;
        t.start_picture();
        if (c.two_slices) {
            BitWriter a, b;
            write_i16_dc_mb(a, false);
            ASSERT_EQ(t.decode(a), 0);
            write_i16_dc_mb(b, true);
            t.sp.first_mb_in_slice = 1;
            ASSERT_EQ(t.decode(b), 0);
        } else {
            BitWriter a;
            write_i16_dc_mb(a, false);
            write_i16_dc_mb(a, true);
            ASSERT_EQ(t.decode(a), 0);
        }
        ASSERT_EQ(t.mb_count, 2);
        for (int y = 0; y < 16; ++y) {
            ASSERT_EQ(t.Y(14, y), 128) << "idc " << c.idc;
            ASSERT_EQ(t.Y(15, y), c.p0) << "idc " << c.idc << " two slices " << c.two_slices;
            ASSERT_EQ(t.Y(16, y), c.q0) << "idc " << c.idc << " two slices " << c.two_slices;
            ASSERT_EQ(t.Y(17, y), 136) << "idc " << c.idc;
        }
    }
}

// An I_PCM macroblock (flat 100) left of an Intra16x16 one at QP 51 (100 + 14): the
// edge has bS 4 and the PCM side counts with QP 0, so qPav = 26 (alpha 15, beta 6) and
// only p0 and q0 move. With the running QP the average would be 39 and the strong
// filter would change three samples on each side.
TEST(Deblock, IPcmEdgeUsesQpZero) {
    Harness t(2, 1);
    t.sp.slice_class = h264::kSliceI;
    t.sp.disable_deblocking_filter_idc = 0;
    t.start_picture();
    BitWriter bw;
    bw.ue(25);  // I_PCM
    while (bw.size_bits() % 8) bw.bit(false);
    for (int i = 0; i < 256; ++i) bw.u(8, 100);
    for (int i = 0; i < 128; ++i) bw.u(8, 128);
    bw.ue(3);   // Intra16x16 DC, no AC
    bw.ue(0);
    bw.se(25);  // QP 26 + 25 = 51
    bw.bits("0000 01");  // nC 16 from the I_PCM neighbour: 6-bit code, one trailing one
    bw.bits("0");        // +1
    bw.bits("1");        // total_zeros 0
    ASSERT_EQ(t.decode(bw), 0);
    ASSERT_EQ(t.mb_count, 2);
    for (int y = 0; y < 16; ++y) {
        ASSERT_EQ(t.Y(13, y), 100);
        ASSERT_EQ(t.Y(14, y), 100);
        ASSERT_EQ(t.Y(15, y), (2 * 100 + 100 + 114 + 2) >> 2);
        ASSERT_EQ(t.Y(16, y), (2 * 114 + 114 + 100 + 2) >> 2);
        ASSERT_EQ(t.Y(17, y), 114);
    }
}

// The same two Intra16x16 macroblocks stacked: in a frame the horizontal macroblock
// edge has bS 4 (p0 130, q0 134, p1 and q1 kept); in a field it has bS 3, so the normal
// filter with tC0 1 moves p1..q1 to 129, 131, 133, 135.
TEST(Deblock, HorizontalIntraEdgeInAFieldHasStrength3) {
    struct Case { int structure; int want[4]; };  // rows 14, 15, 16, 17
    const Case cases[] = {{h264::kFrame, {128, 130, 134, 136}},
                          {h264::kTopField, {129, 131, 133, 135}},
                          {h264::kBottomField, {129, 131, 133, 135}}};
    for (const Case& c : cases) {
        Harness t(1, 2);
        t.sp.slice_class = h264::kSliceI;
        t.sp.structure = c.structure;
        t.sp.disable_deblocking_filter_idc = 0;
        t.start_picture();
        BitWriter bw;
        write_i16_dc_mb(bw, false);
        write_i16_dc_mb(bw, true);
        ASSERT_EQ(t.decode(bw), 0);
        for (int x = 0; x < 16; ++x)
            for (int i = 0; i < 4; ++i)
                ASSERT_EQ(t.Y(x, 14 + i), c.want[i]) << "structure " << c.structure << " row " << 14 + i;
    }
}

// Two P_L0_16x16 macroblocks without residual, the first with vector (0, 0), the second
// with (0, mvd_y): the predictor of both is (0, 0).
void write_two_p16x16(BitWriter& bw, int mvd_y) {
    for (int mvd : {0, mvd_y}) {
        bw.ue(0);  // mb_skip_run
        bw.ue(0);  // P_L0_16x16
        bw.se(0);
        bw.se(mvd);
        bw.ue(0);  // coded_block_pattern 0
    }
}

// Two P_L0_16x16 macroblocks stacked whose vectors differ by 2 quarter samples
// vertically: bS 0 in a frame, bS 1 in a field (the vertical limit there is 2). The
// reference steps from 100 to 104 at row 16, so the lower macroblock starts with 105.
TEST(Deblock, VerticalVectorLimitInFields) {
    struct Case { int structure; int want[4]; };  // rows 14, 15, 16, 17
    const Case cases[] = {{h264::kFrame, {100, 100, 105, 104}},
                          {h264::kTopField, {101, 102, 103, 103}},
                          {h264::kBottomField, {101, 102, 103, 103}}};
    for (const Case& c : cases) {
        Harness t(1, 2);
        for (int y = 0; y < 32; ++y)
            for (int x = 0; x < 16; ++x) t.ry[y * 16 + x] = y < 16 ? 100 : 104;
        for (auto& r : t.refs) r.bottom_field = c.structure == h264::kBottomField;
        t.sp.slice_class = h264::kSliceP;
        t.sp.structure = c.structure;
        t.sp.disable_deblocking_filter_idc = 0;
        t.start_picture();
        BitWriter bw;
        write_two_p16x16(bw, 2);
        ASSERT_EQ(t.decode(bw), 0);
        ASSERT_EQ(t.mb_count, 2);
        for (int x = 0; x < 16; ++x)
            for (int i = 0; i < 4; ++i)
                ASSERT_EQ(t.Y(x, 14 + i), c.want[i]) << "structure " << c.structure << " row " << 14 + i;
    }
}

// The bS 1 vector limits at their boundaries: two P_L0_16x16 macroblocks stacked, the
// lower one with a vertical vector of dy quarter samples, over a reference that steps
// at row 16. The edge is filtered exactly when |dy| reaches the limit (4 in a frame, 2
// in a field); below it the picture equals the one decoded with the filter off.
TEST(Deblock, VectorLimitBoundaries) {
    struct Case { int structure; int dy; bool filtered; };
    const Case cases[] = {{h264::kFrame, 3, false},     {h264::kFrame, 4, true},      {h264::kFrame, -3, false},
                          {h264::kFrame, -4, true},     {h264::kTopField, 1, false},  {h264::kTopField, 2, true},
                          {h264::kTopField, -1, false}, {h264::kTopField, -2, true}};
    auto decode = [](const Case& c, int idc, std::vector<uint8_t>* rows) {
        Harness t(1, 2);
        for (int y = 0; y < 32; ++y)
            for (int x = 0; x < 16; ++x) t.ry[y * 16 + x] = y < 16 ? 100 : 104;
        t.sp.slice_class = h264::kSliceP;
        t.sp.structure = c.structure;
        t.sp.disable_deblocking_filter_idc = idc;
        t.start_picture();
        BitWriter bw;
        write_two_p16x16(bw, c.dy);
        ASSERT_EQ(t.decode(bw), 0);
        ASSERT_EQ(t.mb_count, 2);
        rows->clear();
        for (int y = 12; y < 20; ++y)
            for (int x = 0; x < 16; ++x) rows->push_back(uint8_t(t.Y(x, y)));
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> on, off;
        decode(c, 0, &on);
        decode(c, 1, &off);
        EXPECT_EQ(on != off, c.filtered) << "structure " << c.structure << " dy " << c.dy;
    }
}

}  // namespace
