// Access-unit splitting and the picture size of sequence parameter sets.
#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

#include "tests/tools/test_util.h"
#include "h264_stream/access_units.h"
#include "h264_stream/nal_units.h"

namespace {

using avwtest::BitWriter;
using avwtest::Bytes;
using avwtest::pps;
using avwtest::Slice;
using avwtest::slice;
using avwtest::sps;

// The low five bits of the header are the NAL type: 0x09 is an access unit delimiter, 0x06 SEI,
// 0x0A end of sequence, 0x0B end of stream and 0x0C filler. The payload is the same byte for all
// of them.
Bytes simple_nal(uint8_t header) {
    BitWriter b;
    b.u(8, 0x42);
    return b.nal(header);
}

// au_of_nal needs one entry for each NAL unit, in non-decreasing order, because its last entry
// plus one is taken as the number of units expected.
struct SplitCase {
    const char* name;
    std::vector<Bytes> nals;
    std::vector<int> au_of_nal;  // which access unit each NAL unit must land in
};

std::vector<SplitCase> split_cases() {
    Bytes s0 = sps(0, 4, 3), p0 = pps(0, 0);
    // The picture has 4 x 3 macroblocks, so first_mb = 6 starts a second slice halfway. Some pairs
    // differ in one field only: nonref_a and ref_same_fn in ref_idc, nonref_a and nonref_b in
    // poc_lsb (5 and 7), idr and idr1 in idr_id. A split between them can have no other cause.
    Slice idr{.idr = true};
    Slice idr_b{.idr = true, .first_mb = 6};
    Slice p1{.frame_num = 1, .poc_lsb = 2};
    Slice p1b{.first_mb = 6, .frame_num = 1, .poc_lsb = 2};
    Slice p2{.frame_num = 2, .poc_lsb = 4};
    Slice nonref_a{.ref_idc = 0, .frame_num = 2, .poc_lsb = 5};
    Slice nonref_b{.ref_idc = 0, .frame_num = 2, .poc_lsb = 7};
    Slice ref_same_fn{.ref_idc = 2, .frame_num = 2, .poc_lsb = 5};
    Slice idr1{.idr = true, .idr_id = 1};
    Slice aso_second{.first_mb = 6, .frame_num = 1, .poc_lsb = 2};  // new picture sent out of order
    Slice aso_first{.first_mb = 0, .frame_num = 1, .poc_lsb = 2};
    Slice short_code{.frame_num = 1, .poc_lsb = 2, .long_start = false};
    return {
        {"two slices, then the next picture", {s0, p0, slice(idr), slice(idr_b), slice(p1), slice(p1b)},
         {0, 0, 0, 0, 1, 1}},
        {"AUD, SEI, SPS and PPS open a unit after a picture",
         {simple_nal(0x09), s0, p0, simple_nal(0x06), slice(idr), simple_nal(0x06), slice(p1), simple_nal(0x09),
          slice(p2), s0, p0, slice(idr1)},
         {0, 0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 3}},
        {"frame_num differs with first_mb_in_slice above 0 (arbitrary slice order)",
         {s0, p0, slice(idr), slice(aso_second), slice(aso_first)}, {0, 0, 0, 1, 1}},
        {"nal_ref_idc zero against non-zero", {s0, p0, slice(idr), slice(nonref_a), slice(ref_same_fn)},
         {0, 0, 0, 1, 2}},
        {"pic_order_cnt_lsb differs", {s0, p0, slice(idr), slice(nonref_a), slice(nonref_b)}, {0, 0, 0, 1, 2}},
        {"idr_pic_id differs between two IDR pictures", {s0, p0, slice(idr), slice(idr1)}, {0, 0, 0, 1}},
        {"end of sequence and end of stream stay with their picture",
         {s0, p0, slice(idr), simple_nal(0x0A), simple_nal(0x0B)}, {0, 0, 0, 0, 0}},
        {"filler data stays with its picture", {s0, p0, slice(idr), simple_nal(0x0C), slice(p1)}, {0, 0, 0, 0, 1}},
        {"three-byte start codes", {s0, p0, slice(idr), slice(short_code)}, {0, 0, 0, 1}},
        {"a trailing parameter set joins the last unit", {s0, p0, slice(idr), slice(p1), s0}, {0, 0, 0, 1, 1}},
    };
}

TEST(AccessUnits, SplitsByTheFirstSliceOfEachPrimaryPicture) {
    for (const SplitCase& c : split_cases()) {
        Bytes stream;
        std::vector<size_t> starts;
        for (const Bytes& n : c.nals) {
            starts.push_back(stream.size());
            stream.insert(stream.end(), n.begin(), n.end());
        }
        std::vector<h264::AccessUnit> aus = h264::split_access_units(stream);
        int expected_units = c.au_of_nal.back() + 1;
        // Fatal on a mismatch, because the loop below indexes aus with the expected unit numbers.
        ASSERT_EQ(static_cast<int>(aus.size()), expected_units) << c.name;
        size_t covered = 0;
        for (size_t i = 0; i < c.nals.size(); i++) {
            // The NAL unit has to lie wholly inside its access unit, start code included.
            const h264::AccessUnit& au = aus[static_cast<size_t>(c.au_of_nal[i])];
            EXPECT_GE(starts[i], au.offset) << c.name << " nal " << i;
            EXPECT_LE(starts[i] + c.nals[i].size(), au.offset + au.size) << c.name << " nal " << i;
        }
        // The units must also follow each other from offset 0 to the end without gap or overlap,
        // so that no byte of the stream is lost.
        for (const h264::AccessUnit& au : aus) {
            EXPECT_EQ(au.offset, covered) << c.name;
            covered += au.size;
        }
        EXPECT_EQ(covered, stream.size()) << c.name;
    }
}

TEST(AccessUnits, RedundantSliceStaysInItsUnit) {
    // redundant_present has to agree with the flag given to pps below. A slice header holds
    // redundant_pic_cnt only when its PPS announces it, and a mismatch would shift the bits behind
    // it.
    Slice idr{.idr = true, .redundant_present = true};
    Slice red{.idr = true, .redundant = 1, .redundant_present = true};
    Slice p{.frame_num = 1, .poc_lsb = 2, .redundant_present = true};
    Bytes stream;
    for (const Bytes& n : {sps(0, 2, 2), pps(0, 0, true), slice(idr), slice(red), slice(p)})
        stream.insert(stream.end(), n.begin(), n.end());
    auto aus = h264::split_access_units(stream);
    ASSERT_EQ(aus.size(), 2u);
    // The redundant slice is counted although it opens no unit.
    EXPECT_EQ(aus[0].slices, 2);
    EXPECT_TRUE(aus[0].idr);
    EXPECT_FALSE(aus[1].idr);
}

TEST(AccessUnits, ExtraLeadingZerosBelongToTheUnitBefore) {
    Bytes a = sps(0, 2, 2), b = pps(0, 0), c = slice(Slice{.idr = true});
    Bytes d = slice(Slice{.frame_num = 1, .poc_lsb = 2});
    Bytes stream = {0, 0};  // leading_zero_8bits before the first unit
    for (const Bytes* n : {&a, &b, &c}) stream.insert(stream.end(), n->begin(), n->end());
    // The next NAL unit brings three zeros of its own, so six stand before its 01. The second unit
    // has to begin at the last three of them.
    stream.insert(stream.end(), {0, 0, 0});  // trailing_zero_8bits
    stream.insert(stream.end(), d.begin(), d.end());
    auto aus = h264::split_access_units(stream);
    ASSERT_EQ(aus.size(), 2u);
    // Each unit begins with exactly 00 00 00 01, so a key frame passes the key-frame test.
    for (const auto& au : aus) {
        // Five bytes are the start code and the NAL header; the header's type is read at offset 4
        // below, where 7 is an SPS.
        ASSERT_GE(au.size, 5u);
        EXPECT_EQ(Bytes(stream.begin() + au.offset, stream.begin() + au.offset + 4), (Bytes{0, 0, 0, 1}));
    }
    EXPECT_EQ(stream[aus[0].offset + 4] & 0x1F, 7);
    EXPECT_EQ(aus[1].offset + aus[1].size, stream.size());
}

TEST(AccessUnits, PictureSizeFromTheActiveSps) {
    struct SizeCase {
        Bytes sps_nal;
        uint32_t width, height;
    };
    // Crop units are 2 samples for 4:2:0 frames.
    const SizeCase cases[] = {
        {sps(0, 40, 30), 640, 480},
        {sps(0, 120, 68, 0, 0, 4), 1920, 1080},
        {sps(0, 10, 8, 2, 0, 4), 160, 120},
        {sps(0, 7, 5, 0, 7, 1), 98, 78},
        {sps(0, 256, 64), 4096, 1024},
    };
    // The last two arguments in the table crop the right and bottom edges: 68 * 16 - 4 * 2 = 1080,
    // and 7 * 16 - 7 * 2 = 98 by 5 * 16 - 1 * 2 = 78. parse_sps_nal starts at the NAL header,
    // hence the 4 bytes of start code skipped.
    for (const SizeCase& c : cases) {
        h264::Sps info;
        ASSERT_TRUE(h264::parse_sps_nal(c.sps_nal.data() + 4, c.sps_nal.size() - 4, &info));
        EXPECT_EQ(h264::cropped_width(info), int(c.width));
        EXPECT_EQ(h264::cropped_height(info), int(c.height));
        Bytes stream = c.sps_nal;
        // The size must also reach the access unit. That takes a slice, which names its PPS, which
        // in turn names the SPS.
        for (const Bytes& n : {pps(0, 0), slice(Slice{.idr = true})}) stream.insert(stream.end(), n.begin(), n.end());
        auto aus = h264::split_access_units(stream);
        ASSERT_EQ(aus.size(), 1u);
        EXPECT_EQ(aus[0].width, c.width);
        EXPECT_EQ(aus[0].height, c.height);
    }
    // Cropping all of the picture away, or a truncated set, is refused.
    h264::Sps info;
    // One macroblock is 16 samples wide and 8 crop units remove 16, which leaves a width of 0.
    Bytes all_cropped = sps(0, 1, 1, 0, 8, 0);
    EXPECT_FALSE(h264::parse_sps_nal(all_cropped.data() + 4, all_cropped.size() - 4, &info));
    Bytes cut = sps(0, 40, 30);
    // Five bytes hold the NAL header, profile, constraint flags, level and one byte of the fields
    // after them, so the picture size lies past the end.
    EXPECT_FALSE(h264::parse_sps_nal(cut.data() + 4, 5, &info));
}

TEST(AccessUnits, FrameRateFromVuiTiming) {
    struct RateCase {
        Bytes sps_nal;
        bool found;
        uint32_t num, den;
    };
    // A frame lasts two clock ticks, so the rate is time_scale / (2 * num_units_in_tick) in lowest
    // terms: 50 / 2 gives 25 / 1, and 60000 / 2002 gives 30000 / 1001. The last set has no timing,
    // and its outputs are not looked at.
    const RateCase cases[] = {
        {sps(0, 40, 30, 0, 0, 0, 1, 50), true, 25, 1},
        {sps(0, 40, 30, 0, 0, 0, 1001, 60000), true, 30000, 1001},
        {sps(0, 40, 30, 0, 0, 0, 1, 60), true, 30, 1},
        {sps(0, 40, 30), false, 0, 0},
    };
    for (const RateCase& c : cases) {
        uint32_t num = 0, den = 0;
        EXPECT_EQ(h264::stream_frame_rate(c.sps_nal.data(), c.sps_nal.size(), &num, &den), c.found);
        if (c.found) {
            EXPECT_EQ(num, c.num);
            EXPECT_EQ(den, c.den);
        }
        h264::Sps info;  // the size is still read behind the VUI flag
        ASSERT_TRUE(h264::parse_sps_nal(c.sps_nal.data() + 4, c.sps_nal.size() - 4, &info));
        EXPECT_EQ(h264::cropped_width(info), 640);
    }
    Bytes s = avwtest::load(avwtest::data_dir() + "aud_sei_slices_160x120.264");
    uint32_t num = 0, den = 0;
    ASSERT_TRUE(h264::stream_frame_rate(s.data(), s.size(), &num, &den));
    EXPECT_EQ(num, 25u);
    EXPECT_EQ(den, 1u);
}

// Parameter sets beyond what the decoder takes, written field by field.
struct SpsSyntax {
    // chroma_format, separate_planes and scaling reach the stream only from profile 100 up; below
    // that 4:2:0 is implied. Designated initialisers must follow the order of the members, so
    // moving one breaks the cases that use it.
    uint32_t profile = 66, chroma_format = 1;
    bool separate_planes = false, scaling = false;
    uint32_t num_ref_frames = 1;
    bool frame_mbs_only = true, mbaff = false;
    // Counted in crop units: one sample each in 4:4:4, two in 4:2:0.
    uint32_t crop_right = 0;
    bool vui = false;
    uint32_t chroma_loc = 0;  // with the VUI: chroma_sample_loc_type_top_field, 0 for none
};

// The bit stream does not label its fields, so each has to be written in the order of the
// standard's syntax and only under its condition. One too many or too few shifts everything behind
// it.
Bytes sps_nal(const SpsSyntax& c) {
    BitWriter b;
    b.u(8, c.profile);
    b.u(8, 0);
    b.u(8, 30);
    b.ue(0);
    if (c.profile >= 100) {
        b.ue(c.chroma_format);
        if (c.chroma_format == 3) b.bit(c.separate_planes);
        b.ue(0);
        b.ue(0);
        b.bit(0);
        b.bit(c.scaling);
        // Only the first of the 8 lists (12 in 4:4:4) is present; the others take a single 0 bit.
        // Its running value never reaches 0, which would end the list early, so all 16 deltas have
        // to be written.
        for (int i = 0; i < (c.chroma_format == 3 ? 12 : 8) && c.scaling; i++) {
            b.bit(i == 0);  // one 4x4 list of deltas: 8, then 9 for the rest
            if (i == 0) {
                b.se(0);
                b.se(1);
                for (int j = 2; j < 16; j++) b.se(0);
            }
        }
    }
    // This and the length of pic_order_cnt_lsb below are coded minus 4, so both fields take 4 bits
    // in a slice header. slice_nal writes them with u(4) and has to change along with these.
    b.ue(0);  // log2_max_frame_num_minus4
    b.ue(0);  // POC type 0
    b.ue(0);
    b.ue(c.num_ref_frames);
    b.bit(0);
    b.ue(3);  // 4 x 3 macroblocks (map units)
    b.ue(2);
    // When this is 0 a map unit is two macroblocks high, so the same 3 rows make 3 * 32 = 96 lines
    // instead of 48.
    b.bit(c.frame_mbs_only);
    if (!c.frame_mbs_only) b.bit(c.mbaff);
    // direct_8x8_inference_flag, which has to be 1 whenever frame_mbs_only is 0.
    b.bit(1);
    b.bit(c.crop_right != 0);
    // The crop order is left, right, top, bottom.
    if (c.crop_right) {
        b.ue(0);
        b.ue(c.crop_right);
        b.ue(0);
        b.ue(0);
    }
    b.bit(c.vui);
    if (c.vui) {
        b.u(3, 0);  // no aspect ratio, overscan or signal type
        b.bit(c.chroma_loc != 0);
        if (c.chroma_loc) {
            b.ue(c.chroma_loc);
            b.ue(0);
        }
        // Timing is present with 1 unit in a tick and a time scale of 50, which makes 25 frames a
        // second.
        b.bit(1);
        b.u(32, 1);
        b.u(32, 50);
        b.bit(1);
        b.u(5, 0);
    }
    return b.nal(0x67);
}

// The defaults make a set the decoder takes, so a case changes only what is to be refused.
// map_type matters only with several slice groups, and extra fields are written for types 0 and 6
// alone.
struct PpsSyntax {
    bool cabac = false;
    uint32_t slice_groups = 1, map_type = 0;
    uint32_t bipred = 0;
};

// Always with redundant_pic_cnt_present_flag, the last field, which only a correct
// reading of everything before it finds.
Bytes pps_nal(const PpsSyntax& c) {
    BitWriter b;
    b.ue(0);
    b.ue(0);
    b.bit(c.cabac);
    // A 0 here keeps delta_pic_order_cnt_bottom out of the slice headers; slice_nal relies on
    // that.
    b.bit(0);
    b.ue(c.slice_groups - 1);
    if (c.slice_groups > 1) {
        b.ue(c.map_type);
        if (c.map_type == 0) {
            // Run lengths are coded minus 1, so two groups of 6 cover the 12 map units exactly
            // once.
            for (uint32_t i = 0; i < c.slice_groups; i++) b.ue(5);
        } else if (c.map_type == 6) {
            b.ue(11);  // 12 map units, 1 bit each for two groups
            for (int i = 0; i < 12; i++) b.bit(i & 1);
        }
    }
    b.ue(0);
    b.ue(0);
    b.bit(0);
    b.u(2, c.bipred);
    b.se(0);
    b.se(0);
    b.se(0);
    b.bit(1);
    b.bit(0);
    b.bit(1);
    return b.nal(0x68);
}

// Writes a slice header as far as redundant_pic_cnt and puts 16 filler bits behind it, so
// splitting has to manage without the rest. The presence of colour_plane_id and field_pic_flag
// depends on sp, which must therefore describe the SPS that the stream carries.
Bytes slice_nal(const SpsSyntax& sp, bool idr, uint32_t first_mb, uint32_t frame_num, uint32_t plane,
                uint32_t redundant) {
    BitWriter b;
    b.ue(first_mb);
    b.ue(idr ? 7 : 5);
    b.ue(0);
    if (sp.separate_planes) b.u(2, plane);
    b.u(4, frame_num);
    if (!sp.frame_mbs_only) b.bit(0);  // field_pic_flag
    if (idr) b.ue(0);
    // The value has to fit in 4 bits, so frame_num may not go above 7.
    b.u(4, 2 * frame_num);
    b.ue(redundant);
    b.u(16, 0xA5C3);
    return b.nal(idr ? 0x65 : 0x61);
}

// The decoder refuses these sets; splitting reads them with the same parser, without
// its limits, so the fields behind them still decide the units.
TEST(AccessUnits, SetsTheDecoderRefusesStillSplitByTheirFields) {
    struct Case {
        const char* name;
        SpsSyntax sps;
        PpsSyntax pps;
        uint32_t sps_refusal, pps_refusal;  // 0: the decoder takes it
        uint32_t width, height;
    };
    const Case cases[] = {
        {"High profile with a scaling matrix", {.profile = 100, .scaling = true}, {}, h264::kSpsHighProfileTools, 0,
         64, 48},
        {"4:4:4 in separate colour planes, crop units of one sample",
         {.profile = 244, .chroma_format = 3, .separate_planes = true, .crop_right = 3}, {},
         h264::kSpsHighProfileTools, 0, 61, 48},
        {"MBAFF", {.frame_mbs_only = false, .mbaff = true}, {}, h264::kSpsMbaff, 0, 64, 96},
        {"more reference frames than the decoder's buffers", {.num_ref_frames = 4}, {},
         h264::kSpsRefFramesOverBuffers, 0, 64, 48},
        {"CABAC", {}, {.cabac = true}, 0, h264::kPpsCabac, 64, 48},
        {"two slice groups, interleaved", {}, {.slice_groups = 2, .map_type = 0}, 0, h264::kPpsSliceGroups, 64, 48},
        {"two slice groups, explicit map", {}, {.slice_groups = 2, .map_type = 6}, 0, h264::kPpsSliceGroups, 64, 48},
        {"weighted bi-prediction", {}, {.bipred = 1}, 0, h264::kPpsWeightedBipred, 64, 48},
    };
    // These limits admit the small pictures here with one reference frame and refuse the set that
    // asks for four.
    const h264::DecoderLimits limits{8, 8, 2};
    for (const Case& c : cases) {
        Bytes s = sps_nal(c.sps), p = pps_nal(c.pps);
        h264::Rbsp srb(s.data() + 4, s.size() - 4, 4096), prb(p.data() + 4, p.size() - 4, 4096);
        h264::Sps sps;
        h264::Pps pps;
        h264::BitReader br = srb.reader();
        // The readers return the NAL type for a set they take and a refusal code otherwise, so a 0
        // in the table is turned into kNalSps or kNalPps.
        EXPECT_EQ(h264::read_sps(br, &limits, sps), c.sps_refusal ? c.sps_refusal : uint32_t(h264::kNalSps)) << c.name;
        br = prb.reader();
        EXPECT_EQ(h264::read_pps(br, nullptr, &limits, pps), c.pps_refusal ? c.pps_refusal : uint32_t(h264::kNalPps))
            << c.name;

        // An IDR picture in two slices (two colour planes where they are separate), then a
        // P picture and its redundant copy.
        Bytes stream = s;
        // The plane number is written only in the separate-planes case. There the second slice
        // belongs to another colour plane of the same picture and must not open a unit. The last
        // slice repeats the P picture with redundant_pic_cnt 1.
        for (const Bytes& n : {p, slice_nal(c.sps, true, 0, 0, 0, 0), slice_nal(c.sps, true, 6, 0, 1, 0),
                               slice_nal(c.sps, false, 0, 1, 0, 0), slice_nal(c.sps, false, 0, 1, 0, 1)})
            stream.insert(stream.end(), n.begin(), n.end());
        auto aus = h264::split_access_units(stream);
        ASSERT_EQ(aus.size(), 2u) << c.name;
        for (const auto& au : aus) {
            EXPECT_EQ(au.slices, 2) << c.name;
            // The size must come through although the decoder refuses the set: 64 - 3 * 1 = 61
            // with crop units of one sample, and 2 * 3 * 16 = 96 lines for MBAFF.
            EXPECT_EQ(au.width, c.width) << c.name;
            EXPECT_EQ(au.height, c.height) << c.name;
        }
        EXPECT_TRUE(aus[0].idr) << c.name;
    }
}

// The frame rate comes before most of the VUI: a VUI unusable for showing the pictures
// (an out-of-range chroma location) still gives it.
TEST(AccessUnits, VuiTimingOutlivesAnUnusableVui) {
    // 0 leaves the location out, 3 lies within the valid 0 to 5, and 6 is the first value past it.
    for (uint32_t loc : {0u, 3u, 6u}) {
        Bytes s = sps_nal({.vui = true, .chroma_loc = loc});
        h264::Sps sps;
        ASSERT_TRUE(h264::parse_sps_nal(s.data() + 4, s.size() - 4, &sps)) << loc;
        // With 6 the set as a whole still parses and only its VUI is reported as not present.
        EXPECT_EQ(sps.vui.present, loc <= 5) << loc;
        uint32_t num = 0, den = 0;
        ASSERT_TRUE(h264::stream_frame_rate(s.data(), s.size(), &num, &den)) << loc;
        EXPECT_EQ(num, 25u);
        EXPECT_EQ(den, 1u);
    }
}

TEST(AccessUnits, GarbageAndEmptyInputGiveNoUnitsAndNoCrash) {
    EXPECT_TRUE(h264::split_access_units(Bytes{}).empty());
    // A start code with nothing behind it is no NAL unit.
    EXPECT_TRUE(h264::split_access_units(Bytes{0, 0, 1}).empty());
    Bytes junk(4096);
    uint32_t x = 12345;
    // The generator starts from a fixed value, so a failure shows up again with the same bytes.
    for (auto& b : junk) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 16);
    // A start code every 97 bytes cuts the junk into NAL units of arbitrary type and content. The
    // bound keeps all three writes inside the buffer.
    for (size_t i = 0; i + 4 < junk.size(); i += 97) junk[i] = 0, junk[i + 1] = 0, junk[i + 2] = 1;
    size_t covered = 0;
    // How many units come out is left open. They only have to be in order, free of overlap and
    // inside the buffer.
    for (const auto& au : h264::split_access_units(junk)) {
        EXPECT_GE(au.offset, covered);
        covered = au.offset + au.size;
    }
    EXPECT_LE(covered, junk.size());
}

// The committed x264 stream: AUD in front of every picture, SEI in the first, three
// slices per picture, 160x120 coded as 160x128, an IDR every five pictures.
TEST(AccessUnits, CommittedStreamWithAudSeiAndSlices) {
    Bytes s = avwtest::load(avwtest::data_dir() + "aud_sei_slices_160x120.264");
    ASSERT_FALSE(s.empty());
    std::ifstream md5(avwtest::data_dir() + "aud_sei_slices_160x120.md5");
    size_t pictures = 0;
    // The file has one line per picture, so its line count is the number of units to expect.
    for (std::string line; std::getline(md5, line);) pictures++;
    auto aus = h264::split_access_units(s);
    ASSERT_EQ(aus.size(), pictures);
    for (size_t i = 0; i < aus.size(); i++) {
        EXPECT_EQ(s[aus[i].offset + 4] & 0x1F, 9) << i;  // begins with its AUD
        EXPECT_EQ(aus[i].slices, 3) << i;
        // Pictures 0, 5, 10 and so on are IDR, and the SPS is repeated in front of each of them,
        // so has_sps follows the same period.
        EXPECT_EQ(aus[i].idr, i % 5 == 0) << i;
        EXPECT_EQ(aus[i].has_sps, i % 5 == 0) << i;
        EXPECT_EQ(aus[i].width, 160u);
        EXPECT_EQ(aus[i].height, 120u);
    }
}

// Conformance streams in the shared folder: one unit per reference picture, also in
// streams the decoder refuses (CABAC, B slices, scaling matrices).
TEST(AccessUnits, ConformanceStreamsGiveOneUnitPerPicture) {
    const std::string dir = std::string(PELMAR_SHARED_DIR) + "/h264/";
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) GTEST_SKIP() << "no " << dir << ": conformance streams skipped";
    const char* streams[] = {"BA1_FT_C",      "x264_base_aud_testsrc2", "x264_base_slices4_cif", "MPS_MW_A",
                             "CI1_FT_B",      "x264_base_slicemax_cif", "MR2_TANDBERG_E",        "CVFC1_Sony_C",
                             "MIDR_MW_D",     "NRF_MW_E",               "SVA_BA1_B",             "x264_base_crop98x66",
                             "test_qcif_cabac", "Cisco_Men_whisper_640x320_CABAC_Bframe_9", "test_scalinglist_jm"};
    int checked = 0;
    for (const char* name : streams) {
        Bytes s = avwtest::load(dir + name + ".264");
        std::ifstream md5(dir + name + ".md5");
        // A stream that is not in the folder is passed over. The count of checked ones keeps the
        // test from passing when none was found.
        if (s.empty() || !md5) continue;
        size_t pictures = 0;
        for (std::string line; std::getline(md5, line);) pictures++;
        auto aus = h264::split_access_units(s);
        // Not fatal, so one wrong stream does not hide the results of those after it.
        EXPECT_EQ(aus.size(), pictures) << name;
        checked++;
    }
    EXPECT_GT(checked, 0) << "none of the listed streams found in " << dir;
}

}  // namespace
