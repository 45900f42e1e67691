// The VUI of the SPS (H.264 Annex E): what it says about showing the pictures reaches
// each delivered picture, and a VUI that cannot be read never costs a picture.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/h264/stream_builder.h"
#include "tests/h264/test_util.h"

namespace {

using namespace h264test;

// An SPS of the builder's defaults (2 x 2 macroblocks, baseline) whose VUI is written by
// vui; null writes vui_parameters_present_flag 0.
void append_sps_with_vui(std::vector<uint8_t>& out, const std::function<void(BitWriter&)>& vui) {
    const h264test::SpsFields s;
    BitWriter w;
    w.u(uint32_t(s.profile_idc), 8);
    w.u(0, 8);
    w.u(uint32_t(s.level_idc), 8);
    w.ue(0);  // seq_parameter_set_id
    w.ue(uint32_t(s.log2_max_frame_num - 4));
    w.ue(2);  // pic_order_cnt_type
    w.ue(uint32_t(s.num_ref_frames));
    w.u(0, 1);
    w.ue(uint32_t(s.width_mbs - 1));
    w.ue(uint32_t(s.height_map_units - 1));
    w.u(1, 1);  // frame_mbs_only_flag
    w.u(1, 1);  // direct_8x8_inference_flag
    w.u(0, 1);  // no cropping
    w.u(vui ? 1 : 0, 1);
    if (vui) vui(w);
    w.trailing();
    h264test::append_nal(out, 3, 7, w.bytes());
}

// One IDR picture behind the SPS; the delivered record, or one with width 0.
H264OutputPicture decode_one(const std::function<void(BitWriter&)>& vui) {
    std::vector<uint8_t> b;
    append_sps_with_vui(b, vui);
    h264test::append_pps(b, h264test::PpsFields{});
    h264test::append_slice(b, h264test::SpsFields{}, h264test::PpsFields{}, h264test::SliceFields{.idr = true});
    DecoderPtr dec = make_decoder(8, 8, 4, 0);
    H264OutputPicture out{};
    if (H264Decoder_Decode(dec.get(), b.data(), uint32_t(b.size()), 0, 0, &out) != 0) {
        // The picture may wait for the end of the stream.
        const uint8_t eos[] = {0, 0, 0, 1, 11};
        if (H264Decoder_Decode(dec.get(), eos, sizeof eos, 0, 0, &out) != 0) out = H264OutputPicture{};
    }
    return out;
}

// aspect_ratio_info, then nothing else: no overscan, signal type, chroma location,
// timing, HRD, picture structure or bitstream restriction.
auto aspect_only(uint32_t idc, uint32_t sw = 0, uint32_t sh = 0) {
    return [=](BitWriter& w) {
        w.u(1, 1);
        w.u(idc, 8);
        if (idc == 255) w.u(sw, 16), w.u(sh, 16);
        w.u(0, 8);  // overscan .. bitstream_restriction flags, all 0
    };
}

void signal_type(BitWriter& w, bool full, uint32_t matrix) {
    w.u(1, 1);  // video_signal_type_present_flag
    w.u(5, 3);  // video_format: unspecified
    w.u(full, 1);
    w.u(1, 1);  // colour_description_present_flag
    w.u(1, 8), w.u(1, 8), w.u(matrix, 8);
}

void hrd(BitWriter& w, uint32_t cpb_cnt_minus1) {
    w.ue(cpb_cnt_minus1);
    w.u(0, 8);
    for (uint32_t i = 0; i <= cpb_cnt_minus1 && i < 40; i++) w.ue(1000), w.ue(2000), w.u(0, 1);
    w.u(23, 5), w.u(23, 5), w.u(23, 5), w.u(24, 5);
}

// Every part of the VUI present, so that the parser must walk all of it to the stop bit.
// restriction_fields: how many of the six ue(v) fields that end the VUI are written.
auto everything(bool full, uint32_t matrix, uint32_t cpb_cnt_minus1 = 1, uint32_t chroma_loc = 0,
                int restriction_fields = 6) {
    return [=](BitWriter& w) {
        w.u(1, 1), w.u(255, 8), w.u(40, 16), w.u(33, 16);
        w.u(1, 1), w.u(1, 1);  // overscan_appropriate_flag 1
        signal_type(w, full, matrix);
        w.u(1, 1), w.ue(chroma_loc), w.ue(chroma_loc);
        w.u(1, 1), w.u(1, 32), w.u(50, 32), w.u(1, 1);  // timing
        w.u(1, 1), hrd(w, cpb_cnt_minus1);               // NAL HRD
        w.u(1, 1), hrd(w, 0);                            // VCL HRD
        w.u(0, 1);                                       // low_delay_hrd_flag
        w.u(0, 1);                                       // pic_struct_present_flag
        w.u(1, 1), w.u(1, 1);                            // bitstream restriction
        for (int i = 0; i < restriction_fields; i++) w.ue(uint32_t(i));
    };
}

struct VuiCase {
    const char* what;
    std::function<void(BitWriter&)> vui;
    uint32_t sar_w, sar_h;
    int full, matrix;
};

TEST(H264Vui, ReachesEveryPictureAndAnUnusableOneReadsAsAbsent) {
    const VuiCase cases[] = {
        {"no VUI", nullptr, 0, 0, 0, 2},
        {"Table E-1 16:11", aspect_only(4), 16, 11, 0, 2},
        {"Table E-1 2:1", aspect_only(16), 2, 1, 0, 2},
        {"Extended_SAR 5:4", aspect_only(255, 5, 4), 5, 4, 0, 2},
        {"Extended_SAR 0:4 is unspecified", aspect_only(255, 0, 4), 0, 0, 0, 2},
        {"reserved aspect_ratio_idc", aspect_only(100), 0, 0, 0, 2},
        {"aspect_ratio_idc 0", aspect_only(0), 0, 0, 0, 2},
        {"signal type only", [](BitWriter& w) { w.u(0, 2), signal_type(w, true, 1), w.u(0, 6); }, 0, 0, 1, 1},
        {"every part, full range BT.709", everything(true, 1), 40, 33, 1, 1},
        {"every part, limited range BT.601", everything(false, 6, 31), 40, 33, 0, 6},
        // Unusable VUIs: the SPS stands, the VUI reads as absent.
        {"cut after the aspect ratio", [](BitWriter& w) { w.u(1, 1), w.u(4, 8), w.u(0, 1), w.u(1, 1); }, 0, 0, 0, 2},
        {"cut inside the timing info", [](BitWriter& w) { w.u(0, 3), w.u(0, 1), w.u(1, 1), w.u(1, 20); }, 0, 0, 0, 2},
        // The stop bit would read as the missing ue(v) 0, and nothing overruns.
        {"last field missing", everything(true, 1, 1, 0, 5), 0, 0, 0, 2},
        {"cpb_cnt_minus1 above 31", everything(true, 1, 32), 0, 0, 0, 2},
        {"chroma sample location above 5", everything(true, 1, 1, 6), 0, 0, 0, 2},
    };
    for (const VuiCase& c : cases) {
        SCOPED_TRACE(c.what);
        const H264OutputPicture out = decode_one(c.vui);
        ASSERT_EQ(out.width, 32u) << "no picture: the SPS was refused";
        EXPECT_EQ(out.sarWidth, c.sar_w);
        EXPECT_EQ(out.sarHeight, c.sar_h);
        EXPECT_EQ(out.videoFullRange, c.full);
        EXPECT_EQ(out.matrixCoefficients, c.matrix);
    }
}

TEST(H264Vui, EncoderStreamsCarryTheirSettings) {
    // Made by tools/h264fixtures/make_vui_fixtures.sh with x264's --sar, --range pc and
    // --colormatrix; ffprobe reads the same values from them. x264 writes 1:1 unless told
    // the ratio is unknown (nosar_cif).
    struct Fixture {
        const char* name;
        uint32_t w, h, sar_w, sar_h;
        int full, matrix;
    };
    const Fixture fixtures[] = {{"vui_sar16x11_qcif.264", 176, 144, 16, 11, 0, 2},
                                {"vui_sar5x4_cif.264", 352, 288, 5, 4, 0, 2},
                                {"vui_pc709_qcif.264", 176, 144, 1, 1, 1, 1},
                                {"nosar_cif.264", 352, 288, 0, 0, 0, 2},
                                {"ref1_qcif.264", 176, 144, 1, 1, 0, 2}};
    for (const Fixture& f : fixtures) {
        SCOPED_TRACE(f.name);
        const std::vector<uint8_t> data = read_file(std::string(PELMAR_SOURCE_DIR) + "/tests/data/h264/" + f.name);
        ASSERT_FALSE(data.empty());
        DecoderPtr dec = make_decoder();
        const Decoded got = decode_stream(dec.get(), data);
        ASSERT_FALSE(got.pictures.empty());
        for (const H264OutputPicture& p : got.pictures) {
            EXPECT_EQ(p.width - p.cropLeft - p.cropRight, f.w);
            EXPECT_EQ(p.sarWidth, f.sar_w);
            EXPECT_EQ(p.sarHeight, f.sar_h);
            EXPECT_EQ(p.videoFullRange, f.full);
            EXPECT_EQ(p.matrixCoefficients, f.matrix);
        }
    }
}

}  // namespace
