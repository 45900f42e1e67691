// Writes small synthetic H.264 streams for the decoder's tests: parameter sets, slice
// headers with any frame_num / POC / marking, and trivial slice data (I_16x16 DC
// macroblocks without residual, I_PCM macroblocks of one value, or P slices that skip
// every macroblock).
#pragma once

#include <cstdint>
#include <vector>

namespace h264test {

class BitWriter {
public:
    void u(uint32_t v, int n) {
        for (int i = n - 1; i >= 0; i--) bit((v >> i) & 1);
    }
    void ue(uint32_t v) {
        uint64_t x = uint64_t(v) + 1;
        int len = 0;
        while ((x >> len) > 1) len++;
        u(0, len);
        for (int i = len; i >= 0; i--) bit(static_cast<uint32_t>((x >> i) & 1));
    }
    void se(int32_t v) { ue(v > 0 ? uint32_t(2 * int64_t(v) - 1) : uint32_t(-2 * int64_t(v))); }
    void align_zero() {
        while (n_ % 8) bit(0);
    }
    void trailing() {
        bit(1);
        align_zero();
    }
    bool aligned() const { return n_ % 8 == 0; }
    const std::vector<uint8_t>& bytes() const { return b_; }

private:
    void bit(uint32_t x) {
        if (n_ % 8 == 0) b_.push_back(0);
        if (x) b_.back() |= static_cast<uint8_t>(0x80 >> (n_ % 8));
        n_++;
    }
    std::vector<uint8_t> b_;
    size_t n_ = 0;
};

// Start code (4 bytes), NAL header and the RBSP with emulation prevention inserted.
inline void append_nal(std::vector<uint8_t>& out, int nal_ref_idc, int type, const std::vector<uint8_t>& rbsp) {
    out.insert(out.end(), {0, 0, 0, 1, static_cast<uint8_t>((nal_ref_idc << 5) | type)});
    int zeros = 0;
    for (uint8_t b : rbsp) {
        if (zeros >= 2 && b <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
}

struct SpsFields {
    int profile_idc = 66, level_idc = 30, id = 0;
    int log2_max_frame_num = 4;
    int poc_type = 2, log2_max_poc_lsb = 4;
    int num_ref_frames = 1;
    bool gaps_allowed = false;
    int width_mbs = 2, height_map_units = 2;
    bool frame_mbs_only = true;
    bool mbaff = false;
    int crop_right = 0, crop_bottom = 0;  // in crop units
    // POC type 1 (delta_pic_order_always_zero_flag set, one offset per cycle).
    int offset_for_non_ref_pic = -1, offset_for_top_to_bottom_field = 1, offset_for_ref_frame = 2;
};

struct PpsFields {
    int id = 0, sps_id = 0;
    int num_ref_idx_default_minus1 = 0;
    bool bottom_field_pic_order_present = false;
    bool cabac = false;
};

struct Mmco {
    int op = 0;
    int a = 0;  // difference_of_pic_nums_minus1, long_term_pic_num or max_long_term_frame_idx_plus1
    int b = 0;  // long_term_frame_idx (op 3)
};

enum class MbKind { kDc16x16, kPcm };

struct SliceFields {
    int nal_ref_idc = 1;
    bool idr = false;
    bool p_slice = false;   // P with every macroblock skipped, else I
    int first_mb = 0;
    int mb_count = -1;      // macroblocks written: -1 all from first_mb to the end
    int frame_num = 0;
    bool field = false, bottom = false;
    int idr_pic_id = 0;
    int poc_lsb = 0;
    int num_ref_idx_override_minus1 = -1;  // -1: PPS default
    bool no_output_of_prior_pics = false, long_term_reference = false;
    std::vector<Mmco> mmco = {};  // non-empty: adaptive marking
    MbKind mb = MbKind::kDc16x16;
    uint8_t pcm_value = 128;
    int slice_type = -1;    // written instead of the I or P type when set (1: a B slice)
};

inline void append_sps(std::vector<uint8_t>& out, const SpsFields& s) {
    BitWriter w;
    w.u(static_cast<uint32_t>(s.profile_idc), 8);
    w.u(0, 8);
    w.u(static_cast<uint32_t>(s.level_idc), 8);
    w.ue(static_cast<uint32_t>(s.id));
    w.ue(static_cast<uint32_t>(s.log2_max_frame_num - 4));
    w.ue(static_cast<uint32_t>(s.poc_type));
    if (s.poc_type == 0) w.ue(static_cast<uint32_t>(s.log2_max_poc_lsb - 4));
    if (s.poc_type == 1) {
        w.u(1, 1);
        w.se(s.offset_for_non_ref_pic);
        w.se(s.offset_for_top_to_bottom_field);
        w.ue(1);
        w.se(s.offset_for_ref_frame);
    }
    w.ue(static_cast<uint32_t>(s.num_ref_frames));
    w.u(s.gaps_allowed, 1);
    w.ue(static_cast<uint32_t>(s.width_mbs - 1));
    w.ue(static_cast<uint32_t>(s.height_map_units - 1));
    w.u(s.frame_mbs_only, 1);
    if (!s.frame_mbs_only) w.u(s.mbaff, 1);
    w.u(1, 1);  // direct_8x8_inference_flag
    bool crop = s.crop_right || s.crop_bottom;
    w.u(crop, 1);
    if (crop) {
        w.ue(0);
        w.ue(static_cast<uint32_t>(s.crop_right));
        w.ue(0);
        w.ue(static_cast<uint32_t>(s.crop_bottom));
    }
    w.u(0, 1);  // no VUI
    w.trailing();
    append_nal(out, 3, 7, w.bytes());
}

inline void append_pps(std::vector<uint8_t>& out, const PpsFields& p) {
    BitWriter w;
    w.ue(static_cast<uint32_t>(p.id));
    w.ue(static_cast<uint32_t>(p.sps_id));
    w.u(p.cabac, 1);
    w.u(p.bottom_field_pic_order_present, 1);
    w.ue(0);  // one slice group
    w.ue(static_cast<uint32_t>(p.num_ref_idx_default_minus1));
    w.ue(0);
    w.u(0, 1);  // weighted_pred_flag
    w.u(0, 2);
    w.se(0);    // pic_init_qp_minus26
    w.se(0);
    w.se(0);
    w.u(1, 1);  // deblocking_filter_control_present_flag
    w.u(0, 1);
    w.u(0, 1);
    w.trailing();
    append_nal(out, 3, 8, w.bytes());
}

// One slice NAL unit. sps/pps must be the ones the slice refers to.
inline void append_slice(std::vector<uint8_t>& out, const SpsFields& sps, const PpsFields& pps, const SliceFields& s) {
    BitWriter w;
    int frame_mbs = sps.width_mbs * sps.height_map_units * (sps.frame_mbs_only ? 1 : 2);
    int pic_mbs = s.field ? frame_mbs / 2 : frame_mbs;
    int count = s.mb_count >= 0 ? s.mb_count : pic_mbs - s.first_mb;
    w.ue(static_cast<uint32_t>(s.first_mb));
    w.ue(static_cast<uint32_t>(s.slice_type >= 0 ? s.slice_type : s.p_slice ? 5 : 7));
    w.ue(static_cast<uint32_t>(pps.id));
    w.u(static_cast<uint32_t>(s.frame_num), sps.log2_max_frame_num);
    if (!sps.frame_mbs_only) {
        w.u(s.field, 1);
        if (s.field) w.u(s.bottom, 1);
    }
    if (s.idr) w.ue(static_cast<uint32_t>(s.idr_pic_id));
    if (sps.poc_type == 0) {
        w.u(static_cast<uint32_t>(s.poc_lsb), sps.log2_max_poc_lsb);
        if (pps.bottom_field_pic_order_present && !s.field) w.se(0);
    }
    if (s.p_slice) {
        w.u(s.num_ref_idx_override_minus1 >= 0, 1);
        if (s.num_ref_idx_override_minus1 >= 0) w.ue(static_cast<uint32_t>(s.num_ref_idx_override_minus1));
        w.u(0, 1);  // no list modification
    }
    if (s.nal_ref_idc) {
        if (s.idr) {
            w.u(s.no_output_of_prior_pics, 1);
            w.u(s.long_term_reference, 1);
        } else {
            w.u(!s.mmco.empty(), 1);
            for (const Mmco& m : s.mmco) {
                w.ue(static_cast<uint32_t>(m.op));
                if (m.op == 1 || m.op == 3 || m.op == 2 || m.op == 4) w.ue(static_cast<uint32_t>(m.a));
                if (m.op == 3 || m.op == 6) w.ue(static_cast<uint32_t>(m.op == 3 ? m.b : m.a));
            }
            if (!s.mmco.empty()) w.ue(0);
        }
    }
    w.se(0);   // slice_qp_delta
    w.ue(1);   // disable_deblocking_filter_idc: the pictures stay exactly as written
    if (s.p_slice) {
        w.ue(static_cast<uint32_t>(count));  // mb_skip_run
    } else {
        for (int i = 0; i < count; i++) {
            if (s.mb == MbKind::kPcm) {
                w.ue(25);
                w.align_zero();
                for (int k = 0; k < 384; k++) w.u(s.pcm_value, 8);
            } else {
                w.ue(3);  // I_16x16, DC prediction, no coded residual
                w.ue(0);  // intra_chroma_pred_mode DC
                w.se(0);  // mb_qp_delta
                w.u(1, 1);  // coeff_token of the luma DC: no coefficients
            }
        }
    }
    w.trailing();
    append_nal(out, s.nal_ref_idc, s.idr ? 5 : 1, w.bytes());
}

}  // namespace h264test
