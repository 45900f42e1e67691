// Replays the inputs kept in tests/data/robust/<FUZZ_CORPUS>/ (the fuzz finds and a few
// seeds) through the fuzz target's own entry point, linked here without libFuzzer. A
// failed invariant or a sanitizer report in the target ends this program, so each
// input runs as its own test.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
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

class FuzzReplay : public ::testing::TestWithParam<std::string> {};

}  // namespace

TEST_P(FuzzReplay, RunsThroughTheTarget) {
    const robust::Bytes b = robust::read_file(GetParam());
    ASSERT_FALSE(b.empty() && GetParam().find("empty") == std::string::npos) << "cannot read " << GetParam();
    EXPECT_EQ(LLVMFuzzerTestOneInput(b.data(), b.size()), 0);
}

INSTANTIATE_TEST_SUITE_P(Inputs, FuzzReplay, ::testing::ValuesIn(inputs()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             std::string n = std::string(FUZZ_CORPUS) + "_" + info.param.substr(info.param.rfind('/') + 1);
                             for (char& c : n)
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             return n;
                         });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(FuzzReplay);
