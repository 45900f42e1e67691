// A read error part-way through a recording (a bad sector, injected by an LD_PRELOAD
// shim): probe and play say where and why and exit 1, instead of reporting a shorter
// recording or a play to its end.
#include <gtest/gtest.h>

#include <string>

#include "tests/robust/robust_util.h"

namespace {

const std::string kBase = robust::kRobustData + "robust_base.av";
constexpr long long kFaultAt = 20000;  // of 68556 bytes, about a third into the recording

// The tool under the shim; the sanitizers' runtime then is not the first library loaded.
robust::ToolRun run_faulted(const std::string& args, long long at = kFaultAt) {
    const std::string env = "env ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0 LD_PRELOAD=" +
                            std::string(READ_FAULT_SHIM) + " PELMAR_FAULT_FILE=" + kBase +
                            " PELMAR_FAULT_OFFSET=" + std::to_string(at) + " ";
    return robust::run_command(env + robust::kTool + " " + args, 60);
}

bool has_line(const robust::ToolRun& r, const std::string& line) {
    for (const std::string& l : r.lines)
        if (l == line) return true;
    return false;
}

const std::string kReason = "Read error at 20000: Input/output error";

TEST(ReadError, ProbeReportsItAndExits1) {
    const robust::ToolRun clean = robust::run_command(robust::kTool + " probe --json " + kBase, 60);
    EXPECT_EQ(clean.status, 0) << clean.output;
    EXPECT_NE(clean.output.find("\"read_error\": null"), std::string::npos) << clean.output;

    const robust::ToolRun text = run_faulted("probe " + kBase);
    EXPECT_EQ(text.status, 1) << text.output;
    EXPECT_TRUE(has_line(text, "pelmar-tool probe: " + kReason)) << text.output;
    EXPECT_TRUE(has_line(text, "read error   at 20000: Input/output error (nothing after it was read)")) << text.output;

    const robust::ToolRun json = run_faulted("probe --json " + kBase);
    EXPECT_EQ(json.status, 1) << json.output;
    EXPECT_NE(json.output.find("\"read_error\": {\"offset\": 20000, \"errno\": 5, \"reason\": \"Input/output error\"}"),
              std::string::npos)
        << json.output;

    // At the very start nothing can be read: the error, not "no frame header".
    const robust::ToolRun start = run_faulted("probe " + kBase, 0);
    EXPECT_EQ(start.status, 1) << start.output;
    EXPECT_TRUE(has_line(start, "pelmar-tool probe: Read error at 0: Input/output error")) << start.output;
}

TEST(ReadError, PlayReportsItStopsAndExits1) {
    const robust::ToolRun r = run_faulted("play --audio none --display none " + kBase);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(has_line(r, "READ_ERROR 20000 Input/output error")) << r.output;
    EXPECT_TRUE(has_line(r, "pelmar-tool play: " + kReason)) << r.output;
    EXPECT_TRUE(has_line(r, "STOPPED")) << r.output;
}

}  // namespace
