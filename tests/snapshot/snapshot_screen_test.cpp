// A snapshot looks like the screen: the JPEG, decoded into RGB by libjpeg as any viewer
// does, matches the RGB the renderer put on screen for the same picture (SDL's software
// renderer at 1:1, read back). Decoded pictures of real encoder streams: limited-range
// BT.601, and full-range BT.709 named by the VUI.
//
// PELMAR_SCREEN_STREAM may name a further Annex B stream to measure (its PSNR is
// printed like the others').
#include <gtest/gtest.h>

#include <jpeglib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include "h264/h264_decoder.h"
#include "platform/display/display.h"
#include "snapshot/snapshot.h"
#include "tests/snapshot/jpeg_probe.h"
#include "video/picture_look.h"
#include "video/renderer.h"

namespace {

struct Picture {
    int w = 0, h = 0;
    std::vector<uint8_t> i420;  // cropped, packed rows
    int full_range = 0, matrix = 2;
};

// The first picture of an Annex B stream, as the player's pipeline gets it.
Picture first_picture(const std::string& path) {
    Picture p;
    const std::vector<uint8_t> data = read_file(path);
    H264DecoderAttributes attr{0, 0, 120, 68, 4, 0};
    H264Decoder* dec = H264Decoder_Create(&attr);
    if (!dec || data.empty()) return p;
    H264OutputPicture out{};
    int r = H264Decoder_Decode(dec, data.data(), uint32_t(data.size()), 0, 0, &out);
    if (r != 0) {
        const uint8_t eos[] = {0, 0, 0, 1, 11};
        r = H264Decoder_Decode(dec, eos, sizeof eos, 0, 0, &out);
    }
    if (r == 0) {
        p.w = int(out.width - out.cropLeft - out.cropRight) & ~1;
        p.h = int(out.height - out.cropTop - out.cropBottom) & ~1;
        p.full_range = out.videoFullRange;
        p.matrix = out.matrixCoefficients;
        for (int y = 0; y < p.h; y++)
            p.i420.insert(p.i420.end(), out.y + size_t(y + out.cropTop) * out.lumaStride + out.cropLeft,
                          out.y + size_t(y + out.cropTop) * out.lumaStride + out.cropLeft + p.w);
        for (const uint8_t* c : {out.u, out.v})
            for (int y = 0; y < p.h / 2; y++) {
                const uint8_t* row = c + size_t(y + out.cropTop / 2) * out.chromaStride + out.cropLeft / 2;
                p.i420.insert(p.i420.end(), row, row + p.w / 2);
            }
    }
    H264Decoder_Destroy(dec);
    return p;
}

// The renderer's RGB of the picture, 3 bytes a pixel; empty without an SDL display.
std::vector<uint8_t> screen_rgb(const Picture& p, std::string* why) {
    setenv("SDL_VIDEODRIVER", "dummy", 0);
    auto win = display::StandaloneWindow::create(p.w, p.h, true);
    if (!win) {
        *why = display::StandaloneWindow::error();
        return {};
    }
    VideoRenderer* r = RendererCreate();
    const size_t luma = size_t(p.w) * p.h;
    SourcePicture src{0, uint32_t(p.w), uint32_t(p.h),
                      {p.i420.data(), p.i420.data() + luma, p.i420.data() + luma + luma / 4}};
    src.colour = yuv_colour_for(p.matrix, p.full_range != 0);
    std::vector<uint8_t> rgb;
    if (RendererDraw(r, &src, win->handle()) == kRendererOk) {
        for (int i = 0; i < 100 && win->pump(20) == 0; i++) {}
        std::vector<uint32_t> px(luma);
        if (win->read_pixels(px.data(), p.w, p.h))
            for (uint32_t v : px) rgb.insert(rgb.end(), {uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
    }
    RendererDestroy(r);
    if (rgb.empty()) *why = "nothing drawn";
    return rgb;
}

// A JPEG decoded into RGB by libjpeg. Chroma samples are repeated, not interpolated,
// as the screen's renderer does, so that the comparison is of colours, not of two
// upsampling filters (which alone differ by some 15 dB on these sharp test pictures).
std::vector<uint8_t> jpeg_rgb(const std::string& path, int* w, int* h) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return {};
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr jerr;
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_decompress(&cinfo);
    jpeg_stdio_src(&cinfo, f);
    jpeg_read_header(&cinfo, TRUE);
    cinfo.out_color_space = JCS_RGB;
    cinfo.do_fancy_upsampling = FALSE;
    jpeg_start_decompress(&cinfo);
    *w = int(cinfo.output_width), *h = int(cinfo.output_height);
    std::vector<uint8_t> rgb(size_t(*w) * *h * 3);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = rgb.data() + size_t(cinfo.output_scanline) * *w * 3;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    std::fclose(f);
    return rgb;
}

double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    double se = 0;
    for (size_t i = 0; i < a.size(); i++) se += double(a[i] - b[i]) * double(a[i] - b[i]);
    return se == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * double(a.size()) / se);
}

// PSNR of the snapshot of p against the screen; colour is what the encoder is told.
double snapshot_against_screen(const Picture& p, const std::vector<uint8_t>& screen,
                               const SnapshotColour& colour, const std::string& path) {
    // Packed I420 planes, each padded with grey to the rows and columns the writer reads.
    const size_t luma = size_t(p.w) * p.h, chroma = luma / 4;
    const size_t offsets[3] = {0, luma, luma + chroma}, sizes[3] = {luma, chroma, chroma};
    std::vector<uint8_t> padded[3];
    snapshot::JpegPlanes planes;
    for (int i = 0; i < 3; i++) {
        const size_t stride = i == 0 ? size_t(p.w) : size_t(p.w) / 2;
        padded[i].assign(snapshot::jpeg_plane_bytes(p.w, p.h, stride, i), 128);
        std::copy(p.i420.begin() + offsets[i], p.i420.begin() + offsets[i] + sizes[i], padded[i].begin());
        planes.data[i] = padded[i].data();
        planes.stride[i] = stride;
        planes.bytes[i] = padded[i].size();
    }
    if (!snapshot::WriteJpeg(planes, p.w, p.h, colour, 100, path).written()) return 0;
    int w = 0, h = 0;
    const std::vector<uint8_t> rgb = jpeg_rgb(path, &w, &h);
    std::remove(path.c_str());
    if (w != p.w || h != p.h || rgb.size() != screen.size()) return 0;
    return psnr(rgb, screen);
}

TEST(SnapshotLooksLikeTheScreen, DecodedIntoRgbItMatchesTheRenderedPicture) {
    std::vector<std::string> streams = {std::string(PELMAR_SOURCE_DIR) + "/tests/data/h264/deblock_qcif.264",
                                        std::string(PELMAR_SOURCE_DIR) + "/tests/data/h264/vui_pc709_qcif.264"};
    if (const char* extra = std::getenv("PELMAR_SCREEN_STREAM")) streams.push_back(extra);
    const char* tmpdir = std::getenv("TMPDIR");
    const std::string path = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/pelmar_screen_" + std::to_string(getpid()) + ".jpg";
    for (const std::string& s : streams) {
        SCOPED_TRACE(s);
        const Picture p = first_picture(s);
        ASSERT_GT(p.w, 0) << "no picture decoded";
        std::string why;
        const std::vector<uint8_t> screen = screen_rgb(p, &why);
        if (screen.empty()) GTEST_SKIP() << "no SDL display: " << why;
        const bool full = p.full_range != 0;
        const bool bt709 = yuv_colour_for(p.matrix, full) == display::YuvColour::bt709_full ||
                           yuv_colour_for(p.matrix, full) == display::YuvColour::bt709_limited;
        const double now = snapshot_against_screen(p, screen, {full, bt709}, path);
        // The samples handed over unchanged, as if they were JFIF's full-range BT.601.
        const double as_is = snapshot_against_screen(p, screen, {true, false}, path);
        std::printf("%dx%d %s %s: snapshot vs screen %.2f dB (samples as they are: %.2f dB)\n", p.w, p.h,
                    full ? "full range" : "limited range", bt709 ? "BT.709" : "BT.601", now, as_is);
        EXPECT_GE(now, 40.0);
    }
}

}  // namespace
