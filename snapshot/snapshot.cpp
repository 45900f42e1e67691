#include "snapshot/snapshot.h"

#include <algorithm>
#include <csetjmp>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include <jpeglib.h>

#include "platform/sys/paths.h"

namespace snapshot {

namespace {

size_t round16(int v) { return (static_cast<size_t>(v) + 15) & ~size_t(15); }

struct JpegErrorTrap {
    jpeg_error_mgr mgr;  // first member: libjpeg sees only this one
    std::jmp_buf env;
};

void jpeg_error_to_trap(j_common_ptr cinfo) {
    std::longjmp(reinterpret_cast<JpegErrorTrap*>(cinfo->err)->env, 1);
}

void jpeg_quiet(j_common_ptr) {}  // a player prints nothing; failures show as the result

// The conversion of a picture's samples to full-range BT.601 (JFIF's), as sums of
// table entries in 16.16 fixed point with offset and rounding in the first term:
//   Y' = ly[Y] + lyb[Cb] + lyr[Cr],  Cb' = lbb[Cb] + lbr[Cr],  Cr' = lrb[Cb] + lrr[Cr].
// Grey maps to grey under any matrix change, so the chroma terms never need luma.
struct SampleTables {
    int32_t ly[256], lyb[256], lyr[256], lbb[256], lbr[256], lrb[256], lrr[256];
};

void build_sample_tables(const SnapshotColour& c, SampleTables* t) {
    // Source: normalised Y in 0..1 and Pb, Pr in -0.5..0.5.
    const double y0 = c.full_range ? 0 : 16, ys = c.full_range ? 255 : 219;
    const double cs = c.full_range ? 255 : 224;
    const double kr = c.bt709 ? 0.2126 : 0.299, kb = c.bt709 ? 0.0722 : 0.114;
    const double kg = 1 - kr - kb;
    // Source Y, Pb, Pr -> R, G, B -> BT.601 Y', Pb', Pr' (columns: Y, Pb, Pr).
    double m[3][3];
    for (int k = 0; k < 3; k++) {
        const double y = k == 0, pb = k == 1, pr = k == 2;
        const double r = y + 2 * (1 - kr) * pr, b = y + 2 * (1 - kb) * pb;
        const double g = (y - kr * r - kb * b) / kg;
        const double y2 = 0.299 * r + 0.587 * g + 0.114 * b;
        m[0][k] = y2;
        m[1][k] = (b - y2) / (2 * (1 - 0.114));
        m[2][k] = (r - y2) / (2 * (1 - 0.299));
    }
    auto fix = [](double v) { return int32_t(std::lround(v * 65536.0)); };
    for (int v = 0; v < 256; v++) {
        const double yn = (v - y0) / ys, cn = (v - 128) / cs;
        t->ly[v] = fix(255 * m[0][0] * yn + 0.5);
        t->lyb[v] = fix(255 * m[0][1] * cn);
        t->lyr[v] = fix(255 * m[0][2] * cn);
        t->lbb[v] = fix(128.5 + 255 * m[1][1] * cn);
        t->lbr[v] = fix(255 * m[1][2] * cn);
        t->lrb[v] = fix(255 * m[2][1] * cn);
        t->lrr[v] = fix(128.5 + 255 * m[2][2] * cn);
    }
}

inline JSAMPLE clamp_fixed(int32_t v) {
    v >>= 16;
    return static_cast<JSAMPLE>(v < 0 ? 0 : v > 255 ? 255 : v);
}

// Where the rows of one 16-line iMCU row come from. Without tables the picture's own
// rows go to libjpeg; with them the rows are converted into the scratch rows first.
struct RowSource {
    JSAMPROW* y_rows;  // the picture's rows, as many as the iMCU rows reach
    JSAMPROW* u_rows;
    JSAMPROW* v_rows;
    const SampleTables* tables;  // null: samples are full-range BT.601 already
    int cols;                    // luma samples per row handed over (whole 16-pixel blocks)
    JSAMPROW y_out[16], u_out[8], v_out[8];  // scratch rows
};

// The three row tables libjpeg gets for the iMCU row from luma row r on.
void rows_for(RowSource* src, int r, JSAMPARRAY planes[3]) {
    if (!src->tables) {
        planes[0] = src->y_rows + r;
        planes[1] = src->u_rows + r / 2;
        planes[2] = src->v_rows + r / 2;
        return;
    }
    const SampleTables& t = *src->tables;
    const int ccols = src->cols / 2;
    for (int j = 0; j < 8; j++) {
        const JSAMPLE* cb = src->u_rows[r / 2 + j];
        const JSAMPLE* cr = src->v_rows[r / 2 + j];
        JSAMPLE* ob = src->u_out[j];
        JSAMPLE* orr = src->v_out[j];
        for (int x = 0; x < ccols; x++) {
            ob[x] = clamp_fixed(t.lbb[cb[x]] + t.lbr[cr[x]]);
            orr[x] = clamp_fixed(t.lrb[cb[x]] + t.lrr[cr[x]]);
        }
        for (int k = 0; k < 2; k++) {
            const JSAMPLE* y = src->y_rows[r + 2 * j + k];
            JSAMPLE* oy = src->y_out[2 * j + k];
            for (int x = 0; x < src->cols; x++)
                oy[x] = clamp_fixed(t.ly[y[x]] + t.lyb[cb[x / 2]] + t.lyr[cr[x / 2]]);
        }
    }
    planes[0] = src->y_out;
    planes[1] = src->u_out;
    planes[2] = src->v_out;
}

// Marker segments written after the JFIF header: bytes the caller keeps alive.
struct ExtraMarkers {
    const uint8_t* exif = nullptr;
    unsigned exif_bytes = 0;
    const uint8_t* comment = nullptr;
    unsigned comment_bytes = 0;
};

constexpr size_t kMaxMarkerBytes = 65533;  // a segment's 16-bit length counts itself

void put16(std::vector<uint8_t>& v, uint32_t x) {
    v.push_back(uint8_t(x));
    v.push_back(uint8_t(x >> 8));
}
void put32(std::vector<uint8_t>& v, uint32_t x) {
    put16(v, x & 0xFFFF);
    put16(v, x >> 16);
}

// One TIFF IFD of ASCII entries (tags ascending) and, when sub_ifd_tag is non-zero, a
// LONG entry pointing at the IFD that follows this one's values. Offsets count from the
// start of the TIFF header, which is `base` bytes into out.
struct AsciiTag {
    uint16_t tag;
    const std::string* text;
};
void write_ifd(std::vector<uint8_t>& out, size_t base, const std::vector<AsciiTag>& tags, uint16_t sub_ifd_tag) {
    const size_t entries = tags.size() + (sub_ifd_tag ? 1 : 0);
    const size_t ifd_at = out.size() - base;
    const size_t data_at = ifd_at + 2 + 12 * entries + 4;
    std::vector<uint8_t> data;
    put16(out, static_cast<uint32_t>(entries));
    for (const AsciiTag& t : tags) {
        const uint32_t count = static_cast<uint32_t>(t.text->size() + 1);
        put16(out, t.tag);
        put16(out, 2);  // ASCII
        put32(out, count);
        if (count <= 4) {
            uint8_t v[4] = {};
            std::memcpy(v, t.text->data(), t.text->size());
            out.insert(out.end(), v, v + 4);
        } else {
            put32(out, static_cast<uint32_t>(data_at + data.size()));
            data.insert(data.end(), t.text->begin(), t.text->end());
            data.push_back(0);
            if (data.size() & 1) data.push_back(0);  // values start on a word boundary
        }
    }
    if (sub_ifd_tag) {
        put16(out, sub_ifd_tag);
        put16(out, 4);  // LONG
        put32(out, 1);
        put32(out, static_cast<uint32_t>(data_at + data.size()));
    }
    put32(out, 0);  // no next IFD
    out.insert(out.end(), data.begin(), data.end());
}

// Everything libjpeg may longjmp out of lives in this one function, and it holds
// only C objects, so the jump skips no destructor. 1 when compression finished.
int compress_raw(std::FILE* out, int w, int h, int quality, RowSource* src, const ExtraMarkers* extra,
                 int* imcu_rows) {
    jpeg_compress_struct cinfo;
    JpegErrorTrap trap;
    std::memset(&cinfo, 0, sizeof cinfo);
    cinfo.err = jpeg_std_error(&trap.mgr);
    trap.mgr.error_exit = jpeg_error_to_trap;
    trap.mgr.output_message = jpeg_quiet;
    if (setjmp(trap.env)) {
        jpeg_destroy_compress(&cinfo);
        return 0;
    }
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, out);
    cinfo.image_width = static_cast<JDIMENSION>(w);
    cinfo.image_height = static_cast<JDIMENSION>(h);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_YCbCr;
    jpeg_set_defaults(&cinfo);
#if JPEG_LIB_VERSION >= 70
    cinfo.do_fancy_downsampling = FALSE;  // raw input skips downsampling anyway
#endif
    cinfo.smoothing_factor = 0;
    cinfo.dct_method = JDCT_IFAST;
    jpeg_set_quality(&cinfo, quality, TRUE);
    cinfo.raw_data_in = TRUE;
    cinfo.comp_info[0].h_samp_factor = 2;
    cinfo.comp_info[0].v_samp_factor = 2;
    cinfo.comp_info[1].h_samp_factor = 1;
    cinfo.comp_info[1].v_samp_factor = 1;
    cinfo.comp_info[2].h_samp_factor = 1;
    cinfo.comp_info[2].v_samp_factor = 1;
    jpeg_start_compress(&cinfo, TRUE);
    if (extra->exif_bytes) jpeg_write_marker(&cinfo, JPEG_APP0 + 1, extra->exif, extra->exif_bytes);
    if (extra->comment_bytes) jpeg_write_marker(&cinfo, JPEG_COM, extra->comment, extra->comment_bytes);
    int rows = 0;
    for (int r = 0; r < h; r += 16) {
        JSAMPARRAY planes[3];
        rows_for(src, r, planes);
        jpeg_write_raw_data(&cinfo, planes, 16);
        ++rows;
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    if (imcu_rows) *imcu_rows = rows;
    return 1;
}

}  // namespace

std::vector<uint8_t> exif_segment(const JpegMetadata& m) {
    std::vector<uint8_t> out;
    const bool exif_ifd = !m.date_time_original.empty() || !m.subsec_time_original.empty();
    if (!exif_ifd && m.image_description.empty()) return out;
    static const uint8_t kHeader[14] = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 0x2A, 0, 8, 0, 0, 0};
    out.assign(kHeader, kHeader + sizeof kHeader);
    const size_t base = 6;  // the TIFF header follows "Exif\0\0"
    std::vector<AsciiTag> ifd0, sub;
    if (!m.image_description.empty()) ifd0.push_back({0x010E, &m.image_description});
    if (!m.date_time_original.empty()) sub.push_back({0x9003, &m.date_time_original});
    if (!m.subsec_time_original.empty()) sub.push_back({0x9291, &m.subsec_time_original});
    write_ifd(out, base, ifd0, exif_ifd ? 0x8769 : 0);
    if (exif_ifd) write_ifd(out, base, sub, 0);
    if (out.size() > kMaxMarkerBytes) out.clear();  // a description that long is dropped with the rest
    return out;
}

size_t jpeg_plane_bytes(int w, int h, size_t stride, int plane) {
    if (w <= 0 || h <= 0) return 0;
    const size_t rows = plane == 0 ? round16(h) : round16(h) / 2;
    const size_t cols = plane == 0 ? round16(w) : round16(w) / 2;
    return (rows - 1) * stride + cols;
}

JpegResult WriteJpeg(const JpegPlanes& planes, int width, int height, SnapshotColour colour,
                     int quality, const std::string& path, const JpegMetadata* metadata) {
    JpegResult result;
    const int w = width, h = height;
    if (w <= 0 || h <= 0 || w > kSnapshotMaxWidth || h > kSnapshotMaxHeight) return result;
    for (int i = 0; i < 3; i++) {
        const size_t min_stride = i == 0 ? size_t(w) : size_t(w) / 2;
        if (!planes.data[i] || planes.stride[i] < min_stride ||
            planes.bytes[i] < jpeg_plane_bytes(w, h, planes.stride[i], i))
            return result;
    }

    std::FILE* out = std::fopen(path.c_str(), "wbe");  // replaces an existing file
    if (!out) {
        result.status = JpegStatus::kCannotCreate;
        return result;
    }
    const sys::FileId created = sys::file_id(out);
    result.status = JpegStatus::kFailed;

    // Row tables: row r of a plane at r * stride, filled in luma pairs up to the last
    // 16-row block, which may reach below the picture.
    JSAMPROW y_rows[kSnapshotRowTableEntries];
    JSAMPROW u_rows[kSnapshotRowTableEntries / 2];
    JSAMPROW v_rows[kSnapshotRowTableEntries / 2];
    // libjpeg only reads its input.
    auto* y0 = const_cast<JSAMPLE*>(planes.data[0]);
    auto* u0 = const_cast<JSAMPLE*>(planes.data[1]);
    auto* v0 = const_cast<JSAMPLE*>(planes.data[2]);
    const int rows = static_cast<int>(round16(h));
    for (int r = 0; r < rows; r += 2) {
        const size_t j = static_cast<size_t>(r / 2);
        y_rows[r] = y0 + static_cast<size_t>(r) * planes.stride[0];
        y_rows[r + 1] = y0 + static_cast<size_t>(r + 1) * planes.stride[0];
        u_rows[j] = u0 + j * planes.stride[1];
        v_rows[j] = v0 + j * planes.stride[2];
    }

    RowSource src{};
    src.y_rows = y_rows;
    src.u_rows = u_rows;
    src.v_rows = v_rows;
    src.cols = static_cast<int>(round16(w));
    std::unique_ptr<SampleTables> tables;
    std::vector<JSAMPLE> scratch;
    if (!colour.full_range || colour.bt709) {
        tables.reset(new (std::nothrow) SampleTables);
        if (tables) scratch.resize(size_t(src.cols) * 32);  // 16 luma rows, 2 x 8 chroma rows
        if (!tables || scratch.empty()) {
            std::fclose(out);
            sys::remove_if_same_file(path, created);
            return result;
        }
        build_sample_tables(colour, tables.get());
        src.tables = tables.get();
        for (int i = 0; i < 16; i++) src.y_out[i] = scratch.data() + size_t(i) * src.cols;
        for (int j = 0; j < 8; j++) {
            src.u_out[j] = scratch.data() + size_t(16 + j) * src.cols;
            src.v_out[j] = scratch.data() + size_t(24 + j) * src.cols;
        }
    }
    std::vector<uint8_t> exif;
    ExtraMarkers extra;
    if (metadata) {
        exif = exif_segment(*metadata);
        extra.exif = exif.data();
        extra.exif_bytes = static_cast<unsigned>(exif.size());
        extra.comment = reinterpret_cast<const uint8_t*>(metadata->comment.data());
        extra.comment_bytes = static_cast<unsigned>(std::min(metadata->comment.size(), kMaxMarkerBytes));
    }
    int imcu_rows = 0;
    int ok = compress_raw(out, w, h, quality, &src, &extra, &imcu_rows);
    if (std::fclose(out) != 0) ok = 0;
    if (!ok) {
        sys::remove_if_same_file(path, created);
        return result;
    }
    result.status = JpegStatus::kWritten;
    result.imcu_rows = imcu_rows;
    return result;
}

}  // namespace snapshot
