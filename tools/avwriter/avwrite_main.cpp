// pelmar-avwrite: writes a recording from an H.264 stream and AMR-NB speech,
// clean or in one of the damaged forms that tests need.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "h264_stream/nal_units.h"
#include "tools/avwriter/av_writer.h"

namespace {

// Every way out of run() returns one of these three values. The help text promises the same
// numbers to scripts, so a change here needs the matching change at the end of kHelp.
constexpr int kExitOk = 0, kExitFile = 1, kExitUsage = 2;

// The ranges and defaults quoted here are plain text that nothing checks: the limits are enforced
// in run(), parse_size() and frame_rate_ok(), so a limit changed there has to be changed here by
// hand.
const char kHelp[] =
    "Usage: pelmar-avwrite [OPTIONS] -o OUT.av\n"
    "Writes a recording in the device's .av frame format: a media-information frame at\n"
    "the start and wherever the picture size changes, then one data frame per H.264\n"
    "access unit carrying the 20 ms AMR-NB sub-frames that fall into its frame interval.\n"
    "\n"
    "Input:\n"
    "  --video FILE          H.264 Annex B stream (\"-\": standard input, for one input)\n"
    "  --wav FILE            speech, 8000 Hz mono 16-bit PCM, encoded to AMR-NB\n"
    "  --amr FILE            AMR-NB storage file (\"#!AMR\\n\" header)\n"
    "  --amr-mode N          encoder mode 0..7 for --wav (default 7, 12.2 kbit/s)\n"
    "  --video-only          write no audio, even when audio is given\n"
    "  --audio-only          write no video, even when video is given\n"
    "Timing and format:\n"
    "  --fps N[/D]           frame rate, 0.78 to 1000 (default: the stream's VUI timing,\n"
    "                        else 25)\n"
    "  --start-us N          first timestamp in microseconds (default 1700000000000000)\n"
    "  --audio-offset-us N   time of the first sub-frame against the first picture; negative:\n"
    "                        the sound starts earlier (default 0)\n"
    "  --size WxH            picture size for the media information when the video has\n"
    "                        no sequence parameter set (audio-only recordings; default 0x0)\n"
    "  --audio-word N        audio word of media-information frames (default 0x2000)\n"
    "Output:\n"
    "  -o, --output FILE     the recording (written whole or not at all)\n"
    "  --manifest FILE       one tab-separated line per frame: offset, size, kind, data\n"
    "                        frame and picture number, timestamps, entries, video length,\n"
    "                        sub-frames carried, key frame (0/1), damage done to it\n"
    "  --subframes-out FILE  the sub-frames written (intact), as an AMR storage file\n"
    "Damage (SET is N, N,M,..., every:K (K, 2K, ...) or all; data frames count from 0):\n"
    "  --seed N                  seed of every random choice (default 1)\n"
    "  --garbage-head N          N garbage bytes before the first frame\n"
    "  --garbage-after SET[:N]   N garbage bytes (default 100) after these data frames\n"
    "  --cut SET                 write only the first half of these video payloads\n"
    "  --truncate                end the file in the middle of the last video payload\n"
    "  --flip-rate R             flip one bit in a byte with probability R (payloads only)\n"
    "  --flip-headers            let flips hit headers and tables too\n"
    "  --long-subframes SET[:N]  pad the sub-frames of these frames to N bytes (default 48)\n"
    "  --many-entries SET[:N]    grow their length table with empty entries to N (default 70)\n"
    "  --big-video SET[:N]       grow their video payload with filler data to N bytes\n"
    "                            (default 140000)\n"
    "  --kind2-after SET         a kind-2 header (count 3, video length 4096, nothing after\n"
    "                            it) after these frames\n"
    "  --other-kind-after SET[:K]  the same header with kind K, 3 to 255 (default 7)\n"
    "  --zero-first-ts           the first data frame gets video timestamp 0\n"
    "  --drop SET                leave these data frames out (the time grid goes on)\n"
    "  --duplicate SET           write these data frames twice in a row\n"
    "  --zero-block OFFSET[:N]   set N bytes (default 4096) of the finished file to 0\n"
    "                            (repeatable)\n"
    "  --media-info I:WxH        a media-information frame claiming WxH before data frame I\n"
    "                            (repeatable; W up to 4095, H up to 1023)\n"
    "\n"
    "Exit status: 0 written, 1 an input cannot be read or used or the output cannot be\n"
    "written, 2 bad usage.\n";

// Returns the exit status besides printing, so that run() can report a bad argument and leave in a
// single return statement.
int usage_error(const std::string& msg) {
    std::fprintf(stderr, "pelmar-avwrite: %s (see --help)\n", msg.c_str());
    return kExitUsage;
}

// Reads the whole string as one unsigned number and leaves *v alone when that fails. Base 0 lets
// the prefix choose the base: "0x2000" gives 8192, "100" gives 100, and "010" gives 8 because a
// leading zero means octal.
bool parse_u64(const std::string& s, uint64_t* v) {
    // strtoull accepts a minus sign and wraps the value round, so "-1" would come out as the
    // largest 64-bit number. An empty string has to go too: it would convert to 0 with nothing
    // left over.
    if (s.empty() || s[0] == '-' || s[0] == '+') return false;
    char* end = nullptr;
    // strtoull reports overflow through errno and does not clear it on success, so an older error
    // would otherwise be taken for a failure of this conversion.
    errno = 0;
    unsigned long long x = std::strtoull(s.c_str(), &end, 0);
    if (errno || !end || *end) return false;
    *v = x;
    return true;
}

// Splits at the first "x": "640x480" gives 640 and 480. The limits are the largest values that 12
// bits of width and 10 bits of height can hold, and 0 is accepted for either. On failure neither
// output is changed.
bool parse_size(const std::string& s, uint32_t* w, uint32_t* h) {
    size_t x = s.find('x');
    uint64_t a, b;
    if (x == std::string::npos || !parse_u64(s.substr(0, x), &a) || !parse_u64(s.substr(x + 1), &b)) return false;
    if (a > 4095 || b > 1023) return false;
    *w = static_cast<uint32_t>(a);
    *h = static_cast<uint32_t>(b);
    return true;
}

// "SET" or "SET:N"; a SET may itself hold a colon (every:K).
bool parse_set_len(const std::string& s, avw::FrameSet* set, size_t* len) {
    // The whole text is tried as a set first, so that "every:5" means every fifth frame and not a
    // set "every" with length 5. "every:5:200" fails here because of the second colon, and is then
    // split at the last one into "every:5" and 200. Without a length, *len keeps the default that
    // the caller put there.
    if (avw::FrameSet::parse(s, set)) return true;
    size_t c = s.rfind(':');
    uint64_t n;
    if (c == std::string::npos || !avw::FrameSet::parse(s.substr(0, c), set) || !parse_u64(s.substr(c + 1), &n))
        return false;
    *len = static_cast<size_t>(n);
    return true;
}

// Compares device and inode instead of the names, so that links and different spellings of one
// path are recognized. If either path cannot be examined the answer is false, which is the normal
// case for an output that does not exist yet.
bool same_file(const std::string& a, const std::string& b) {
    struct stat sa, sb;
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// Works in strict stages: parse the arguments, check how they combine, load the inputs, build the
// recording in memory, then save. Nothing is written to disk before write_recording() has
// succeeded, so a usage error or an unusable input leaves existing outputs as they were.
int run(int argc, char** argv) {
    std::string video_path, wav_path, amr_path, out_path, manifest_path, subframes_path;
    avw::WriterOptions opt;
    avw::Damage& d = opt.damage;
    uint64_t amr_mode = avw::kAmrModeDefault;
    bool fps_given = false;

    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            std::fputs(kHelp, stdout);
            return kExitOk;
        }
        // Takes the next argument as the value and moves i past it. The value is not examined for
        // a leading dash, which is what lets "-" (standard input) and negative audio offsets
        // through.
        auto need = [&](std::string* v) {
            if (i + 1 >= argc) return false;
            *v = argv[++i];
            return true;
        };
        std::string v;
        uint64_t n = 0;
        // Options without a value must be handled before need() runs below, or they would swallow
        // the argument that follows them.
        if (a == "--video-only") { opt.video_only = true; continue; }
        if (a == "--audio-only") { opt.audio_only = true; continue; }
        if (a == "--truncate") { d.truncate = true; continue; }
        if (a == "--flip-headers") { d.flip_headers = true; continue; }
        if (a == "--zero-first-ts") { d.zero_first_ts = true; continue; }
        // From here on a value is fetched before the option's name is known. An unknown name
        // therefore fails here when it is the last argument, and otherwise in the final else of
        // the chain.
        if (!need(&v)) return usage_error(a.rfind("-", 0) == 0 ? "unknown option or missing value: " + a
                                                                 : "unexpected argument: " + a);
        bool ok = true;
        if (a == "--video") video_path = v;
        else if (a == "--wav") wav_path = v;
        else if (a == "--amr") amr_path = v;
        else if (a == "-o" || a == "--output") out_path = v;
        else if (a == "--manifest") manifest_path = v;
        else if (a == "--subframes-out") subframes_path = v;
        else if (a == "--amr-mode") ok = parse_u64(v, &amr_mode) && amr_mode <= 7;
        else if (a == "--fps") {
            fps_given = true;
            size_t slash = v.find('/');
            uint64_t num, den = 1;
            // Without a slash, substr(0, npos) is the whole text and den stays 1; "30000/1001"
            // gives 30000 and 1001. The bounds of 1000000 are tested before the casts, so that
            // frame_rate_ok() never judges a number cut down to 32 bits.
            ok = parse_u64(v.substr(0, slash), &num) &&
                 (slash == std::string::npos || parse_u64(v.substr(slash + 1), &den)) && num <= 1000000 &&
                 den <= 1000000 && avw::frame_rate_ok(static_cast<uint32_t>(num), static_cast<uint32_t>(den));
            if (ok) opt.fps_num = static_cast<uint32_t>(num), opt.fps_den = static_cast<uint32_t>(den);
        } else if (a == "--start-us") ok = parse_u64(v, &opt.start_us);
        else if (a == "--audio-offset-us") {
            // parse_u64() refuses signs, so the signed offset has its own conversion, in base 10.
            // The limit of 3600000000 microseconds is one hour either way; write_recording()
            // checks it again, together with the start time.
            char* end = nullptr;
            errno = 0;
            long long x = std::strtoll(v.c_str(), &end, 10);
            ok = !v.empty() && !errno && end && !*end && x >= -3600000000ll && x <= 3600000000ll;
            opt.audio_offset_us = x;
        }
        else if (a == "--size") ok = parse_size(v, &opt.width, &opt.height);
        else if (a == "--audio-word") {
            ok = parse_u64(v, &n) && n <= 0xFFFF;
            // The value may be out of range at this point and be cut by the cast. That does no
            // harm, because a false ok makes run() return right after the chain, before any option
            // is used. Several other branches store first and check later in the same way.
            opt.audio_word = static_cast<uint16_t>(n);
        } else if (a == "--seed") ok = parse_u64(v, &d.seed);
        else if (a == "--garbage-head") {
            ok = parse_u64(v, &n) && n <= (1u << 30);
            // The limit tested above, 1 << 30, is 1 GiB; the garbage is built in memory along with
            // the rest of the recording.
            d.garbage_head = static_cast<size_t>(n);
        } else if (a == "--garbage-after") ok = parse_set_len(v, &d.garbage_after, &d.garbage_len) && d.garbage_len <= (1u << 30);
        else if (a == "--cut") ok = avw::FrameSet::parse(v, &d.cut);
        else if (a == "--flip-rate") {
            char* end = nullptr;
            d.flip_rate = std::strtod(v.c_str(), &end);
            // Written as two positive comparisons, so that "nan", which strtod accepts, fails them
            // both and is refused.
            ok = end && !*end && d.flip_rate >= 0 && d.flip_rate <= 1;
        } else if (a == "--long-subframes") ok = parse_set_len(v, &d.long_subframes, &d.long_subframe_len) &&
                                                 d.long_subframe_len <= 65535;
        else if (a == "--many-entries") ok = parse_set_len(v, &d.many_entries, &d.entries) && d.entries <= 65535;
        else if (a == "--big-video") ok = parse_set_len(v, &d.big_video, &d.big_video_len) &&
                                          d.big_video_len <= 0xFFFFFFFFu;
        else if (a == "--kind2-after") ok = avw::FrameSet::parse(v, &d.kind2_after);
        else if (a == "--other-kind-after") {
            // parse_set_len() writes a size_t, so the kind goes through a wider variable and is
            // checked before it is narrowed to a byte. Starting from the present kind keeps it
            // when no ":K" is given. Kinds below 3 are refused because 0, 1 and 2 have other uses
            // in this tool.
            size_t k = d.other_kind;
            ok = parse_set_len(v, &d.other_kind_after, &k) && k >= 3 && k <= 255;
            d.other_kind = static_cast<uint8_t>(k);
        } else if (a == "--drop") ok = avw::FrameSet::parse(v, &d.drop);
        else if (a == "--duplicate") ok = avw::FrameSet::parse(v, &d.duplicate);
        else if (a == "--zero-block") {
            size_t c = v.find(':');
            avw::Damage::Block z;
            // With no colon, substr(0, npos) takes the whole text as the offset and the block
            // keeps its default length. Each use of the option appends a block, so repeats add up
            // instead of replacing one another.
            ok = parse_u64(v.substr(0, c), &z.offset) &&
                 (c == std::string::npos || (parse_u64(v.substr(c + 1), &z.length) && z.length > 0));
            if (ok) d.zero_blocks.push_back(z);
        }
        else if (a == "--media-info") {
            size_t c = v.find(':');
            avw::MediaInfoInsert m;
            ok = c != std::string::npos && parse_u64(v.substr(0, c), &m.before_frame) &&
                 parse_size(v.substr(c + 1), &m.width, &m.height);
            // Inserts pile up too, and several for the same data frame are written in the order in
            // which they were given.
            if (ok) d.media_info.push_back(m);
        } else {
            return usage_error("unknown option: " + a);
        }
        // The common exit for a value that any branch above rejected, naming both the option and
        // the text.
        if (!ok) return usage_error("bad value for " + a + ": " + v);
    }
    if (out_path.empty()) return usage_error("no output file (-o OUT.av)");
    if (!wav_path.empty() && !amr_path.empty()) return usage_error("give --wav or --amr, not both");
    if (opt.video_only && opt.audio_only) return usage_error("--video-only and --audio-only exclude each other");
    if (video_path.empty() && wav_path.empty() && amr_path.empty()) return usage_error("no input (--video, --wav or --amr)");
    if (opt.audio_only && wav_path.empty() && amr_path.empty()) return usage_error("--audio-only needs --wav or --amr");
    if (opt.video_only && video_path.empty()) return usage_error("--video-only needs --video");
    // Standard input can be consumed once, so two inputs named "-" could not both get their data.
    int from_stdin = (video_path == "-") + (wav_path == "-") + (amr_path == "-");
    if (from_stdin > 1) return usage_error("only one input can be standard input");
    if (out_path == "-") return usage_error("the output must be a file");
    // Tests each input against each output, including an input that --video-only or --audio-only
    // will leave unread: it would still be destroyed by the save. Empty paths stand for options
    // that were not given.
    for (const std::string* in : {&video_path, &wav_path, &amr_path}) {
        for (const std::string* o : {&out_path, &manifest_path, &subframes_path}) {
            if (!in->empty() && !o->empty() && same_file(*in, *o))
                return usage_error("an output would overwrite an input: " + *in);
        }
    }

    avw::WriterInput input;
    std::string err;
    // An input that the mode excludes is not even opened, so a missing sound file does not stop a
    // --video-only run.
    if (!video_path.empty() && !opt.audio_only) {
        if (!avw::read_file(video_path, &input.video)) {
            std::fprintf(stderr, "pelmar-avwrite: cannot read %s: %s\n", video_path.c_str(), std::strerror(errno));
            return kExitFile;
        }
    }
    if (!opt.video_only && (!wav_path.empty() || !amr_path.empty())) {
        // At most one of the two paths is set; the check after parsing made sure of that.
        const std::string& path = wav_path.empty() ? amr_path : wav_path;
        avw::Bytes raw;
        if (!avw::read_file(path, &raw)) {
            std::fprintf(stderr, "pelmar-avwrite: cannot read %s: %s\n", path.c_str(), std::strerror(errno));
            return kExitFile;
        }
        if (!wav_path.empty()) {
            std::vector<int16_t> pcm;
            if (!avw::parse_wav(raw, &pcm, &err)) {
                std::fprintf(stderr, "pelmar-avwrite: %s: %s\n", path.c_str(), err.c_str());
                return kExitFile;
            }
            // Both branches leave the same thing in input.audio, a list of encoded sub-frames, so
            // the writer need not know where the sound came from. The cast is harmless as the mode
            // was limited to 0..7.
            input.audio = avw::encode_amr(pcm, static_cast<int>(amr_mode));
        } else if (!avw::parse_amr_file(raw, &input.audio, &err)) {
            std::fprintf(stderr, "pelmar-avwrite: %s: %s\n", path.c_str(), err.c_str());
            return kExitFile;
        }
    }

    uint32_t num, den;
    // An explicit --fps wins over the stream. A stream rate outside the supported range is passed
    // over without a message, and the default rate in opt stays. The tests short-circuit, so num
    // and den are read only after stream_frame_rate() has returned true.
    if (!fps_given && !input.video.empty() &&
        h264::stream_frame_rate(input.video.data(), input.video.size(), &num, &den) && avw::frame_rate_ok(num, den)) {
        opt.fps_num = num;
        opt.fps_den = den;
    }
    avw::WriteResult result;
    if (!avw::write_recording(input, opt, &result)) {
        std::fprintf(stderr, "pelmar-avwrite: %s\n", result.error.c_str());
        return kExitFile;
    }
    auto save = [&](const std::string& path, const avw::Bytes& b) {
        if (avw::write_file_atomic(path, b)) return true;
        std::fprintf(stderr, "pelmar-avwrite: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    };
    // The recording goes first. If the manifest or the sub-frame file then fails, the recording is
    // already in place and the exit status is still 1, so scripts must not read that status as "no
    // output".
    if (!save(out_path, result.bytes)) return kExitFile;
    if (!manifest_path.empty()) {
        std::string m = avw::manifest_text(result);
        // manifest_text() describes the bytes after all damage was done, so its offsets and sizes
        // match the file just saved.
        if (!save(manifest_path, avw::Bytes(m.begin(), m.end()))) return kExitFile;
    }
    if (!subframes_path.empty() && !save(subframes_path, avw::make_amr_file(result.subframes))) return kExitFile;
    return kExitOk;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
