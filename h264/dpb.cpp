// Picture management: frame-store allocation, frame_num gaps (H.264 8.2.5.2), reference
// marking (8.2.5), storage and output of the DPB (C.4.4, C.4.5) and the release ring.
#include <cstring>

#include "h264/decoder_internal.h"

namespace h264 {
namespace {

constexpr int kSpare = kMaxDpbEntries;

bool output_order(const Decoder& d) { return (d.flags & kH264FlagOutputOrder) != 0; }

int parity_bit(int structure) { return structure == kTopField ? 1 : structure == kBottomField ? 2 : 3; }

// Hands a frame store back through the release ring (or frees it when nothing may be
// shown from it).
void output_entry_store(Decoder& d, int store) {
    FrameStore& fs = d.stores[store];
    if (fs.state != kStoreBusy) return;
    int next = (d.ring_write + 1) % kReleaseRingSize;
    if (next == d.ring_read) {
        fs.state = kStoreFree;  // cannot happen with at most 36 stores; stay safe anyway
        return;
    }
    fs.state = kStoreHeld;
    d.ring[d.ring_write] = store;
    d.ring_write = next;
}

void output_entry(Decoder& d, DpbEntry& e) {
    if (!e.output_needed) return;
    e.output_needed = false;
    d.last_output_poc = e.poc;
    if (!e.non_existing) output_entry_store(d, e.store);
}

void remove_entry(Decoder& d, int i) {
    d.stores[d.entries[i].store].in_dpb = false;
    for (int k = i + 1; k < d.dpb_used; k++) d.entries[k - 1] = d.entries[k];
    d.dpb_used--;
    d.entries[d.dpb_used] = DpbEntry{};
}

// Drops entries that are neither waiting for output nor used for reference.
void remove_unused(Decoder& d) {
    for (int i = 0; i < d.dpb_used;) {
        const DpbEntry& e = d.entries[i];
        if (!e.output_needed && !e.short_ref && !e.long_ref) {
            if (d.last_stored == e.store) d.last_stored = -1;
            remove_entry(d, i);
        } else {
            i++;
        }
    }
}

// Outputs the waiting entry with the lowest POC (the earlier one on ties).
bool bump(Decoder& d) {
    int best = -1;
    for (int i = 0; i < d.dpb_used; i++) {
        const DpbEntry& e = d.entries[i];
        if (e.output_needed && (best < 0 || e.poc < d.entries[best].poc)) best = i;
    }
    if (best < 0) return false;
    output_entry(d, d.entries[best]);
    remove_unused(d);
    return true;
}

void flush_dpb(Decoder& d) {
    while (bump(d)) {
    }
    remove_unused(d);
}

void drop_spare(Decoder& d, bool output) {
    if (!d.spare_used) return;
    DpbEntry& e = d.entries[kSpare];
    if (output) {
        output_entry(d, e);
    } else if (d.stores[e.store].state == kStoreBusy) {
        d.stores[e.store].state = kStoreFree;
    }
    d.stores[e.store].in_dpb = false;
    if (d.last_stored == e.store) d.last_stored = -1;
    e = DpbEntry{};
    d.spare_used = false;
}

void update_frame_num_wrap(Decoder& d, uint32_t cur_frame_num) {
    for (int i = 0; i < d.dpb_used; i++) {
        DpbEntry& e = d.entries[i];
        e.frame_num_wrap = e.frame_num > cur_frame_num
                               ? static_cast<int32_t>(int64_t(e.frame_num) - d.active_sps.max_frame_num)
                               : static_cast<int32_t>(e.frame_num);
    }
}

void count_refs(const Decoder& d, int* num_short, int* num_long) {
    *num_short = *num_long = 0;
    for (int i = 0; i < d.dpb_used; i++) {
        if (d.entries[i].short_ref) (*num_short)++;
        else if (d.entries[i].long_ref) (*num_long)++;
    }
}

// H.264 8.2.5.3, kept safe for damaged streams: afterwards fewer than
// Max(num_ref_frames, 1) reference frames remain, so the current one fits.
void sliding_window(Decoder& d) {
    int limit = d.active_sps.num_ref_frames > 0 ? d.active_sps.num_ref_frames : 1;
    int ns, nl;
    count_refs(d, &ns, &nl);
    for (int i = 0; i < d.dpb_used && nl >= limit; i++) {
        DpbEntry& e = d.entries[i];
        if (e.long_ref && !e.short_ref) {
            e.long_ref = 0;
            nl--;
        }
    }
    while (ns > 0 && ns + nl >= limit) {
        int best = -1;
        for (int i = 0; i < d.dpb_used; i++) {
            const DpbEntry& e = d.entries[i];
            if (e.short_ref && (best < 0 || e.frame_num_wrap < d.entries[best].frame_num_wrap)) best = i;
        }
        if (best < 0) break;
        d.entries[best].short_ref = 0;
        ns--;
    }
}

// PicNum / LongTermPicNum of one field of an entry when decoding fields (H.264 8.2.4.1).
int64_t field_num(int64_t base, int field_bit, int cur_bit) { return 2 * base + (field_bit == cur_bit ? 1 : 0); }

void unmark_long_with_idx(Decoder& d, int idx, int except_store) {
    for (int i = 0; i < d.dpb_used; i++) {
        DpbEntry& e = d.entries[i];
        if (e.long_ref && e.long_term_frame_idx == idx && e.store != except_store) e.long_ref = 0;
    }
}

// H.264 8.2.5.4 for the current picture c.
void run_mmco(Decoder& d, CurrentPicture& c) {
    bool field = c.structure != kFrame;
    int cur_bit = parity_bit(c.structure);
    int64_t curr_pic_num = field ? 2 * int64_t(c.frame_num) + 1 : c.frame_num;
    update_frame_num_wrap(d, c.frame_num);
    for (int k = 0; k < c.marking.count; k++) {
        const MmcoCmd& m = c.marking.cmds[k];
        switch (m.op) {
            case 1:
            case 3: {
                int64_t pic_num_x = curr_pic_num - (int64_t(m.difference_of_pic_nums_minus1) + 1);
                int target = -1, bits = 0;
                for (int i = 0; i < d.dpb_used && target < 0; i++) {
                    DpbEntry& e = d.entries[i];
                    if (!field) {
                        if (e.short_ref == 3 && e.frame_num_wrap == pic_num_x) target = i, bits = 3;
                    } else {
                        for (int b = 1; b <= 2; b++)
                            if ((e.short_ref & b) && field_num(e.frame_num_wrap, b, cur_bit) == pic_num_x)
                                target = i, bits = b;
                    }
                }
                if (target < 0) break;
                DpbEntry& t = d.entries[target];
                if (m.op == 1) {
                    t.short_ref &= static_cast<uint8_t>(~bits);
                } else {
                    int idx = static_cast<int>(m.long_term_frame_idx);
                    unmark_long_with_idx(d, idx, t.store);
                    if (t.long_ref && t.long_term_frame_idx != idx) t.long_ref = 0;
                    t.short_ref &= static_cast<uint8_t>(~bits);
                    t.long_ref |= static_cast<uint8_t>(bits);
                    t.long_term_frame_idx = idx;
                }
                break;
            }
            case 2: {
                for (int i = 0; i < d.dpb_used; i++) {
                    DpbEntry& e = d.entries[i];
                    if (!field) {
                        if (e.long_ref == 3 && e.long_term_frame_idx == int64_t(m.long_term_pic_num)) e.long_ref = 0;
                    } else {
                        for (int b = 1; b <= 2; b++)
                            if ((e.long_ref & b) &&
                                field_num(e.long_term_frame_idx, b, cur_bit) == int64_t(m.long_term_pic_num))
                                e.long_ref &= static_cast<uint8_t>(~b);
                    }
                }
                break;
            }
            case 4: {
                d.max_long_term_frame_idx = static_cast<int>(m.max_long_term_frame_idx_plus1 > 16 ? 16 : m.max_long_term_frame_idx_plus1) - 1;
                for (int i = 0; i < d.dpb_used; i++) {
                    DpbEntry& e = d.entries[i];
                    if (e.long_ref && e.long_term_frame_idx > d.max_long_term_frame_idx) e.long_ref = 0;
                }
                break;
            }
            case 5:
                for (int i = 0; i < d.dpb_used; i++) d.entries[i].short_ref = d.entries[i].long_ref = 0;
                d.max_long_term_frame_idx = -1;
                c.mmco5 = true;
                break;
            case 6: {
                int idx = static_cast<int>(m.long_term_frame_idx);
                // The first field of the current frame keeps its index.
                unmark_long_with_idx(d, idx, c.second_field ? c.store : -1);
                c.long_term = true;
                c.long_term_frame_idx = idx;
                break;
            }
            default:
                break;
        }
    }
}

int find_entry_of_store(const Decoder& d, int store) {
    for (int i = 0; i < d.dpb_used; i++)
        if (d.entries[i].store == store) return i;
    if (d.spare_used && d.entries[kSpare].store == store) return kSpare;
    return -1;
}

void make_room_for_insert(Decoder& d) {
    if (d.dpb_used < kMaxDpbEntries) return;
    // Damaged streams only: evict the oldest entry rather than overflow.
    output_entry(d, d.entries[0]);
    if (d.last_stored == d.entries[0].store) d.last_stored = -1;
    remove_entry(d, 0);
}

DpbEntry& insert_entry(Decoder& d, const CurrentPicture& c, bool non_existing) {
    make_room_for_insert(d);
    DpbEntry& e = d.entries[d.dpb_used++];
    e = DpbEntry{};
    e.store = c.store;
    e.present = static_cast<uint8_t>(parity_bit(c.structure));
    e.is_ref = c.is_ref;
    e.frame_coded = c.structure == kFrame;
    if (c.is_ref) {
        if (c.long_term) {
            e.long_ref = e.present;
            e.long_term_frame_idx = c.long_term_frame_idx;
        } else {
            e.short_ref = e.present;
        }
    }
    e.output_needed = !non_existing;
    e.non_existing = non_existing;
    e.frame_num = c.frame_num;
    e.frame_num_wrap = static_cast<int32_t>(c.frame_num);
    e.top_poc = c.top_poc;
    e.bottom_poc = c.bottom_poc;
    e.poc = c.poc;
    d.stores[c.store].in_dpb = true;
    return e;
}

// A non-reference frame or completed non-reference field pair (C.4.5.2 / C.4.5.3).
void store_non_reference(Decoder& d, const CurrentPicture& c) {
    if (!output_order(d)) {
        output_entry_store(d, c.store);
        return;
    }
    while (d.dpb_used >= d.dpb_size) {
        int lowest = -1;
        for (int i = 0; i < d.dpb_used; i++)
            if (d.entries[i].output_needed && (lowest < 0 || d.entries[i].poc < d.entries[lowest].poc)) lowest = i;
        if (lowest < 0 || c.poc < d.entries[lowest].poc) {
            d.last_output_poc = c.poc;
            output_entry_store(d, c.store);
            return;
        }
        bump(d);
    }
    insert_entry(d, c, false);
}

void line_double_field(Decoder& d, int store, int present) {
    FrameStore& fs = d.stores[store];
    int kept = present == 1 ? 0 : 1;
    int w = fs.width, h = fs.height;
    for (int r = kept; r < h; r += 2) {
        int dst = r ^ 1;
        if (dst < h) std::memcpy(fs.y + size_t(dst) * w, fs.y + size_t(r) * w, size_t(w));
    }
    for (int r = kept; r < h / 2; r += 2) {
        int dst = r ^ 1;
        if (dst >= h / 2) continue;
        std::memcpy(fs.u + size_t(dst) * (w / 2), fs.u + size_t(r) * (w / 2), size_t(w / 2));
        std::memcpy(fs.v + size_t(dst) * (w / 2), fs.v + size_t(r) * (w / 2), size_t(w / 2));
    }
}

// The first field stored last gets no second field: it is shown on its own (its rows
// repeated into the missing field's rows, flagged incomplete) and output.
void handle_unpaired(Decoder& d) {
    int store = d.last_stored;
    d.last_stored = -1;
    if (store < 0) return;
    int i = find_entry_of_store(d, store);
    if (i < 0) return;
    DpbEntry& e = d.entries[i];
    FrameStore& fs = d.stores[store];
    line_double_field(d, store, e.present);
    fs.mb_target *= 2;
    if (i == kSpare) {
        drop_spare(d, true);
    } else if (!output_order(d)) {
        output_entry(d, e);
        remove_unused(d);
    }
    d.deliver_store = store;
    d.pinned_store = store;
}

// Greys the store's chroma up to the level that the pictures so far reach.
void ready_chroma(Decoder& d, FrameStore& fs) {
    if (fs.chroma_ready >= d.chroma_level) return;
    const size_t from = fs.chroma_ready, n = d.chroma_level - from;
    std::memset(fs.u + from, 128, n);
    std::memset(fs.v + from, 128, n);
    fs.chroma_ready = d.chroma_level;
}

// A picture of the active SPS's size is about to be decoded: every store used so far is
// greyed as far as it reaches (a reference of an older, smaller size is read at the new
// size), stores used later are greyed when they are obtained.
void raise_chroma_level(Decoder& d, const Sps& s) {
    const size_t plane = size_t(d.max_width_mbs) * d.max_height_mbs * 64;
    size_t need = size_t(s.width_px / 2) * size_t(s.frame_height_px / 2);
    if (need > plane) need = plane;
    if (need <= d.chroma_level) return;
    d.chroma_level = need;
    for (int i = 0; i < d.num_stores; i++)
        if (d.stores[i].chroma_ready > 0) ready_chroma(d, d.stores[i]);
}

int find_free_store(const Decoder& d) {
    for (int i = 0; i < d.num_stores; i++) {
        const FrameStore& fs = d.stores[i];
        if (fs.state == kStoreFree && !fs.in_dpb && i != d.pinned_store && i != d.deliver_store) return i;
    }
    return -1;
}

// A free frame store for a new picture or an inserted frame. When none is free, stores that
// were output earlier are handed back at once: the ring releases only one per NAL unit, and
// a frame_num gap or a flush outputs several within one. Their pictures were delivered in
// earlier calls (the one this call delivers is never taken), so nothing visible is lost.
int obtain_store(Decoder& d) {
    int idx = find_free_store(d);
    while (idx < 0 && release_oldest(d) == 0) idx = find_free_store(d);
    if (idx >= 0) ready_chroma(d, d.stores[idx]);
    return idx;
}

// In output order, outputs pictures until the DPB has room for one more (C.4.5.1).
void bump_for_room(Decoder& d) {
    if (!output_order(d)) return;
    while (d.dpb_used >= d.dpb_size && bump(d)) {
    }
}

// H.264 8.2.5.1 and C.4.4: an IDR picture empties the DPB, outputting what waits unless
// no_output_of_prior_pics_flag says otherwise.
void mark_idr(Decoder& d, CurrentPicture& c) {
    if (c.marking.no_output_of_prior_pics) {
        while (d.dpb_used > 0) {
            FrameStore& old = d.stores[d.entries[0].store];
            if (old.state == kStoreBusy) old.state = kStoreFree;
            remove_entry(d, 0);
        }
        drop_spare(d, false);
    } else {
        for (int i = 0; i < d.dpb_used; i++) d.entries[i].short_ref = d.entries[i].long_ref = 0;
        drop_spare(d, true);
        flush_dpb(d);
    }
    d.last_stored = -1;
    c.long_term = c.marking.long_term_reference;
    c.long_term_frame_idx = 0;
    d.max_long_term_frame_idx = c.long_term ? 0 : -1;
}

// After memory_management_control_operation 5 the picture counts as frame_num 0 with
// its POCs relative to itself (H.264 8.2.1, tempPicOrderCnt); everything waiting is
// output before it.
void restart_after_mmco5(Decoder& d, CurrentPicture& c) {
    drop_spare(d, true);
    flush_dpb(d);
    d.last_stored = -1;
    int32_t temp = c.poc;
    if (c.structure == kFrame) {
        c.top_poc -= temp;
        c.bottom_poc -= temp;
        c.poc = c.top_poc < c.bottom_poc ? c.top_poc : c.bottom_poc;
    } else {
        c.top_poc = c.bottom_poc = c.poc = 0;
    }
    d.stores[c.store].poc = c.poc;
    c.frame_num = 0;
}

// A non-IDR reference picture: adaptive marking (H.264 8.2.5.4) or the sliding window
// (8.2.5.3). A second field adds no frame, so only a first field or a frame may need
// the window.
void mark_reference(Decoder& d, CurrentPicture& c) {
    update_frame_num_wrap(d, c.frame_num);
    if (!c.marking.adaptive) {
        if (!c.second_field) sliding_window(d);
        return;
    }
    run_mmco(d, c);
    if (c.mmco5) restart_after_mmco5(d, c);
    int ns, nl;
    count_refs(d, &ns, &nl);
    int limit = d.active_sps.num_ref_frames > 0 ? d.active_sps.num_ref_frames : 1;
    if (!c.second_field && ns + nl >= limit) sliding_window(d);
}

// What the next picture's POC and frame_num derivations take from this one (H.264
// 8.2.1.1 for POC type 0, 8.2.1.2 after MMCO 5).
void update_poc_predictors(Decoder& d, const CurrentPicture& c) {
    if (c.is_ref) {
        if (c.mmco5) {
            d.prev_poc_msb = 0;
            d.prev_poc_lsb = c.structure == kBottomField ? 0 : static_cast<uint32_t>(c.top_poc);
        } else {
            d.prev_poc_msb = c.poc_msb;
            d.prev_poc_lsb = c.poc_lsb;
        }
    }
    if (c.mmco5) {
        d.prev_had_mmco5 = true;
        d.prev_ref_frame_num = 0;
    }
}

// The second field's parity, marking and POC join its first field's entry.
void add_second_field(DpbEntry& e, const CurrentPicture& c) {
    int bit = parity_bit(c.structure);
    e.present |= static_cast<uint8_t>(bit);
    if (c.is_ref) {
        if (c.long_term) {
            e.long_ref |= static_cast<uint8_t>(bit);
            e.long_term_frame_idx = c.long_term_frame_idx;
        } else {
            e.short_ref |= static_cast<uint8_t>(bit);
        }
    }
    if (c.structure == kTopField) e.top_poc = c.top_poc; else e.bottom_poc = c.bottom_poc;
    e.poc = e.top_poc < e.bottom_poc ? e.top_poc : e.bottom_poc;
}

// A complete non-reference pair leaves the spare entry and is stored like a
// non-reference frame.
void store_non_reference_pair(Decoder& d, const CurrentPicture& c) {
    const DpbEntry& e = d.entries[kSpare];
    CurrentPicture pair = c;
    pair.structure = kFrame;
    pair.top_poc = e.top_poc;
    pair.bottom_poc = e.bottom_poc;
    pair.poc = e.poc;
    d.stores[c.store].in_dpb = false;
    d.entries[kSpare] = DpbEntry{};
    d.spare_used = false;
    remove_unused(d);
    store_non_reference(d, pair);
}

// Completes the field pair of the current second field; false when its first field's
// entry is gone.
bool pair_second_field(Decoder& d, const CurrentPicture& c) {
    int i = find_entry_of_store(d, c.store);
    if (i < 0) return false;
    DpbEntry& e = d.entries[i];
    add_second_field(e, c);
    d.stores[c.store].poc = e.poc;
    d.last_stored = -1;
    if (i == kSpare) {
        store_non_reference_pair(d, c);
    } else if (!output_order(d)) {
        output_entry(d, e);
        remove_unused(d);
    }
    return true;
}

// A non-reference first field waits outside the DPB, in the spare entry, for its second
// field.
void hold_non_reference_field(Decoder& d, const CurrentPicture& c) {
    drop_spare(d, true);
    DpbEntry& e = d.entries[kSpare];
    e = DpbEntry{};
    e.store = c.store;
    e.present = static_cast<uint8_t>(parity_bit(c.structure));
    e.output_needed = true;
    e.frame_num = c.frame_num;
    e.top_poc = c.top_poc;
    e.bottom_poc = c.bottom_poc;
    e.poc = c.poc;
    d.spare_used = true;
    d.stores[c.store].in_dpb = true;
}

// A reference frame or first field enters the DPB; outside output order a frame is
// output at once.
void store_reference(Decoder& d, const CurrentPicture& c) {
    bump_for_room(d);
    DpbEntry& e = insert_entry(d, c, false);
    if (!output_order(d) && c.structure == kFrame) output_entry(d, e);
}

// A frame, or a field that starts a pair (or stays alone).
void store_picture(Decoder& d, const CurrentPicture& c) {
    remove_unused(d);
    const bool field = c.structure != kFrame;
    d.last_stored = field ? c.store : -1;
    if (c.is_ref) store_reference(d, c);
    else if (field) hold_non_reference_field(d, c);
    else store_non_reference(d, c);
}

// Stores the current picture (after its last slice) in the DPB: reference marking, the
// next picture's POC predictors, then storage and output.
void store_current(Decoder& d) {
    CurrentPicture& c = d.cur;
    if (c.idr) mark_idr(d, c);
    else if (c.is_ref) mark_reference(d, c);
    update_poc_predictors(d, c);
    if (c.second_field) {
        if (pair_second_field(d, c)) return;
        // The first field vanished (an IDR or MMCO 5 in between): this one stands alone.
        c.second_field = false;
    }
    store_picture(d, c);
}

// H.264 8.2.5.2: non-existing frames for the missing frame_num values.
void fill_frame_num_gap(Decoder& d, uint32_t frame_num) {
    const Sps& s = d.active_sps;
    uint32_t max = s.max_frame_num;
    uint32_t fn = (d.prev_ref_frame_num + 1) % max;
    uint32_t gap = (frame_num + max - fn) % max;
    // Only the last num_ref_frames of them can stay referenced; FrameNumOffset follows
    // from frame_num alone, so the earlier ones need not be made.
    uint32_t keep = static_cast<uint32_t>(s.num_ref_frames > 0 ? s.num_ref_frames : 1);
    if (gap > keep) {
        fn = (frame_num + max - keep) % max;
    }
    while (fn != frame_num) {
        handle_unpaired(d);
        int store = obtain_store(d);
        if (store < 0) return;
        CurrentPicture g;
        g.store = store;
        g.structure = kFrame;
        g.is_ref = true;
        g.frame_num = fn;
        if (s.poc_type != 0) {
            SliceHeader zero;
            compute_poc(d, g, zero);
        }
        update_frame_num_wrap(d, fn);
        sliding_window(d);
        remove_unused(d);
        bump_for_room(d);
        FrameStore& fs = d.stores[store];
        fs.state = kStoreFree;  // never shown
        fs.mb_decoded = fs.mb_target = 0;
        insert_entry(d, g, true);
        d.prev_ref_frame_num = fn;
        d.prev_frame_num = fn;
        d.prev_frame_num_offset = g.frame_num_offset;
        d.prev_had_mmco5 = false;
        fn = (fn + 1) % max;
    }
}

}  // namespace


void finish_picture(Decoder& d) {
    if (!d.cur.active) return;
    d.stores[d.cur.store].mb_decoded += d.cur.mb_count;
    store_current(d);
    d.cur.active = false;
    d.cur.mb_count = 0;
}

int start_picture(Decoder& d) {
    finish_picture(d);
    const SliceHeader& sh = d.sh;
    const Sps& s = d.active_sps;
    raise_chroma_level(d, s);
    if (!sh.idr) {
        uint32_t prev = d.prev_ref_frame_num;
        uint32_t next = (prev + 1) % s.max_frame_num;
        if (sh.frame_num != prev && sh.frame_num != next) {
            if (!s.gaps_allowed) {
                if (sh.frame_num < next) return -1;
                d.reference_lost = true;  // the pictures in between are missing
            } else {
                fill_frame_num_gap(d, sh.frame_num);
            }
        }
    }
    if (sh.idr) d.reference_lost = false;
    CurrentPicture c;
    c.structure = sh.structure;
    c.is_ref = sh.nal_ref_idc != 0;
    c.idr = sh.idr;
    c.frame_num = sh.frame_num;
    c.slice_class = sh.slice_class;
    c.marking = sh.marking;

    // Second field of the first field stored last?
    bool pair = false;
    if (d.last_stored >= 0 && sh.field_pic && !sh.idr) {
        int i = find_entry_of_store(d, d.last_stored);
        if (i >= 0) {
            const DpbEntry& e = d.entries[i];
            pair = e.present == (3 ^ parity_bit(sh.structure)) && e.frame_num == sh.frame_num &&
                   e.is_ref == c.is_ref;
            if (i == kSpare) pair = pair && !c.is_ref;
        }
    }
    if (!pair) handle_unpaired(d);

    if (c.is_ref) d.prev_ref_frame_num = sh.frame_num;
    compute_poc(d, c, sh);
    d.prev_frame_num = sh.frame_num;
    d.prev_frame_num_offset = c.frame_num_offset;
    d.prev_had_mmco5 = false;

    int store = pair ? d.last_stored : obtain_store(d);
    if (store < 0) return -1;
    FrameStore& fs = d.stores[store];
    if (!pair) {
        fs.state = kStoreBusy;
        fs.width = s.width_px;
        fs.height = s.frame_height_px;
        fs.crop_left = s.crop_left;
        fs.crop_right = s.crop_right;
        fs.crop_top = s.crop_top;
        fs.crop_bottom = s.crop_bottom;
        fs.field_tag = d.field_tag_on ? static_cast<int>(sh.frame_num % 2) + 1 : 0;
        fs.interlace = (s.frame_mbs_only ? 0 : 1) + (sh.field_pic ? 1 : 0);
        fs.field_coded = sh.field_pic;
        fs.idr = sh.idr;
        fs.ts_low = d.ts_low;
        fs.ts_high = d.ts_high;
        fs.poc = c.poc;
        fs.mb_decoded = 0;
        fs.mb_target = 0;
        fs.after_lost_reference = d.reference_lost;
        fs.user_data = d.user_data_valid ? &d.user_data : nullptr;
        fs.vui = s.vui;
    } else {
        fs.poc = fs.poc < c.poc ? fs.poc : c.poc;
        fs.after_lost_reference = fs.after_lost_reference || d.reference_lost;
    }
    fs.mb_target += sh.size_mbs;
    c.store = store;
    c.second_field = pair;
    c.mb_target = sh.size_mbs;
    c.mb_count = 0;
    c.active = true;
    d.cur = c;
    if (!sh.field_pic || pair) d.deliver_store = store;
    d.stats.pictures_started++;
    return 0;
}

int release_oldest(Decoder& d) {
    while (d.ring_read != d.ring_write) {
        int idx = d.ring[d.ring_read];
        d.ring[d.ring_read] = d.num_stores;
        d.ring_read = (d.ring_read + 1) % kReleaseRingSize;
        if (idx >= 0 && idx < d.num_stores) {
            if (d.stores[idx].state == kStoreHeld) d.stores[idx].state = kStoreFree;
            return 0;
        }
    }
    return -2;
}

void reset_pictures(Decoder& d) {
    for (int i = 0; i < d.num_stores; i++) {
        FrameStore& fs = d.stores[i];
        fs.index = i;
        fs.state = kStoreFree;
        fs.in_dpb = false;
    }
    d.dpb_used = 0;
    d.spare_used = false;
    for (int i = 0; i <= kMaxDpbEntries; i++) d.entries[i] = DpbEntry{};
    for (int i = 0; i < kReleaseRingSize; i++) d.ring[i] = d.num_stores;
    d.ring_read = d.ring_write = 0;
    d.cur = CurrentPicture{};
    d.max_long_term_frame_idx = -1;
    d.last_stored = -1;
}

}  // namespace h264
