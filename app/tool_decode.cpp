// pelmar-tool decode: runs the H.264 decoder over a recording's video payloads or over
// an Annex B stream, one access unit per call, and prints per-picture hashes and counts.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/tool_command.h"
#include "engine/av_engine.h"
#include "format/av_format.h"
#include "format/key_frame_index.h"
#include "h264_stream/access_units.h"
#include "h264/decoder_stats.h"
#include "h264/h264_decoder.h"
#include "h264_stream/md5.h"
#include "media/player_state.h"
#include "platform/sys/i18n.h"
#include "platform/sys/open_check.h"

namespace {


// Decodes a whole input file held in memory and reports on the pictures that come out. run_decode
// parses the options, reads the file, and decides from its name or first four bytes whether it is
// a recording. Either kind is reduced to a list of Chunk ranges, and one loop passes these in file
// order to a single decoder. The ranges are offsets into the file buffer, so that buffer must stay
// alive and unchanged until the loop ends. Pictures are hashed or written as they arrive, while
// the counters are printed after the last chunk.
void usage(FILE* f) {
    std::fputs(tr(
        "usage: pelmar-tool decode [--md5] [--yuv OUT] [--stats] [--max-mbs W H] [--buffers N] [--flags N] [--cpu-level N] INPUT\n"
        "  INPUT        a recording (.av: one decoder call per video payload) or an Annex B\n"
        "               H.264 stream (one call per access unit)\n"
        "  --md5        print the MD5 of each delivered picture's cropped I420 planes\n"
        "  --yuv OUT    append the cropped I420 pictures to OUT\n"
        "  --stats      print pictures delivered, incomplete pictures, refused NAL units and speed\n"
        "  --max-mbs W H  largest picture in macroblocks (default 120 67 for .av, 128 128 otherwise)\n"
        "  --buffers N  reference frames to provide for (default 2 for .av, 16 otherwise)\n"
        "  --flags N    decoder mode bits (default 1: output order; 16: deinterlaced output)\n"
        "  --cpu-level N  use the kernels of processor level N at most (0 = portable)\n"),
        f);
}

// Through the player's own open, so a FIFO or a device that took the path's place
// since the check is refused rather than read for ever.
bool read_file(const char* path, std::vector<uint8_t>* out) {
    // A negative descriptor is the failure case; the reason is not passed on, so the caller can
    // only say that the file cannot be read.
    const int fd = sys::open_regular_file(path, nullptr);
    if (fd < 0) return false;
    FILE* f = fdopen(fd, "rb");
    if (!f) {
        // A failed fdopen does not take over the descriptor, so it is closed here; after a
        // successful one fclose closes both.
        close(fd);
        return false;
    }
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->insert(out->end(), buf, buf + n);
    // fread returns 0 at the end of the file and on an error alike, and only ferror tells them
    // apart. It has to be asked before fclose. On false, out may already hold part of the file.
    bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

bool ends_with(const std::string& s, const char* suffix) {
    size_t n = std::strlen(suffix);
    // The length test comes first because s.size() - n would wrap around for a string shorter than
    // the suffix. The comparison is case-sensitive.
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// A range of the file buffer for one decoder call. ts is the payload's timestamp in a recording
// and 0 for an Annex B stream.
struct Chunk {
    size_t offset, size;
    uint64_t ts;
};

// Video payloads of a recording, by the same frame walk as the player's index.
std::vector<Chunk> recording_payloads(const std::vector<uint8_t>& f) {
    std::vector<Chunk> chunks;
    av::MemorySource src(f.data(), f.size());
    av::FrameWalker walk(src, 0, false);
    av::WalkedFrame w;
    while (walk.next(&w)) {
        // Dropping payloads that start at or past the end of the file also keeps the subtraction
        // f.size() - w.payload_pos below from wrapping.
        if (w.header.kind != av::kKindData || w.payload_pos >= f.size()) continue;
        size_t take = w.header.video_length < av::kMaxVideoBytes ? w.header.video_length : av::kMaxVideoBytes;
        // A payload cut off by the end of the file is still decoded as far as it goes: at position
        // 900 of a 1000-byte file, a stated length of 300 becomes 100.
        if (take > f.size() - w.payload_pos) take = f.size() - w.payload_pos;
        if (take > 0) chunks.push_back({static_cast<size_t>(w.payload_pos), take, w.header.video_ts});
    }
    return chunks;
}

// Accepts decimal numbers up to 100000 and leaves *v untouched on failure. An overflow needs no
// errno check, because strtoul then returns ULONG_MAX, which is over the limit; "-1" wraps to the
// same value and is refused too.
bool parse_uint(const char* s, uint32_t* v) {
    char* end = nullptr;
    unsigned long x = std::strtoul(s, &end, 10);
    if (!*s || *end || x > 100000) return false;
    *v = static_cast<uint32_t>(x);
    return true;
}

int run_decode(int argc, char** argv) {
    bool md5 = false, stats = false;
    const char* yuv_path = nullptr;
    const char* input = nullptr;
    uint32_t max_w = 0, max_h = 0, buffers = 0, flags = 1;
    bool have_mbs = false, have_buffers = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            usage(stdout);
            return tool::kExitOk;
        } else if (a == "--md5") {
            md5 = true;
        } else if (a == "--stats") {
            stats = true;
        } else if (a == "--yuv" && i + 1 < argc) {
            // An option given last without its value fails the i + 1 < argc test and falls through
            // to the "unknown or incomplete option" branch.
            yuv_path = argv[++i];
        } else if (a == "--max-mbs" && i + 2 < argc) {
            if (!parse_uint(argv[i + 1], &max_w) || !parse_uint(argv[i + 2], &max_h)) {
                std::fputs(tr("decode: --max-mbs needs two numbers\n"), stderr);
                return tool::kExitUsage;
            }
            // The flag, not the value, marks the option as given, so an explicit 0 is passed on
            // instead of being replaced by the default.
            have_mbs = true;
            i += 2;
        } else if (a == "--buffers" && i + 1 < argc) {
            if (!parse_uint(argv[++i], &buffers)) {
                std::fputs(tr("decode: --buffers needs a number\n"), stderr);
                return tool::kExitUsage;
            }
            have_buffers = true;
        } else if (a == "--cpu-level" && i + 1 < argc) {
            uint32_t level = 0;
            if (!parse_uint(argv[++i], &level)) {
                std::fputs(tr("decode: --cpu-level needs a number\n"), stderr);
                return tool::kExitUsage;
            }
            // Read by the decoder's kernel selection at creation.
            setenv("PELMAR_CPU_LEVEL", std::to_string(level).c_str(), 1);
        } else if (a == "--flags" && i + 1 < argc) {
            if (!parse_uint(argv[++i], &flags)) {
                std::fputs(tr("decode: --flags needs a number\n"), stderr);
                return tool::kExitUsage;
            }
        } else if (!a.empty() && a[0] == '-') {
            std::fprintf(stderr, tr("decode: unknown or incomplete option %s\n"), a.c_str());
            usage(stderr);
            return tool::kExitUsage;
        } else if (!input) {
            input = argv[i];
        } else {
            std::fputs(tr("decode: more than one INPUT\n"), stderr);
            return tool::kExitUsage;
        }
    }
    if (!input) {
        usage(stderr);
        return tool::kExitUsage;
    }
    std::vector<uint8_t> file;
    // Asked before reading because this call yields an error code that can be put into words,
    // whereas read_file returns only a bool.
    if (const int error = open_error_of(input)) {
        std::fprintf(stderr, "decode: %s\n", open_failure_text(input, error).c_str());
        return tool::kExitFileError;
    }
    if (!read_file(input, &file)) {
        std::fprintf(stderr, tr("decode: cannot read %s\n"), input);
        return tool::kExitFileError;
    }
    // Either sign is enough: a name ending in .av makes it a recording whatever the bytes are, and
    // the four bytes do so under another name. The size test keeps the byte comparisons inside the
    // buffer.
    bool recording = ends_with(input, ".av") ||
                     (file.size() >= 4 && file[0] == 0xff && file[1] == 0xff && file[2] == 0xff && file[3] == 0x88);
    if (recording) {
        // What the player would refuse to open is refused here too.
        av::MemorySource src(file.data(), file.size());
        av::KeyFrameIndex index;
        if (!index.allocate()) {
            std::fputs(tr("decode: out of memory\n"), stderr);
            return tool::kExitFileError;
        }
        // The index serves only this check; the payloads to decode come from the separate walk in
        // recording_payloads.
        av::build_key_frame_index(src, &index);
        if (IndexHoldsNoRecording(index)) {
            std::fprintf(stderr, "decode: %s\n", open_failure_text(input, kOpenNoRecording).c_str());
            return tool::kExitFileError;
        }
    } else if (file.empty()) {
        std::fprintf(stderr, tr("decode: %s is empty\n"), input);
        return tool::kExitFileError;
    }
    std::vector<Chunk> chunks;
    if (recording) {
        chunks = recording_payloads(file);
    } else {
        for (const auto& u : h264::decoder_chunks(file.data(), file.size())) chunks.push_back({u.offset, u.size, 0});
    }
    H264DecoderAttributes attr{};
    // Values from the command line win over the defaults for the kind of input. The unit is a
    // macroblock of 16 by 16 samples, so 120 by 67 allows 1920 by 1072.
    attr.maxWidthInMbs = have_mbs ? max_w : recording ? 120 : 128;
    attr.maxHeightInMbs = have_mbs ? max_h : recording ? 67 : 128;
    attr.bufferCount = have_buffers ? buffers : recording ? 2 : 16;
    attr.flags = flags;
    H264Decoder* dec = H264Decoder_Create(&attr);
    if (!dec) {
        std::fputs(tr("decode: cannot create the decoder\n"), stderr);
        return tool::kExitFileError;
    }
    FILE* yuv = nullptr;
    if (yuv_path) {
        // Append mode keeps what OUT already holds, so a second run adds its pictures after those
        // of the first.
        yuv = std::fopen(yuv_path, "ab");
        if (!yuv) {
            std::fprintf(stderr, tr("decode: cannot write %s\n"), yuv_path);
            H264Decoder_Destroy(dec);
            return tool::kExitFileError;
        }
    }
    uint32_t delivered = 0, incomplete = 0;
    uint64_t luma_samples = 0;
    double seconds = 0;
    std::string frame;
    H264OutputPicture out{};
    for (const Chunk& c : chunks) {
        auto t0 = std::chrono::steady_clock::now();
        // The 64-bit timestamp travels as two words, low half first: 0x100000002 is passed as 2
        // and 1.
        int r = H264Decoder_Decode(dec, file.data() + c.offset, static_cast<uint32_t>(c.size),
                                   static_cast<uint32_t>(c.ts), static_cast<uint32_t>(c.ts >> 32), &out);
        // Only the decoder call is timed; hashing and writing stay outside the speed figures.
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // A nonzero result means this call has no picture to count. It does not stop the run or
        // change the exit status.
        if (r != 0) continue;
        delivered++;
        incomplete += out.incomplete ? 1 : 0;
        // The cast makes the product 64 bits wide. The crop is not subtracted, so the megapixel
        // rate covers the full width and height.
        luma_samples += uint64_t(out.width) * out.height;
        if (md5 || yuv) {
            h264::H264OutputPictureView v{out.y, out.u, out.v, int(out.width), int(out.height), int(out.lumaStride),
                                         int(out.chromaStride), int(out.cropLeft), int(out.cropRight),
                                         int(out.cropTop), int(out.cropBottom)};
            frame.clear();
            std::string h = h264::cropped_md5(v, yuv ? &frame : nullptr);
            if (md5) std::printf("%s\n", h.c_str());
            if (yuv && std::fwrite(frame.data(), 1, frame.size(), yuv) != frame.size()) {
                std::fprintf(stderr, tr("decode: cannot write %s\n"), yuv_path);
                std::fclose(yuv);
                H264Decoder_Destroy(dec);
                return tool::kExitFileError;
            }
        }
    }
    if (stats) {
        // The counters are reached through the decoder, so they are printed before it is
        // destroyed.
        const h264::DecoderStats* s = h264::decoder_stats(dec);
        std::printf("chunks %zu\npictures %u\nincomplete %u\n", chunks.size(), delivered, incomplete);
        std::printf("nal_units %u\nrefused_nal %u\nrefused_param_sets %u\nrefused_slice_header %u\n"
                    "refused_slice_data %u\nfirst_refusal 0x%08x\nlast_refusal 0x%08x\n",
                    s->nal_units, s->refused[1], s->refused[2], s->refused[3], s->refused[4], s->first_refusal,
                    s->last_refusal);
        // Without chunks seconds stays 0, and the rates are printed as 0.0 instead of dividing by
        // it.
        std::printf("decode_seconds %.3f\nfps %.1f\nmpixels_per_second %.1f\n", seconds,
                    seconds > 0 ? delivered / seconds : 0.0, seconds > 0 ? luma_samples / seconds / 1e6 : 0.0);
    }
    if (yuv) std::fclose(yuv);
    H264Decoder_Destroy(dec);
    return tool::kExitOk;
}

}  // namespace

// The first argument becomes both the command's name, "decode", and part of the variable name.
// Registration runs during static initialisation, before main looks the command up.
PELMAR_TOOL_COMMAND(decode, "decode H.264 video of a recording or an Annex B stream", run_decode);
