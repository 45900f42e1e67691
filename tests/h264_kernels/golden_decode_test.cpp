// Golden decodes through `pelmar-tool decode --md5`: the project's fixtures and, where the
// shared corpus exists, the streams of its first MANIFEST section, once with the best
// processor level and once with the portable kernels forced (PELMAR_CPU_LEVEL=0). Both
// must equal the reference MD5s.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "test_util.h"

#if defined(__x86_64__)
#include "h264/kernels/x86/init_x86.h"
#endif

using namespace h264test;

namespace {

// Lists the streams to test, decodes each of them twice in a child process and compares the
// printed lines with a stored .md5 file. gtest calls streams() while it registers the suite, so
// the list and the test names are fixed before any test runs. decode_md5() hands back exit status
// and lines, and first_difference() reduces two line lists to one index. The last test stays in
// this process instead: it sets and clears PELMAR_CPU_LEVEL around two decoder creations and
// compares the kernel tables they hold.
const std::string kTool = std::string(PELMAR_BINARY_DIR) + "/bin/pelmar-tool";
const std::string kFixtures = std::string(PELMAR_SOURCE_DIR) + "/tests/data/h264/";
const std::string kCorpus = std::string(PELMAR_SHARED_DIR) + "/h264/";

struct Stream {
    std::string dir, file;  // file with extension
    // Cuts at the last dot, so "a.b.264" gives "a.b"; a name without a dot comes back whole.
    std::string base() const { return file.substr(0, file.rfind('.')); }
};
void PrintTo(const Stream& s, std::ostream* os) { *os << s.file; }

std::vector<Stream> streams() {
    std::vector<Stream> out;
    for (const char* f : {"ref1_qcif", "ref4_qcif", "slices_qcif", "partitions_qcif", "deblock_qcif", "weightp_qcif",
                          "intrarefresh_qcif", "qp1_qcif", "qp51_qcif", "crop98x66", "idr_every4_qcif"})
        out.push_back({kFixtures, std::string(f) + ".264"});
    bool section1 = false;
    for (const std::string& line : read_lines(kCorpus + "MANIFEST.md")) {
        // A prefix test: the dot in "## 1." keeps a heading such as "## 10." out, and the next "##
        // " heading ends the section.
        if (line.rfind("## ", 0) == 0) section1 = line.rfind("## 1.", 0) == 0;
        if (!section1 || line.rfind("| ", 0) != 0) continue;
        // The first table cell up to its space: in "| foo.264 | x" the space is at index 9, so 7
        // characters from index 2 are taken.
        std::string name = line.substr(2, line.find(' ', 2) - 2);
        // Separator rows such as "| --- |" have no dot in the cell and are dropped here.
        if (name.find('.') == std::string::npos || name == "name") continue;
        out.push_back({kCorpus, name});
    }
    return out;
}

// Runs the tool with the environment prefix; returns the exit status and stdout lines.
int decode_md5(const std::string& env, const Stream& s, std::vector<std::string>* lines) {
    // Stderr is discarded so that only picture lines are compared. The quotes allow spaces in a
    // path, but a path with a single quote would break the command.
    std::string cmd = env + " '" + kTool + "' decode --md5 '" + s.dir + s.file + "' 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    std::string all;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) all.append(buf, n);
    int status = pclose(p);
    lines->clear();
    size_t pos = 0, nl;
    // Text after the last newline is dropped: "a\nb" yields the single line "a".
    while ((nl = all.find('\n', pos)) != std::string::npos) {
        lines->push_back(all.substr(pos, nl - pos));
        pos = nl + 1;
    }
    // An end by signal becomes -1, so a crash cannot pass for exit status 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

size_t first_difference(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    size_t k = 0;
    while (k < a.size() && k < b.size() && a[k] == b[k]) k++;
    // When one list is a prefix of the other, the shorter length is the index: 2 lines against 3
    // give 2, so missing pictures count as a difference.
    return (k == a.size() && k == b.size()) ? std::string::npos : k;
}

class GoldenDecode : public testing::TestWithParam<Stream> {};

}  // namespace

TEST_P(GoldenDecode, BestAndPortableLevelBitExact) {
    const Stream& s = GetParam();
    if (s.dir == kCorpus && read_lines(kCorpus + "MANIFEST.md").empty())
        GTEST_SKIP() << "no shared corpus at " << kCorpus;
    if (std::FILE* f = std::fopen(kTool.c_str(), "rb")) std::fclose(f);
    else GTEST_SKIP() << "pelmar-tool is not built at " << kTool;
    std::vector<std::string> want = read_lines(s.dir + s.base() + ".md5");
    // Without this, an empty reference would equal a decode that printed nothing.
    ASSERT_FALSE(want.empty()) << s.file << ": no reference";
    std::vector<std::string> best, portable;
    // The variable is removed explicitly, as the caller's environment may carry a cap that the
    // child would inherit.
    ASSERT_EQ(decode_md5("env -u PELMAR_CPU_LEVEL", s, &best), 0) << s.file;
    ASSERT_EQ(decode_md5("env PELMAR_CPU_LEVEL=0", s, &portable), 0) << s.file;
    // Comparing the two levels with each other as well tells a kernel error from an error both
    // levels share.
    EXPECT_EQ(first_difference(best, portable), std::string::npos)
        << s.file << ": best and portable level differ from picture " << first_difference(best, portable);
    EXPECT_EQ(first_difference(best, want), std::string::npos)
        << s.file << ": best level differs from the reference from picture " << first_difference(best, want);
    EXPECT_EQ(first_difference(portable, want), std::string::npos)
        << s.file << ": portable level differs from the reference from picture " << first_difference(portable, want);
}

INSTANTIATE_TEST_SUITE_P(Streams, GoldenDecode, testing::ValuesIn(streams()),
                         [](const testing::TestParamInfo<Stream>& info) {
                             // The prefix keeps a fixture and a corpus stream with the same base
                             // name apart, since gtest needs unique names.
                             std::string n = (info.param.dir == kFixtures ? "fixture_" : "corpus_") + info.param.base();
                             for (char& c : n)
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             return n;
                         });

// The decoder takes its kernels from the capped level: with PELMAR_CPU_LEVEL=0 a new
// decoder holds the portable table, without it the table of the machine's best level.
TEST(GoldenDecodeLevel, EnvironmentCapsTheDecoderKernels) {
#if defined(__x86_64__)
    if (h264::machine_cpu_level() < h264::kCpuLevelSse2)
        GTEST_SKIP() << "this processor has no x86 kernel set, only the portable one";
    h264::DecoderKernels portable, best;
    h264::init_decoder_kernels(&portable, 0);
    h264::init_decoder_kernels(&best, h264::machine_cpu_level());
    // If the two tables were equal, the comparisons at the end could not tell a capped decoder
    // from an uncapped one.
    ASSERT_NE(std::memcmp(&portable, &best, sizeof best), 0) << "the best level installs no x86 kernel";
    unsetenv("PELMAR_CPU_LEVEL");
    DecoderPtr a = make_decoder(16, 16, 2);
    ASSERT_TRUE(a);
    // Must be set before the creation below, and the level must be read anew there: one remembered
    // from the first decoder would give this one the best table.
    setenv("PELMAR_CPU_LEVEL", "0", 1);
    DecoderPtr b = make_decoder(16, 16, 2);
    unsetenv("PELMAR_CPU_LEVEL");
    ASSERT_TRUE(b) << "a capped kernel level must not refuse creation";
    const h264::DecoderKernels& ka = reinterpret_cast<H264Decoder*>(a.get())->d.kernels;
    const h264::DecoderKernels& kb = reinterpret_cast<H264Decoder*>(b.get())->d.kernels;
    EXPECT_EQ(std::memcmp(&ka, &best, sizeof ka), 0) << "uncapped decoder should hold the best level's kernels";
    EXPECT_EQ(std::memcmp(&kb, &portable, sizeof kb), 0) << "PELMAR_CPU_LEVEL=0 should give the portable kernels";
#else
    GTEST_SKIP() << "no x86 kernel sets on this processor";
#endif
}
