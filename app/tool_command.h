// Subcommands of pelmar-tool register themselves here from their own source file.
#pragma once

namespace tool {

// Exit codes shared by every subcommand.
constexpr int kExitOk = 0;
constexpr int kExitFileError = 1;  // a file that cannot be read, or holds nothing usable
constexpr int kExitUsage = 2;

using CommandFn = int (*)(int argc, char** argv);  // argv[0] is the subcommand name

struct Command {
    const char* name;
    const char* summary;  // one line for `pelmar-tool --help`
    CommandFn run;
};

// Called from a static initialiser in each tool_*.cpp.
bool register_command(const Command& c);

}  // namespace tool

// Put at namespace scope in a tool_*.cpp: PELMAR_TOOL_COMMAND(probe, "one line", run_probe);
#define PELMAR_TOOL_COMMAND(ident, summary, fn) \
    static const bool tool_registered_##ident = ::tool::register_command({#ident, summary, fn})
