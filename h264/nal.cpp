// NAL unit assembly and dispatch: the decoder states, SEI messages 224 and 240, the
// slice path, and emulation prevention removal for whole NAL units (the decoder's own
// start-code scanner in decoder.cpp removes it on the fly, across chunk boundaries).
#include <cstring>

#include "h264/decoder_internal.h"

namespace h264 {
namespace {

void handle_sei(Decoder& d, BitReader& br) {
    // Only the first message; extended type and size bytes (255) are not interpreted.
    // Bytes past the end of the NAL unit are never taken from the buffer's older content.
    auto byte_left = [&br] { return br.pos() + 8 <= br.bit_length(); };
    if (!byte_left()) return;
    uint32_t type = br.u(8);
    if (!byte_left()) return;
    uint32_t size = br.u(8);
    uint32_t first = byte_left() ? br.u(8) : 0;
    if (type == 224 && size == 1) {
        d.field_tag_on = (first & 1) != 0;
    } else if (type == 240) {
        UserDataRecord& u = d.user_data;
        u.payloadType = 240;
        u.payloadSize = static_cast<int32_t>(size);
        u.payload = u.data;
        u.reserved = 0;
        std::memset(u.data, 0, sizeof(u.data));
        u.data[0] = static_cast<uint8_t>(first);
        for (uint32_t i = 1; i < size && byte_left(); i++) u.data[i] = static_cast<uint8_t>(br.u(8));
        d.user_data_valid = true;
    }
}

void fill_slice_params(Decoder& d) {
    const SliceHeader& sh = d.sh;
    const CurrentPicture& c = d.cur;
    const FrameStore& fs = d.stores[c.store];
    SliceParams& sp = d.sp;
    int w = d.recon_width;
    bool field = c.structure != kFrame;
    bool bottom = c.structure == kBottomField;
    sp.y = fs.y + (bottom ? w : 0);
    sp.u = fs.u + (bottom ? w / 2 : 0);
    sp.v = fs.v + (bottom ? w / 2 : 0);
    sp.luma_stride = field ? 2 * w : w;
    sp.chroma_stride = field ? w : w / 2;
    sp.pic_width_in_mbs = sh.width_mbs;
    sp.pic_height_in_mbs = sh.height_mbs;
    sp.pic_size_in_mbs = sh.size_mbs;
    sp.structure = c.structure;
    sp.first_mb_in_slice = static_cast<int>(sh.first_mb_in_slice > 0x7fffffffu ? 0x7fffffffu : sh.first_mb_in_slice);
    sp.slice_class = sh.slice_class;
    sp.slice_qp = 26 + d.active_pps.pic_init_qp_minus26 + sh.slice_qp_delta;
    sp.chroma_qp_index_offset = d.active_pps.chroma_qp_index_offset;
    sp.constrained_intra_pred = d.active_pps.constrained_intra_pred;
    sp.num_ref_idx_active = sh.num_ref_idx_active;
    sp.weighted_pred = sh.explicit_weights;
    sp.luma_log2_weight_denom = sh.luma_log2_denom;
    sp.chroma_log2_weight_denom = sh.chroma_log2_denom;
    for (int i = 0; i < 32; i++) sp.weights[i] = sh.weights[i];
    sp.disable_deblocking_filter_idc = sh.disable_deblocking_filter_idc;
    sp.filter_offset_a = 2 * sh.alpha_offset_div2;
    sp.filter_offset_b = 2 * sh.beta_offset_div2;
    sp.ref_list = d.ref_list;
    sp.slice_num = c.slice_num;
}

uint32_t decode_slice(Decoder& d, BitReader& br, int nal_ref_idc, int nal_unit_type) {
    if (d.state == 2 && nal_unit_type == 5) d.state = 3;
    if (d.state < 2) return kNalNotReady;
    uint32_t r = parse_slice_header(d, br, nal_ref_idc, nal_unit_type);
    if (r) return r;
    if (d.state < 3 && d.sh.slice_class != kSliceI) return kNalNotReady;
    d.state = 3;
    d.decoding_began = true;
    bool new_picture = starts_new_picture(d);
    if (new_picture) {
        if (start_picture(d) != 0) {
            d.state = 2;
            return kSlicePictureRefused;
        }
    } else if (nal_ref_idc != 0) {
        d.cur.marking = d.sh.marking;  // the marking of the picture's last slice counts
    }
    d.cur.slice_num++;
    fill_slice_params(d);
    if (new_picture) mb_decoder_start_picture(d.mb, d.sp);
    // From here on the slice belongs to the current picture, whatever happens to its data.
    save_slice(d);
    if (d.sh.slice_class == kSliceP) {
        r = build_ref_list(d);
        if (r) return r;
    }
    int e = decode_slice_data(d.mb, br, d.sp, &d.cur.mb_count);
    if (e != 0) return kSliceDataBase + static_cast<uint32_t>(e);
    return new_picture ? kNalNewPicture : kNalSamePicture;
}

}  // namespace

uint32_t dispatch_nal(Decoder& d, const uint8_t* nal, uint32_t bit_length) {
    int nal_ref_idc = (nal[0] >> 5) & 3;
    int nal_unit_type = nal[0] & 31;
    BitReader br(nal + 1, bit_length - 8);
    switch (nal_unit_type) {
        case 7: {
            uint32_t r = parse_sps(d, br);
            if (r == kNalSps && d.state == 0) d.state = 1;
            return r;
        }
        case 8: {
            uint32_t r = parse_pps(d, br);
            if (r == kNalPps && d.state == 1) d.state = 2;
            return r;
        }
        case 1:
        case 5: {
            uint32_t r = decode_slice(d, br, nal_ref_idc, nal_unit_type);
            // A skipped reference slice leaves its picture out of later predictions. Slice
            // data errors are not counted: their picture exists, with fewer macroblocks,
            // and is flagged itself. A redundant slice only repeats its primary one.
            uint32_t group = r >> 28;
            if (nal_ref_idc != 0 && d.decoding_began && group >= 1 && group <= 3 && r != kSliceRedundant)
                d.reference_lost = true;
            return r;
        }
        case 6:
            handle_sei(d, br);
            return kNalNewPicture;
        case 9:
        case 10:
        case 12:
            return kNalIgnored;
        case 11:
            return kNalEndOfStream;
        default:
            return kNalUnsupportedType;
    }
}

void end_nal_unit(Decoder& d, int trailing) {
    size_t len = d.write_offset;
    d.write_offset = 0;
    d.start_codes = 1;
    if (len <= static_cast<size_t>(trailing) + 1) return;
    // Skip trailing zero bytes (such as the leading zero of a four-byte start code); the
    // byte with the rbsp_stop_one_bit stays outside the bit length.
    ptrdiff_t last = static_cast<ptrdiff_t>(len) - trailing - 1;
    while (last >= 0 && d.nal_buf[last] == 0) last--;
    uint32_t bits = last > 0 ? static_cast<uint32_t>(last) * 8 : 0;
    d.bit_length = bits;
    if (bits > 8) {
        d.stats.nal_units++;
        uint32_t r = dispatch_nal(d, d.nal_buf, bits);
        d.stats.last_nal_type = d.nal_buf[0] & 31;
        d.stats.last_nal_bits = bits;
        d.stats.last_result = r;
        uint32_t group = r >> 28;
        if (group >= 1 && group <= 4) {
            d.stats.refused[group]++;
            if (d.stats.first_refusal == 0) d.stats.first_refusal = r;
            d.stats.last_refusal = r;
        }
    }
    release_oldest(d);
}

size_t unescape_rbsp(const uint8_t* in, size_t size, uint8_t* out, size_t max_out) {
    size_t n = 0;
    int zeros = 0;
    for (size_t i = 0; i < size && n < max_out; i++) {
        if (zeros >= 2 && in[i] == 3) {
            zeros = 0;
            continue;
        }
        zeros = in[i] == 0 ? zeros + 1 : 0;
        out[n++] = in[i];
    }
    return n;
}

}  // namespace h264
