// pelmar-tool verify: checks an export and its recording against the record beside it.
#include <cstdio>
#include <cstring>
#include <string>

#include "app/tool_command.h"
#include "export/export_record.h"
#include "platform/sys/i18n.h"

namespace {

// Checks an export and its recording against the export's JSON record. run_verify parses the
// arguments, passes the record and the optional source path to clip::VerifyRecord, and turns the
// status it returns into an output stream and an exit status. Verdicts go to stdout; a record or
// file that cannot be used is reported on stderr.
const char kUsage[] = TR_NOOP(
    "usage: pelmar-tool verify OUT.json [--source IN.av]\n"
    "\n"
    "Hashes the export named in the record (beside the record) and its recording (the\n"
    "path the record names, or IN.av) again and says in one line whether both still\n"
    "match the record. Both files are only read.\n"
    "\n"
    "  --source IN.av  the recording, where it is no longer at the recorded path\n"
    "  -h, --help      this text\n"
    "\n"
    "Exit status: 0 both match, 1 the record or a file cannot be read, 2 bad usage,\n"
    "3 a file does not match the record.\n");

// Kept apart from kExitFileError so that a script can tell a changed file from an unreadable one.
// The usage text names this number.
constexpr int kExitMismatch = 3;

int run_verify(int argc, char** argv) {
    const char* record = nullptr;
    // Stays empty without --source; if the option is repeated, the last one counts.
    std::string source;
    bool options_done = false;
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        if (!options_done && (!std::strcmp(a, "--help") || !std::strcmp(a, "-h"))) {
            std::fputs(tr(kUsage), stdout);
            return tool::kExitOk;
        }
        if (!options_done && !std::strcmp(a, "--")) {
            options_done = true;
        } else if (!options_done && !std::strcmp(a, "--source")) {
            // The next argument is taken whatever it looks like, so "--source --help" names a
            // file. There is no "--source=" form; it ends as an unknown option.
            if (i + 1 >= argc) {
                std::fputs(tr("pelmar-tool verify: --source needs a file\n"), stderr);
                return tool::kExitUsage;
            }
            source = argv[++i];
        } else if (!options_done && a[0] == '-' && a[1]) {
            std::fprintf(stderr, tr("pelmar-tool verify: unknown option '%s' (see --help)\n"), a);
            return tool::kExitUsage;
        } else if (record) {
            std::fputs(tr("pelmar-tool verify: one record only (see --help)\n"), stderr);
            return tool::kExitUsage;
        } else {
            record = a;
        }
    }
    if (!record) {
        std::fputs(tr(kUsage), stderr);
        return tool::kExitUsage;
    }
    const clip::VerifyResult v = clip::VerifyRecord(record, source);
    switch (v.status) {
        case clip::VerifyStatus::kMatch:
            std::printf("%s\n", v.message.c_str());
            // A match counts as success only if the verdict could be written.
            return std::fflush(stdout) == 0 ? tool::kExitOk : tool::kExitFileError;
        case clip::VerifyStatus::kMismatch:
            std::printf("%s\n", v.message.c_str());
            std::fflush(stdout);
            // Returned whether or not the flush worked, so that an output error cannot hide a
            // mismatch.
            return kExitMismatch;
        case clip::VerifyStatus::kUnreadable:
        case clip::VerifyStatus::kBadRecord:
            std::fprintf(stderr, "pelmar-tool verify: %s\n", v.message.c_str());
            return tool::kExitFileError;
    }
    // Reached only by a status outside the cases above, which counts as a failure.
    return tool::kExitFileError;
}

}  // namespace

PELMAR_TOOL_COMMAND(verify, "checks an export and its recording against the export's record", run_verify);
