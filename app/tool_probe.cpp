// pelmar-tool probe: what the key-frame index and the file-facts walk find in a recording.
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/tool_command.h"
#include "format/av_format.h"
#include "format/file_facts.h"
#include "format/key_frame_index.h"
#include "format/recording_time.h"
#include "format/sha256.h"
#include "media/player_state.h"
#include "platform/sys/i18n.h"
#include "platform/sys/sys.h"
#include "platform/sys/utf8.h"

namespace {

// Reports what the player's file index sees in one recording, as plain text, JSON or the
// information panel's text. run_probe does the work in a fixed order: it builds the key-frame
// index, collects the file facts from the same source, runs the requested seeks, which need the
// index's first timestamp, and only then hashes and prints. A read that fails part-way does not
// stop the report. It travels as a ReadFailure to print_json and print_text, and turns the exit
// status into a file error at the end. Reports go to stdout, error messages to stderr.
const char kUsage[] = TR_NOOP(
    "usage: pelmar-tool probe [--json | --text] [--sha256] [--seek OFFSET_US]... FILE\n"
    "\n"
    "Reports what the player's file index finds in a recording: duration, size, index\n"
    "mode and key frames, picture size and audio format, frame counts and the bytes the\n"
    "header search skipped as damage. The file is only read.\n"
    "\n"
    "  --json            print one JSON object instead of text\n"
    "  --text            print the information panel's text instead\n"
    "  --sha256          also compute the file's SHA-256 (reads the whole file once more)\n"
    "  --seek OFFSET_US  run the seek-to-time search for the first timestamp + OFFSET_US\n"
    "                    (microseconds) from the start of the file and report where it\n"
    "                    leaves the file; may be given several times\n"
    "  -h, --help        this text\n"
    "\n"
    "Exit status: 0 done, 1 the file cannot be read, a read of it failed part-way (the\n"
    "report then covers what came before) or it holds no frame header, 2 bad usage.\n");

// One --seek request and its outcome. offset_us counts from the index's first timestamp, not from
// zero, and position is where the source stood afterwards, filled in for a refused seek too.
struct SeekResult {
    uint64_t offset_us;
    bool ok;
    int64_t position;
};

// offset means something only while error is not 0. run_probe fills this with brace lists, so the
// two fields must keep their order.
struct ReadFailure {
    int error = 0;  // errno; 0 when every read succeeded
    uint64_t offset = 0;
};

// Returns the text with its surrounding quotes, so callers add none of their own. The input must
// end in a nul and already be valid UTF-8, because bytes from 0x80 up are copied as they are.
std::string json_string(const char* s) {
    std::string out = "\"";
    // Read as unsigned char: where plain char is signed, the bytes of a UTF-8 letter would be
    // negative and fall into the control character branch below.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; p++) {
        switch (*p) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (*p < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", *p);
                    out += buf;
                } else {
                    out += static_cast<char>(*p);  // UTF-8, made valid by the caller
                }
        }
    }
    return out + "\"";
}

// As the player's time label shows it: whole seconds.
std::string clock_text(uint64_t us) {
    // The fraction is dropped, not rounded: 3725900000 us gives 3725 s and prints 01:02:05. Hours
    // are not wrapped at 24 and may take more than two digits.
    const uint64_t s = us / 1000000;
    char buf[48];
    std::snprintf(buf, sizeof buf, "%02" PRIu64 ":%02" PRIu64 ":%02" PRIu64, s / 3600, s / 60 % 60, s % 60);
    return buf;
}

// Parses a decimal number that must reach the end of the string. On failure *v is left untouched.
bool parse_u64(const char* s, uint64_t* v) {
    // strtoull would accept "-1" and wrap it to the largest value, and would turn an empty string
    // into 0 with nothing left over, so both are refused first.
    if (!*s || *s == '-' || *s == '+') return false;
    // strtoull sets errno on overflow but does not clear it on success, so an old error would
    // otherwise refuse a good number.
    errno = 0;
    char* end = nullptr;
    unsigned long long x = std::strtoull(s, &end, 10);
    // errno catches a value above the 64-bit range, *end catches trailing characters such as the
    // "ms" in "12ms".
    if (errno || *end) return false;
    *v = x;
    return true;
}

// Appends printf-style text.
void add(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// One call adds at most 511 bytes and cuts the rest. Names, folders and paths have no such bound,
// so the callers append them with += instead.
void add(std::string& out, const char* fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length the full text would have had, not what it stored: for 600
    // characters it returns 600 while buf holds 511, and appending 600 would read past buf. A
    // negative result adds nothing.
    if (n > 0) out.append(buf, std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1));
}

// The facts beyond the index and the counts: the same fields as the information panel.
void add_facts_json(std::string& out, const av::FileFacts& f) {
    // This function writes one member that ends in a comma, so another member has to follow it;
    // print_json appends media_info. The names are sanitized first because json_string does not
    // repair broken UTF-8.
    out += " \"facts\": {\"name\": " + json_string(sys::utf8_sanitize(f.name.c_str()).c_str());
    out += ", \"folder\": " + json_string(sys::utf8_sanitize(f.folder.c_str()).c_str());
    add(out, ", \"first_us\": %" PRIu64 ", \"last_us\": %" PRIu64 ", \"duration_us\": %" PRIu64, f.first_us, f.last_us,
        f.duration_us());
    out += ", \"first_time\": " + json_string(av::format_recording_time(f.first_us).c_str());
    out += ", \"last_time\": " + json_string(av::format_recording_time(f.last_us).c_str());
    out += ",\n           \"sizes\": [";
    for (size_t i = 0; i < f.sizes.size(); i++) {
        const av::PictureSizeSpan& z = f.sizes[i];
        add(out, "%s{\"width\": %u, \"height\": %u, \"first_us\": %" PRIu64 ", \"last_us\": %" PRIu64
                 ", \"pictures\": %" PRIu64 "}",
            i ? ", " : "", z.width, z.height, z.first_us, z.last_us, z.pictures);
    }
    add(out, "],\n           \"frame_rate\": %.3f, \"frame_interval_us\": %.1f", f.frame_rate(), f.frame_interval_us);
    add(out, ", \"key_frames\": {\"count\": %" PRIu64 ", \"mean_interval_us\": %" PRIu64
             ", \"max_interval_us\": %" PRIu64 "}",
        f.key_frames, f.key_interval_mean_us, f.key_interval_max_us);
    out += ",\n           \"sound\": {\"codec\": \"AMR-NB\", \"frame_types\": [";
    // The separator depends on a flag and not on t, because the lowest type present need not be 0:
    // a mask of 0x90 has bits 4 and 7 set and gives [4, 7].
    bool first = true;
    for (int t = 0; t < 16; t++)
        if (f.amr_frame_types & (1u << t)) {
            add(out, "%s%d", first ? "" : ", ", t);
            first = false;
        }
    add(out, "], \"blocks\": %" PRIu64 ", \"empty_subframes\": %" PRIu64 "}", f.audio_blocks, f.empty_subframes);
    add(out, ",\n           \"damage\": {\"skipped_bytes\": %" PRIu64 ", \"skipped_places\": %" PRIu64 ", \"skipped\": [",
        f.skipped_bytes, f.skipped_places);
    for (size_t i = 0; i < f.skipped.size(); i++)
        add(out, "%s[%" PRIu64 ", %" PRIu64 "]", i ? ", " : "", f.skipped[i].offset, f.skipped[i].bytes);
    out += "], \"cut_end\": ";
    // null keeps a file without a cut end apart from one whose cut frame starts at offset 0.
    if (f.cut_end)
        add(out, "{\"offset\": %" PRIu64 ", \"missing_bytes\": %" PRIu64 "}", f.cut_frame_offset, f.cut_missing_bytes);
    else
        out += "null";
    out += "},\n           \"profile\": ";
    // Without an SPS the three numbers are not printed at all, so that zeros cannot be taken for
    // values read from the file.
    if (f.has_sps)
        add(out, "{\"profile_idc\": %u, \"constraint_flags\": %u, \"level_idc\": %u, \"text\": %s}", f.profile_idc,
            f.constraint_flags, f.level_idc,
            json_string(av::profile_level_text(f.profile_idc, f.constraint_flags, f.level_idc).c_str()).c_str());
    else
        out += "null";
    out += "},\n";
}

// Builds the whole object in one string and writes it in a single call. An empty sha256 means no
// hash was computed, and failure.error 0 means no read failed.
void print_json(const char* path, int64_t size, const av::KeyFrameIndex& idx, const std::vector<SeekResult>& seeks,
                const av::FileFacts& c, const std::string& sha256, const ReadFailure& failure) {
    const std::vector<av::MediaInfoSeen>& infos = c.media_infos;
    // JSON text must be UTF-8: a name that is not shows U+FFFD for each broken part,
    // and path_hex keeps its exact bytes.
    std::string out = "{\"file\": ";
    out += json_string(sys::utf8_sanitize(path).c_str());
    add(out, ", \"size\": %" PRId64 ", \"path_hex\": \"", size);
    // Two digits for each byte, with a leading zero where needed, so that a reader can split the
    // text into pairs: the bytes c3 a9 become "c3a9".
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(path); *p; p++) add(out, "%02x", *p);
    out += "\",\n";
    add(out, " \"index\": {\"mode\": \"%s\", \"count\": %u, \"entries\": [",
        idx.mode == av::IndexMode::kDense ? "dense" : "sparse", idx.count);
    // Each entry is a pair of file offset and timestamp, taken from two arrays that run in
    // parallel.
    for (uint32_t i = 0; i < idx.count; i++)
        add(out, "%s[%" PRIu64 ", %" PRIu64 "]", i ? ", " : "", idx.offsets[i], idx.timestamps[i]);
    add(out, "],\n           \"first_timestamp\": %" PRIu64 ", \"last_timestamp\": %" PRIu64 "},\n",
        idx.first_timestamp, idx.last_timestamp);
    // "audio": no video, so the entries and timestamps are those of the data frames with sound.
    add(out, " \"duration_us\": %" PRIu64 ", \"timeline\": \"%s\",\n \"seeks\": [", idx.duration_us(),
        idx.audio_timeline ? "audio" : "video");
    for (size_t i = 0; i < seeks.size(); i++)
        add(out, "%s{\"offset_us\": %" PRIu64 ", \"ok\": %s, \"position\": %" PRId64 "}", i ? ", " : "",
            seeks[i].offset_us, seeks[i].ok ? "true" : "false", seeks[i].position);
    add(out, "],\n \"frames\": {\"data\": %" PRIu64 ", \"media_info\": %" PRIu64 ", \"kind2\": %" PRIu64
             ", \"other_kinds\": %" PRIu64 ", \"video_payloads\": %" PRIu64 ", \"audio_subframes\": %" PRIu64
             ", \"resync_bytes\": %" PRIu64 ", \"unsearched_from\": %" PRIu64 ", \"unsearched_bytes\": %" PRIu64
             "},\n",
        c.data_frames, c.media_info_frames, c.kind2_frames, c.other_kind_frames, c.video_payloads, c.audio_blocks,
        c.skipped_bytes, c.unsearched_from, c.unsearched_bytes);
    // null, or the read that failed: the index and the counts then cover what came before it.
    out += " \"read_error\": ";
    if (failure.error)
        add(out, "{\"offset\": %" PRIu64 ", \"errno\": %d, \"reason\": %s},\n", failure.offset, failure.error,
            json_string(std::strerror(failure.error)).c_str());
    else
        out += "null,\n";
    // null unless --sha256 was given.
    out += " \"sha256\": " + (sha256.empty() ? std::string("null") : json_string(sha256.c_str())) + ",\n";
    add_facts_json(out, c);
    out += " \"media_info\": [";
    // Every record is listed here, repeats included, while print_text leaves out those that change
    // nothing.
    for (size_t i = 0; i < infos.size(); i++) {
        const av::MediaInfo& m = infos[i].info;
        add(out, "%s{\"offset\": %" PRIu64 ", \"width\": %u, \"height\": %u, \"samples_per_subframe\": %u, "
                 "\"sample_rate\": %u}",
            i ? ", " : "", infos[i].offset, m.width(), m.height(), m.samples_per_subframe(), m.sample_rate());
    }
    out += "]}\n";
    std::fputs(out.c_str(), stdout);
}

// Prints one labelled line for each finding. The lines for a sound-only timeline, unsearched
// bytes, a read error, seeks and the hash appear only when there is something to say, so the
// number of lines varies.
void print_text(const char* path, int64_t size, const av::KeyFrameIndex& idx, const std::vector<SeekResult>& seeks,
                const av::FileFacts& c, const std::string& sha256, const ReadFailure& failure) {
    const std::vector<av::MediaInfoSeen>& infos = c.media_infos;
    std::printf("file         %s\n", path);
    std::printf("size         %" PRId64 " bytes\n", size);
    std::printf("duration     %s (%" PRIu64 " us)\n", clock_text(idx.duration_us()).c_str(), idx.duration_us());
    std::printf("timestamps   %" PRIu64 " .. %" PRIu64 " us\n", idx.first_timestamp, idx.last_timestamp);
    // Without video the entries are data frames with sound, timed by their audio.
    std::printf("index        %s, %u %s%s%s\n", idx.mode == av::IndexMode::kDense ? "dense" : "sparse (sampled every 4 MiB)",
                idx.count, idx.audio_timeline ? "data frame" : "key frame", idx.count == 1 ? "" : "s",
                idx.count >= av::kIndexCapacity ? " (full)" : "");
    if (idx.audio_timeline) std::printf("timeline     sound only: timed by the audio timestamps\n");
    if (infos.empty()) std::printf("media info   none\n");
    // The values of the record printed last. Records A, A, B, A give three lines: A, B, A. The
    // zeros here are not compared with the first record, because the test below asks for i > 0
    // first, so even a record of zeros is printed once.
    uint32_t last_w = 0, last_h = 0, last_s = 0, last_r = 0;
    for (size_t i = 0; i < infos.size(); i++) {
        const av::MediaInfo& m = infos[i].info;
        // Repeats of the same record are common; print changes only.
        if (i > 0 && m.width() == last_w && m.height() == last_h && m.samples_per_subframe() == last_s &&
            m.sample_rate() == last_r)
            continue;
        std::printf("media info   at %" PRIu64 ": picture %u x %u, audio %u samples per sub-frame at %u Hz (%u us)\n",
                    infos[i].offset, m.width(), m.height(), m.samples_per_subframe(), m.sample_rate(),
                    m.subframe_duration_us());
        last_w = m.width(), last_h = m.height(), last_s = m.samples_per_subframe(), last_r = m.sample_rate();
    }
    std::printf("frames       %" PRIu64 " data, %" PRIu64 " media info, %" PRIu64 " kind 2, %" PRIu64 " other kinds\n",
                c.data_frames, c.media_info_frames, c.kind2_frames, c.other_kind_frames);
    std::printf("payloads     %" PRIu64 " video, %" PRIu64 " audio sub-frames\n", c.video_payloads, c.audio_blocks);
    std::printf("damage       %" PRIu64 " bytes skipped by the header search\n", c.skipped_bytes);
    // Not 0 when the header search gave up before the end. The shift by 20 turns the limit from
    // bytes into MiB for the message.
    if (c.unsearched_bytes)
        std::printf("unsearched   %" PRIu64 " bytes from %" PRIu64 " on: %" PRIu64 " MiB before them held no frame header\n",
                    c.unsearched_bytes, c.unsearched_from, av::kSearchLimitBytes >> 20);
    if (failure.error)
        std::printf("read error   at %" PRIu64 ": %s (nothing after it was read)\n", failure.offset,
                    std::strerror(failure.error));
    for (const SeekResult& s : seeks)
        std::printf("seek +%" PRIu64 " us  %s, file position %" PRId64 "\n", s.offset_us, s.ok ? "ok" : "refused",
                    s.position);
    if (!sha256.empty()) std::printf("sha256       %s\n", sha256.c_str());
}

// Returns the exit status. Arguments are taken from left to right and the first bad one ends the
// run, before any file is opened.
int run_probe(int argc, char** argv) {
    bool json = false, text = false, sha256 = false;
    std::vector<uint64_t> seek_offsets;
    const char* path = nullptr;
    // Set by "--". Everything after it is taken as a file name, so a recording called "--json" can
    // still be named.
    bool options_done = false;
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        // Help that was asked for goes to stdout with status 0; the same text shown for a usage
        // error goes to stderr.
        if (!options_done && (!std::strcmp(a, "--help") || !std::strcmp(a, "-h"))) {
            std::fputs(tr(kUsage), stdout);
            return tool::kExitOk;
        }
        if (!options_done && !std::strcmp(a, "--")) {
            options_done = true;
        } else if (!options_done && !std::strcmp(a, "--json")) {
            json = true;
        } else if (!options_done && !std::strcmp(a, "--text")) {
            text = true;
        } else if (!options_done && !std::strcmp(a, "--sha256")) {
            sha256 = true;
        } else if (!options_done && (!std::strcmp(a, "--seek") || !std::strncmp(a, "--seek=", 7))) {
            // "--seek" is six characters long, so a[6] is '=' in the joined form and the closing
            // nul in the other. "--seek=500" yields "500", while "--seek 500" takes the next
            // argument and moves i past it. A "--seek" at the very end yields null, and "--seek="
            // an empty string that parse_u64 refuses.
            const char* v = a[6] == '=' ? a + 7 : (i + 1 < argc ? argv[++i] : nullptr);
            uint64_t off = 0;
            if (!v || !parse_u64(v, &off)) {
                std::fputs(tr("pelmar-tool probe: --seek needs a number of microseconds\n"), stderr);
                return tool::kExitUsage;
            }
            seek_offsets.push_back(off);
        } else if (!options_done && a[0] == '-' && a[1]) {
            // A lone "-" does not get here: it has no second character and is taken as the file
            // name.
            std::fprintf(stderr, tr("pelmar-tool probe: unknown option '%s' (see --help)\n"), a);
            return tool::kExitUsage;
        } else if (path) {
            std::fputs(tr("pelmar-tool probe: one FILE only (see --help)\n"), stderr);
            return tool::kExitUsage;
        } else {
            path = a;
        }
    }
    if (!path || (json && text)) {
        std::fputs(tr(kUsage), stderr);
        return tool::kExitUsage;
    }

    // src keeps working through this object, so it has to be declared before src and outlive it.
    sys::ReadFile file;
    // open is tried only if open_error_of found nothing, so the message may be built with an error
    // of 0 when open itself fails.
    if (const int error = open_error_of(path); error || !file.open(path)) {
        std::fprintf(stderr, "pelmar-tool probe: %s\n", open_failure_text(path, error).c_str());
        return tool::kExitFileError;
    }
    av::FileSource src(&file);
    const int64_t size = src.size();
    av::KeyFrameIndex idx;
    // The order matters: the index needs its storage before it is built, and a negative size ends
    // the run before either.
    if (size < 0 || !idx.allocate() || !av::build_key_frame_index(src, &idx)) {
        std::fprintf(stderr, tr("pelmar-tool probe: cannot read '%s'\n"), path);
        return tool::kExitFileError;
    }
    // Despite its name this holds all the facts, not only the counts.
    av::FileFacts counts;
    av::collect_file_facts(src, path, &counts);
    // A read that failed is told apart from the end: what follows it was never seen.
    ReadFailure failure{idx.read_error, idx.read_error_offset};
    // A failure met while indexing is kept. Only without one is the source asked, and that has to
    // come after the facts were collected, so that a failure in that pass is seen too.
    if (!failure.error) failure = {src.read_error(), src.read_error_offset()};
    // Without a single header there is nothing to report. The message names the failed read if
    // there was one, since the file may well hold headers beyond it.
    if (counts.headers() == 0) {
        if (failure.error)
            std::fprintf(stderr, "pelmar-tool probe: %s\n", read_error_text(failure.error, failure.offset).c_str());
        else
            std::fprintf(stderr, tr("pelmar-tool probe: no frame header in '%s'\n"), path);
        return tool::kExitFileError;
    }
    std::vector<SeekResult> seeks;
    for (uint64_t off : seek_offsets) {
        // Without this, a search could start where the one before it left the file, and the
        // results would depend on the order of the options.
        src.seek(0);  // as right after opening
        const uint64_t target = idx.first_timestamp + off;
        // The sum above is unsigned and may wrap. With a first timestamp of 1000 and an offset of
        // 2^64 - 1 the target is 999, below the first, and the seek is refused without a search.
        const bool ok = target >= idx.first_timestamp && av::seek_to_time(src, idx, target);
        seeks.push_back({off, ok, src.tell()});
    }
    std::string hex;
    // After a failed read the hash is left out and hex stays empty, which the printers take as "no
    // hash".
    if (sha256 && !failure.error) {
        if (av::sha256_file(path, &hex) != av::HashResult::kDone) {
            std::fprintf(stderr, tr("pelmar-tool probe: cannot read '%s'\n"), path);
            return tool::kExitFileError;
        }
    }
    if (json) {
        print_json(path, size, idx, seeks, counts, hex, failure);
    } else if (text) {
        av::HashState hash;
        // Without a hash the panel text gets a default HashState.
        if (!hex.empty()) hash = {av::HashState::kDone, 1, hex};
        std::fputs(av::file_facts_text(counts, hash).c_str(), stdout);
    } else {
        print_text(path, size, idx, seeks, counts, hex, failure);
    }
    // Output may sit in the buffer until now, so a full disk can show up only here. Flushing first
    // also puts the report ahead of the error message below.
    const bool written = std::fflush(stdout) == 0;
    // The report of what came before the failure is already printed; the status still tells a
    // script that it is incomplete.
    if (failure.error) {
        std::fprintf(stderr, "pelmar-tool probe: %s\n", read_error_text(failure.error, failure.offset).c_str());
        return tool::kExitFileError;
    }
    return written ? tool::kExitOk : tool::kExitFileError;
}

}  // namespace

PELMAR_TOOL_COMMAND(probe, "what the file index finds in a recording (--json for tools)", run_probe);
