// pelmar [FILE.av]: the player window. A file given on the command line is opened as if
// it had been chosen in the open-file dialog.
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "log/log_writer.h"
#include "platform/sys/i18n.h"
#include "platform/sys/open_check.h"
#include "platform/sys/version.h"
#include "platform/window/file_dialog.h"
#include "platform/window/sdl_backend.h"
#include "ui/pelmar_app.h"

static void usage(FILE* to) {
    std::fprintf(to, "%s\n%s\n\n%s\n%s\n%s\n", tr("usage: pelmar [FILE.av]"),
                 tr("Plays a recording in the player window; without FILE, opens the window idle."),
                 tr("options:"), tr("  -h, --help     show this help and exit"),
                 tr("  -V, --version  show the version and exit"));
}

int main(int argc, char** argv) {
    sys::i18n_init();
    std::string file;
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        if (!std::strcmp(a, "--help") || !std::strcmp(a, "-h")) {
            usage(stdout);
            return 0;
        }
        if (!std::strcmp(a, "--version") || !std::strcmp(a, "-V")) {
            std::printf("%s\n", pelmar_version_line().c_str());
            return 0;
        }
        if (a[0] == '-' && a[1] != '\0' && std::strcmp(a, "--") != 0) {
            std::fprintf(stderr, tr("pelmar: unknown option %s\n"), a);
            usage(stderr);
            return 2;
        }
        if (!std::strcmp(a, "--")) {
            if (i + 1 < argc) a = argv[++i];
            else break;
        }
        if (!file.empty()) {
            std::fprintf(stderr, "%s\n", tr("pelmar: one recording at a time"));
            usage(stderr);
            return 2;
        }
        file = a;
    }
    if (!file.empty()) {
        // The player's own check, without blocking: a FIFO or a device never opens.
        const int error = sys::regular_file_error(file.c_str());
        if (error == EISDIR) {
            std::fprintf(stderr, tr("pelmar: %s is a folder, not a recording\n"), file.c_str());
            return 1;
        }
        if (error == sys::kNotRegularFile) {
            std::fprintf(stderr, tr("pelmar: %s is not a regular file\n"), file.c_str());
            return 1;
        }
        if (error) {
            std::fprintf(stderr, tr("pelmar: cannot read %s: %s\n"), file.c_str(), std::strerror(error));
            return 1;
        }
        win::file_dialog_set_current(file);
    }
    // The diagnostics log: its folder is settled now, its first file only opens when a
    // line is written, so a quiet session leaves nothing behind.
    // Every log file begins by naming the build that wrote it.
    log_set_first_line(pelmar_version_line().c_str());
    log_setup(nullptr, LogStart::kOnFirstLine);
    CPelmarApp app;
    return app.Run(std::make_unique<win::SdlBackend>(), file);
}
