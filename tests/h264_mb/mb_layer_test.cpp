// A macroblock's two steps apart: the parse step fills the record and writes no sample,
// the reconstruction step builds the samples from the record alone.
#include <gtest/gtest.h>

#include <functional>

#include "tests/h264_mb/mb_test_util.h"

namespace {

using h264test::BitWriter;
using h264test::Harness;

constexpr int kWs = h264::MbDecoder::kWorkStride;
constexpr int kWc = h264::MbDecoder::kWorkCStride;
constexpr uint8_t kMarker = 0xa5;

// The only macroblock of a 1x1 picture, as the slice loop sets it up: no neighbours,
// work areas filled with a marker.
struct Lone : Harness {
    // The slice class has to be set before start_picture(). The decoder fields after it are filled
    // by hand because the tests call the parse and reconstruction steps directly, without the
    // slice loop.
    explicit Lone(int slice_class) : Harness(1, 1) {
        sp.slice_class = slice_class;
        start_picture();
        h264::MbDecoder* d = dec;
        // The decoder keeps a pointer into this object, so it must not be used after the Lone is
        // gone.
        d->sp = &sp;
        d->qp = sp.slice_qp;
        d->width = d->height = 16;
        d->field = false;
        d->addr = d->mb_x = d->mb_y = d->slice_first = 0;
        // The checks read the parsed kind, modes, vectors and counts back through this record.
        d->cur = &d->lines[0][0];
        d->na = d->nb = d->nc = d->nd = d->dl = d->dt = nullptr;
        d->ia = d->ib = d->ic = d->id = false;
        // The fill covers the whole array, so work_untouched() can compare it byte by byte.
        memset(d->work, kMarker, sizeof d->work);
    }
    // Parses one macroblock from the written bits and returns the parser's result, 0 on success.
    // The bits start at mb_type: mb_skip_run belongs to the slice loop, so P cases must not write
    // it. finish() comes before data() so that the reader sees the completed stream.
    int parse(BitWriter& bw) {
        uint32_t len = bw.finish();
        h264::BitReader br(bw.data(), len);
        bool bad_type = false;
        return h264::parse_macroblock(dec, br, &bad_type);
    }
    bool work_untouched() const {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(dec->work);
        for (size_t i = 0; i < sizeof dec->work; ++i)
            if (p[i] != kMarker) return false;
        return true;
    }
    // True when no level is left in the record. The counts 128 and 8 start in the first chroma
    // plane and run on through the second, so they rely on the two planes lying next to each
    // other.
    bool coefficients_zero() const {
        const h264::MbSyntax& mb = dec->mb;
        auto zero = [](const int16_t* c, size_t n) {
            for (size_t i = 0; i < n; ++i)
                if (c[i]) return false;
            return true;
        };
        return zero(mb.coef_y, 256) && zero(mb.coef_c[0], 128) && zero(mb.dc_y, 16) && zero(mb.dc_c[0], 8);
    }
};

void write_pcm(BitWriter& bw, int samples) {
    // The code for 25 takes 9 bits, so in an empty writer seven zero bits follow before the
    // samples start on a byte boundary.
    bw.ue(25);
    while (bw.size_bits() % 8) bw.bit(false);
    // Values wrap modulo 256, for example sample 37 is 260 - 256 = 4. As 7 is odd, 256 consecutive
    // samples all differ, which makes a misplaced sample visible.
    for (int i = 0; i < samples; ++i) bw.u(8, uint8_t(i * 7 + 1));
}

// One level +1 at scan position 0 in a block of nC 0..1: coeff_token 1/1, its sign,
// total_zeros 0.
constexpr const char* kOneLevel = "01 0 1";

TEST(MbLayer, ParseRecordsTheSyntaxAndWritesNoSamples) {
    // Each case pairs the bits of one macroblock with the record expected from them.
    struct Case {
        const char* name;
        int slice_class;
        std::function<void(BitWriter&)> write;
        std::function<void(const h264::MbDecoder*)> check;
    };
    const Case cases[] = {
        {"I_16x16_2_2_0, QP wrapping past 51",
         h264::kSliceI,
         [](BitWriter& bw) {
             // The type number is 1 + mode 2 + 4 * chroma pattern 2 = 11; luma AC would add 12.
             bw.ue(11);   // Intra16x16PredMode 2 (DC), chroma cbp 2, no luma AC
             bw.ue(0);    // intra_chroma_pred_mode DC
             bw.se(27);   // 26 + 27 wraps to 1
             bw.bits(kOneLevel);                          // luma DC
             // Chroma DC has its own coeff_token table, where a single trailing one is the bit 1
             // instead of 01, so kOneLevel does not fit here.
             bw.bits("1 0 1");                            // Cb DC: one level +1
             bw.bits("1 0 1");                            // Cr DC
             // Four blocks for Cb and four for Cr; chroma pattern 2 makes their coeff_tokens
             // mandatory even when empty.
             for (int i = 0; i < 8; ++i) bw.bits("1");    // chroma AC, empty
         },
         [](const h264::MbDecoder* d) {
             EXPECT_EQ(d->cur->kind, h264::kMbI16x16);
             EXPECT_EQ(d->mb.i16_mode, 2);
             // The chroma pattern sits above the four luma bits: 2 << 4 = 0x20.
             EXPECT_EQ(d->mb.cbp, 0x20);
             EXPECT_EQ(d->cur->qp, 1);
             EXPECT_EQ(d->mb.luma_dc_total, 1);
             EXPECT_EQ(d->mb.chroma_dc_total[0], 1);
             EXPECT_EQ(d->mb.chroma_dc_total[1], 1);
             EXPECT_EQ(d->mb.dc_y[0], 1);  // DC levels are scaled after their transform
             EXPECT_EQ(d->mb.dc_c[1][0], 1);
             EXPECT_EQ(d->cur->nz, 0);
         }},
        {"I_NxN, four coded blocks",
         h264::kSliceI,
         [](BitWriter& bw) {
             bw.ue(0);
             for (int i = 0; i < 16; ++i) bw.bits("1");  // prev_intra4x4_pred_mode_flag
             bw.ue(0);
             bw.ue(29);  // coded_block_pattern 1: the first 8x8 quadrant
             bw.se(0);
             // Each block holds one coefficient, so the neighbour counts predict nC 0 or 1 for the
             // next ones and the same code stays valid for all four.
             for (int i = 0; i < 4; ++i) bw.bits(kOneLevel);
         },
         [](const h264::MbDecoder* d) {
             EXPECT_EQ(d->cur->kind, h264::kMbI4x4);
             for (int r = 0; r < 16; ++r) EXPECT_EQ(d->cur->i4mode[r], 2) << r;  // DC without neighbours
             EXPECT_EQ(d->mb.cbp, 1);
             EXPECT_EQ(d->cur->nz, 0x33);  // raster blocks 0, 1, 4, 5
             // Counts are in raster order: entry 5 is the fourth block in coding order, while
             // entry 2 already belongs to the uncoded second quadrant.
             EXPECT_EQ(d->cur->nnz[5], 1);
             EXPECT_EQ(d->cur->nnz[2], 0);
             // LevelScale at QP 26, position 0: 13 << 4.
             for (int r : {0, 1, 4, 5}) EXPECT_EQ(d->mb.coef_y[r * 16], 208) << r;
             EXPECT_EQ(d->cur->ref[0], -1);
         }},
        {"P_L0_16x16 with its vector difference",
         h264::kSliceP,
         [](BitWriter& bw) {
             bw.ue(0);
             bw.se(8);
             bw.se(-4);
             bw.ue(0);  // coded_block_pattern 0
         },
         [](const h264::MbDecoder* d) {
             EXPECT_EQ(d->cur->kind, h264::kMbP16x16);
             // The single vector is repeated for all sixteen 4x4 blocks.
             for (int b = 0; b < 16; ++b) {
                 EXPECT_EQ(d->cur->mv[b][0], 8) << b;  // predictor 0: no neighbours
                 EXPECT_EQ(d->cur->mv[b][1], -4) << b;
             }
             EXPECT_EQ(d->cur->ref[3], 0);
             EXPECT_EQ(d->mb.cbp, 0);
         }},
        {"P_8x8 keeps its sub_mb_types",
         h264::kSliceP,
         [](BitWriter& bw) {
             bw.ue(3);
             for (int s = 0; s < 4; ++s) bw.ue(uint32_t(3 - s));
             // Sub-types 3, 2, 1, 0 split their quadrants into 4, 2, 2 and 1 partitions: 9 vectors
             // of two components, 18 values.
             for (int i = 0; i < 2 * (4 + 2 + 2 + 1); ++i) bw.se(0);  // one mvd per partition
             // Code 0 maps to pattern 0 for inter macroblocks, but to 47 for I_NxN.
             bw.ue(0);
         },
         [](const h264::MbDecoder* d) {
             EXPECT_EQ(d->cur->kind, h264::kMbP8x8);
             for (int s = 0; s < 4; ++s) EXPECT_EQ(d->mb.sub_type[s], 3 - s) << s;
         }},
        {"I_PCM",
         h264::kSliceI,
         [](BitWriter& bw) { write_pcm(bw, 384); },
         [](const h264::MbDecoder* d) {
             EXPECT_EQ(d->cur->kind, h264::kMbIPcm);
             EXPECT_EQ(d->cur->qp, 0);
             // The samples wait in the record until reconstruction copies them out.
             for (int i = 0; i < 384; ++i) ASSERT_EQ(d->mb.pcm[i], uint8_t(i * 7 + 1)) << i;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new decoder per case keeps one record from satisfying the checks of the next.
        Lone t(c.slice_class);
        BitWriter bw;
        c.write(bw);
        ASSERT_EQ(t.parse(bw), 0);
        EXPECT_TRUE(t.work_untouched());
        c.check(t.dec);
    }
}

TEST(MbLayer, FailedParseWritesNoSamplesAndLeavesNoCoefficients) {
    struct Case {
        const char* name;
        std::function<void(BitWriter&)> write;
    };
    const Case cases[] = {
        {"I_PCM cut short", [](BitWriter& bw) { write_pcm(bw, 300); }},
        {"residual cut short",
         [](BitWriter& bw) {
             bw.ue(0);
             for (int i = 0; i < 16; ++i) bw.bits("1");
             bw.ue(0);
             bw.ue(0);  // coded_block_pattern 47: every quadrant and chroma AC
             bw.se(0);
             // Six of the sixteen luma blocks parse before the data runs out, so levels have been
             // read by the time the error appears.
             for (int i = 0; i < 6; ++i) bw.bits(kOneLevel);
         }},
        {"coded_block_pattern code 48", [](BitWriter& bw) {
             bw.ue(0);
             for (int i = 0; i < 16; ++i) bw.bits("1");
             bw.ue(0);
             // The mapping table has codes 0 to 47, so 48 is the first one without a pattern.
             bw.ue(48);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Lone t(h264::kSliceI);
        BitWriter bw;
        c.write(bw);
        EXPECT_EQ(t.parse(bw), h264::kErrSyntax);
        EXPECT_TRUE(t.work_untouched());
        // The coefficient arrays must be zero after a failed parse just as after reconstruction;
        // otherwise stale levels could add to a later residual.
        EXPECT_TRUE(t.coefficients_zero());
    }
}

TEST(MbLayer, ReconstructionBuildsTheSamplesFromTheRecord) {
    {   // DC prediction without neighbours (128) plus a luma DC level of 1 at QP 26:
        // dcY = (208 + 2) >> 2 = 52 in every block, (52 + 32) >> 6 = 1 in every sample.
        Lone t(h264::kSliceI);
        BitWriter bw;
        bw.ue(3);  // Intra16x16PredMode 2, no AC
        bw.ue(0);
        bw.se(0);
        bw.bits(kOneLevel);
        ASSERT_EQ(t.parse(bw), 0);
        // The bit reader no longer exists here; the decoder's record is the sole source of the
        // syntax.
        h264::reconstruct_macroblock(t.dec);
        const uint8_t* y = t.dec->py();
        for (int r = 0; r < 16; ++r)
            for (int x = 0; x < 16; ++x) ASSERT_EQ(y[r * kWs + x], 129) << x << "," << r;
        for (int r = 0; r < 8; ++r)
            for (int x = 0; x < 8; ++x) ASSERT_EQ(t.dec->pv()[r * kWc + x], 128) << x << "," << r;
        EXPECT_TRUE(t.coefficients_zero());  // consumed by the transforms
    }
    {   // A whole-sample vector (2, -1) moves a gradient reference; rows above the
        // picture repeat its top row.
        Lone t(h264::kSliceP);
        // The largest value is 45 + 150 = 195, so the gradient does not wrap. It can be filled
        // this late because the reference is sampled during reconstruction.
        for (int r = 0; r < 16; ++r)
            for (int x = 0; x < 16; ++x) t.ry[r * 16 + x] = uint8_t(x * 3 + r * 10);
        BitWriter bw;
        bw.ue(0);
        bw.se(8);
        bw.se(-4);
        bw.ue(0);
        ASSERT_EQ(t.parse(bw), 0);
        h264::reconstruct_macroblock(t.dec);
        const uint8_t* y = t.dec->py();
        for (int r = 0; r < 16; ++r)
            for (int x = 0; x < 16; ++x) {
                // Both clamps are exercised: the sample at (15, 0) points to (17, -1) and takes
                // (15, 0) of the reference, 45.
                int sx = x + 2 > 15 ? 15 : x + 2, sy = r - 1 < 0 ? 0 : r - 1;
                ASSERT_EQ(y[r * kWs + x], t.ry[sy * 16 + sx]) << x << "," << r;
            }
    }
    {
        // I_PCM samples arrive unchanged, with neither prediction nor residual added.
        Lone t(h264::kSliceI);
        BitWriter bw;
        write_pcm(bw, 384);
        ASSERT_EQ(t.parse(bw), 0);
        h264::reconstruct_macroblock(t.dec);
        for (int r = 0; r < 16; ++r)
            for (int x = 0; x < 16; ++x) ASSERT_EQ(t.dec->py()[r * kWs + x], uint8_t((r * 16 + x) * 7 + 1));
        for (int r = 0; r < 8; ++r)
            for (int x = 0; x < 8; ++x) {
                // The stream holds 256 luma samples, then 64 of Cb and 64 of Cr, hence the offsets
                // 256 and 320.
                ASSERT_EQ(t.dec->pu()[r * kWc + x], uint8_t((256 + r * 8 + x) * 7 + 1));
                ASSERT_EQ(t.dec->pv()[r * kWc + x], uint8_t((320 + r * 8 + x) * 7 + 1));
            }
    }
}

}  // namespace
