/*
 * Finds the NAL units of an Annex B stream and reads parameter sets and slice headers from them
 * without decoder limits. split_nal_units() yields offsets into the caller's buffer, Rbsp makes a
 * bounded, unescaped copy of one unit for a BitReader, and ParamSetTable keeps the sets by id for
 * slice_key(). Sets and slices must be fed in stream order, since a set replaces the earlier one
 * with its id.
 */
#include "h264_stream/nal_units.h"

#include <utility>

namespace h264 {
namespace {

// Parameter sets are read from their first 4096 bytes, slice headers from their first 64:
// more than any of their fields needs.
constexpr size_t kParamSetBytes = 4096;
constexpr size_t kSliceHeadBytes = 64;

}  // namespace

std::vector<NalUnit> split_nal_units(const uint8_t* data, size_t size) {
    std::vector<NalUnit> out;
    auto find_start = [&](size_t from) -> size_t {
        for (size_t j = from; j + 2 < size; j++) {
            if (data[j + 2] > 1) {  // no start code can begin at j, j + 1 or j + 2
                // With the loop's own j++ this moves on three bytes.
                j += 2;
                continue;
            }
            if (data[j] == 0 && data[j + 1] == 0 && data[j + 2] == 1) return j;
        }
        return size;
    };
    size_t i = find_start(0);
    while (i < size) {
        NalUnit n;
        // One zero byte in front makes a four-byte start code; any further zeros are
        // trailing_zero_8bits of the unit before.
        bool long_code = i > 0 && data[i - 1] == 0;
        n.start = long_code ? i - 1 : i;
        n.start_code_len = long_code ? 4 : 3;
        n.header = i + 3;
        size_t next = find_start(n.header);
        // In 00 00 00 01 67 42 00 00 00 01 the next code is found at 7, and trimming brings end
        // back to 6, where the next unit's start lies.
        size_t end = next;
        while (end > n.header && data[end - 1] == 0) end--;
        n.end = end;
        if (n.header < size) {
            n.type = data[n.header] & 0x1F;
            n.ref_idc = (data[n.header] >> 5) & 3;
            out.push_back(n);
        }
        i = next;
    }
    return out;
}

Rbsp::Rbsp(const uint8_t* nal, size_t size, size_t max_bytes) {
    const uint8_t* payload = size > 0 ? nal + 1 : nal;
    size_t n = size > 0 ? size - 1 : 0;
    // unescape_rbsp() never writes past the smaller of n and max_bytes, so at least
    // kBitReaderTailBytes zeros follow the data.
    bytes_.resize((n < max_bytes ? n : max_bytes) + kBitReaderTailBytes, 0);
    size_ = unescape_rbsp(payload, n, bytes_.data(), max_bytes);
}

BitReader Rbsp::reader() const {
    // Without the test for empty, size_ - 1 would wrap round to a huge length.
    return BitReader(bytes_.data(), size_ > 0 ? static_cast<uint32_t>(size_ - 1) * 8 : 0);
}

ParamSetTable::ParamSetTable() : sps_(new Sps[kMaxSps]), pps_(new Pps[kMaxPps]) {}

bool parse_sps_nal(const uint8_t* nal, size_t size, Sps* out) {
    if (size < 4 || (nal[0] & 0x1F) != 7) return false;
    Rbsp rbsp(nal, size, kParamSetBytes);
    BitReader br = rbsp.reader();
    // Parsed into a local, so a refused set leaves *out as it was.
    Sps s;
    if (read_sps(br, nullptr, s) != kNalSps) return false;
    *out = s;
    return true;
}

bool ParamSetTable::add_sps(const uint8_t* nal, size_t size, Sps* out) {
    Sps s;
    if (!parse_sps_nal(nal, size, &s)) return false;
    sps_[s.id] = s;
    if (out) *out = s;
    return true;
}

bool ParamSetTable::add_pps(const uint8_t* nal, size_t size) {
    if (size < 2 || (nal[0] & 0x1F) != 8) return false;
    Rbsp rbsp(nal, size, kParamSetBytes);
    BitReader br = rbsp.reader();
    Pps p;
    // The SPS may come later: a slice needs both only when it is read.
    if (read_pps(br, nullptr, nullptr, p) != kNalPps) return false;
    pps_[p.id] = p;
    return true;
}

// Needs at least the header byte, as nal[0] is read directly. After a refusal the fields read so
// far stay in the header, and new_picture() falls back on first_mb_in_slice.
SliceKey ParamSetTable::slice_key(const uint8_t* nal, size_t size) const {
    SliceKey k;
    Rbsp rbsp(nal, size, kSliceHeadBytes);
    BitReader br = rbsp.reader();
    SliceHeader& sh = k.header;
    if (read_slice_start(br, sps_.get(), pps_.get(), nullptr, (nal[0] >> 5) & 3, nal[0] & 0x1F, sh) != 0)
        return k;
    // Both tables were given, so a result of 0 means both ids were looked up and can serve as
    // indexes.
    const Pps& p = pps_[sh.pps_id];
    const Sps& s = sps_[p.sps_id];
    k.poc_type = s.poc_type;
    k.width = cropped_width(s);
    k.height = cropped_height(s);
    k.parsed = read_slice_picture_fields(br, s, p, nullptr, sh) == 0;
    return k;
}

// A frame lasts two ticks, hence the doubled units: time_scale 60000 with 1001 units gives
// 60000/2002, reduced by 2 to 30000/1001. On false the outputs are untouched.
bool sps_frame_rate(const Sps& s, uint32_t* fps_num, uint32_t* fps_den) {
    const uint32_t units = s.timing.num_units_in_tick, scale = s.timing.time_scale;
    if (!units || !scale) return false;
    uint64_t num = scale, den = 2ull * units;
    uint64_t a = num, b = den;
    while (b) a %= b, std::swap(a, b);
    num /= a;
    den /= a;
    // Only den can still be too large: 0x80000000 units with time_scale 3 leave 2^32.
    if (num > UINT32_MAX || den > UINT32_MAX) return false;
    *fps_num = static_cast<uint32_t>(num);
    *fps_den = static_cast<uint32_t>(den);
    return true;
}

bool stream_frame_rate(const uint8_t* data, size_t size, uint32_t* fps_num, uint32_t* fps_den) {
    for (const NalUnit& n : split_nal_units(data, size)) {
        if (n.type != 7) continue;
        Sps s;
        if (!parse_sps_nal(data + n.header, n.end - n.header, &s)) continue;
        // The first readable SPS decides, even when it has no timing; later ones are not tried.
        return sps_frame_rate(s, fps_num, fps_den);
    }
    return false;
}

}  // namespace h264
