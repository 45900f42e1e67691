/*
 * Gives the snapshot tests an independent look at JPEG files through libjpeg, plus the sample
 * values to compare them with. decode_raw_planes opens the file and lets decode_c fill padded
 * planes, which it then crops to the picture size and frees. The samples are taken before any
 * upsampling or colour conversion, so they can be compared directly with I420 data. list_markers
 * walks the file's segments without libjpeg, and full_range_i420 computes the expected full-range
 * samples.
 */
#include "tests/snapshot/jpeg_probe.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include <jpeglib.h>

namespace {

// mgr must stay the first member: libjpeg knows only its address, and trap_exit casts that back to
// the whole Trap.
struct Trap {
    jpeg_error_mgr mgr;
    std::jmp_buf env;
    char message[JMSG_LENGTH_MAX];
};

// libjpeg's default handler ends the process, and a replacement must not return. This one keeps
// the message and jumps back into decode_c, whose frame is still active.
void trap_exit(j_common_ptr cinfo) {
    Trap* t = reinterpret_cast<Trap*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, t->message);
    std::longjmp(t->env, 1);
}

// Holds only C objects between setjmp and the jumps out of libjpeg.
int decode_c(std::FILE* f, RawPlanes* out, char* message, uint8_t** planes, size_t* plane_sizes) {
    jpeg_decompress_struct cinfo;
    Trap trap;
    // An error can strike before jpeg_create_decompress has finished. With the structure zeroed,
    // jpeg_destroy_decompress finds no memory manager and does nothing.
    std::memset(&cinfo, 0, sizeof cinfo);
    trap.message[0] = '\0';
    cinfo.err = jpeg_std_error(&trap.mgr);
    trap.mgr.error_exit = trap_exit;
    // Returns 0 when first called and 1 after a jump from trap_exit. Planes already allocated are
    // not lost, because their pointers live in the caller's array.
    if (setjmp(trap.env)) {
        std::strcpy(message, trap.message);
        jpeg_destroy_decompress(&cinfo);
        return 0;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_stdio_src(&cinfo, f);
    jpeg_read_header(&cinfo, TRUE);
    // Filled in before the sampling check, so the caller can still see the size and factors of a
    // file that is refused.
    out->width = static_cast<int>(cinfo.image_width);
    out->height = static_cast<int>(cinfo.image_height);
    out->components = cinfo.num_components;
    for (int c = 0; c < 3 && c < cinfo.num_components; c++) {
        out->h_samp[c] = cinfo.comp_info[c].h_samp_factor;
        out->v_samp[c] = cinfo.comp_info[c].v_samp_factor;
    }
    if (cinfo.num_components != 3 || cinfo.comp_info[0].h_samp_factor != 2 ||
        cinfo.comp_info[0].v_samp_factor != 2) {
        std::strcpy(message, "not 4:2:0 YCbCr");
        jpeg_destroy_decompress(&cinfo);
        return 0;
    }
    // These settings belong between the two calls: jpeg_read_header sets defaults that would
    // overwrite them, and jpeg_start_decompress acts on them.
    cinfo.raw_data_out = TRUE;
    cinfo.out_color_space = JCS_YCbCr;
    cinfo.dct_method = JDCT_ISLOW;
    jpeg_start_decompress(&cinfo);
    // Raw output comes in whole blocks that can pass the picture's edge, so both sides are rounded
    // up to 16. A 100x50 picture gets a 112x64 luma plane and 56x32 chroma planes.
    const size_t pw = (cinfo.image_width + 15) & ~15u, ph = (cinfo.image_height + 15) & ~15u;
    plane_sizes[0] = pw * ph;
    plane_sizes[1] = plane_sizes[2] = pw / 2 * (ph / 2);
    for (int c = 0; c < 3; c++) planes[c] = static_cast<uint8_t*>(std::calloc(plane_sizes[c], 1));
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW rows[3][16];
        size_t r = cinfo.output_scanline;
        // Each pass takes 16 luma rows and 8 rows of each chroma plane. At height 50 the last pass
        // starts at row 48 and fills up to row 63, within the 64 allocated.
        for (int i = 0; i < 16; i++) rows[0][i] = planes[0] + (r + i) * pw;
        for (int i = 0; i < 8; i++) {
            rows[1][i] = planes[1] + (r / 2 + i) * (pw / 2);
            rows[2][i] = planes[2] + (r / 2 + i) * (pw / 2);
        }
        JSAMPARRAY arr[3] = {rows[0], rows[1], rows[2]};
        // Zero means no rows were delivered. Leaving the loop avoids spinning, and
        // jpeg_finish_decompress then reports the missing rows through trap_exit.
        if (jpeg_read_raw_data(&cinfo, arr, 16) == 0) break;
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return 1;
}

}  // namespace

bool decode_raw_planes(const std::string& path, RawPlanes* out, std::string* error) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) { *error = "cannot open " + path; return false; }
    char message[JMSG_LENGTH_MAX] = {};
    uint8_t* planes[3] = {};
    size_t sizes[3] = {};
    int ok = decode_c(f, out, message, planes, sizes);
    std::fclose(f);
    if (ok) {
        const size_t w = out->width, h = out->height;
        const size_t pw = (w + 15) & ~size_t(15);
        out->y.resize(w * h);
        for (size_t r = 0; r < h; r++) std::memcpy(&out->y[r * w], planes[0] + r * pw, w);
        // Halves are rounded down, as in full_range_i420, so both give planes of equal size. A
        // width of 101 keeps 50 chroma columns.
        out->u.resize(w / 2 * (h / 2));
        out->v.resize(w / 2 * (h / 2));
        for (size_t r = 0; r < h / 2; r++) {
            std::memcpy(&out->u[r * (w / 2)], planes[1] + r * (pw / 2), w / 2);
            std::memcpy(&out->v[r * (w / 2)], planes[2] + r * (pw / 2), w / 2);
        }
    }
    // Runs after success and failure alike; planes never allocated are still null, which free
    // accepts.
    for (uint8_t* p : planes) std::free(p);
    if (!ok) *error = message;
    return ok != 0;
}

std::vector<JpegMarker> list_markers(const std::vector<uint8_t>& file) {
    std::vector<JpegMarker> out;
    size_t pos = 0;
    if (file.size() < 2 || file[0] != 0xFF || file[1] != 0xD8) return out;
    out.push_back({0xD8, {}});
    pos = 2;
    while (pos + 4 <= file.size() && file[pos] == 0xFF) {
        uint8_t code = file[pos + 1];
        // The length is big-endian and counts its own two bytes but not the marker. For FF E0 00
        // 10 it is 16, so 14 bytes are stored and pos advances by 18.
        size_t len = size_t(file[pos + 2]) << 8 | file[pos + 3];
        if (len < 2 || pos + 2 + len > file.size()) break;
        out.push_back({code, std::vector<uint8_t>(file.begin() + pos + 4, file.begin() + pos + 2 + len)});
        pos += 2 + len;
        if (code == 0xDA) break;  // entropy-coded data follows
    }
    // The end marker is looked for only in the last two bytes, without scanning the coded data, so
    // a file with anything after it lists none.
    if (file.size() >= 2 && file[file.size() - 2] == 0xFF && file.back() == 0xD9) out.push_back({0xD9, {}});
    return out;
}

std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<uint8_t> full_range_i420(const uint8_t* i420, int w, int h) {
    const size_t luma = size_t(w) * size_t(h), chroma = size_t(w / 2) * size_t(h / 2);
    std::vector<uint8_t> out(luma + 2 * chroma);
    // Adding 0.5 before the cast rounds to the nearest value. Luma 16 becomes 0 and 235 becomes
    // 255; chroma 16 gives 0.5 and so 1, while 240 gives 255.5 and is held at 255.
    auto clamp = [](double v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v + 0.5); };
    for (size_t i = 0; i < luma; i++) out[i] = clamp((i420[i] - 16) * 255.0 / 219.0);
    for (size_t i = luma; i < out.size(); i++) out[i] = clamp(128 + (i420[i] - 128) * 255.0 / 224.0);
    return out;
}
