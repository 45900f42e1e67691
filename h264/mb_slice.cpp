// The macroblock loop of one slice: set-up, skip runs, finishing each macroblock
// (edge samples, deblocking, write-out) and the end-of-picture rule.
#include <cstddef>
#include <cstring>
#include <new>

#include "h264/mb_decoder.h"

namespace h264 {
namespace {

constexpr size_t align16(size_t n) { return (n + 15) & ~size_t(15); }

// Saves the unfiltered bottom row for intra prediction of later macroblocks (the right
// column stays in the work area, which the next macroblock does not reuse), then writes
// the work area to the frame store. A macroblock already in the frame store did both.
void store_macroblock(MbDecoder* d) {
    const SliceParams& sp = *d->sp;
    const ptrdiff_t ys = sp.luma_stride, cs = sp.chroma_stride;
    // The frame store was last written pictures ago: fetch a quarter of the rows of the
    // macroblock four ahead (rows 4q..4q+3 for q = mb_x & 3, so four macroblocks cover
    // its lines), so that its stores do not wait for their lines.
    int tx = d->mb_x + 4, ty = d->mb_y;
    if (tx >= sp.pic_width_in_mbs) {
        tx -= sp.pic_width_in_mbs;
        ++ty;
    }
    if (ty < sp.pic_height_in_mbs) {
        const int q = d->mb_x & 3;
        const uint8_t* ay = sp.y + (ptrdiff_t)(ty * 16 + q * 4) * ys + tx * 16;
        for (int i = 0; i < 4; ++i) __builtin_prefetch(ay + i * ys, 1);
        const ptrdiff_t co = (ptrdiff_t)(ty * 8 + q * 2) * cs + tx * 8;
        __builtin_prefetch(sp.u + co, 1);
        __builtin_prefetch(sp.u + co + cs, 1);
        __builtin_prefetch(sp.v + co, 1);
        __builtin_prefetch(sp.v + co + cs, 1);
    }
    if (d->direct) return;
    constexpr int ws = MbDecoder::kWorkStride, wc = MbDecoder::kWorkCStride;
    uint8_t* fy = sp.y + (ptrdiff_t)d->mb_y * 16 * ys + d->mb_x * 16;
    uint8_t* fu = sp.u + (ptrdiff_t)d->mb_y * 8 * cs + d->mb_x * 8;
    uint8_t* fv = sp.v + (ptrdiff_t)d->mb_y * 8 * cs + d->mb_x * 8;
    const uint8_t* y = d->py();
    const uint8_t* u = d->pu();
    const uint8_t* v = d->pv();
    int row = d->mb_y & 1;
    memcpy(d->top_y[row] + d->mb_x * 16, y + 15 * ws, 16);
    memcpy(d->top_u[row] + d->mb_x * 8, u + 7 * wc, 8);
    memcpy(d->top_v[row] + d->mb_x * 8, v + 7 * wc, 8);
    copy_rows<16, 16>(fy, ys, y, ws);
    copy_rows<8, 8>(fu, cs, u, wc);
    copy_rows<8, 8>(fv, cs, v, wc);
    d->left_y = y + 15;
    d->left_u = u + 7;
    d->left_v = v + 7;
    d->left_ys = ws;
    d->left_cs = wc;
}

// Neighbour entries of the current macroblock; mb_x and mb_y are kept up to date by the
// loop. An entry of another slice is tested by its addr and pic_id, side by side and
// compared as one word.
inline uint64_t entry_key(const MbInfo& e) {
    uint64_t k;
    memcpy(&k, &e.addr, sizeof k);
    return k;
}
inline uint64_t make_key(int addr, uint32_t pic) {
    return static_cast<uint64_t>(pic) << 32 | static_cast<uint32_t>(addr);
}
static_assert(offsetof(MbInfo, pic_id) == offsetof(MbInfo, addr) + 4, "addr and pic_id form one key");

[[gnu::always_inline]] inline void begin_macroblock(MbDecoder* d) {
    const int w = d->sp->pic_width_in_mbs, x = d->mb_x, y = d->mb_y, addr = d->addr;
    const uint32_t pic = d->pic_id;
    MbInfo* row = d->lines[y & 1];
    const MbInfo* up = d->lines[(y - 1) & 1];
    // Available for prediction (H.264 6.4.8): inside the picture and in this slice, i.e.
    // at an address from the slice's first macroblock on; those were all decoded just
    // before this one.
    const int first = d->slice_first;
    const int above = addr - w;
    MbInfo* cur = &row[x];
    d->cur = cur;
    cur->addr = -1;  // not a valid neighbour until finished
    cur->pic_id = 0;
    if (x > 0 && x + 1 < w && above - 1 >= first) {
        // Inside the slice with all four neighbours, the usual case (y > 0 follows from
        // above - 1 >= first >= 0): deblocking sees the same left and top ones.
        d->na = d->dl = &row[x - 1];
        d->nb = d->dt = &up[x];
        d->nc = &up[x + 1];
        d->nd = &up[x - 1];
        if (d->sp->constrained_intra_pred) {
            d->ia = mb_is_intra(d->na->kind);
            d->ib = mb_is_intra(d->nb->kind);
            d->ic = mb_is_intra(d->nc->kind);
            d->id = mb_is_intra(d->nd->kind);
        } else {
            d->ia = d->ib = d->ic = d->id = true;
        }
        return;
    }
    const bool has_a = x > 0 && addr - 1 >= first;
    const bool has_b = y > 0 && above >= first;
    d->na = has_a ? &row[x - 1] : nullptr;
    d->nb = has_b ? &up[x] : nullptr;
    d->nc = y > 0 && x + 1 < w && above + 1 >= first ? &up[x + 1] : nullptr;
    d->nd = y > 0 && x > 0 && above - 1 >= first ? &up[x - 1] : nullptr;
    if (d->sp->disable_deblocking_filter_idc == 2) {
        d->dl = d->na;
        d->dt = d->nb;
    } else {
        // Deblocking also crosses into other slices of this picture: an entry counts when
        // it holds the expected address of this picture (a lost slice leaves older ones).
        d->dl = has_a ? d->na
                      : (x > 0 && entry_key(row[x - 1]) == make_key(addr - 1, pic) ? &row[x - 1] : nullptr);
        d->dt = has_b ? d->nb : (y > 0 && entry_key(up[x]) == make_key(above, pic) ? &up[x] : nullptr);
    }
    if (d->sp->constrained_intra_pred) {
        d->ia = d->na && mb_is_intra(d->na->kind);
        d->ib = d->nb && mb_is_intra(d->nb->kind);
        d->ic = d->nc && mb_is_intra(d->nc->kind);
        d->id = d->nd && mb_is_intra(d->nd->kind);
    } else {
        d->ia = d->na != nullptr;
        d->ib = d->nb != nullptr;
        d->ic = d->nc != nullptr;
        d->id = d->nd != nullptr;
    }
}

[[gnu::always_inline]] inline void finish_macroblock(MbDecoder* d, int* mb_count) {
    MbInfo* c = d->cur;
    c->slice_id = d->slice_id;
    store_macroblock(d);
    c->pic_id = d->pic_id;
    c->addr = d->addr;
    if (d->sp->disable_deblocking_filter_idc != 1) deblock_macroblock(d);
    d->direct = false;
    MbDecoder::WorkArea* w = d->w;
    d->w = d->wp;
    d->wp = w;
    ++d->addr;
    if (++d->mb_x == d->sp->pic_width_in_mbs) {
        d->mb_x = 0;
        ++d->mb_y;
    }
    ++*mb_count;
}

}  // namespace

const uint8_t kChromaQp[52] = {
    0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17,
    18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 29, 30, 31, 32, 32, 33,
    34, 34, 35, 35, 36, 36, 37, 37, 37, 38, 38, 38, 39, 39, 39, 39};

size_t mb_decoder_size(int max_width_mbs, int max_height_mbs) {
    size_t w = max_width_mbs > 0 ? static_cast<size_t>(max_width_mbs) : 1;
    (void)max_height_mbs;  // two macroblock rows are kept, whatever the height
    return align16(sizeof(MbDecoder)) + 2 * align16(w * sizeof(MbInfo)) + 2 * align16(w * 16) +
           4 * align16(w * 8);
}

MbDecoder* mb_decoder_init(void* mem, int max_width_mbs, int max_height_mbs, const DecoderKernels* kernels) {
    uint8_t* p = static_cast<uint8_t*>(mem);
    size_t w = max_width_mbs > 0 ? static_cast<size_t>(max_width_mbs) : 1;
    MbDecoder* d = new (p) MbDecoder{};
    p += align16(sizeof(MbDecoder));
    d->k = kernels;
    d->w = &d->work[0];
    d->wp = &d->work[1];
    d->max_w = static_cast<int>(w);
    d->max_h = max_height_mbs;
    d->left_y = d->wp->y + MbDecoder::kWorkStride + MbDecoder::kWorkX + 15;
    d->left_u = d->wp->u + MbDecoder::kWorkCStride + MbDecoder::kWorkCX + 7;
    d->left_v = d->wp->v + MbDecoder::kWorkCStride + MbDecoder::kWorkCX + 7;
    d->left_ys = MbDecoder::kWorkStride;
    d->left_cs = MbDecoder::kWorkCStride;
    for (int i = 0; i < 2; ++i) {
        d->lines[i] = reinterpret_cast<MbInfo*>(p);
        memset(d->lines[i], 0, w * sizeof(MbInfo));
        p += align16(w * sizeof(MbInfo));
    }
    for (int i = 0; i < 2; ++i) {
        d->top_y[i] = p;
        p += align16(w * 16);
    }
    for (int i = 0; i < 2; ++i) {
        d->top_u[i] = p;
        p += align16(w * 8);
        d->top_v[i] = p;
        p += align16(w * 8);
    }
    return d;
}

void mb_decoder_start_picture(MbDecoder* d, const SliceParams& first_slice) {
    (void)first_slice;
    ++d->pic_id;
    if (d->pic_id == 0) ++d->pic_id;  // 0 marks entries of no picture
}

int decode_slice_data(MbDecoder* d, BitReader& br, const SliceParams& sp, int* mb_count) {
    // A picture the instance was not sized for is refused rather than written past its
    // frame store.
    if (sp.pic_width_in_mbs <= 0 || sp.pic_width_in_mbs > d->max_w || sp.pic_height_in_mbs <= 0 ||
        (d->max_h > 0 && sp.pic_height_in_mbs > d->max_h) ||
        sp.pic_size_in_mbs != sp.pic_width_in_mbs * sp.pic_height_in_mbs || !sp.y || !sp.u || !sp.v ||
        sp.luma_stride < sp.pic_width_in_mbs * 16 || sp.chroma_stride < sp.pic_width_in_mbs * 8)
        return kErrSyntax;
    if (sp.first_mb_in_slice < 0 || sp.first_mb_in_slice >= sp.pic_size_in_mbs) return kErrSyntax;
    if (sp.slice_class == kSliceP && !sp.ref_list) return kErrSyntax;

    d->sp = &sp;
    ++d->slice_id;  // earlier slices' macroblocks become unavailable for prediction
    if (d->slice_id == 0) ++d->slice_id;
    d->qp = sp.slice_qp < 0 ? 0 : (sp.slice_qp > 51 ? 51 : sp.slice_qp);
    d->width = sp.pic_width_in_mbs * 16;
    d->height = sp.pic_height_in_mbs * 16;
    d->field = sp.structure != kFrame;
    d->addr = sp.first_mb_in_slice;
    d->slice_first = sp.first_mb_in_slice;
    d->mb_x = d->addr % sp.pic_width_in_mbs;
    d->mb_y = d->addr / sp.pic_width_in_mbs;
    if (sp.disable_deblocking_filter_idc != 1)
        build_deblock_tables(&d->db, sp.filter_offset_a, sp.filter_offset_b);
    const int size = sp.pic_size_in_mbs;
    d->direct_refs = 0;
    if (sp.slice_class == kSliceP && sp.structure == kFrame && !sp.weighted_pred) {
        // The left column of a still macroblock is read from its reference after the
        // macroblock is deblocked, so the reference must not be the picture itself.
        for (int i = 0; i < 32; ++i) {  // ref_idx_l0 is read up to 31
            const RefPic& r = sp.ref_list[i];
            if (r.y && r.u && r.v && r.y != sp.y && r.u != sp.u && r.v != sp.v) d->direct_refs |= 1u << i;
        }
    }

    if (sp.slice_class != kSliceP) {
        for (;;) {
            begin_macroblock(d);
            bool bad_type = false;
            int e = decode_macroblock(d, br, &bad_type);
            if (e) return e;
            finish_macroblock(d, mb_count);
            if (bad_type) return kErrSyntax;
            if (d->addr >= size || !br.more_rbsp_data()) return 0;
        }
    }
    for (;;) {
        uint32_t run = br.ue();
        if (br.overrun()) return kErrSyntax;
        if (static_cast<uint64_t>(d->addr) + run > static_cast<uint64_t>(size)) return kErrSyntax;
        for (uint32_t i = 0; i < run; ++i) {
            begin_macroblock(d);
            decode_skip_macroblock(d);
            finish_macroblock(d, mb_count);
        }
        if (d->addr >= size || !br.more_rbsp_data()) return 0;
        begin_macroblock(d);
        bool bad_type = false;
        int e = decode_macroblock(d, br, &bad_type);
        if (e) return e;
        finish_macroblock(d, mb_count);
        if (d->addr >= size || !br.more_rbsp_data()) return 0;
    }
}

}  // namespace h264
