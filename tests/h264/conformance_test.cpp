// The shared H.264 conformance corpus (../shared/h264, MANIFEST.md): section 1 must match
// every picture's MD5, section 2 must be refused without pictures from misread data,
// section 3 must decode without harm. Skipped when the folder is absent.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <set>
#include <sstream>

#include "test_util.h"

using namespace h264test;

namespace {

const std::string kCorpus = std::string(PELMAR_SHARED_DIR) + "/h264/";

struct Stream {
    std::string name;
    int section;
};
void PrintTo(const Stream& s, std::ostream* os) { *os << s.name; }

std::vector<Stream> manifest_streams() {
    std::vector<Stream> out;
    int section = 0;
    for (const std::string& line : read_lines(kCorpus + "MANIFEST.md")) {
        if (line.rfind("## 1.", 0) == 0) section = 1;
        else if (line.rfind("## 2.", 0) == 0) section = 2;
        else if (line.rfind("## 3.", 0) == 0) section = 3;
        else if (line.rfind("## ", 0) == 0) section = 0;
        if (section == 0 || line.rfind("| ", 0) != 0) continue;
        std::string name = line.substr(2, line.find(' ', 2) - 2);
        if (name.find('.') == std::string::npos || name == "name") continue;
        out.push_back({name, section});
    }
    return out;
}

std::string base_name(const std::string& n) { return n.substr(0, n.rfind('.')); }

std::vector<Stream> streams_or_placeholder() {
    std::vector<Stream> s = manifest_streams();
    if (s.empty()) s.push_back({"corpus-absent", 0});
    return s;
}

// First differing macroblock row of picture k against Debian's ffmpeg, when it is there
// (diagnostics of a failure only).
std::string first_bad_mb_row(const std::string& stream, size_t k, const std::string& ours, int width, int height) {
    if (std::system("command -v ffmpeg > /dev/null 2>&1") != 0) return "ffmpeg not available";
    std::string tmp = std::string(PELMAR_BINARY_DIR) + "/h264_conformance_" + base_name(stream) + ".yuv";
    std::string cmd = "ffmpeg -loglevel quiet -y -threads 1 -flags unaligned -i '" + kCorpus + stream +
                      "' -fps_mode passthrough -f rawvideo -pix_fmt yuv420p '" + tmp + "'";
    if (std::system(cmd.c_str()) != 0) return "ffmpeg failed";
    std::vector<uint8_t> ref = read_file(tmp);
    std::remove(tmp.c_str());
    size_t frame = size_t(width) * height * 3 / 2;
    if (ours.size() != frame || ref.size() < (k + 1) * frame) return "reference picture of another size";
    const uint8_t* r = ref.data() + k * frame;
    for (int row = 0; row < height; row++)
        for (int x = 0; x < width; x++)
            if (uint8_t(ours[size_t(row) * width + x]) != r[size_t(row) * width + x])
                return "luma macroblock row " + std::to_string(row / 16) + " (x " + std::to_string(x) + ")";
    return "chroma only";
}

class H264Conformance : public testing::TestWithParam<Stream> {};

}  // namespace

TEST_P(H264Conformance, Stream) {
    const Stream& s = GetParam();
    if (s.section == 0) GTEST_SKIP() << "no conformance corpus at " << kCorpus << "; skipped";
    std::vector<uint8_t> data = read_file(kCorpus + s.name);
    ASSERT_FALSE(data.empty()) << s.name;
    std::vector<std::string> want = read_lines(kCorpus + base_name(s.name) + ".md5");
    DecoderPtr dec = make_decoder(128, 128, 16);
    Decoded got = decode_stream(dec.get(), data);
    if (s.section == 1) {
        size_t k = 0;
        while (k < got.md5.size() && k < want.size() && got.md5[k] == want[k]) k++;
        if (k < got.md5.size() && k < want.size()) {
            DecoderPtr again = make_decoder(128, 128, 16);
            Decoded yuv = decode_stream(again.get(), data, true);
            const H264OutputPicture& p = got.pictures[k];
            int w = int(p.width - p.cropLeft - p.cropRight), h = int(p.height - p.cropTop - p.cropBottom);
            ADD_FAILURE() << s.name << ": picture " << k << " differs first ("
                          << first_bad_mb_row(s.name, k, yuv.yuv[k], w, h) << "); " << k << " of "
                          << want.size() << " match";
        }
        EXPECT_EQ(got.md5.size(), want.size()) << s.name;
        for (size_t k = 0; k < got.pictures.size(); k++)
            EXPECT_EQ(got.pictures[k].incomplete, 0) << s.name << ": picture " << k;
    } else if (s.section == 2) {
        // Whatever comes out must be a correct picture of the stream (its I and P pictures).
        std::set<std::string> valid(want.begin(), want.end());
        for (size_t k = 0; k < got.md5.size(); k++)
            EXPECT_TRUE(valid.count(got.md5[k])) << s.name << ": picture " << k << " is not one of the stream's";
        if (want.empty()) {
            EXPECT_TRUE(got.md5.empty()) << s.name;
        }
    } else {
        // A damaged stream may give concealed pictures, but one delivered as complete must
        // be a correct picture of the stream.
        std::set<std::string> valid(want.begin(), want.end());
        for (size_t k = 0; k < got.md5.size(); k++) {
            if (!got.pictures[k].incomplete) {
                EXPECT_TRUE(valid.count(got.md5[k])) << s.name << ": picture " << k << " is complete but wrong";
            }
        }
        const h264::Decoder& d = internals(dec.get());
        for (const H264OutputPicture& p : got.pictures) {
            EXPECT_GE(p.y, d.frame_block);
            EXPECT_LE(p.y + size_t(p.lumaStride) * p.height, d.frame_block + d.frame_bytes * size_t(d.num_stores));
        }
        if (s.name == "sps_subsetsps_bothVUI.264") {
            EXPECT_TRUE(got.md5.empty());
        }
    }
    // Section 1 also in an instance exactly as large as the pictures with the fewest buffers
    // the stream accepts: every frame store is used and the last one ends at its block.
    if (s.section == 1 && !got.pictures.empty()) {
        uint32_t w = 0, h = 0;
        for (const H264OutputPicture& p : got.pictures) {
            w = std::max(w, p.width / 16);
            h = std::max(h, p.height / 16);
        }
        for (uint32_t n = 1; n <= 16; n++) {
            DecoderPtr tight = make_decoder(w, std::max(6u, h), n, 1);
            Decoded again = decode_stream(tight.get(), data);
            if (again.md5.empty()) continue;  // more reference frames than n
            EXPECT_EQ(again.md5, got.md5) << s.name << " in a picture-sized instance with " << n << " buffers";
            break;
        }
    }
    // Interlaced streams also in the deinterlaced output mode: same pictures, delivered
    // from the output buffer.
    if (s.section == 1 && s.name.rfind("gen_", 0) == 0 && s.name.find("frame_check") == std::string::npos) {
        DecoderPtr di = make_decoder(128, 128, 16, 0x11);
        Decoded out = decode_stream(di.get(), data);
        EXPECT_EQ(out.md5.size(), want.size()) << s.name;
        for (const H264OutputPicture& p : out.pictures) EXPECT_EQ(p.y, internals(di.get()).output_buf) << s.name;
    }
    // A damaged copy (cut short, bits flipped) must decode without harm as well; the
    // sanitizer build checks every access.
    std::mt19937 rng(static_cast<uint32_t>(data.size()));
    std::vector<uint8_t> bad(data.begin(), data.begin() + std::min<size_t>(data.size() * 2 / 3, 400000));
    for (int i = 0; i < 60 && !bad.empty(); i++) bad[rng() % bad.size()] ^= uint8_t(1u << (rng() % 8));
    DecoderPtr dec2 = make_decoder(128, 128, 16);
    Decoded damaged = decode_stream(dec2.get(), bad);
    const h264::Decoder& d2 = internals(dec2.get());
    for (const H264OutputPicture& p : damaged.pictures) {
        EXPECT_LE(p.width, 128u * 16);
        EXPECT_LE(p.height, 128u * 16);
        EXPECT_TRUE(p.y >= d2.frame_block && p.y < d2.frame_block + d2.frame_bytes * size_t(d2.num_stores));
    }
}

INSTANTIATE_TEST_SUITE_P(Corpus, H264Conformance, testing::ValuesIn(streams_or_placeholder()),
                         [](const testing::TestParamInfo<Stream>& info) {
                             std::string n = "s";
                             n += std::to_string(info.param.section);
                             n += '_';
                             n += info.param.name;
                             for (char& c : n)
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             return n;
                         });
