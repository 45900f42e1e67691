// Delivery of a picture in the output record, and the deinterlaced output mode.
#include <cstring>

#include "h264/decoder_internal.h"

namespace h264 {
namespace {

// Builds a full-height picture in d.output_buf by keeping the even lines of a field-coded store
// and filling in the odd ones. Planes are packed at the picture's own width, so the strides
// already set in out still hold.
void deinterlace(Decoder& d, const FrameStore& fs, H264OutputPicture* out) {
    const int n = fs.width, h = fs.height, cn = n / 2, ch = h / 2;
    uint8_t* oy = d.output_buf;
    // Plane offsets use the maximum size, 256 luma and 64 bytes per chroma plane for each
    // macroblock: with 120x68 macroblocks U starts at 2088960 and V at 2611200.
    uint8_t* ou = d.output_buf + size_t(d.max_width_mbs) * d.max_height_mbs * 256;
    uint8_t* ov = d.output_buf + size_t(d.max_width_mbs) * d.max_height_mbs * 320;
    uint8_t* prev = d.prev_luma;
    uint8_t* still = d.prev_luma + size_t(d.max_width_mbs) * d.max_height_mbs * 256;
    auto row = [](uint8_t* base, int stride, int r) { return base + size_t(r) * stride; };
    if (fs.field_coded) {
        // Chroma is line-doubled: store rows 0, 2, 4 come out as 0, 0, 2, 2, 4, 4.
        for (int k = 0; k + 1 < ch; k += 2) {
            std::memcpy(row(ou, cn, k), row(fs.u, cn, k), size_t(cn));
            std::memcpy(row(ou, cn, k + 1), row(fs.u, cn, k), size_t(cn));
            std::memcpy(row(ov, cn, k), row(fs.v, cn, k), size_t(cn));
            std::memcpy(row(ov, cn, k + 1), row(fs.v, cn, k), size_t(cn));
        }
        std::memcpy(row(oy, n, 0), row(fs.y, n, 0), size_t(n));
        std::memcpy(row(oy, n, 1), row(fs.y, n, 0), size_t(n));
        // Each step reads rows 2i to 2i+3, so the first and last line pairs are doubled outside
        // the loop. With h = 1088 the last i is 542, which reads up to row 1087.
        for (int i = 1; i <= h / 2 - 2; i++) {
            std::memcpy(row(oy, n, 2 * i), row(fs.y, n, 2 * i), size_t(n));
            const uint8_t* r[4] = {row(fs.y, n, 2 * i), row(fs.y, n, 2 * i + 1), row(fs.y, n, 2 * i + 2),
                                   row(fs.y, n, 2 * i + 3)};
            const uint8_t* p[4] = {row(prev, n, 2 * i), row(prev, n, 2 * i + 1), row(prev, n, 2 * i + 2),
                                   row(prev, n, 2 * i + 3)};
            d.kernels.deinterlace_line(row(oy, n, 2 * i + 1), r, p, row(still, n, i), n);
        }
        std::memcpy(row(oy, n, h - 2), row(fs.y, n, h - 2), size_t(n));
        std::memcpy(row(oy, n, h - 1), row(fs.y, n, h - 2), size_t(n));
    } else {
        std::memcpy(oy, fs.y, size_t(n) * h);
        std::memcpy(ou, fs.u, size_t(cn) * ch);
        std::memcpy(ov, fs.v, size_t(cn) * ch);
        // No line is interpolated here, but the per-pixel counters still advance, stopping at 3,
        // for the next field-coded picture.
        for (int i = 1; i <= h / 2 - 2; i++) {
            uint8_t* s = row(still, n, i);
            for (int x = 0; x < n; x++)
                if (s[x] < 3) s[x]++;
        }
    }
    // Must follow the interpolation, which compares with the previous picture. The source luma is
    // kept, not the interpolated output.
    std::memcpy(prev, fs.y, size_t(n) * h);
    out->y = oy;
    out->u = ou;
    out->v = ov;
}

}  // namespace

void fill_output(Decoder& d, int store, H264OutputPicture* out) {
    const FrameStore& fs = d.stores[store];
    // Macroblocks of a picture still being decoded into this store are counted separately: 100
    // stored plus 20 current meets a target of 120.
    int decoded = fs.mb_decoded + (d.cur.active && d.cur.store == store ? d.cur.mb_count : 0);
    // These point into the frame store itself, without a copy.
    out->y = fs.y;
    out->u = fs.u;
    out->v = fs.v;
    out->width = static_cast<uint32_t>(fs.width);
    out->height = static_cast<uint32_t>(fs.height);
    out->lumaStride = static_cast<uint32_t>(fs.width);
    out->chromaStride = static_cast<uint32_t>(fs.width / 2);
    // Cropping is only reported; width, height and the planes stay uncropped.
    out->cropLeft = static_cast<uint32_t>(fs.crop_left);
    out->cropRight = static_cast<uint32_t>(fs.crop_right);
    out->cropTop = static_cast<uint32_t>(fs.crop_top);
    out->cropBottom = static_cast<uint32_t>(fs.crop_bottom);
    out->frameStoreIndex = store;
    out->fieldTag = fs.field_tag;
    out->incomplete = decoded < fs.mb_target || fs.after_lost_reference ? 1 : 0;
    out->isIdr = fs.idr ? 1 : 0;
    out->timestampLow = fs.ts_low;
    out->timestampHigh = fs.ts_high;
    out->pictureOrderCount = fs.poc;
    out->userData = fs.user_data;
    out->sarWidth = static_cast<uint32_t>(fs.vui.sar_width);
    out->sarHeight = static_cast<uint32_t>(fs.vui.sar_height);
    out->videoFullRange = fs.vui.video_full_range ? 1 : 0;
    out->matrixCoefficients = fs.vui.matrix_coefficients;
    // Comes last because it replaces the plane pointers set above.
    if ((d.flags & kH264FlagDeinterlace) && fs.interlace > 0 && d.prev_luma) deinterlace(d, fs, out);
}

}  // namespace h264
