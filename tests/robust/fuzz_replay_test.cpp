// Replays the inputs kept in tests/data/robust/<FUZZ_CORPUS>/ (the fuzz finds and a few
// seeds and corpus entries) through the fuzz target's own entry point, linked here
// without libFuzzer. A failed invariant or a sanitizer report in the target ends this
// program.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/robust/robust_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::vector<std::string> inputs() {
    std::vector<std::string> out;
    const std::string dir = robust::kRobustData + FUZZ_CORPUS;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') out.push_back(dir + "/" + e->d_name);
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

// One test for the whole folder, listed when it runs, so that a file added there needs
// no rebuild. Each name is printed before its input runs: a crash names its input.
TEST(FUZZ_SUITE, EveryKeptInputRunsThroughTheTarget) {
    const auto files = inputs();
    ASSERT_FALSE(files.empty()) << "nothing in " << robust::kRobustData + FUZZ_CORPUS;
    for (const auto& f : files) {
        std::fprintf(stderr, "replay %s\n", f.c_str());
        const robust::Bytes b = robust::read_file(f);
        EXPECT_EQ(LLVMFuzzerTestOneInput(b.data(), b.size()), 0) << f;
    }
}
