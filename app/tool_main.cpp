// pelmar-tool: the command-line companion of the player.
#include <cstdio>
#include <cstring>
#include <vector>

#include "app/tool_command.h"

namespace tool {
namespace {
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
    std::fprintf(out, "usage: pelmar-tool COMMAND [OPTIONS] ...\n\ncommands:\n");
    for (const auto& c : tool::commands()) std::fprintf(out, "  %-8s %s\n", c.name, c.summary);
    std::fprintf(out, "\n'pelmar-tool COMMAND --help' describes each command.\n");
}

int main(int argc, char** argv) {
    if (argc < 2) {
        usage(stderr);
        return tool::kExitUsage;
    }
    if (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h")) {
        usage(stdout);
        return tool::kExitOk;
    }
    for (const auto& c : tool::commands())
        if (!std::strcmp(argv[1], c.name)) return c.run(argc - 1, argv + 1);
    std::fprintf(stderr, "pelmar-tool: unknown command '%s'\n", argv[1]);
    usage(stderr);
    return tool::kExitUsage;
}
