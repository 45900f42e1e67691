// Picture order counts (H.264 8.2.1). Intermediate values are 64-bit so that no input
// overflows; the stored counts are the low 32 bits.
#include "h264/decoder_internal.h"

namespace h264 {

// Derives the picture order counts of the current picture from its slice header, the active SPS
// and what the decoder remembers of earlier pictures. compute_poc branches on poc_type: type 0
// extends the transmitted low bits, while types 1 and 2 count frames through frame_num_offset_for,
// which adds max_frame_num when frame_num drops below the previous one. With max_frame_num 16,
// going from 15 to 0 raises the offset by 16. Neither function changes d; the results go into c.
int64_t frame_num_offset_for(const Decoder& d, uint32_t frame_num, bool idr) {
    if (idr) return 0;
    int64_t prev_offset = d.prev_had_mmco5 ? 0 : d.prev_frame_num_offset;
    uint32_t prev_frame_num = d.prev_had_mmco5 ? 0 : d.prev_frame_num;
    if (prev_frame_num > frame_num) return prev_offset + d.active_sps.max_frame_num;
    return prev_offset;
}

void compute_poc(Decoder& d, CurrentPicture& c, const SliceHeader& sh) {
    const Sps& s = d.active_sps;
    int64_t top = 0, bottom = 0;
    if (s.poc_type == 0) {
        int64_t prev_msb = 0, prev_lsb = 0;
        if (!c.idr) {
            prev_msb = d.prev_poc_msb;
            prev_lsb = d.prev_poc_lsb;
        }
        int64_t max_lsb = int64_t(1) << s.log2_max_poc_lsb;
        int64_t lsb = sh.poc_lsb;
        int64_t msb;
        // A jump of half the range or more is taken as a wrap. With max_lsb 16 and prev_msb 0, lsb
        // 2 after 14 gives msb 16 and count 18, while lsb 14 after 2 gives msb -16 and count -2.
        if (lsb < prev_lsb && prev_lsb - lsb >= max_lsb / 2)
            msb = prev_msb + max_lsb;
        else if (lsb > prev_lsb && lsb - prev_lsb > max_lsb / 2)
            msb = prev_msb - max_lsb;
        else
            msb = prev_msb;
        c.poc_msb = static_cast<int32_t>(msb);
        c.poc_lsb = sh.poc_lsb;
        if (c.structure != kBottomField) top = msb + lsb;
        if (c.structure == kFrame)
            bottom = top + sh.delta_poc_bottom;
        else if (c.structure == kBottomField)
            bottom = msb + lsb;
    } else {
        c.frame_num_offset = frame_num_offset_for(d, c.frame_num, c.idr);
        if (s.poc_type == 1) {
            int n = s.num_ref_frames_in_poc_cycle;
            int64_t abs_frame_num = n != 0 ? c.frame_num_offset + c.frame_num : 0;
            if (!c.is_ref && abs_frame_num > 0) abs_frame_num--;
            // Unsigned: damaged streams may overflow; the low 32 bits are kept anyway.
            uint64_t expected = 0;
            if (abs_frame_num > 0) {
                // n cannot be 0 here, as abs_frame_num is then 0. With offsets {2, 4} and
                // abs_frame_num 4, one full cycle (6) plus both offsets gives 12.
                int64_t cycle = (abs_frame_num - 1) / n;
                int64_t in_cycle = (abs_frame_num - 1) % n;
                expected = uint64_t(cycle) * uint64_t(s.expected_delta_per_cycle);
                for (int64_t i = 0; i <= in_cycle; i++) expected += uint64_t(int64_t(s.offset_for_ref_frame[i]));
            }
            if (!c.is_ref) expected += uint64_t(int64_t(s.offset_for_non_ref_pic));
            if (c.structure == kFrame) {
                top = static_cast<int32_t>(expected + uint64_t(int64_t(sh.delta_poc[0])));
                bottom = top + s.offset_for_top_to_bottom_field + sh.delta_poc[1];
            } else if (c.structure == kTopField) {
                top = static_cast<int32_t>(expected + uint64_t(int64_t(sh.delta_poc[0])));
            } else {
                bottom = static_cast<int32_t>(expected + uint64_t(int64_t(s.offset_for_top_to_bottom_field)) +
                                              uint64_t(int64_t(sh.delta_poc[0])));
            }
        } else {
            // Reference pictures get even counts and the others the odd count just below: at
            // offset 0, frame_num 3 gives 6 or 5.
            int64_t t = c.idr ? 0 : 2 * (c.frame_num_offset + c.frame_num) - (c.is_ref ? 0 : 1);
            top = bottom = t;
        }
    }
    c.top_poc = static_cast<int32_t>(top);
    c.bottom_poc = static_cast<int32_t>(bottom);
    if (c.structure == kFrame)
        c.poc = c.top_poc < c.bottom_poc ? c.top_poc : c.bottom_poc;
    else
        c.poc = c.structure == kTopField ? c.top_poc : c.bottom_poc;
}

}  // namespace h264
