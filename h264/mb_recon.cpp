// The reconstruction step of a macroblock: intra or inter prediction, the inverse
// transforms of its residual and their sum, built in the work area from what the parse
// step left in the macroblock's record (MbSyntax and its MbInfo entry).
#include <cstring>

#include "h264/mb_decoder.h"

namespace h264 {
namespace {

constexpr int kWs = MbDecoder::kWorkStride;
constexpr int kWc = MbDecoder::kWorkCStride;

// The 4x4 blocks with coefficients, by the bits of the macroblock's nz mask.
void add_luma_residual(MbDecoder* d) {
    const auto idct = d->k->idct4x4_add;
    uint8_t* py = d->py();
    int16_t* coef = d->mb.coef_y;
    for (unsigned m = d->cur->nz; m; m &= m - 1) {
        int r = __builtin_ctz(m);
        idct(py + (r >> 2) * 4 * kWs + (r & 3) * 4, kWs, coef + r * 16);
    }
}

// Chroma DC (H.264 8.5.11) and the four 4x4 blocks of each plane.
void add_chroma_residual(MbDecoder* d) {
    MbSyntax& mb = d->mb;
    if (!(mb.cbp >> 4)) return;
    const int qpc = d->cur->qpc;
    const DecoderKernels* k = d->k;
    const auto idct = k->idct4x4_add, dc_add = k->idct4x4_dc_add;
    const uint8_t* nnz = d->cur->nnz + 16;
    for (int c = 0; c < 2; ++c) {
        int16_t* coef = mb.coef_c[c];
        if (mb.chroma_dc_total[c]) k->chroma_dc_dequant(coef, mb.dc_c[c], qpc);
        uint8_t* base = c == 0 ? d->pu() : d->pv();
        for (int b = 0; b < 4; ++b) {
            uint8_t* dst = base + (b >> 1) * 4 * kWc + (b & 1) * 4;
            int16_t* co = coef + b * 16;
            if (nnz[4 * c + b]) idct(dst, kWc, co);
            else if (co[0]) dc_add(dst, kWc, co);
        }
    }
}

// Each 4x4 block is predicted from its reconstructed neighbours, so prediction and
// residual alternate block by block.
void reconstruct_intra4x4_luma(MbDecoder* d) {
    const MbInfo* cur = d->cur;
    for (int blk = 0; blk < 16; ++blk) {
        int bx = kBlkX[blk], by = kBlkY[blk], r = by * 4 + bx;
        predict_intra4x4_block(d, bx, by, cur->i4mode[r]);
        if (cur->nnz[r]) d->k->idct4x4_add(d->py() + by * 4 * kWs + bx * 4, kWs, d->mb.coef_y + r * 16);
    }
}

// With a luma DC block (H.264 8.5.10) every 4x4 block may carry a DC value; without
// one only the blocks with AC levels have a residual.
void reconstruct_intra16x16_luma(MbDecoder* d) {
    predict_intra16x16(d);
    if (!d->mb.luma_dc_total) {
        add_luma_residual(d);
        return;
    }
    const DecoderKernels* k = d->k;
    int16_t* coef = d->mb.coef_y;
    k->luma_dc_dequant(coef, d->mb.dc_y, d->cur->qp);
    const auto idct = k->idct4x4_add, dc_add = k->idct4x4_dc_add;
    const uint8_t* nnz = d->cur->nnz;
    uint8_t* py = d->py();
    for (int r = 0; r < 16; ++r) {
        uint8_t* dst = py + (r >> 2) * 4 * kWs + (r & 3) * 4;
        int16_t* c = coef + r * 16;
        if (nnz[r]) idct(dst, kWs, c);
        else if (c[0]) dc_add(dst, kWs, c);
    }
}

void predict_inter(MbDecoder* d, int kind) {
    switch (kind) {
    case kMbP16x16:
    case kMbPSkip: predict_inter_partition(d, 0, 0, 16, 16); break;
    case kMbP16x8:
        predict_inter_partition(d, 0, 0, 16, 8);
        predict_inter_partition(d, 0, 2, 16, 8);
        break;
    case kMbP8x16:
        predict_inter_partition(d, 0, 0, 8, 16);
        predict_inter_partition(d, 2, 0, 8, 16);
        break;
    default:
        for (int s = 0; s < 4; ++s) {
            int sx = (s & 1) * 2, sy = (s >> 1) * 2, t = d->mb.sub_type[s];
            int pw = (t == 0 || t == 1) ? 2 : 1, ph = (t == 0 || t == 2) ? 2 : 1;
            for (int py = 0; py < 2; py += ph)
                for (int px = 0; px < 2; px += pw) predict_inter_partition(d, sx + px, sy + py, pw * 4, ph * 4);
        }
    }
}

// I_PCM samples go to the work area as they are (H.264 8.3.5).
void copy_pcm(MbDecoder* d) {
    const uint8_t* s = d->mb.pcm;
    uint8_t* y = d->py();
    for (int r = 0; r < 16; ++r, s += 16) memcpy(y + r * kWs, s, 16);
    for (int p = 0; p < 2; ++p) {
        uint8_t* ch = p ? d->pv() : d->pu();
        for (int r = 0; r < 8; ++r, s += 8) memcpy(ch + r * kWc, s, 8);
    }
}

}  // namespace

void reconstruct_macroblock(MbDecoder* d) {
    const int kind = d->cur->kind;
    if (kind == kMbIPcm) {
        copy_pcm(d);
        return;
    }
    if (mb_is_intra(kind)) {
        load_intra_border(d);
        if (kind == kMbI4x4) reconstruct_intra4x4_luma(d);
        else reconstruct_intra16x16_luma(d);
        predict_intra_chroma(d);
    } else {
        predict_inter(d, kind);
        add_luma_residual(d);
    }
    add_chroma_residual(d);
}

}  // namespace h264
