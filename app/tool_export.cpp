// pelmar-tool export: a clip or the whole recording into MP4, Matroska or 3GP, the
// pictures copied as they are, with a record of both files' SHA-256 beside it.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/tool_command.h"
#include "export/export_clip.h"
#include "export/export_record.h"
#include "format/recording_time.h"
#include "platform/sys/i18n.h"
#include "platform/sys/quit_signals.h"

namespace {

// Turns the command line into one ExportRequest, runs ExportClip on it and translates the result
// into messages and an exit status. While the export runs, its progress callback feeds a
// ProgressPrinter on stderr, and a quit signal sets g_cancel, whose address ExportClip was given.
// The signal handling is started just before the export and stopped right after it. Only a
// finished export reaches the report on stdout, which is either the JSON record or the text of
// print_summary.
const char kUsage[] = TR_NOOP(
    "usage: pelmar-tool export [--from MS] [--to MS] [--audio copy|aac|none] [--json] [--force] IN.av OUT\n"
    "\n"
    "Copies the pictures of a recording, unchanged, into OUT, whose name ends in .mp4,\n"
    ".mkv or .3gp. The clip starts at the key frame at or before --from and ends with\n"
    "the last picture before --to (milliseconds from the recording's start; the whole\n"
    "recording without them). The speech is copied into .mkv and .3gp and encoded to AAC\n"
    "for .mp4. OUT.json, written beside OUT, records the clip and the SHA-256 of both\n"
    "files ('pelmar-tool verify OUT.json' checks them). The recording is only read.\n"
    "\n"
    "  --from MS     start of the clip, milliseconds from the recording's start\n"
    "  --to MS       end of the clip, milliseconds from the recording's start\n"
    "  --audio MODE  copy (AMR-NB as it is; not for .mp4), aac, or none\n"
    "  --json        print the record as one JSON object at the end\n"
    "  --force       replace an existing OUT\n"
    "  -h, --help    this text\n"
    "\n"
    "Progress goes to stderr: a bar on a terminal, else a percentage line per second.\n"
    "Exit status: 0 done, 1 the recording cannot be read or holds nothing to export, OUT\n"
    "exists or cannot be written, 2 bad usage, 130 interrupted (nothing is left behind).\n");

// Shared by on_quit and the running export. It is atomic because the signal may be reported while
// the export is reading it, and nothing resets it: one process makes one export.
std::atomic<bool> g_cancel{false};

// Only raises the flag. The message and the exit status come from run_export once ExportClip has
// returned.
void on_quit(int, void*) { g_cancel.store(true); }

bool parse_ms(const char* s, uint64_t* v) {
    // strtoull would accept a sign and turn "-5" into a huge number, so signs are refused first. A
    // null s stands for an option given last without its value.
    if (!s || !*s || *s == '-' || *s == '+') return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long x = std::strtoull(s, &end, 10);
    // The upper bound lets the value be multiplied by 1000, from milliseconds to microseconds,
    // without overflowing 64 bits. errno catches numbers too large for strtoull, and *end catches
    // trailing text such as "12s".
    if (errno || *end || x > UINT64_MAX / 1000) return false;
    *v = x;
    return true;
}

// Progress on stderr: a redrawn bar on a terminal, a line per second otherwise.
class ProgressPrinter {
public:
    ProgressPrinter() : tty_(isatty(STDERR_FILENO) == 1) {}
    void update(double overall) {
        // The fraction must lie between 0 and 1: above 1, kWidth - filled would go negative and
        // become an enormous string length. The cast cuts off, so 0.999 still shows 99.
        const int percent = static_cast<int>(overall * 100.0);
        const auto now = std::chrono::steady_clock::now();
        if (tty_) {
            // The callback may come far more often than the figure changes; the bar is redrawn
            // only for a new percentage.
            if (percent == last_percent_) return;
            constexpr int kWidth = 40;
            // 37 percent gives 1480 / 100 = 14 marks and 26 dots.
            const int filled = percent * kWidth / 100;
            // The carriage return goes back to the start of the line, and the fixed width of bar
            // and number makes each drawing cover the last one completely.
            std::fprintf(stderr, "\r[%s%s] %3d%%", std::string(static_cast<size_t>(filled), '#').c_str(),
                         std::string(static_cast<size_t>(kWidth - filled), '.').c_str(), percent);
            std::fflush(stderr);
            drawn_ = true;
        } else {
            // started_ lets the first line out at once, whatever the clock reads. After that a
            // line comes at most once a second, even if the percentage has not moved.
            if (started_ && now - last_line_ < std::chrono::seconds(1)) return;
            std::fprintf(stderr, tr("export: %d%%\n"), percent);
            last_line_ = now;
            started_ = true;
        }
        last_percent_ = percent;
    }
    // The last figure always shows, on a terminal or not.
    void end(bool done) {
        // Clearing started_ lifts the one-second limit, which could otherwise swallow the final
        // 100%. An export that did not finish keeps its last figure.
        if (done && last_percent_ != 100) {
            last_line_ = {};
            started_ = false;
            update(1.0);
        }
        // Ends the bar's line, also after a cancelled or failed export, so that the message that
        // follows starts on a line of its own.
        if (drawn_) std::fputc('\n', stderr);
        drawn_ = false;
    }

private:
    bool tty_;
    bool drawn_ = false;
    bool started_ = false;
    // -1 is no possible percentage, so a first figure of 0 is drawn too.
    int last_percent_ = -1;
    std::chrono::steady_clock::time_point last_line_{};
};

std::string elapsed_text(uint64_t abs_us, uint64_t start_us) {
    // The times are unsigned, so the smaller is always subtracted from the larger and the sign is
    // written by hand. A cut at 4000000 with a start of 5000000 gives "-" and the text for
    // 1000000.
    if (abs_us < start_us) {
        std::string text = "-";
        return text.append(av::format_recording_time(start_us - abs_us));
    }
    return av::format_recording_time(abs_us - start_us);
}

void print_summary(const clip::ExportRequest& rq, const clip::ExportResult& r) {
    const char* audio = r.audio == clip::AudioMode::kCopy  ? tr("speech copied (AMR-NB)")
                        : r.audio == clip::AudioMode::kAac ? tr("speech encoded to AAC")
                                                           : tr("no sound");
    std::printf(tr("exported %llu pictures and %llu sound blocks to %s (%s, %s)\n"),
                static_cast<unsigned long long>(r.pictures), static_cast<unsigned long long>(r.sound_blocks), rq.output_path.c_str(), clip::container_name(r.container), audio);
    // Without pictures there is no key frame: the sound starts where the seek found it.
    std::printf(r.pictures ? tr("starts at the key frame at %s (%s)") : tr("starts at %s (%s)"),
                elapsed_text(r.cut_from_us, r.recording_start_us).c_str(),
                av::format_recording_time(r.cut_from_us).c_str());
    // The test also keeps the unsigned difference from wrapping. Asked for 12500000 and cut at
    // 12000000, the line says 500 ms before --from.
    if (r.cut_from_us < r.asked_from_us)
        std::printf(tr(", %llu ms before --from"),
                    static_cast<unsigned long long>((r.asked_from_us - r.cut_from_us) / 1000));
    std::printf("\n");
    std::printf(tr("ends at %s (%s)\n"), elapsed_text(r.cut_to_us, r.recording_start_us).c_str(),
                av::format_recording_time(r.cut_to_us).c_str());
    if (r.skipped_pictures)
        std::printf(tr("%llu damaged pictures (or pictures that depend on them) were left out\n"),
                    static_cast<unsigned long long>(r.skipped_pictures));
    // The field counts sizes, not changes: 3 sizes in the clip mean 2 changes.
    if (r.picture_sizes > 1) std::printf(tr("the picture size changes %u times\n"), r.picture_sizes - 1);
    if (!r.record_path.empty()) std::printf(tr("record: %s\n"), r.record_path.c_str());
}

int run_export(int argc, char** argv) {
    clip::ExportRequest rq;
    bool json = false, options_done = false;
    const char* in = nullptr;
    const char* out = nullptr;
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        if (!options_done && (!std::strcmp(a, "--help") || !std::strcmp(a, "-h"))) {
            std::fputs(tr(kUsage), stdout);
            return tool::kExitOk;
        }
        // After "--" each further argument is a file name, even one that starts with a dash.
        if (!options_done && !std::strcmp(a, "--")) {
            options_done = true;
        } else if (!options_done && (!std::strcmp(a, "--from") || !std::strcmp(a, "--to"))) {
            // The third character is enough to tell "--from" from "--to", the two strings that
            // reach this branch.
            const bool from = a[2] == 'f';
            uint64_t ms = 0;
            if (!parse_ms(i + 1 < argc ? argv[++i] : nullptr, &ms)) {
                std::fprintf(stderr, tr("pelmar-tool export: %s needs a number of milliseconds\n"), a);
                return tool::kExitUsage;
            }
            if (from) {
                rq.from_ms = ms;
            } else {
                // has_to separates "--to 0" from no --to at all, where the clip runs to the end of
                // the recording.
                rq.has_to = true;
                rq.to_ms = ms;
            }
        } else if (!options_done && !std::strcmp(a, "--audio")) {
            // A missing value becomes an empty string, which matches none of the modes and ends in
            // the usage error below.
            const char* v = i + 1 < argc ? argv[++i] : "";
            if (!std::strcmp(v, "copy")) rq.audio = clip::AudioMode::kCopy;
            else if (!std::strcmp(v, "aac")) rq.audio = clip::AudioMode::kAac;
            else if (!std::strcmp(v, "none")) rq.audio = clip::AudioMode::kNone;
            else {
                std::fputs(tr("pelmar-tool export: --audio takes copy, aac or none\n"), stderr);
                return tool::kExitUsage;
            }
        } else if (!options_done && !std::strcmp(a, "--json")) {
            json = true;
        } else if (!options_done && !std::strcmp(a, "--force")) {
            rq.overwrite = true;
        } else if (!options_done && a[0] == '-' && a[1]) {
            std::fprintf(stderr, tr("pelmar-tool export: unknown option '%s' (see --help)\n"), a);
            return tool::kExitUsage;
        } else if (!in) {
            in = a;
        } else if (!out) {
            out = a;
        } else {
            std::fputs(tr("pelmar-tool export: give IN.av and OUT only (see --help)\n"), stderr);
            return tool::kExitUsage;
        }
    }
    if (!in || !out) {
        std::fputs(tr(kUsage), stderr);
        return tool::kExitUsage;
    }
    rq.source_path = in;
    rq.output_path = out;

    sys::QuitSignals quit;
    quit.start(on_quit, nullptr);
    ProgressPrinter printer;
    const clip::ExportResult r =
        clip::ExportClip(rq, [&](const clip::ExportProgress& p) { printer.update(p.overall); }, &g_cancel);
    // Called before any message is printed, so the bar is finished first.
    printer.end(r.status == clip::ExportStatus::kDone);
    quit.stop();

    // There is no default label: a status without a case of its own would go on to the success
    // report below, so each new one needs its case here.
    switch (r.status) {
        case clip::ExportStatus::kDone: break;
        case clip::ExportStatus::kCancelled:
            std::fprintf(stderr, "pelmar-tool export: %s\n", r.message.c_str());
            // If no signal was recorded, 2, the number of SIGINT, stands in, so a cancelled export
            // still ends with the status of an interruption.
            return sys::QuitSignals::exit_status(sys::QuitSignals::received() ? sys::QuitSignals::received() : 2);
        case clip::ExportStatus::kBadRequest:
            std::fprintf(stderr, "pelmar-tool export: %s\n", r.message.c_str());
            return tool::kExitUsage;
        case clip::ExportStatus::kOutputExists:
            std::fprintf(stderr, tr("pelmar-tool export: %s (--force replaces it)\n"), r.message.c_str());
            return tool::kExitFileError;
        case clip::ExportStatus::kSourceError:
        case clip::ExportStatus::kOutputError:
            std::fprintf(stderr, "pelmar-tool export: %s\n", r.message.c_str());
            return tool::kExitFileError;
    }
    if (json)
        std::fputs(clip::record_json(rq, r).c_str(), stdout);
    else
        print_summary(rq, r);
    // Output is buffered, so a full disk or a closed pipe may only show when it is flushed. The
    // status is then 1 although OUT has been written.
    return std::fflush(stdout) == 0 ? tool::kExitOk : tool::kExitFileError;
}

}  // namespace

// The name export is a C++ keyword, which works here because the macro only turns it into a string
// and pastes it into tool_registered_export.
PELMAR_TOOL_COMMAND(export, "a clip or the whole recording into MP4, MKV or 3GP, pictures unchanged", run_export);
