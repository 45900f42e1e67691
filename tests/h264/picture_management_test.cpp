// Picture management on small synthetic streams: new-picture detection, DPB size,
// reference lists, frame_num gaps, IDR handling, memory management operations, field
// pairs and the states of the frame stores.
#include <gtest/gtest.h>

#include <string>

#include "stream_builder.h"
#include "test_util.h"

using namespace h264test;

namespace {

struct Stream {
    SpsFields sps;
    PpsFields pps;
    DecoderPtr dec;
    H264OutputPicture out{};
    int delivered = 0;

    explicit Stream(SpsFields s, uint32_t buffers = 4, uint32_t flags = 1) : sps(s) {
        dec = make_decoder(8, 8, buffers, flags);
    }
    h264::Decoder& d() { return internals(dec.get()); }
    int feed(const std::vector<uint8_t>& b, uint32_t ts = 0) {
        int r = H264Decoder_Decode(dec.get(), b.data(), uint32_t(b.size()), ts, 0, &out);
        delivered += r == 0;
        return r;
    }
    int headers() {
        std::vector<uint8_t> b;
        append_sps(b, sps);
        append_pps(b, pps);
        return feed(b);
    }
    int slice(const SliceFields& s, uint32_t ts = 0) {
        std::vector<uint8_t> b;
        append_slice(b, sps, pps, s);
        return feed(b, ts);
    }
    int idr(int idr_pic_id = 0) {
        headers();
        return slice(SliceFields{.idr = true, .idr_pic_id = idr_pic_id});
    }
    int p(int frame_num, int ref_idc = 1, std::vector<Mmco> mmco = {}) {
        SliceFields s{.nal_ref_idc = ref_idc, .p_slice = true, .frame_num = frame_num};
        s.mmco = std::move(mmco);
        return slice(s);
    }
    // DPB entries in order: frame_num and marking (S short, L<idx> long, - none, N non-existing).
    std::string dpb() {
        std::string s;
        for (int i = 0; i < d().dpb_used; i++) {
            const h264::DpbEntry& e = d().entries[i];
            if (!s.empty()) s += ' ';
            s += std::to_string(e.frame_num);
            if (e.non_existing) s += 'N';
            if (e.short_ref) s += 'S';
            else if (e.long_ref) s += 'L' + std::to_string(e.long_term_frame_idx);
            else s += '-';
        }
        return s;
    }
    // Only the entries used for reference.
    std::string refs() {
        std::string all = dpb(), out, tok;
        size_t pos = 0;
        while (pos <= all.size()) {
            size_t sp = all.find(' ', pos);
            if (sp == std::string::npos) sp = all.size();
            tok = all.substr(pos, sp - pos);
            if (!tok.empty() && tok.back() != '-') out += (out.empty() ? "" : " ") + tok;
            pos = sp + 1;
        }
        return out;
    }
    int free_stores() {
        int n = 0;
        for (int i = 0; i < d().num_stores; i++)
            n += d().stores[i].state == h264::kStoreFree && !d().stores[i].in_dpb;
        return n;
    }
};

}  // namespace

TEST(H264PictureManagement, IdenticalHeadersStillGiveOnePicturePerAccessUnit) {
    for (uint32_t flags : {0u, 1u}) {
        Stream s({.num_ref_frames = 1}, 2, flags);
        ASSERT_EQ(s.idr(), 0);
        // Non-reference pictures with frame_num 1 and POC type 2 have identical headers.
        for (int i = 0; i < 40; i++) {
            ASSERT_EQ(s.p(1, 0), 0) << "picture " << i << " flags " << flags;
            EXPECT_EQ(s.out.pictureOrderCount, 1);
        }
        EXPECT_EQ(s.delivered, 41);
        // In one chunk they are all decoded and only the last is delivered.
        std::vector<uint8_t> b;
        for (int i = 0; i < 3; i++) append_slice(b, s.sps, s.pps, SliceFields{.nal_ref_idc = 0, .p_slice = true, .frame_num = 1});
        uint32_t started = s.d().stats.pictures_started;
        EXPECT_EQ(s.feed(b), 0);
        EXPECT_EQ(s.d().stats.pictures_started, started + 3);
    }
}

TEST(H264PictureManagement, DpbSizeFollowsLevelAndBuffers) {
    struct Case {
        int level, buffers, num_ref_frames, dpb;
    };
    // 720 x 576: MaxDpbFrames 5 at level 3.0; unknown levels allow 16 frames.
    const Case cases[] = {{30, 2, 1, 4}, {30, 4, 1, 5}, {30, 2, 2, 4}, {99, 4, 3, 8}, {99, 1, 1, 2}, {10, 1, 1, 1}};
    for (const Case& c : cases) {
        H264DecoderAttributes a{0, 0, 45, 36, uint32_t(c.buffers), 1};
        DecoderPtr dec(H264Decoder_Create(&a));
        std::vector<uint8_t> b;
        append_sps(b, {.level_idc = c.level, .num_ref_frames = c.num_ref_frames, .width_mbs = 45, .height_map_units = 36});
        H264OutputPicture out{};
        H264Decoder_Decode(dec.get(), b.data(), uint32_t(b.size()), 0, 0, &out);
        ASSERT_EQ(internals(dec.get()).sps[0].id, 0) << c.level;
        EXPECT_EQ(internals(dec.get()).sps[0].dpb_size, c.dpb) << c.level << " " << c.buffers;
    }
}

TEST(H264PictureManagement, ParameterSetLimitsRefuseTheSet) {
    struct Case {
        const char* what;
        SpsFields sps;
        uint32_t code;
    };
    const Case cases[] = {
        {"num_ref_frames above bufferCount", {.num_ref_frames = 3}, h264::kSpsRefFramesOverBuffers},
        {"wider than the instance", {.width_mbs = 9}, h264::kSpsSize},
        {"field rows above the maximum", {.height_map_units = 5, .frame_mbs_only = false}, h264::kSpsSize},
        {"MBAFF", {.frame_mbs_only = false, .mbaff = true}, h264::kSpsMbaff},
        {"crop as wide as the picture", {.crop_right = 16}, h264::kSpsCropping},
        {"POC lsb above 16 bits", {.poc_type = 0, .log2_max_poc_lsb = 17}, h264::kSpsPocLsbRange},
    };
    for (const Case& c : cases) {
        Stream s(c.sps, 2);
        std::vector<uint8_t> b;
        append_sps(b, c.sps);
        s.feed(b);
        EXPECT_EQ(s.d().stats.last_result, c.code) << c.what;
        EXPECT_EQ(s.d().sps[0].id, -1) << c.what;
        // Later slices find no valid SPS: nothing is decoded.
        std::vector<uint8_t> rest;
        append_pps(rest, {});
        append_slice(rest, c.sps, {}, SliceFields{.idr = true});
        EXPECT_EQ(s.feed(rest), -2) << c.what;
    }
    // A PPS with CABAC is refused.
    Stream s({}, 2);
    std::vector<uint8_t> b;
    append_sps(b, s.sps);
    append_pps(b, {.cabac = true});
    s.feed(b);
    EXPECT_EQ(s.d().stats.last_result, h264::kPpsCabac);
    EXPECT_EQ(s.d().pps[0].id, -1);
}

TEST(H264PictureManagement, RefusedSetMakesItsIdUnusable) {
    struct Case {
        const char* what;
        bool sps;  // else the PPS is refused
        uint32_t code, slice_code;
    };
    const Case cases[] = {
        {"SPS with more reference frames than buffers", true, h264::kSpsRefFramesOverBuffers, h264::kPpsSpsMissing},
        {"PPS with CABAC", false, h264::kPpsCabac, h264::kSlicePpsMissing},
    };
    for (const Case& c : cases) {
        Stream s({.num_ref_frames = 1}, 2);
        ASSERT_EQ(s.idr(), 0) << c.what;
        ASSERT_EQ(s.p(1), 0) << c.what;
        std::vector<uint8_t> b;
        if (c.sps) {
            SpsFields bad = s.sps;
            bad.num_ref_frames = 3;
            append_sps(b, bad);
        } else {
            append_pps(b, {.cabac = true});
        }
        s.feed(b);
        EXPECT_EQ(s.d().stats.last_result, c.code) << c.what;
        EXPECT_EQ(c.sps ? s.d().sps[0].id : s.d().pps[0].id, -1) << c.what;
        // The slices meant for the refused set are skipped, not decoded against the old one.
        EXPECT_EQ(s.p(2), -2) << c.what;
        EXPECT_EQ(s.d().stats.last_result, c.slice_code) << c.what;
        EXPECT_EQ(s.p(3, 0), -2) << c.what;
        // A valid set of that id makes it usable again.
        EXPECT_EQ(s.idr(1), 0) << c.what;
        EXPECT_EQ(s.out.incomplete, 0) << c.what;
        EXPECT_EQ(s.p(1), 0) << c.what;
    }
    // A set cut before its id empties no slot.
    Stream s({.num_ref_frames = 1}, 2);
    ASSERT_EQ(s.idr(), 0);
    const std::vector<uint8_t> cut = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1e, 0x00, 0x80};
    s.feed(cut);
    EXPECT_EQ(s.d().stats.last_result, h264::kSpsTruncated);
    EXPECT_EQ(s.d().sps[0].id, 0);
    EXPECT_EQ(s.p(1), 0);
}

// After a lost reference picture, or a frame_num jump that gaps do not allow, the pictures
// that follow may be predicted from what is missing: none is delivered as complete until
// the next IDR picture.
TEST(H264PictureManagement, PicturesAfterALostReferenceAreIncompleteUntilTheNextIdr) {
    struct Case {
        const char* what;
        bool feed_lost;    // a slice is fed after frames 0 and 1
        SliceFields lost;
        int lost_pps_id;
        int next_frame_num;
        bool marked;
    };
    const Case cases[] = {
        {"B slice of a reference picture", true, {.nal_ref_idc = 1, .frame_num = 2, .slice_type = 1}, 0, 3, true},
        {"reference slice of an unknown PPS", true, {.nal_ref_idc = 1, .p_slice = true, .frame_num = 2}, 5, 3, true},
        {"frame_num jump without gaps allowed", false, {}, 0, 3, true},
        {"B slice of a non-reference picture", true, {.nal_ref_idc = 0, .frame_num = 2, .slice_type = 1}, 0, 2, false},
    };
    for (const Case& c : cases) {
        Stream s({.num_ref_frames = 2}, 2);
        ASSERT_EQ(s.idr(), 0) << c.what;
        ASSERT_EQ(s.p(1), 0) << c.what;
        EXPECT_EQ(s.out.incomplete, 0) << c.what;
        if (c.feed_lost) {
            std::vector<uint8_t> b;
            PpsFields pps = s.pps;
            pps.id = c.lost_pps_id;
            append_slice(b, s.sps, pps, c.lost);
            EXPECT_EQ(s.feed(b), -2) << c.what;
        }
        for (int fn = c.next_frame_num; fn < c.next_frame_num + 3; fn++) {
            ASSERT_EQ(s.p(fn), 0) << c.what;
            EXPECT_EQ(s.out.incomplete, c.marked ? 1 : 0) << c.what << ", frame_num " << fn;
        }
        ASSERT_EQ(s.idr(1), 0) << c.what;
        EXPECT_EQ(s.out.incomplete, 0) << c.what;
        ASSERT_EQ(s.p(1), 0) << c.what;
        EXPECT_EQ(s.out.incomplete, 0) << c.what;
    }
}

TEST(H264PictureManagement, ShortReferenceListRepeatsItsFirstEntry) {
    Stream s({.num_ref_frames = 2});
    ASSERT_EQ(s.idr(), 0);
    ASSERT_EQ(s.p(1), 0);
    ASSERT_EQ(s.slice(SliceFields{.p_slice = true, .frame_num = 2, .num_ref_idx_override_minus1 = 4}), 0);
    const h264::RefPic* list = s.d().ref_list;
    EXPECT_EQ(s.d().sp.num_ref_idx_active, 5);
    // Descending PicNum: frame 1, then the IDR frame; everything after repeats entry 0.
    EXPECT_EQ(list[0].ref_id, s.d().entries[1].store * 4);
    EXPECT_EQ(list[1].ref_id, s.d().entries[0].store * 4);
    for (int i = 2; i < h264::kMaxRefList; i++) EXPECT_EQ(list[i].y, list[0].y) << i;
}

TEST(H264PictureManagement, FrameNumGaps) {
    // 5 -> 9 without gaps allowed: decoded, nothing inserted.
    {
        Stream s({.num_ref_frames = 4});
        s.idr();
        for (int fn = 1; fn <= 5; fn++) ASSERT_EQ(s.p(fn), 0);
        EXPECT_EQ(s.p(9), 0);
        EXPECT_EQ(s.p(10), 0);
        EXPECT_EQ(s.refs(), "3S 4S 5S 9S");  // 9 is stored once 10 begins
        EXPECT_EQ(s.delivered, 8);
    }
    // 9 -> 5 without gaps allowed: refused, P slices skipped until an I slice.
    {
        Stream s({.num_ref_frames = 4});
        s.idr();
        for (int fn = 1; fn <= 9; fn++) ASSERT_EQ(s.p(fn), 0);
        EXPECT_EQ(s.p(5), -2);
        EXPECT_EQ(s.d().stats.last_result, h264::kSlicePictureRefused);
        EXPECT_EQ(s.p(10), -2);
        EXPECT_EQ(s.d().stats.last_result, h264::kNalNotReady);
        EXPECT_EQ(s.slice(SliceFields{.frame_num = 10}), 0);  // non-IDR I slice
        EXPECT_EQ(s.p(11), 0);
        EXPECT_EQ(s.delivered, 12);
    }
    // 5 -> 9 with gaps allowed: frames 6, 7, 8 are inserted but never delivered, and their
    // stores come back once they leave the DPB.
    {
        Stream s({.num_ref_frames = 4, .gaps_allowed = true});
        s.idr();
        for (int fn = 1; fn <= 5; fn++) ASSERT_EQ(s.p(fn), 0);
        ASSERT_EQ(s.p(9), 0);
        for (int i = 0; i < s.d().dpb_used; i++) {  // inserted frames never go to the release ring
            if (s.d().entries[i].non_existing) {
                EXPECT_EQ(s.d().stores[s.d().entries[i].store].state, h264::kStoreFree);
            }
        }
        EXPECT_EQ(s.refs(), "5S 6NS 7NS 8NS");
        EXPECT_EQ(s.out.pictureOrderCount, 18);
        for (int fn = 10; fn <= 14; fn++) ASSERT_EQ(s.p(fn), 0);
        EXPECT_EQ(s.delivered, 12);  // every coded picture, no inserted frame
        EXPECT_EQ(s.refs(), "10S 11S 12S 13S");
    }
    // A gap across MaxFrameNum (16): 14, 15, 0, 1 are inserted, FrameNumOffset steps once.
    // A gap longer than num_ref_frames leaves only its last frames as references.
    {
        Stream s({.num_ref_frames = 4, .gaps_allowed = true});
        s.idr();
        for (int fn = 1; fn <= 13; fn++) ASSERT_EQ(s.p(fn), 0);
        ASSERT_EQ(s.p(2), 0);
        EXPECT_EQ(s.refs(), "14NS 15NS 0NS 1NS");
        EXPECT_EQ(s.out.pictureOrderCount, 2 * (16 + 2));
        ASSERT_EQ(s.p(11), 0);  // gap 3 .. 10
        EXPECT_EQ(s.refs(), "7NS 8NS 9NS 10NS");
        EXPECT_EQ(s.out.pictureOrderCount, 2 * (16 + 11));
        EXPECT_EQ(s.delivered, 16);
    }
}

TEST(H264PictureManagement, IdrWithAndWithoutOutputOfPriorPictures) {
    for (bool no_output : {false, true}) {
        Stream s({.num_ref_frames = 4}, 4, 1);
        s.idr();
        for (int fn = 1; fn <= 3; fn++) s.p(fn);
        int ring_before = (s.d().ring_write - s.d().ring_read + 64) % 64;
        s.headers();
        ASSERT_EQ(s.slice(SliceFields{.idr = true, .idr_pic_id = 1, .no_output_of_prior_pics = no_output}), 0);
        ASSERT_EQ(s.p(1), 0);  // stores the second IDR picture
        EXPECT_EQ(s.dpb(), "0S");
        EXPECT_EQ(ring_before, 0);
        int ring_after = (s.d().ring_write - s.d().ring_read + 64) % 64;
        int held = 0;
        for (int i = 0; i < s.d().num_stores; i++) held += s.d().stores[i].state == h264::kStoreHeld;
        if (no_output) {
            // Emptied without output: the stores are free at once.
            EXPECT_EQ(ring_after, 0);
            EXPECT_EQ(s.free_stores(), s.d().num_stores - 2);
        } else {
            // Output: the four earlier pictures went into the release ring; one has been
            // released after the NAL unit that stored the IDR picture.
            EXPECT_EQ(ring_after, 3);
            EXPECT_EQ(held, 3);
            EXPECT_EQ(s.free_stores(), s.d().num_stores - 2 - 3);
            // The caller may hand them back early; out is not touched.
            H264OutputPicture marker{};
            marker.width = 77;
            for (int i = 0; i < 3; i++) EXPECT_EQ(H264Decoder_ReleaseOldest(s.dec.get(), &marker), 0);
            EXPECT_EQ(H264Decoder_ReleaseOldest(s.dec.get(), &marker), -2);
            EXPECT_EQ(marker.width, 77u);
            EXPECT_EQ(s.free_stores(), s.d().num_stores - 2);
        }
        // Either way later pictures find stores.
        for (int fn = 2; fn <= 12; fn++) ASSERT_EQ(s.p(fn), 0);
    }
}

TEST(H264PictureManagement, ResentIdenticalSpsIsActivatedAgainWithoutFlush) {
    Stream s({.num_ref_frames = 3});
    s.idr();
    s.p(1);
    s.p(2);
    std::vector<uint8_t> b;
    append_sps(b, s.sps);
    s.feed(b);
    EXPECT_TRUE(s.d().sps[0].is_new);
    ASSERT_EQ(s.p(3), 0);
    EXPECT_FALSE(s.d().sps[0].is_new);
    EXPECT_EQ(s.dpb(), "0S 1S 2S");
}

TEST(H264PictureManagement, PSliceBeforeAnyISliceIsSkipped) {
    Stream s({.num_ref_frames = 2});
    s.headers();
    EXPECT_EQ(s.p(3), -2);
    EXPECT_EQ(s.d().stats.last_result, h264::kNalNotReady);
    EXPECT_EQ(s.p(4), -2);
    EXPECT_EQ(s.slice(SliceFields{.frame_num = 5}), 0);
    EXPECT_EQ(s.out.isIdr, 0);
    EXPECT_EQ(s.p(6), 0);
}

TEST(H264PictureManagement, MemoryManagementOperations) {
    Stream s({.num_ref_frames = 4});
    s.idr();
    s.p(1, 1, {{4, 2}, {6, 1}});  // MaxLongTermFrameIdx 1, this picture long-term 1
    // Each picture's operations run when it is stored, as the next picture begins.
    s.p(2, 1, {{1, 1}});          // unmark PicNum 2 - 2 = 0: the IDR picture
    EXPECT_EQ(s.dpb(), "0S 1L1");
    s.p(3, 1, {{2, 1}});          // unmark LongTermPicNum 1
    EXPECT_EQ(s.dpb(), "0- 1L1 2S");
    s.p(4, 1, {{3, 0, 0}});       // PicNum 3 becomes long-term 0
    EXPECT_EQ(s.dpb(), "0- 1- 2S 3S");
    s.p(5, 1, {{5}});             // everything unmarked; POC and frame_num restart
    EXPECT_EQ(s.out.pictureOrderCount, 10);
    EXPECT_EQ(s.dpb(), "0- 1- 2S 3L0 4S");
    ASSERT_EQ(s.p(1), 0);
    EXPECT_EQ(s.dpb(), "0S");
    EXPECT_EQ(s.out.pictureOrderCount, 2);
}

TEST(H264PictureManagement, PictureOrderCountType1ForFramesAndFields) {
    // One offset of 2 per reference frame, -1 for non-reference pictures, bottom fields 1
    // after their top fields (H.264 8.2.1.2); a frame's count is the smaller of its two.
    Stream frames({.poc_type = 1, .num_ref_frames = 1});
    frames.idr();
    EXPECT_EQ(frames.out.pictureOrderCount, 0);
    frames.p(1);
    EXPECT_EQ(frames.out.pictureOrderCount, 2);
    frames.p(2, 0);  // absFrameNum 2 - 1, expected 2, then -1
    EXPECT_EQ(frames.out.pictureOrderCount, 1);
    frames.p(2);
    EXPECT_EQ(frames.out.pictureOrderCount, 4);
    EXPECT_EQ(frames.d().cur.bottom_poc, 5);

    Stream fields({.poc_type = 1, .num_ref_frames = 1, .frame_mbs_only = false});
    fields.headers();
    EXPECT_EQ(fields.slice(SliceFields{.idr = true, .frame_num = 0, .field = true}), -2);
    ASSERT_EQ(fields.slice(SliceFields{.frame_num = 0, .field = true, .bottom = true}), 0);
    EXPECT_EQ(fields.out.pictureOrderCount, 0);
    EXPECT_EQ(fields.d().cur.bottom_poc, 1);
    EXPECT_EQ(fields.slice(SliceFields{.p_slice = true, .frame_num = 1, .field = true, .bottom = true}), -2);
    EXPECT_EQ(fields.d().cur.bottom_poc, 3);
    ASSERT_EQ(fields.slice(SliceFields{.p_slice = true, .frame_num = 1, .field = true}), 0);
    EXPECT_EQ(fields.d().cur.top_poc, 2);
    EXPECT_EQ(fields.out.pictureOrderCount, 2);
}

TEST(H264Fields, PairsAreDeliveredAsInterleavedFramesAndUnpairedFieldsAlone) {
    // 2 x 4 macroblocks per frame, 2 x 2 per field; POC type 0.
    Stream s({.poc_type = 0, .num_ref_frames = 2, .frame_mbs_only = false}, 4, 1);
    s.headers();
    auto field = [&](bool idr, int fn, bool bottom, int lsb, uint8_t value) {
        return s.slice(SliceFields{.idr = idr, .frame_num = fn, .field = true, .bottom = bottom, .poc_lsb = lsb,
                                 .mb = MbKind::kPcm, .pcm_value = value},
                       uint32_t(100 + fn));
    };
    EXPECT_EQ(field(true, 0, false, 0, 50), -2);
    ASSERT_EQ(field(false, 0, true, 1, 150), 0);
    EXPECT_EQ(s.out.height, 64u);
    EXPECT_EQ(s.out.incomplete, 0);
    EXPECT_EQ(s.out.isIdr, 1);
    EXPECT_EQ(s.out.timestampLow, 100u);
    EXPECT_EQ(s.out.pictureOrderCount, 0);
    for (int row = 0; row < 64; row++) EXPECT_EQ(s.out.y[row * 32 + 5], row % 2 ? 150 : 50) << row;
    for (int row = 0; row < 32; row++) EXPECT_EQ(s.out.u[row * 16 + 3], row % 2 ? 150 : 50) << row;

    // A top field whose bottom field is lost: shown when the next pair begins, its rows
    // repeated and flagged incomplete.
    EXPECT_EQ(field(false, 1, false, 4, 90), -2);
    ASSERT_EQ(field(false, 2, false, 8, 30), 0);
    EXPECT_EQ(s.out.incomplete, 1);
    EXPECT_EQ(s.out.pictureOrderCount, 4);
    for (int row = 0; row < 64; row++) EXPECT_EQ(s.out.y[row * 32], 90) << row;
    ASSERT_EQ(field(false, 2, true, 9, 70), 0);
    EXPECT_EQ(s.out.incomplete, 0);
    EXPECT_EQ(s.out.y[32], 70);
    EXPECT_EQ(s.out.y[0], 30);
    // Frame 0 left the references when field 2 (top) was stored; it still waits for output.
    EXPECT_EQ(s.refs(), "1S 2S");
}

TEST(H264Fields, BothFieldsInOneChunkAreDeliveredFromThatCall) {
    // Reference pairs alternate with non-reference pairs (those wait in the spare entry for
    // their second field), in both DPB modes.
    for (uint32_t flags : {0u, 1u}) {
        Stream s({.poc_type = 0, .num_ref_frames = 1, .frame_mbs_only = false}, 2, flags);
        s.headers();
        for (int i = 0; i < 8; i++) {
            bool ref = i % 2 == 0;
            int fn = (i + 1) / 2;
            std::vector<uint8_t> b;
            SliceFields top{.nal_ref_idc = ref ? 1 : 0, .idr = i == 0, .frame_num = fn, .field = true,
                            .poc_lsb = (4 * i) % 16, .mb = MbKind::kPcm, .pcm_value = uint8_t(10 + i)};
            SliceFields bottom = top;
            bottom.idr = false;
            bottom.bottom = true;
            bottom.poc_lsb = (4 * i + 1) % 16;
            bottom.pcm_value = uint8_t(100 + i);
            append_slice(b, s.sps, s.pps, top);
            append_slice(b, s.sps, s.pps, bottom);
            ASSERT_EQ(s.feed(b), 0) << i << " flags " << flags;
            EXPECT_EQ(s.out.incomplete, 0) << i;
            EXPECT_EQ(s.out.pictureOrderCount, 4 * i) << i;
            EXPECT_EQ(s.out.y[0], 10 + i);
            EXPECT_EQ(s.out.y[32 * 63], 100 + i);
        }
        EXPECT_EQ(s.delivered, 8);
    }
}

TEST(H264Fields, DeinterlacedOutputRebuildsTheBottomRows) {
    Stream s({.poc_type = 0, .log2_max_poc_lsb = 8, .num_ref_frames = 1, .frame_mbs_only = false}, 2, 0x11);
    s.headers();
    for (int pair = 0; pair < 5; pair++) {
        SliceFields top{.idr = pair == 0, .frame_num = pair, .field = true, .poc_lsb = 4 * pair,
                      .mb = MbKind::kPcm, .pcm_value = 50};
        SliceFields bottom = top;
        bottom.idr = false;
        bottom.bottom = true;
        bottom.poc_lsb = 4 * pair + 1;
        bottom.pcm_value = 150;
        EXPECT_EQ(s.slice(top), -2);
        ASSERT_EQ(s.slice(bottom), 0);
        const h264::FrameStore& fs = s.d().stores[s.out.frameStoreIndex];
        EXPECT_NE(s.out.y, fs.y);  // the output buffer, not the frame store
        EXPECT_EQ(fs.y[32], 150);
        // Moving (against the black first previous picture) or not yet still for three
        // pictures: spatial interpolation of the kept field. Then: woven.
        uint8_t inner = pair < 4 ? 50 : 150;
        for (int row = 0; row < 64; row++) {
            bool rebuilt = row % 2 == 1 && row > 1 && row < 63;
            EXPECT_EQ(s.out.y[row * 32 + 10], rebuilt ? inner : 50) << "pair " << pair << " row " << row;
            EXPECT_EQ(s.out.y[row * 32 + 1], 50) << "edge samples come from the row above";
        }
        for (int row = 0; row < 32; row++) EXPECT_EQ(s.out.u[row * 16 + 4], 50) << row;
    }
}

// Field pictures one macroblock high (a frame of one map unit pair), and one-macroblock
// frames: PCM intra pictures, then P pictures that skip every macroblock and so repeat them.
TEST(H264Fields, OneMacroblockHighFieldsAndOneMacroblockFrames) {
    for (bool fields : {true, false}) {
        Stream s({.poc_type = 0, .num_ref_frames = 2, .width_mbs = 1, .height_map_units = 1, .frame_mbs_only = !fields}, 4, 1);
        s.headers();
        const uint32_t height = fields ? 32 : 16;
        auto picture = [&](bool idr, bool p, int fn, bool bottom, int lsb, uint8_t value) {
            return s.slice(SliceFields{.idr = idr, .p_slice = p, .frame_num = fn, .field = fields, .bottom = bottom,
                                       .poc_lsb = lsb, .mb = MbKind::kPcm, .pcm_value = value});
        };
        if (fields) {
            EXPECT_EQ(picture(true, false, 0, false, 0, 60), -2);
            ASSERT_EQ(picture(false, false, 0, true, 1, 160), 0);
        } else {
            ASSERT_EQ(picture(true, false, 0, false, 0, 60), 0);
        }
        for (int fn = 1; fn <= 3; fn++) {
            if (fields) {
                EXPECT_EQ(picture(false, true, fn, false, 4 * fn, 0), -2);
                ASSERT_EQ(picture(false, true, fn, true, 4 * fn + 1, 0), 0) << fn;
            } else {
                ASSERT_EQ(picture(false, true, fn, false, 4 * fn, 0), 0) << fn;
            }
            EXPECT_EQ(s.out.width, 16u);
            EXPECT_EQ(s.out.height, height);
            EXPECT_EQ(s.out.incomplete, 0);
            for (uint32_t row = 0; row < height; row++)
                EXPECT_EQ(s.out.y[row * 16 + 7], fields && row % 2 ? 160 : 60) << "fields " << fields << " row " << row;
        }
        EXPECT_EQ(s.delivered, 4);
    }
}
