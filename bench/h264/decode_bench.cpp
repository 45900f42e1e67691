// Decode speed, single thread: frames per second for 640x480, 1280x720 and 1920x1080
// CAVLC streams, median of several runs, one access unit per Decode call as the player
// feeds recording frames. Streams are made on first use with the fixture script.
//
//   pelmar_h264_bench [RUNS]                 (default 7)
//   pelmar_h264_bench --stream FILE [RUNS]   one Annex B stream: milliseconds per picture,
//                                            median / min / max of RUNS decodes (default 7)
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "h264_stream/access_units.h"
#include "h264/h264_decoder.h"
#include "tests/h264/test_util.h"

namespace {

using h264test::read_file;

struct Result {
    double fps = 0;
    int pictures = 0;
};

Result decode_once(const std::vector<uint8_t>& data, const std::vector<h264::AccessUnit>& units) {
    H264DecoderAttributes a{0, 0, 120, 68, 2, 1};  // the player's attributes, 1080 rows
    H264Decoder* dec = H264Decoder_Create(&a);
    Result r;
    if (!dec) return r;
    H264OutputPicture out{};
    auto t0 = std::chrono::steady_clock::now();
    for (const auto& u : units)
        r.pictures += H264Decoder_Decode(dec, data.data() + u.offset, uint32_t(u.size), 0, 0, &out) == 0;
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    H264Decoder_Destroy(dec);
    r.fps = s > 0 ? r.pictures / s : 0;
    return r;
}

}  // namespace

// Per-picture time of one stream, for comparing builds on the same file.
int bench_stream(const char* path, int runs) {
    std::vector<uint8_t> data = read_file(path);
    if (data.empty()) {
        std::fprintf(stderr, "cannot read %s\n", path);
        return 1;
    }
    auto units = h264::decoder_chunks(data.data(), data.size());
    std::vector<double> ms;
    int pictures = 0;
    for (int i = 0; i < runs; i++) {
        Result r = decode_once(data, units);
        if (r.pictures == 0 || r.fps <= 0) {
            std::fprintf(stderr, "%s: no pictures decoded\n", path);
            return 1;
        }
        ms.push_back(1000.0 / r.fps);
        pictures = r.pictures;
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%s: %d pictures, ms/picture median %.4f min %.4f max %.4f (%d runs)\n", path, pictures,
                ms[ms.size() / 2], ms.front(), ms.back(), runs);
    return 0;
}

int main(int argc, char** argv) {
    if (argc > 2 && std::string(argv[1]) == "--stream") {
        int runs = argc > 3 ? std::atoi(argv[3]) : 7;
        return bench_stream(argv[2], runs < 1 ? 1 : runs);
    }
    int runs = argc > 1 ? std::atoi(argv[1]) : 7;
    if (runs < 1) runs = 1;
    std::string dir = std::string(PELMAR_BINARY_DIR) + "/bench/h264/streams";
    const char* sizes[] = {"640x480", "1280x720", "1920x1080"};
    if (read_file(dir + "/bench_1920x1080.264").empty()) {
        std::string cmd = "bash '" + std::string(PELMAR_SOURCE_DIR) + "/tools/h264fixtures/make_fixtures.sh' --bench '" + dir + "'";
        std::printf("making the streams: %s\n", cmd.c_str());
        if (std::system(cmd.c_str()) != 0) {
            std::fprintf(stderr, "cannot make the bench streams (x264 and ffmpeg needed)\n");
            return 1;
        }
    }
    {
        // Memory of one instance with the player's attributes, all of it taken at creation.
        struct mallinfo2 before = mallinfo2();
        H264DecoderAttributes a{0, 0, 120, 67, 2, 1};
        H264Decoder* dec = H264Decoder_Create(&a);
        struct mallinfo2 after = mallinfo2();
        std::printf("instance memory (120 x 67 macroblocks, 2 buffers): %.1f MB\n",
                    double((after.uordblks + after.hblkhd) - (before.uordblks + before.hblkhd)) / 1e6);
        H264Decoder_Destroy(dec);
    }
    std::printf("%-10s %8s %10s %10s %10s %14s\n", "size", "pictures", "fps_median", "fps_min", "fps_max",
                "mpixel/s");
    double fps_480 = 0;
    for (const char* size : sizes) {
        std::vector<uint8_t> data = read_file(dir + "/bench_" + size + ".264");
        if (data.empty()) {
            std::fprintf(stderr, "missing stream %s\n", size);
            return 1;
        }
        auto units = h264::decoder_chunks(data.data(), data.size());
        std::vector<double> fps;
        int pictures = 0;
        for (int i = 0; i < runs; i++) {
            Result r = decode_once(data, units);
            fps.push_back(r.fps);
            pictures = r.pictures;
        }
        std::sort(fps.begin(), fps.end());
        double median = fps[fps.size() / 2];
        int w = 0, h = 0;
        std::sscanf(size, "%dx%d", &w, &h);
        if (fps_480 == 0) fps_480 = median;
        std::printf("%-10s %8d %10.1f %10.1f %10.1f %14.1f   (pixel rate vs 640x480: %.2f)\n", size, pictures,
                    median, fps.front(), fps.back(), median * w * h / 1e6,
                    median * w * h / (fps_480 * 640 * 480));
    }
    return 0;
}
