// pelmar-tool: the command-line companion of the player.
#include <cstdio>
#include <cstring>
#include <vector>

#include "app/tool_command.h"
#include "platform/sys/i18n.h"
#include "platform/sys/version.h"

namespace tool {
namespace {
// Keeps the list of subcommands and hands the command line to the one named first. The list is a
// local static, built on first use, because register_command is called from static initialisers in
// other source files, whose order is not fixed. By the time main runs the list is filled, and
// usage prints it in registration order.
std::vector<Command>& commands() {
    static std::vector<Command> list;
    return list;
}
}  // namespace

bool register_command(const Command& c) {
    commands().push_back(c);
    return true;
}
}  // namespace tool

static void usage(FILE* out) {
    std::fprintf(out, "%s\n\n%s\n", tr("usage: pelmar-tool COMMAND [OPTIONS] ..."), tr("commands:"));
    for (const auto& c : tool::commands()) std::fprintf(out, "  %-8s %s\n", c.name, c.summary);
    std::fprintf(out, "\n%s\n%s\n", tr("'pelmar-tool COMMAND --help' describes each command."),
                 tr("'pelmar-tool --version' shows the version."));
}

int main(int argc, char** argv) {
    sys::i18n_init();
    if (argc < 2) {
        usage(stderr);
        return tool::kExitUsage;
    }
    if (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h")) {
        usage(stdout);
        return tool::kExitOk;
    }
    if (!std::strcmp(argv[1], "--version") || !std::strcmp(argv[1], "-V")) {
        std::printf("%s\n", pelmar_version_line().c_str());
        return tool::kExitOk;
    }
    // The arguments move up by one: in "pelmar-tool decode x.av" the command gets argc 2 and finds
    // its own name in argv[0].
    for (const auto& c : tool::commands())
        if (!std::strcmp(argv[1], c.name)) return c.run(argc - 1, argv + 1);
    std::fprintf(stderr, tr("pelmar-tool: unknown command '%s'\n"), argv[1]);
    usage(stderr);
    return tool::kExitUsage;
}
