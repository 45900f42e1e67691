// pelmar [FILE.av]: the player window. A file given on the command line is opened as if
// it had been chosen in the open-file dialog.
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "log/log_writer.h"
#include "platform/window/sdl_backend.h"
#include "ui/pelmar_app.h"

static void usage(FILE* to) {
    std::fprintf(to, "usage: pelmar [FILE.av]\n"
                     "Plays a recording in the player window; without FILE, opens the window idle.\n");
}

int main(int argc, char** argv) {
    std::string file;
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        if (!std::strcmp(a, "--help") || !std::strcmp(a, "-h")) {
            usage(stdout);
            return 0;
        }
        if (a[0] == '-' && a[1] != '\0' && std::strcmp(a, "--") != 0) {
            std::fprintf(stderr, "pelmar: unknown option %s\n", a);
            usage(stderr);
            return 2;
        }
        if (!std::strcmp(a, "--")) {
            if (i + 1 < argc) a = argv[++i];
            else break;
        }
        if (!file.empty()) {
            std::fprintf(stderr, "pelmar: one recording at a time\n");
            usage(stderr);
            return 2;
        }
        file = a;
    }
    if (!file.empty()) {
        // read-only check; the player itself opens the recording read-only too
        std::error_code ec;
        if (std::filesystem::is_directory(file, ec)) {
            std::fprintf(stderr, "pelmar: %s is a folder, not a recording\n", file.c_str());
            return 1;
        }
        FILE* f = std::fopen(file.c_str(), "rb");
        if (!f) {
            std::fprintf(stderr, "pelmar: cannot read %s: %s\n", file.c_str(), std::strerror(errno));
            return 1;
        }
        std::fclose(f);
    }
    // The diagnostics log: its folder is settled now, its first file only opens when a
    // line is written, so a quiet session leaves nothing behind.
    log_setup(nullptr, LogStart::kOnFirstLine);
    CPelmarApp app;
    return app.Run(std::make_unique<win::SdlBackend>(), file);
}
