// Decode speed against two peer decoders, single thread, side by side on the same streams:
// ours through its interface, FFmpeg's H.264 decoder through libavcodec (thread_count 1)
// and openh264's decoder. Each decodes the whole stream from memory into its own frame
// stores, one access unit per call, nothing written out. Runs alternate between the
// decoders; the figures are medians.
//
//   pelmar_h264_peers [--runs N] [--streams DIR] [--only ours|ffmpeg|openh264] [--stream NAME]
//
// --only with --stream decodes one stream with one decoder (for callgrind / perf stat):
// once, or with --runs N given, N times with the median and fastest run printed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}
#include <wels/codec_api.h>

#include "h264_stream/access_units.h"
#include "h264/decoder_internal.h"
#include "h264/h264_decoder.h"
#include "h264/kernels/kernels.h"
#if defined(__x86_64__)
#include "h264/kernels/x86/init_x86.h"
#endif
#include "tests/h264/test_util.h"

namespace {

using h264test::read_file;

// One access unit per entry, each followed by zeroed padding that libavcodec may read.
struct Stream {
    std::string name;
    // Each entry is padded on its own, so the real length of a unit is payload(au), not au.size().
    std::vector<std::vector<uint8_t>> units;
    size_t bytes = 0;
};

// Reads the file once and cuts it into separate buffers, so the timed loops do no file access or
// splitting. Callers take an empty units list to mean that the stream is missing.
Stream load(const std::string& dir, const std::string& name) {
    Stream s;
    s.name = name;
    std::vector<uint8_t> data = read_file(dir + "/" + name + ".264");
    for (const h264::AccessUnit& u : h264::decoder_chunks(data.data(), data.size())) {
        std::vector<uint8_t> au(data.begin() + u.offset, data.begin() + u.offset + u.size);
        // Added before the resize below, so the bit rate printed later leaves out the padding.
        s.bytes += au.size();
        au.resize(au.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        s.units.push_back(std::move(au));
    }
    return s;
}
// Undoes the padding added by load. It holds only for buffers made there: on a vector shorter than
// the padding the unsigned subtraction would wrap.
inline size_t payload(const std::vector<uint8_t>& au) { return au.size() - AV_INPUT_BUFFER_PADDING_SIZE; }

// A decoder that cannot be set up returns this with both fields still zero.
struct Run {
    double seconds = 0;
    int pictures = 0;
};

// Seconds from an arbitrary starting point, so only the difference of two calls means anything.
double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Which kernel table the decoder holds; the benchmark measures what the decoder chose.
const char* kernel_set(H264Decoder* dec) {
    const h264::DecoderKernels& k = dec->d.kernels;
    h264::DecoderKernels t;
    h264::init_decoder_kernels_c(&t);
    // Rebuilds each candidate table and compares it byte for byte with the decoder's, so one
    // differing entry is enough to reject a candidate.
    if (std::memcmp(&t, &k, sizeof t) == 0) return "portable";
#if defined(__x86_64__)
    for (int level : {h264::kCpuLevelSse2, h264::kCpuLevelAvx2}) {
        // Starts again from the portable table before each level, so nothing set for SSE2 is left
        // over when AVX2 is tried. The portable setup must come first, or it would overwrite the
        // x86 entries.
        t = h264::DecoderKernels{};
        h264::init_decoder_kernels_c(&t);
        h264::init_decoder_kernels_x86(&t, level);
        if (std::memcmp(&t, &k, sizeof t) == 0) return level == h264::kCpuLevelAvx2 ? "avx2" : "sse2";
    }
#endif
    return "other";
}

Run run_ours(const Stream& s, std::string* kernels) {
    H264DecoderAttributes a{0, 0, 120, 68, 2, 1};  // the player's attributes, 1088 rows
    H264Decoder* dec = H264Decoder_Create(&a);
    Run r;
    if (!dec) return r;
    // Done before the clock starts, so building and comparing the tables is not counted as
    // decoding.
    if (kernels) *kernels = kernel_set(dec);
    H264OutputPicture out{};
    double t0 = now();
    // A return of 0 counts as one picture and any other result adds nothing. The same out is
    // reused on each call, since only the count is kept.
    for (const auto& au : s.units) r.pictures += H264Decoder_Decode(dec, au.data(), uint32_t(payload(au)), 0, 0, &out) == 0;
    r.seconds = now() - t0;
    H264Decoder_Destroy(dec);
    return r;
}

Run run_ffmpeg(const Stream& s) {
    Run r;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (!ctx) return r;
    ctx->thread_count = 1;
    // No threading method is allowed, neither frame nor slice, in addition to the single thread
    // set above.
    ctx->thread_type = 0;
    if (avcodec_open2(ctx, codec, nullptr) < 0) {
        avcodec_free_context(&ctx);
        return r;
    }
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    double t0 = now();
    for (const auto& au : s.units) {
        // The packet only borrows the stream's memory: its buf stays null, so av_packet_free
        // leaves the unit alone and the next run can use it again. The cast is there because the
        // data field is not const.
        pkt->data = const_cast<uint8_t*>(au.data());
        pkt->size = int(payload(au));
        // A rejected unit is skipped and shows up as a lower picture count. After an accepted one,
        // all ready frames are taken out, so the decoder has room for the next packet.
        if (avcodec_send_packet(ctx, pkt) < 0) continue;
        while (avcodec_receive_frame(ctx, frame) == 0) r.pictures++;
    }
    // A null packet starts draining: frames held back for reordering come out now, and the time
    // for them belongs to the run.
    avcodec_send_packet(ctx, nullptr);
    while (avcodec_receive_frame(ctx, frame) == 0) r.pictures++;
    r.seconds = now() - t0;
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    return r;
}

Run run_openh264(const Stream& s) {
    Run r;
    ISVCDecoder* dec = nullptr;
    if (WelsCreateDecoder(&dec) != 0 || !dec) return r;
    SDecodingParam param{};
    param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
    if (dec->Initialize(&param) != 0) {
        WelsDestroyDecoder(dec);
        return r;
    }
    int threads = 0;
    dec->SetOption(DECODER_OPTION_NUM_OF_THREADS, &threads);
    uint8_t* planes[3] = {};
    SBufferInfo info{};
    double t0 = now();
    for (const auto& au : s.units) {
        // Cleared before each call so that a status left from the previous unit cannot be counted
        // as a new picture.
        std::memset(&info, 0, sizeof info);
        dec->DecodeFrameNoDelay(au.data(), int(payload(au)), planes, &info);
        r.pictures += info.iBufferStatus == 1;
    }
    r.seconds = now() - t0;
    dec->Uninitialize();
    WelsDestroyDecoder(dec);
    return r;
}

// Takes its own copy to sort, so the caller's order stays. An even count gives the upper middle
// value: of 4 values, index 2, the third smallest.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 7;
    // Lets --only tell an explicit --runs from the default of 7, which applies to the table alone.
    bool runs_given = false;
    std::string dir = std::string(PELMAR_BINARY_DIR) + "/bench/h264_peers/streams";
    std::string only, one_stream;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--runs" && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
            runs_given = true;
        } else if (a == "--streams" && i + 1 < argc) dir = argv[++i];
        else if (a == "--only" && i + 1 < argc) only = argv[++i];
        else if (a == "--stream" && i + 1 < argc) one_stream = argv[++i];
        else {
            // Also reached when an option that needs a value comes last, as in a bare --runs.
            std::printf("usage: %s [--runs N] [--streams DIR] [--only ours|ffmpeg|openh264 --stream NAME]\n", argv[0]);
            return a == "--help" ? 0 : 2;
        }
    }
    av_log_set_level(AV_LOG_QUIET);
    std::vector<std::string> names = {"cavlc_640x480", "cavlc_1280x720", "cavlc_1920x1080", "weighted_1280x720"};
    // Only the last name is probed. If another file is missing, the loop over the names reports it
    // and stops.
    if (read_file(dir + "/" + names.back() + ".264").empty()) {
        std::string cmd = "bash '" + std::string(PELMAR_SOURCE_DIR) + "/bench/h264_peers/make_streams.sh' '" + dir + "'";
        std::printf("making the streams: %s\n", cmd.c_str());
        if (std::system(cmd.c_str()) != 0) {
            std::fprintf(stderr, "cannot make the streams (Debian's x264 and ffmpeg are needed)\n");
            return 1;
        }
    }
    if (!only.empty()) {
        Stream s = load(dir, one_stream.empty() ? "cavlc_1280x720" : one_stream);
        if (s.units.empty()) {
            std::fprintf(stderr, "no stream %s in %s\n", s.name.c_str(), dir.c_str());
            return 1;
        }
        // Stays "-" for the peers, as only run_ours fills it in.
        std::string kernels = "-";
        std::vector<double> secs;
        Run r;
        for (int i = 0; i < (runs_given ? runs : 1); ++i) {
            r = only == "ours" ? run_ours(s, &kernels) : only == "ffmpeg" ? run_ffmpeg(s) : run_openh264(s);
            secs.push_back(r.seconds);
        }
        std::printf("%s %s: %d pictures in %.3f s (kernels %s)", only.c_str(), s.name.c_str(), r.pictures,
                    median(secs), kernels.c_str());
        if (secs.size() > 1)
            std::printf("; median of %zu runs, fastest %.3f s", secs.size(), *std::min_element(secs.begin(), secs.end()));
        std::printf("\n");
        return r.pictures > 0 ? 0 : 1;
    }
    std::printf("single thread, median of %d alternating runs; fps = pictures / decode time\n", runs);
    std::printf("%-20s %8s %9s %10s %10s %10s %11s %13s\n", "stream", "pictures", "Mbit/s", "ours fps", "ffmpeg fps",
                "openh264", "ours/ffmpeg", "ours/openh264");
    for (const std::string& name : names) {
        Stream s = load(dir, name);
        if (s.units.empty()) {
            std::fprintf(stderr, "missing stream %s\n", name.c_str());
            return 1;
        }
        std::vector<double> ours, ff, oh;
        int pics[3] = {};
        std::string kernels;
        for (int i = 0; i < runs; ++i) {
            // The initialisers run from left to right, so the decoders never overlap, and a slow
            // spell of the machine tends to touch all three rather than one.
            Run a = run_ours(s, &kernels), b = run_ffmpeg(s), c = run_openh264(s);
            // Turned into a rate per run before the median: 300 pictures in 0.5 s give 600 fps.
            ours.push_back(a.pictures / a.seconds);
            ff.push_back(b.pictures / b.seconds);
            oh.push_back(c.pictures / c.seconds);
            pics[0] = a.pictures, pics[1] = b.pictures, pics[2] = c.pictures;
        }
        double mo = median(ours), mf = median(ff), mh = median(oh);
        // The bit rate assumes 25 access units per second of video: 250 units holding 5,000,000
        // bytes last 10 s, which gives 4.00 Mbit/s.
        std::printf("%-20s %8d %9.2f %10.1f %10.1f %10.1f %11.2f %13.2f   (kernels %s", name.c_str(), pics[0],
                    s.bytes * 8.0 / (s.units.size() / 25.0) / 1e6, mo, mf, mh, mo / mf, mo / mh, kernels.c_str());
        // Differing counts mean the rates do not cover the same output, so they are shown beside
        // the ratios.
        if (pics[1] != pics[0] || pics[2] != pics[0]) std::printf("; pictures ffmpeg %d, openh264 %d", pics[1], pics[2]);
        std::printf(")\n");
    }
    return 0;
}
