// The pieces of the export that need no files: the Annex B reading, the parameter-set
// facts the containers are given, the clock text and the record's JSON reader.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "export/h264_stream.h"
#include "export/json_reader.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The byte arrays are compared whole, so a zero left on the end of a unit fails as surely as a
// lost byte. After 0x68, 3 come four zeros and a 1: 00 00 01 is the start code and the zeros ahead
// of it are dropped, leaving {0x68, 3}. The 0 after the last unit goes the same way, though no
// start code follows it.
TEST(AnnexB, SplitsUnitsAndDropsStartCodesAndTrailingZeros) {
    // 4-byte and 3-byte start codes, trailing zeros before the next start code, and
    // bytes before the first start code that belong to no unit.
    const Bytes s = {0xAA, 0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3, 0, 0, 0, 0, 1, 0x65, 4, 5, 0};
    const auto units = clip::split_annexb(s.data(), s.size());
    ASSERT_EQ(units.size(), 3u);
    EXPECT_EQ(Bytes(units[0].data, units[0].data + units[0].size), (Bytes{0x67, 1, 2}));
    EXPECT_EQ(Bytes(units[1].data, units[1].data + units[1].size), (Bytes{0x68, 3}));
    EXPECT_EQ(Bytes(units[2].data, units[2].data + units[2].size), (Bytes{0x65, 4, 5}));
    // The type is the low five bits of the unit's first byte: 0x65 & 0x1F is 5, an IDR slice.
    EXPECT_EQ(units[2].type(), 5);
}

TEST(AnnexB, WellFormedTellsDamageFromStructure) {
    struct Case {
        Bytes bytes;
        bool ok;
        const char* what;
    };
    // Both arrays hold the same twelve zeros. Here 0x37 follows them, which puts the zeros inside
    // the unit; in long_trailer nothing follows, so their number alone has to refuse it, while
    // three trailing zeros pass.
    Bytes zero_block = {0, 0, 0, 1, 0x65, 9};
    zero_block.insert(zero_block.end(), 12, 0);
    zero_block.push_back(0x37);
    Bytes long_trailer = {0, 0, 0, 1, 0x65, 9};
    long_trailer.insert(long_trailer.end(), 12, 0);
    const Case cases[] = {
        {{0, 0, 0, 1, 0x67, 5, 0, 0, 3, 1, 0, 0, 1, 0x68, 7}, true, "units with an escaped 00 00 03"},
        {{0, 0, 0, 1, 0x65, 9, 0, 0, 0}, true, "a few trailing zeros at the end"},
        {{0, 0, 0, 1, 0x65, 0, 0, 2, 4}, false, "00 00 02 inside a unit"},
        {{0, 0, 0, 1, 0x65, 5, 0, 0, 0, 7}, false, "zeros that end in a data byte"},
        {zero_block, false, "a block of zeros inside a unit"},
        {long_trailer, false, "a run of zeros too long for any encoder"},
    };
    for (const Case& c : cases) EXPECT_EQ(clip::annexb_well_formed(c.bytes.data(), c.bytes.size()), c.ok) << c.what;
}

// x264's baseline SPS for 640 x 480, and for 352 x 288 cropped to 350 x 286 (taken from
// the fixtures of tests/data/av).
const Bytes kSps640x480 = {0x67, 0x42, 0xC0, 0x1E, 0xDB, 0x02, 0x80, 0xF6, 0x84, 0x00, 0x00, 0x03,
                           0x00, 0x04, 0x00, 0x00, 0x03, 0x00, 0xCA, 0x3C, 0x58, 0xBB, 0x80};
const Bytes kSps350x286 = {0x67, 0x42, 0xC0, 0x0D, 0xDB, 0x05, 0x82, 0x5E, 0xAA, 0x10, 0x00, 0x00,
                           0x03, 0x00, 0x10, 0x00, 0x00, 0x03, 0x03, 0x28, 0xF1, 0x42, 0xAE};

TEST(Sps, GivesPictureSizeAfterCroppingAndProfile) {
    struct Case {
        const Bytes* sps;
        uint32_t width, height;
        uint8_t level;
    };
    // The levels are the fourth byte of each set, 0x1E = 30 and 0x0D = 13, and profile 66 is the
    // second byte, 0x42. The second size comes out right only if the cropping is subtracted from
    // the coded 352 x 288.
    const Case cases[] = {{&kSps640x480, 640, 480, 30}, {&kSps350x286, 350, 286, 13}};
    for (const Case& c : cases) {
        clip::SpsFacts f;
        ASSERT_TRUE(clip::parse_sps(c.sps->data(), c.sps->size(), &f)) << c.width;
        EXPECT_EQ(f.width, c.width);
        EXPECT_EQ(f.height, c.height);
        EXPECT_EQ(f.profile_idc, 66);
        EXPECT_EQ(f.level_idc, c.level);
        // The cut parses below write to the same f, so the checks on the full set have to come
        // before them.
        EXPECT_FALSE(f.gaps_in_frame_num_allowed);
        // Cut before the size fields: refused, never read past the end.
        for (size_t n = 0; n < 8; n++) EXPECT_FALSE(clip::parse_sps(c.sps->data(), n, &f)) << n;
    }
}

// Builds a slice header bit by bit, because the width of frame_num is not fixed: it is
// log2_max_frame_num bits, known only from the SPS. Read one bit short, the 3 written here would
// come back as 1.
TEST(Sps, FrameNumOfASliceUsesTheBitsTheSpsGives) {
    clip::SpsFacts f;
    ASSERT_TRUE(clip::parse_sps(kSps640x480.data(), kSps640x480.size(), &f));
    // P slice: first_mb 0 (1), slice_type 5 (00110), pps 0 (1), then frame_num 3.
    std::vector<uint8_t> bits = {1, 0, 0, 1, 1, 0, 1};
    // Highest bit first, as H.264 stores its fields; with a width of 4, the value 3 becomes 0 0 1
    // 1. The zeros added next fill the last byte, so the packing loop can take eight bits at a
    // time without running past the end.
    for (int i = static_cast<int>(f.log2_max_frame_num) - 1; i >= 0; i--) bits.push_back((3 >> i) & 1);
    while (bits.size() % 8) bits.push_back(0);
    // Header byte of a non-IDR slice: type 1, with nal_ref_idc 2.
    Bytes slice = {0x41};
    for (size_t i = 0; i < bits.size(); i += 8) {
        uint8_t b = 0;
        for (size_t k = 0; k < 8; k++) b = static_cast<uint8_t>(b << 1 | bits[i + k]);
        slice.push_back(b);
    }
    slice.push_back(0x80);
    // A start value other than 3, so the check below passes only if the call wrote its result.
    uint32_t frame_num = 99;
    ASSERT_TRUE(clip::slice_frame_num(slice.data(), slice.size(), f, &frame_num));
    EXPECT_EQ(frame_num, 3u);
    // One byte is the unit header alone, with no bits left for the slice fields.
    EXPECT_FALSE(clip::slice_frame_num(slice.data(), 1, f, &frame_num));
}

// The size adds up as six fixed bytes, a two-byte length and the SPS, a one-byte count of PPS,
// then a two-byte length and the PPS.
TEST(Sps, AvccCarriesTheParameterSetsBehindTheirLengths) {
    const Bytes pps = {0x68, 0xCE, 0x0F, 0xC8};
    const clip::NalUnit s{kSps640x480.data(), kSps640x480.size()}, p{pps.data(), pps.size()};
    const Bytes avcc = clip::make_avcc(s, p);
    ASSERT_EQ(avcc.size(), 6 + 2 + kSps640x480.size() + 1 + 2 + pps.size());
    // Profile, compatibility flags and level are copied from SPS bytes 1 to 3. The low two bits of
    // 0xFF hold 3, meaning four-byte sample lengths, and the low five bits of 0xE1 count one SPS.
    // Its length, 23, is big-endian.
    EXPECT_EQ(Bytes(avcc.begin(), avcc.begin() + 8), (Bytes{1, 0x42, 0xC0, 0x1E, 0xFF, 0xE1, 0, 23}));
    EXPECT_EQ(avcc[8 + 23], 1);
    EXPECT_EQ(Bytes(avcc.end() - 4, avcc.end()), pps);
    Bytes out;
    // The samples must use the four-byte lengths that the avcC record announces, or a player would
    // lose its place after the first unit.
    clip::to_length_prefixed({s, p}, &out);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 5), (Bytes{0, 0, 0, 23, 0x67}));
    EXPECT_EQ(out.size(), 4 + 23 + 4 + 4u);
}

TEST(JsonReader, ReadsTheRecordShapesAndRefusesBrokenText) {
    clip::JsonValue v;
    ASSERT_TRUE(clip::parse_json(
        R"({"a": {"n": 18446744073709551615, "s": "x\"\u00e9\n", "l": [1, true, null]}, "b": -2.5e1} )", &v));
    // Compared as text because a double cannot hold 2^64 - 1; it would round to 2^64.
    EXPECT_EQ(v["a"]["n"].text, "18446744073709551615");  // 64-bit figures kept exactly
    EXPECT_EQ(v["a"]["s"].text, "x\"\xC3\xA9\n");
    ASSERT_EQ(v["a"]["l"].items.size(), 3u);
    EXPECT_TRUE(v["a"]["l"].items[1].boolean);
    EXPECT_EQ(v["b"].number, -25);
    // Looking up an absent name gives a null value that can be looked up in turn, so a chain needs
    // no check at each step.
    EXPECT_EQ(v["missing"]["deeper"].type, clip::JsonValue::kNull);
    const char* broken[] = {"", "{", R"({"a": 1,})", R"({"a" 1})", "[1 2]", R"("open)", "{} x", "tru"};
    for (const char* b : broken) EXPECT_FALSE(clip::parse_json(b, &v)) << b;
    // The brackets balance, so nothing but the nesting depth can make the parser refuse this.
    EXPECT_FALSE(clip::parse_json(std::string(100, '[') + std::string(100, ']'), &v));  // too deep
}

}  // namespace
