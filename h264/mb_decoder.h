// Internal state of the macroblock decoder: the current macroblock, the neighbour
// lines of two macroblock rows, the unfiltered edge samples kept for intra prediction
// and the work area. All of it lives in the block the decoder allocates at creation.
#pragma once

#include <cstddef>
#include <cstdint>

#include "h264/bitreader.h"
#include "h264/kernels/kernels.h"
#include "h264/slice_data.h"

namespace h264 {

enum MbKind : uint8_t {
    kMbP16x16 = 0, kMbP16x8, kMbP8x16, kMbP8x8, kMbP8x8Ref0,
    kMbI4x4, kMbI16x16, kMbIPcm, kMbPSkip
};
inline bool mb_is_intra(int kind) { return kind >= kMbI4x4 && kind <= kMbIPcm; }

// Error codes e of decode_slice_data (reported as 0x40000000 + e).
constexpr int kErrSyntax = 1;       // any syntax element out of range, truncated data
constexpr int kErrPMbType = -1;     // mb_type above 30 in a P slice

// What later macroblocks and the deblocking filter need of a finished macroblock.
// Blocks are in raster order inside the macroblock: luma 4x4 block (bx, by) at 4 * by
// + bx, 8x8 quadrant (qx, qy) at 2 * qy + qx.
struct MbInfo {
    int32_t addr;        // macroblock address; valid only with a matching pic_id
    uint32_t pic_id;     // picture the entry belongs to (0: none)
    uint32_t slice_id;   // slice the macroblock was decoded in
    uint8_t kind;        // MbKind
    uint8_t qp;          // QP for deblocking (0 for I_PCM)
    uint8_t qpc;         // chroma QP for deblocking
    uint8_t pad;
    uint16_t nz;         // bit r set when luma block r has coefficients (nnz[r] != 0)
    uint16_t pad2;
    int8_t i4mode[16];   // Intra4x4PredMode per block; only meaningful for kMbI4x4
    uint8_t nnz[24];     // total_coeff: luma 0..15, Cb 16..19, Cr 20..23 (2x2 raster)
    int8_t ref[4];       // ref_idx_l0 per quadrant, -1 for intra
    int32_t ref_pic[4];  // reference picture identity per quadrant, -1 for intra
    int16_t mv[16][2];   // quarter-sample vectors per luma block, 0 for intra
};

// Deblocking thresholds by qPav with the slice's FilterOffsetA/B folded in; tc0[q][bS]
// is tC0 for bS 1..3 and -1 for bS 0 (the kernels' "segment untouched").
struct DeblockTables {
    uint8_t alpha[52], beta[52];
    int8_t tc0[52][4];
    int offset_a, offset_b;
    bool ready;
};
// Rebuilds the tables when the offsets differ from those they hold.
void build_deblock_tables(DeblockTables* t, int offset_a, int offset_b);

// One macroblock as the parse step leaves it for reconstruction. What later macroblocks
// read as neighbours (kind, QP, Intra4x4 modes, total_coeff, references, vectors) is in
// the macroblock's MbInfo entry; the rest is here.
struct MbSyntax {
    int cbp;                 // coded_block_pattern: luma 8x8 bits 0..3, chroma << 4
    int i16_mode;            // Intra16x16PredMode
    int chroma_mode;         // intra_chroma_pred_mode
    uint8_t sub_type[4];     // sub_mb_type of P_8x8 and P_8x8ref0
    int luma_dc_total;       // total_coeff of the Intra16x16 DC block
    int chroma_dc_total[2];  // total_coeff of the Cb and Cr DC blocks

    // Coefficients, scaled by LevelScale as read (the DC blocks are scaled after their
    // inverse transform), raster order per 4x4 block. Kept all-zero between
    // macroblocks: the transform kernels clear what they consume.
    alignas(16) int16_t coef_y[16 * 16];
    alignas(16) int16_t coef_c[2][4 * 16];
    alignas(16) int16_t dc_y[16];
    alignas(16) int16_t dc_c[2][4];
    // I_PCM samples: 16x16 luma, then 8x8 Cb and 8x8 Cr, rows in order.
    uint8_t pcm[256 + 2 * 64];
};

// luma4x4BlkIdx -> block column / row (H.264 6.4.3).
inline constexpr uint8_t kBlkX[16] = {0, 1, 0, 1, 2, 3, 2, 3, 0, 1, 0, 1, 2, 3, 2, 3};
inline constexpr uint8_t kBlkY[16] = {0, 0, 1, 1, 0, 0, 1, 1, 2, 2, 3, 3, 2, 2, 3, 3};

struct MbDecoder {
    const DecoderKernels* k;
    int max_w, max_h;        // in macroblocks
    uint32_t pic_id;         // increases with every picture
    uint32_t slice_id;       // increases with every slice

    MbInfo* lines[2];        // neighbour lines, indexed by mb_y & 1, max_w entries each
    uint8_t* top_y[2];       // unfiltered bottom luma rows, by mb_y & 1, 16 * max_w
    uint8_t* top_u[2];       // unfiltered bottom chroma rows, 8 * max_w
    uint8_t* top_v[2];

    // Slice state.
    const SliceParams* sp;
    int qp;                  // running QPY
    int width, height;       // luma size of the picture being decoded (frame or field)
    bool field;

    // Current macroblock.
    int addr, mb_x, mb_y;
    int slice_first;         // first_mb_in_slice of the slice being decoded
    MbInfo* cur;
    const MbInfo* na;        // neighbours A (left), B (top), C (top right), D (top left),
    const MbInfo* nb;        // null when outside the picture or in another slice
    const MbInfo* nc;
    const MbInfo* nd;
    bool ia, ib, ic, id;     // the same neighbours as usable for intra prediction
    const MbInfo* dl;        // left and top neighbours for deblocking: decoded in this
    const MbInfo* dt;        // picture, and with idc 2 in this slice; else null
    DeblockTables db;

    // Work areas: the macroblock is reconstructed here with a border of unfiltered
    // neighbour samples (row 0, column kWorkX - 1), then written to the frame store.
    // Two of them alternate, so the last macroblock's unfiltered right column (the left
    // neighbour of intra prediction) is read where it was built.
    static constexpr int kWorkStride = 48, kWorkX = 16;
    static constexpr int kWorkCStride = 32, kWorkCX = 16;
    struct WorkArea {
        alignas(16) uint8_t y[17 * kWorkStride];
        alignas(16) uint8_t u[9 * kWorkCStride];
        alignas(16) uint8_t v[9 * kWorkCStride];
    };
    WorkArea work[2];
    WorkArea* w;             // the current macroblock's
    WorkArea* wp;            // the last finished macroblock's
    // The unfiltered right column of the last finished macroblock, the left neighbour of
    // intra prediction: in its work area, or in the reference picture a still
    // macroblock was copied from (reference pictures do not change while it is read).
    const uint8_t* left_y;
    const uint8_t* left_u;
    const uint8_t* left_v;
    ptrdiff_t left_ys, left_cs;
    // The current macroblock went straight to the frame store (a still copy of its
    // reference); the work area holds nothing of it.
    bool direct;
    // Bit i: reference i of the slice may be copied straight into the frame store (frame
    // slice without weights, a reference present that is not the picture itself).
    uint32_t direct_refs;
    uint8_t* py() { return w->y + kWorkStride + kWorkX; }
    uint8_t* pu() { return w->u + kWorkCStride + kWorkCX; }
    uint8_t* pv() { return w->v + kWorkCStride + kWorkCX; }

    MbSyntax mb;             // the current macroblock's, from parse to reconstruction

    // Edge-replicated reference block for fetches that cross the picture border.
    static constexpr int kEdgeStride = 32;
    alignas(16) uint8_t edge_buf[24 * kEdgeStride];
};

// mb_cavlc.cpp: one residual block (H.264 9.2). nc is the coeff_token context (-1 for
// chroma DC). Writes up to max_coeff levels as (scan position, level) pairs and
// returns total_coeff, or -1 on a syntax error.
int read_residual_block(BitReader& br, int nc, int max_coeff, uint8_t* pos, int32_t* level);
// The three code tables on their own: coeff_token gives TotalCoeff << 2 | TrailingOnes;
// total_zeros (max_coeff 4 selects the chroma DC table) and run_before their value;
// each -1 when no code matches.
int read_coeff_token(BitReader& br, int nc);
int read_total_zeros(BitReader& br, int total, int max_coeff);
int read_run_before(BitReader& br, int zeros_left);

// mb_layer.cpp: a coded macroblock is parsed, then reconstructed. *bad_i_type is set for
// an I-slice mb_type above 25, which is decoded as Intra16x16 all the same.
int decode_macroblock(MbDecoder* d, BitReader& br, bool* bad_i_type);
void decode_skip_macroblock(MbDecoder* d);
// The parse step (H.264 7.3.5): mb_type, prediction syntax, coded block pattern, QP delta
// and residual into d->mb and d->cur, with the motion vectors and Intra4x4 modes derived
// from their neighbours' as they are read. Returns 0 or an error code; nothing is
// reconstructed.
int parse_macroblock(MbDecoder* d, BitReader& br, bool* bad_i_type);

// mb_recon.cpp: the reconstruction step of a parsed macroblock: prediction, inverse
// transforms and the residual, into the work area.
void reconstruct_macroblock(MbDecoder* d);

// mb_mvpred.cpp
void predict_mv(const MbDecoder* d, int bx, int by, int bw, int bh, int ref, int shape, int16_t* mv);
void predict_skip_mv(const MbDecoder* d, int16_t* mv);
void predict_mv16x16(const MbDecoder* d, int ref, int16_t* mv);
enum MvShape : int { kShapeNone = 0, k16x8Top, k16x8Bottom, k8x16Left, k8x16Right };

// mb_intra.cpp
void load_intra_border(MbDecoder* d);
void predict_intra4x4_block(MbDecoder* d, int bx, int by, int mode);
void predict_intra16x16(MbDecoder* d);
void predict_intra_chroma(MbDecoder* d);

// mb_inter.cpp: predicts the partition of bw x bh luma samples at (bx, by) in 4x4
// block units from the quadrant's reference and the block's vector.
void predict_inter_partition(MbDecoder* d, int bx, int by, int bw, int bh);
// A one-motion macroblock without residual whose block is a plain copy of its reference
// (full-sample vector for luma and chroma, inside the picture, frame, no weights): copies
// it to the frame store with its unfiltered bottom row, points the left column at the
// reference, sets d->direct and returns true. Returns false, touching nothing, otherwise.
bool predict_still_direct(MbDecoder* d);

// mb_deblock.cpp
void deblock_macroblock(MbDecoder* d);

// A W x H block copy inlined where the macroblock code moves whole blocks (work area
// to frame store, still blocks): fixed sizes unroll into plain vector moves, cheaper
// than a call through the kernel table.
template <int W, int H>
inline void copy_rows(uint8_t* dst, ptrdiff_t ds, const uint8_t* src, ptrdiff_t ss) {
    for (int y = 0; y < H; ++y) __builtin_memcpy(dst + y * ds, src + y * ss, W);
}

// Chroma QP from qPI (H.264 Table 8-15), qpi clipped to 0..51 by the caller.
extern const uint8_t kChromaQp[52];
inline int chroma_qp(int qp, int offset) {
    int q = qp + offset;
    return kChromaQp[q < 0 ? 0 : (q > 51 ? 51 : q)];
}

}  // namespace h264
