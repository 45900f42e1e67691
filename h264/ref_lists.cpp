// RefPicList0 of P slices (H.264 8.2.4): picture numbers, initialisation for frames
// (8.2.4.2.1) and fields (8.2.4.2.5), and modification (8.2.4.3).
#include <algorithm>

#include "h264/decoder_internal.h"

namespace h264 {
namespace {

// Builds the list of reference pictures that a P slice predicts from, for frames and for single
// fields. build_ref_list collects the marked DPB entries, sorts them, has alternate_fields
// interleave the parities when a field is decoded, applies the reordering commands of the slice,
// and finally turns each Cand into plane pointers in d.ref_list. A Cand pairs a DPB index with a
// parity mask that uses the same bits as short_ref and long_ref. d.sh, d.cur and the active SPS
// must be set before the call.
struct Cand {
    int entry = -1;  // -1: no picture
    int bit = 3;     // 3 frame, 1 top field, 2 bottom field
};

int parity_bit(int structure) { return structure == kTopField ? 1 : structure == kBottomField ? 2 : 3; }

// Alternates the fields of an ordered frame list, starting with the current parity.
int alternate_fields(const Decoder& d, const int* frames, int n, bool long_term, int cur_bit, Cand* out) {
    int count = 0;
    int i_same = 0, i_opp = 0;
    // Swaps 1 and 2, so cur_bit has to be a single field; a frame's 3 would give 0.
    int opp_bit = 3 ^ cur_bit;
    auto has = [&](int idx, int bit) {
        const DpbEntry& e = d.entries[frames[idx]];
        return ((long_term ? e.long_ref : e.short_ref) & bit) != 0;
    };
    bool take_same = true;
    while (true) {
        while (i_same < n && !has(i_same, cur_bit)) i_same++;
        while (i_opp < n && !has(i_opp, opp_bit)) i_opp++;
        if (i_same >= n && i_opp >= n) break;
        // Once one parity runs out, the rest of the other follows in order. For frames A, B, C
        // with B marked only as top and a current top field, the result is A top, A bottom, B top,
        // C bottom, C top.
        if (take_same && i_same < n) {
            out[count++] = {frames[i_same++], cur_bit};
        } else if (!take_same && i_opp < n) {
            out[count++] = {frames[i_opp++], opp_bit};
        } else if (i_same < n) {
            out[count++] = {frames[i_same++], cur_bit};
        } else {
            out[count++] = {frames[i_opp++], opp_bit};
        }
        take_same = !take_same;
    }
    return count;
}

}  // namespace

uint32_t build_ref_list(Decoder& d) {
    const SliceHeader& sh = d.sh;
    const CurrentPicture& c = d.cur;
    const Sps& s = d.active_sps;
    bool field = c.structure != kFrame;
    int cur_bit = parity_bit(c.structure);

    for (int i = 0; i < d.dpb_used; i++) {
        DpbEntry& e = d.entries[i];
        // A frame_num above the current one dates from before the wrap. With max_frame_num 16 and
        // current 2, entry 14 becomes -2 and sorts behind entry 1.
        e.frame_num_wrap = e.frame_num > c.frame_num ? static_cast<int32_t>(int64_t(e.frame_num) - s.max_frame_num)
                                                     : static_cast<int32_t>(e.frame_num);
    }
    auto pic_num = [&](const DpbEntry& e, int bit) -> int64_t {
        // Fields of the current parity get the odd number: frame_num_wrap 5 gives 11 for the same
        // parity and 10 for the opposite one.
        return field ? 2 * int64_t(e.frame_num_wrap) + (bit == cur_bit ? 1 : 0) : e.frame_num_wrap;
    };
    auto long_pic_num = [&](const DpbEntry& e, int bit) -> int64_t {
        return field ? 2 * int64_t(e.long_term_frame_idx) + (bit == cur_bit ? 1 : 0) : e.long_term_frame_idx;
    };

    Cand init[2 * kMaxDpbEntries];
    int n = 0;
    int shorts[kMaxDpbEntries], longs[kMaxDpbEntries];
    int ns = 0, nl = 0;
    for (int i = 0; i < d.dpb_used; i++) {
        const DpbEntry& e = d.entries[i];
        // A frame needs both of its fields marked, while for field decoding one is enough;
        // alternate_fields then skips the unmarked one.
        if (field ? e.short_ref != 0 : e.short_ref == 3) shorts[ns++] = i;
        if (field ? e.long_ref != 0 : e.long_ref == 3) longs[nl++] = i;
    }
    std::stable_sort(shorts, shorts + ns, [&](int a, int b) {
        return d.entries[a].frame_num_wrap > d.entries[b].frame_num_wrap;
    });
    std::stable_sort(longs, longs + nl, [&](int a, int b) {
        return d.entries[a].long_term_frame_idx < d.entries[b].long_term_frame_idx;
    });
    if (!field) {
        for (int i = 0; i < ns; i++) init[n++] = {shorts[i], 3};
        for (int i = 0; i < nl; i++) init[n++] = {longs[i], 3};
    } else {
        n = alternate_fields(d, shorts, ns, false, cur_bit, init);
        n += alternate_fields(d, longs, nl, true, cur_bit, init + n);
    }

    int active = sh.num_ref_idx_active;  // 1..32
    // Uses one slot more than the active length, so that an insertion can shift the last entry
    // without losing it before duplicates are removed.
    Cand list[kMaxRefList + 1];
    for (int i = 0; i <= active && i <= kMaxRefList; i++) list[i] = i < n ? init[i] : Cand{};

    if (sh.num_reorder > 0) {
        int64_t max_pic_num = field ? 2 * int64_t(s.max_frame_num) : s.max_frame_num;
        int64_t curr_pic_num = field ? 2 * int64_t(c.frame_num) + 1 : c.frame_num;
        int64_t pred = curr_pic_num;
        int ref_idx = 0;
        for (int k = 0; k < sh.num_reorder && ref_idx < active; k++) {
            const ReorderCmd& cmd = sh.reorder[k];
            Cand pick;
            bool long_term = cmd.idc == 2;
            int64_t target;
            if (!long_term) {
                int64_t abs_diff = int64_t(cmd.value) + 1;
                int64_t no_wrap;
                if (cmd.idc == 0) {
                    no_wrap = pred - abs_diff;
                    if (no_wrap < 0) no_wrap += max_pic_num;
                } else {
                    no_wrap = pred + abs_diff;
                    if (no_wrap >= max_pic_num) no_wrap -= max_pic_num;
                }
                // pred keeps the value before it is made relative to the current picture, because
                // the next command counts from it. With max_pic_num 16, current 2 and value 3
                // under idc 0, 2 - 4 wraps to 14 and the target becomes -2.
                pred = no_wrap;
                target = no_wrap > curr_pic_num ? no_wrap - max_pic_num : no_wrap;
            } else {
                target = cmd.value;
            }
            // If nothing matches, pick stays empty and is still inserted, leaving a hole that is
            // filled from slot 0 below.
            for (int i = 0; i < d.dpb_used && pick.entry < 0; i++) {
                const DpbEntry& e = d.entries[i];
                for (int bit = field ? 1 : 3; bit <= (field ? 2 : 3); bit++) {
                    uint8_t marks = long_term ? e.long_ref : e.short_ref;
                    if (field ? !(marks & bit) : marks != 3) continue;
                    if ((long_term ? long_pic_num(e, bit) : pic_num(e, bit)) == target) {
                        pick = {i, bit};
                        break;
                    }
                }
            }
            // Insert at ref_idx and drop the later duplicate (H.264 8.2.4.3.1, 8.2.4.3.2).
            for (int i = active; i > ref_idx; i--) list[i] = list[i - 1];
            list[ref_idx++] = pick;
            int nidx = ref_idx;
            // Closes the gap left by the moved picture. Picking C for slot 0 of A B C gives C A B
            // C after the shift, and C A B once the second C is dropped.
            for (int i = ref_idx; i <= active; i++) {
                bool same = pick.entry >= 0 && list[i].entry == pick.entry && list[i].bit == pick.bit;
                if (!same) list[nidx++] = list[i];
            }
            for (; nidx <= active; nidx++) list[nidx] = Cand{};
        }
    }
    // Slot 0 stands in for every empty slot below, so without a picture there it would index
    // d.entries with -1.
    if (list[0].entry < 0) return kSliceRefListEmpty;

    int w = d.recon_width;
    for (int i = 0; i < kMaxRefList; i++) {
        const Cand& cd = (i < active && list[i].entry >= 0) ? list[i] : list[0];
        const DpbEntry& e = d.entries[cd.entry];
        const FrameStore& fs = d.stores[e.store];
        RefPic& r = d.ref_list[i];
        bool bottom = field && cd.bit == 2;
        r.y = fs.y + (bottom ? w : 0);
        r.u = fs.u + (bottom ? w / 2 : 0);
        r.v = fs.v + (bottom ? w / 2 : 0);
        r.luma_stride = field ? 2 * w : w;
        r.chroma_stride = field ? w : w / 2;
        // The factor 4 leaves two low bits for the parity: store 3 gives 12 as a frame, 13 as a
        // top field and 14 as a bottom field.
        r.ref_id = e.store * 4 + (field ? cd.bit : 0);
        r.bottom_field = bottom ? 1 : 0;
    }
    return 0;
}

}  // namespace h264
