// Running `pelmar-tool` from the whole-program tests: its output lines and exit status,
// the reference lists it is checked against, and a folder of its own for what it writes.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace toolrun {

inline const std::string kTool = std::string(PELMAR_BINARY_DIR) + "/bin/pelmar-tool";
inline const std::string kData = std::string(PELMAR_SOURCE_DIR) + "/tests/data/av/";

struct ToolRun {
    int status = -1;
    std::vector<std::string> lines;  // stdout and stderr, without line ends
    bool has(const std::string& l) const {
        for (const auto& x : lines)
            if (x == l) return true;
        return false;
    }
};

inline ToolRun run(const std::string& args, const std::string& env = "SDL_AUDIODRIVER=dummy SDL_VIDEODRIVER=offscreen") {
    ToolRun r;
    const std::string cmd = env + " " + kTool + " " + args + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    while (std::fgets(buf, sizeof buf, p)) {
        std::string l = buf;
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
        r.lines.push_back(l);
    }
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// The non-empty lines of a file (a reference MD5 list, a --frames-md5 output).
inline std::vector<std::string> read_lines(const std::string& path) {
    std::vector<std::string> out;
    std::ifstream f(path);
    for (std::string l; std::getline(f, l);)
        if (!l.empty()) out.push_back(l);
    return out;
}

// A folder of its own under the temporary folder, removed with its contents: the
// temporary folder is shared by every test run on the machine, and a second run of the
// same test (another build or checkout) would otherwise write the same files.
class OutputDir {
public:
    explicit OutputDir(const std::string& prefix) {
        std::string t = ::testing::TempDir() + prefix + "XXXXXX";
        if (mkdtemp(t.data())) path_ = t + "/";
    }
    ~OutputDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    OutputDir(const OutputDir&) = delete;
    OutputDir& operator=(const OutputDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator()(const std::string& name) const { return path_ + name; }

private:
    std::string path_;
};

}  // namespace toolrun
