// The CAVLC macroblock layer (H.264 7.3.5), the parse step of a macroblock: mb_type,
// prediction syntax, coded block pattern, QP delta and residual into the macroblock's
// record; mb_recon.cpp reconstructs from it.
#include <cstring>

#include "h264/mb_cavlc.h"
#include "h264/mb_decoder.h"

namespace h264 {
namespace {

// Table 9-4: coded_block_pattern by codeNum for intra 4x4 and inter macroblocks.
constexpr uint8_t kCbpIntra[48] = {47, 31, 15, 0,  23, 27, 29, 30, 7,  11, 13, 14, 39, 43, 45, 46,
                                   16, 3,  5,  10, 12, 19, 21, 26, 28, 35, 37, 42, 44, 1,  2,  4,
                                   8,  17, 18, 20, 24, 6,  9,  22, 25, 32, 33, 34, 36, 40, 38, 41};
constexpr uint8_t kCbpInter[48] = {0,  16, 1,  2,  4,  8,  32, 3,  5,  10, 12, 15, 47, 7,  11, 13,
                                   14, 6,  9,  31, 35, 37, 42, 44, 33, 34, 36, 40, 39, 43, 45, 46,
                                   17, 18, 20, 24, 19, 21, 26, 28, 23, 27, 29, 30, 22, 25, 38, 41};
// 4x4 scans (Table 8-13): scan index -> raster position.
constexpr uint8_t kZigzag[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};
constexpr uint8_t kFieldScan[16] = {0, 4, 1, 8, 12, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
// normAdjust4x4 (H.264 8.5.9) for m = QP % 6 by raster position.
constexpr uint8_t kNormAdjust[6][3] = {{10, 16, 13}, {11, 18, 14}, {13, 20, 16},
                                       {14, 23, 18}, {16, 25, 20}, {18, 29, 23}};

constexpr int norm_adjust(int m, int r) {
    int i = r >> 2, j = r & 3;
    if ((i & 1) == 0 && (j & 1) == 0) return kNormAdjust[m][0];
    if ((i & 1) && (j & 1)) return kNormAdjust[m][1];
    return kNormAdjust[m][2];
}

// LevelScale4x4 (H.264 8.5.12.1, flat) << (qP / 6) by qP and raster position: a level
// (|level| < 2^13 from CAVLC) times it fits 32 bits.
struct LevelScale {
    int32_t v[52][16];
    constexpr LevelScale() : v{} {
        for (int q = 0; q < 52; ++q)
            for (int r = 0; r < 16; ++r) v[q][r] = norm_adjust(q % 6, r) << (q / 6);
    }
};
constexpr LevelScale kLevelScale{};

inline int16_t sat16(int32_t v) {
    return static_cast<int16_t>(v < -32768 ? -32768 : (v > 32767 ? 32767 : v));
}

// The coeff_token contexts nC (H.264 9.2.1) of one macroblock, from total_coeff of the
// blocks left of and above each block: luma at (by + 1) * 5 + bx + 1, each chroma plane at
// (by + 1) * 3 + bx + 1, row 0 and column 0 holding the neighbour macroblocks' blocks or
// kNoBlock where that neighbour is not available. Blocks fill in as they are read.
constexpr uint8_t kNoBlock = 64;  // above any total_coeff; 64 & 63 == 0

struct NcCache {
    uint8_t y[25];
    uint8_t c[2][9];
};

inline int nc_of(int a, int b) {
    // Both available: (a + b + 1) >> 1; one: that one; none: 0.
    const int both = ((a | b) & kNoBlock) ? 0 : 1;
    return ((a & 63) + (b & 63) + both) >> both;
}

void load_nc_cache(const MbDecoder* d, NcCache* nc) {
    memset(nc, 0, sizeof *nc);
    const MbInfo* a = d->na;
    const MbInfo* b = d->nb;
    for (int i = 0; i < 4; ++i) {
        nc->y[(i + 1) * 5] = a ? a->nnz[i * 4 + 3] : kNoBlock;
        nc->y[1 + i] = b ? b->nnz[12 + i] : kNoBlock;
    }
    nc->y[0] = kNoBlock;
    for (int c = 0; c < 2; ++c) {
        const int base = 16 + 4 * c;
        for (int i = 0; i < 2; ++i) {
            nc->c[c][(i + 1) * 3] = a ? a->nnz[base + i * 2 + 1] : kNoBlock;
            nc->c[c][1 + i] = b ? b->nnz[base + 2 + i] : kNoBlock;
        }
        nc->c[c][0] = kNoBlock;
    }
}

inline int luma_nc(const NcCache& nc, int bx, int by) {
    return nc_of(nc.y[(by + 1) * 5 + bx], nc.y[by * 5 + bx + 1]);
}
inline int chroma_nc(const NcCache& nc, int c, int bx, int by) {
    return nc_of(nc.c[c][(by + 1) * 3 + bx], nc.c[c][by * 3 + bx + 1]);
}

void clear_coefficients(MbSyntax* mb) {
    memset(mb->coef_y, 0, sizeof mb->coef_y);
    memset(mb->coef_c, 0, sizeof mb->coef_c);
    memset(mb->dc_y, 0, sizeof mb->dc_y);
    memset(mb->dc_c, 0, sizeof mb->dc_c);
}

// Residual (H.264 7.3.5.3) in three parts that share the bit reader and the nC cache:
// the reader is the caller's local copy, and the parts are inlined into one function so
// that it stays in registers. Levels go straight into the coefficient blocks, scaled.

// The Intra16x16 DC block: its total_coeff, or -1.
inline __attribute__((always_inline)) int read_luma_dc(MbDecoder* d, BitReader& br, const NcCache& ncc,
                                                        const uint8_t* scan) {
    int16_t* dc = d->mb.dc_y;
    return cavlc::residual_block(br, luma_nc(ncc, 0, 0), 16, [dc, scan](int, int p, int32_t v) {
        dc[scan[p]] = sat16(v);
    });
}

// The 4x4 luma blocks of the 8x8 quadrants coded in cbp; 15 AC levels each for
// Intra16x16, 16 otherwise. Sets total_coeff and the nz mask.
inline __attribute__((always_inline)) int read_luma_blocks(MbDecoder* d, BitReader& br, NcCache& ncc,
                                                            const uint8_t* scan, const int32_t* scale,
                                                            bool i16) {
    MbInfo* cur = d->cur;
    const int cbp = d->mb.cbp;
    unsigned nz = 0;
    for (int b8 = 0; b8 < 4; ++b8) {
        if (!(cbp & (1 << b8))) continue;
        for (int b4 = 0; b4 < 4; ++b4) {
            int blk = b8 * 4 + b4, bx = kBlkX[blk], by = kBlkY[blk], r = by * 4 + bx;
            int16_t* c = d->mb.coef_y + r * 16;
            int n;
            if (i16) {
                n = cavlc::residual_block(br, luma_nc(ncc, bx, by), 15, [c, scan, scale](int, int p, int32_t v) {
                    int rr = scan[p + 1];
                    c[rr] = sat16(v * scale[rr]);
                });
            } else {
                n = cavlc::residual_block(br, luma_nc(ncc, bx, by), 16, [c, scan, scale](int, int p, int32_t v) {
                    int rr = scan[p];
                    c[rr] = sat16(v * scale[rr]);
                });
            }
            if (n < 0) return kErrSyntax;
            cur->nnz[r] = static_cast<uint8_t>(n);
            ncc.y[(by + 1) * 5 + bx + 1] = static_cast<uint8_t>(n);
            nz |= unsigned(n != 0) << r;
        }
    }
    cur->nz = static_cast<uint16_t>(nz);
    return 0;
}

// Both chroma DC blocks when cbp's chroma part is 1 or 2, then the AC blocks when it is 2.
inline __attribute__((always_inline)) int read_chroma_blocks(MbDecoder* d, BitReader& br, NcCache& ncc,
                                                              const uint8_t* scan, int qp) {
    MbSyntax* mb = &d->mb;
    const int cbp_c = mb->cbp >> 4;
    if (!cbp_c) return 0;
    for (int c = 0; c < 2; ++c) {
        int16_t* dc = mb->dc_c[c];
        int n = cavlc::residual_block(br, -1, 4, [dc](int, int p, int32_t v) { dc[p] = sat16(v); });
        if (n < 0) return kErrSyntax;
        mb->chroma_dc_total[c] = n;
    }
    if (!(cbp_c & 2)) return 0;
    const int32_t* cscale = kLevelScale.v[chroma_qp(qp, d->sp->chroma_qp_index_offset)];
    for (int c = 0; c < 2; ++c)
        for (int b = 0; b < 4; ++b) {
            int bx = b & 1, by = b >> 1;
            int16_t* cc = mb->coef_c[c] + b * 16;
            int n = cavlc::residual_block(br, chroma_nc(ncc, c, bx, by), 15, [cc, scan, cscale](int, int p, int32_t v) {
                int rr = scan[p + 1];
                cc[rr] = sat16(v * cscale[rr]);
            });
            if (n < 0) return kErrSyntax;
            d->cur->nnz[16 + 4 * c + b] = static_cast<uint8_t>(n);
            ncc.c[c][(by + 1) * 3 + bx + 1] = static_cast<uint8_t>(n);
        }
    return 0;
}

inline __attribute__((always_inline)) int read_residual(MbDecoder* d, BitReader& br, bool i16) {
    const uint8_t* scan = d->field ? kFieldScan : kZigzag;
    const int qp = d->qp;
    NcCache ncc;
    load_nc_cache(d, &ncc);
    if (i16) {
        int n = read_luma_dc(d, br, ncc, scan);
        if (n < 0) return kErrSyntax;
        d->mb.luma_dc_total = n;
    }
    if (read_luma_blocks(d, br, ncc, scan, kLevelScale.v[qp], i16)) return kErrSyntax;
    return read_chroma_blocks(d, br, ncc, scan, qp);
}

// The whole residual; on a syntax error the coefficient blocks are cleared again.
int parse_residual(MbDecoder* d, BitReader& in, bool i16) {
    BitReader br = in;  // a local copy stays in registers
    int e = read_residual(d, br, i16);
    in = br;
    if (e || br.overrun()) {
        clear_coefficients(&d->mb);
        return kErrSyntax;
    }
    return 0;
}

int predicted_intra4x4_mode(const MbDecoder* d, int bx, int by) {
    bool ci = d->sp->constrained_intra_pred;
    int ma = 2, mb = 2;
    if (bx > 0) {
        ma = d->cur->i4mode[by * 4 + bx - 1];
    } else {
        const MbInfo* n = d->na;
        if (!n || (ci && !mb_is_intra(n->kind))) return 2;
        ma = n->kind == kMbI4x4 ? n->i4mode[by * 4 + 3] : 2;
    }
    if (by > 0) {
        mb = d->cur->i4mode[(by - 1) * 4 + bx];
    } else {
        const MbInfo* n = d->nb;
        if (!n || (ci && !mb_is_intra(n->kind))) return 2;
        mb = n->kind == kMbI4x4 ? n->i4mode[12 + bx] : 2;
    }
    return ma < mb ? ma : mb;
}

void set_intra_motion(MbInfo* cur) {
    for (int q = 0; q < 4; ++q) {
        cur->ref[q] = -1;
        cur->ref_pic[q] = -1;
    }
    memset(cur->mv, 0, sizeof cur->mv);
}

void set_partition_motion(MbInfo* cur, int bx, int by, int bw, int bh, const int16_t* mv) {
    for (int y = by; y < by + bh; ++y)
        for (int x = bx; x < bx + bw; ++x) {
            cur->mv[y * 4 + x][0] = mv[0];
            cur->mv[y * 4 + x][1] = mv[1];
        }
}

inline int16_t add_mv(int16_t pred, int32_t mvd) {
    return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(pred) + static_cast<uint32_t>(mvd)));
}

void set_ref(MbDecoder* d, int q, uint32_t ref) {
    d->cur->ref[q] = static_cast<int8_t>(ref);
    d->cur->ref_pic[q] = d->sp->ref_list[ref].ref_id;
}

uint32_t read_ref_idx(MbDecoder* d, BitReader& br) {
    int n = d->sp->num_ref_idx_active;
    uint32_t v = br.te(n > 1 ? static_cast<uint32_t>(n - 1) : 1u);
    return v > 31 ? 31 : v;
}

// The motion vector of a partition: its prediction plus the mvd_l0 read now.
inline void read_partition_mv(MbDecoder* d, BitReader& br, int bx, int by, int bw, int bh, int ref,
                              int shape) {
    int16_t mv[2];
    if (bw == 4 && bh == 4) predict_mv16x16(d, ref, mv);  // the common case has its own path
    else predict_mv(d, bx, by, bw, bh, ref, shape, mv);
    int32_t mx = br.se(), my = br.se();
    mv[0] = add_mv(mv[0], mx);
    mv[1] = add_mv(mv[1], my);
    set_partition_motion(d->cur, bx, by, bw, bh, mv);
}

// P_8x8 and P_8x8ref0 (H.264 7.3.5.2): sub_mb_type, ref_idx_l0 and the vectors of each
// sub-macroblock partition, in that order.
int parse_sub_partitions(MbDecoder* d, BitReader& br, int kind) {
    uint8_t* sub_type = d->mb.sub_type;
    for (int s = 0; s < 4; ++s) {
        uint32_t t = br.ue();
        if (t > 3) return kErrSyntax;
        sub_type[s] = static_cast<uint8_t>(t);
    }
    const bool read_refs = d->sp->num_ref_idx_active > 1 && kind == kMbP8x8;
    for (int s = 0; s < 4; ++s) set_ref(d, s, read_refs ? read_ref_idx(d, br) : 0);
    for (int s = 0; s < 4; ++s) {
        int sx = (s & 1) * 2, sy = (s >> 1) * 2, t = sub_type[s];
        int pw = (t == 0 || t == 1) ? 2 : 1, ph = (t == 0 || t == 2) ? 2 : 1;
        for (int py = 0; py < 2; py += ph)
            for (int px = 0; px < 2; px += pw)
                read_partition_mv(d, br, sx + px, sy + py, pw, ph, d->cur->ref[s], kShapeNone);
    }
    return 0;
}

// P_L0_16x16, P_L0_L0_16x8 and P_L0_L0_8x16 (H.264 7.3.5.1): the partitions' ref_idx_l0,
// then their vectors.
void parse_partitions(MbDecoder* d, BitReader& br, int kind) {
    const bool read_refs = d->sp->num_ref_idx_active > 1;
    const int parts = kind == kMbP16x16 ? 1 : 2;
    uint32_t refs[2] = {0, 0};
    for (int p = 0; p < parts; ++p) refs[p] = read_refs ? read_ref_idx(d, br) : 0;
    if (kind == kMbP16x16) {
        for (int q = 0; q < 4; ++q) set_ref(d, q, refs[0]);
    } else if (kind == kMbP16x8) {
        set_ref(d, 0, refs[0]); set_ref(d, 1, refs[0]);
        set_ref(d, 2, refs[1]); set_ref(d, 3, refs[1]);
    } else {
        set_ref(d, 0, refs[0]); set_ref(d, 2, refs[0]);
        set_ref(d, 1, refs[1]); set_ref(d, 3, refs[1]);
    }
    for (int p = 0; p < parts; ++p) {
        int bx = 0, by = 0, bw = 4, bh = 4, shape = kShapeNone;
        if (kind == kMbP16x8) { by = 2 * p; bh = 2; shape = p ? k16x8Bottom : k16x8Top; }
        if (kind == kMbP8x16) { bx = 2 * p; bw = 2; shape = p ? k8x16Right : k8x16Left; }
        read_partition_mv(d, br, bx, by, bw, bh, static_cast<int>(refs[p]), shape);
    }
}

// Prediction syntax of an inter macroblock with its references and motion vectors.
int parse_inter(MbDecoder* d, BitReader& br, int kind) {
    if (kind == kMbP8x8 || kind == kMbP8x8Ref0) return parse_sub_partitions(d, br, kind);
    parse_partitions(d, br, kind);
    return 0;
}

// Prediction syntax of an intra macroblock (H.264 7.3.5.1): the Intra4x4 modes, derived
// from their predictions as they are read (8.3.1.1), and intra_chroma_pred_mode.
int parse_intra(MbDecoder* d, BitReader& br, int kind) {
    MbInfo* cur = d->cur;
    if (kind == kMbI4x4) {
        for (int blk = 0; blk < 16; ++blk) {
            int bx = kBlkX[blk], by = kBlkY[blk];
            int pred = predicted_intra4x4_mode(d, bx, by);
            int mode = pred;
            if (!br.u1()) {
                int rem = static_cast<int>(br.u(3));
                mode = rem < pred ? rem : rem + 1;
            }
            cur->i4mode[by * 4 + bx] = static_cast<int8_t>(mode);
        }
    }
    uint32_t cm = br.ue();
    if (cm > 3) return kErrSyntax;
    d->mb.chroma_mode = static_cast<int>(cm);
    set_intra_motion(cur);
    return 0;
}

// mb_type (Tables 7-11, 7-13) to the macroblock's kind, or kErrPMbType. An Intra16x16
// type also gives Intra16x16PredMode and the coded block pattern.
int read_mb_type(MbDecoder* d, BitReader& br, bool* bad_i_type) {
    uint32_t mb_type = br.ue();
    int i16_type;
    if (d->sp->slice_class == kSliceP) {
        if (mb_type > 30) return kErrPMbType;
        if (mb_type < 5) return static_cast<int>(mb_type);
        if (mb_type == 5) return kMbI4x4;
        if (mb_type == 30) return kMbIPcm;
        i16_type = static_cast<int>(mb_type) - 6;
    } else {
        if (mb_type == 0) return kMbI4x4;
        if (mb_type == 25) return kMbIPcm;
        if (mb_type > 25) *bad_i_type = true;
        // Out-of-range types keep the Table 7-11 formulas, each field kept in range.
        uint32_t t = mb_type - 1;
        i16_type = static_cast<int>((t & 3) + 4 * ((t >> 2) % 3) + (t >= 12 ? 12 : 0));
    }
    d->mb.i16_mode = i16_type & 3;
    d->mb.cbp = (((i16_type >> 2) % 3) << 4) | (i16_type >= 12 ? 15 : 0);
    return kMbI16x16;
}

// coded_block_pattern (Table 9-4) of a macroblock other than Intra16x16.
int read_coded_block_pattern(MbDecoder* d, BitReader& br, int kind) {
    uint32_t code = br.ue();
    if (code > 47) return kErrSyntax;
    d->mb.cbp = mb_is_intra(kind) ? kCbpIntra[code] : kCbpInter[code];
    return 0;
}

// mb_qp_delta: QPY wraps modulo 52 (H.264 7.4.5, 8-323).
void read_qp_delta(MbDecoder* d, BitReader& br) {
    int32_t delta = br.se();
    int64_t q = (static_cast<int64_t>(d->qp) + delta) % 52;
    d->qp = static_cast<int>(q < 0 ? q + 52 : q);
}

void finish_info(MbDecoder* d, int kind) {
    MbInfo* cur = d->cur;
    cur->kind = static_cast<uint8_t>(kind);
    int qp = kind == kMbIPcm ? 0 : d->qp;
    cur->qp = static_cast<uint8_t>(qp);
    cur->qpc = static_cast<uint8_t>(chroma_qp(qp, d->sp->chroma_qp_index_offset));
}

// I_PCM: byte-aligned samples, kept for reconstruction; every block counts as coded.
int parse_pcm(MbDecoder* d, BitReader& br) {
    MbInfo* cur = d->cur;
    br.align();
    uint8_t* pcm = d->mb.pcm;
    for (size_t i = 0; i < sizeof d->mb.pcm; ++i) pcm[i] = static_cast<uint8_t>(br.u(8));
    if (br.overrun()) return kErrSyntax;
    memset(cur->nnz, 16, sizeof cur->nnz);
    cur->nz = 0xffff;
    set_intra_motion(cur);
    d->mb.cbp = 0;
    finish_info(d, kMbIPcm);
    return 0;
}

// P_Skip (H.264 8.4.1.1): reference 0 and the predicted vector, no residual.
void infer_skip(MbDecoder* d) {
    MbInfo* cur = d->cur;
    memset(cur->nnz, 0, sizeof cur->nnz);
    cur->nz = 0;
    memset(cur->ref, 0, sizeof cur->ref);
    int32_t id = d->sp->ref_list[0].ref_id;
    for (int q = 0; q < 4; ++q) cur->ref_pic[q] = id;
    int16_t mv[2];
    predict_skip_mv(d, mv);
    uint32_t w;
    memcpy(&w, mv, 4);
    for (int b = 0; b < 16; ++b) memcpy(cur->mv[b], &w, 4);
    d->mb.cbp = 0;
    finish_info(d, kMbPSkip);
}

}  // namespace

int parse_macroblock(MbDecoder* d, BitReader& br, bool* bad_i_type) {
    MbInfo* cur = d->cur;
    const int kind = read_mb_type(d, br, bad_i_type);
    if (kind < 0) return kind;
    memset(cur->nnz, 0, sizeof cur->nnz);
    cur->nz = 0;
    if (kind == kMbIPcm) return parse_pcm(d, br);

    int e = mb_is_intra(kind) ? parse_intra(d, br, kind) : parse_inter(d, br, kind);
    if (!e && kind != kMbI16x16) e = read_coded_block_pattern(d, br, kind);
    if (e) return e;
    if (d->mb.cbp || kind == kMbI16x16) {
        read_qp_delta(d, br);
        if (parse_residual(d, br, kind == kMbI16x16)) return kErrSyntax;
    }
    if (br.overrun()) return kErrSyntax;
    finish_info(d, kind);
    return 0;
}

int decode_macroblock(MbDecoder* d, BitReader& br, bool* bad_i_type) {
    int e = parse_macroblock(d, br, bad_i_type);
    if (e) return e;
    // Without a residual a still 16x16 block is its reference's copy.
    if (d->cur->kind == kMbP16x16 && d->mb.cbp == 0 && predict_still_direct(d)) return 0;
    reconstruct_macroblock(d);
    return 0;
}

void decode_skip_macroblock(MbDecoder* d) {
    infer_skip(d);
    // Nothing to add: the prediction is the macroblock.
    if (!predict_still_direct(d)) predict_inter_partition(d, 0, 0, 16, 16);
}

}  // namespace h264
