// The project's own x264 fixtures (tools/h264fixtures/make_fixtures.sh) decode bit-exact
// against their reference MD5s, and damaged copies of them decode without harm.
#include <gtest/gtest.h>

#include <malloc.h>

#include <random>

#include "test_util.h"

using namespace h264test;

namespace {

const char* const kFixtures[] = {
    "ref1_qcif",      "ref4_qcif",         "slices_qcif", "partitions_qcif", "deblock_qcif", "weightp_qcif",
    "intrarefresh_qcif", "qp1_qcif",       "qp51_qcif",   "crop98x66",       "idr_every4_qcif",
    "size16x16",      "size16x64",         "size32x16",   "size16x32",
};

std::string fixture(const std::string& name, const char* ext) {
    return std::string(PELMAR_SOURCE_DIR) + "/tests/data/h264/" + name + ext;
}

// Planes of a delivered picture lie inside the decoder's own blocks.
bool planes_inside(const h264::Decoder& d, const H264OutputPicture& o) {
    size_t luma = size_t(o.lumaStride) * o.height, chroma = size_t(o.chromaStride) * (o.height / 2);
    auto inside = [](const uint8_t* p, size_t n, const uint8_t* base, size_t size) {
        return p >= base && p + n <= base + size;
    };
    for (const uint8_t* base : {d.frame_block, d.output_buf}) {
        size_t size = base == d.frame_block ? d.frame_bytes * size_t(d.num_stores) : d.frame_bytes;
        if (inside(o.y, luma, base, size) && inside(o.u, chroma, base, size) && inside(o.v, chroma, base, size))
            return true;
    }
    return false;
}

}  // namespace

TEST(H264Fixtures, DecodeBitExact) {
    for (const char* name : kFixtures) {
        std::vector<uint8_t> data = read_file(fixture(name, ".264"));
        std::vector<std::string> want = read_lines(fixture(name, ".md5"));
        ASSERT_FALSE(data.empty()) << name;
        ASSERT_FALSE(want.empty()) << name;
        DecoderPtr dec = make_decoder(16, 16, 4);
        Decoded got = decode_stream(dec.get(), data);
        EXPECT_EQ(got.md5.size(), want.size()) << name;
        size_t first_bad = 0;
        while (first_bad < got.md5.size() && first_bad < want.size() && got.md5[first_bad] == want[first_bad])
            first_bad++;
        EXPECT_EQ(first_bad, want.size()) << name << ": first differing picture " << first_bad;
        for (const H264OutputPicture& p : got.pictures) EXPECT_EQ(p.incomplete, 0) << name;
        // In an instance exactly as large as the picture with the fewest buffers the stream
        // accepts, so that every frame store, the last one too, is used; the last plane of
        // the last store ends at its block, where a read past a plane's end is caught.
        if (!got.pictures.empty()) {
            for (uint32_t n = 1; n <= 4; n++) {
                DecoderPtr tight = make_decoder(got.pictures[0].width / 16, std::max(6u, got.pictures[0].height / 16), n, 0);
                Decoded again = decode_stream(tight.get(), data);
                if (again.md5.empty()) continue;  // more reference frames than n
                EXPECT_EQ(again.md5, got.md5) << name << " in a picture-sized instance, " << n << " buffers";
                break;
            }
        }
        // The whole stream as one chunk: every picture decoded, the last one delivered.
        DecoderPtr one = make_decoder(16, 16, 4);
        H264OutputPicture out{};
        ASSERT_EQ(H264Decoder_Decode(one.get(), data.data(), uint32_t(data.size()), 0, 0, &out), 0) << name;
        EXPECT_EQ(picture_md5(out), want.back()) << name;
        EXPECT_EQ(internals(one.get()).stats.pictures_started, want.size()) << name;
    }
}

// Everything is allocated at creation: decoding whole streams allocates nothing more.
TEST(H264Fixtures, DecodingAllocatesNothing) {
    std::vector<uint8_t> data = read_file(fixture("partitions_qcif", ".264"));
    ASSERT_FALSE(data.empty());
    auto units = h264::decoder_chunks(data.data(), data.size());
    DecoderPtr dec = make_decoder(16, 16, 4, 0x11);
    H264OutputPicture out{};
    struct mallinfo2 before = mallinfo2();
    int delivered = 0;
    for (int pass = 0; pass < 3; pass++)
        for (const auto& u : units)
            delivered += H264Decoder_Decode(dec.get(), data.data() + u.offset, uint32_t(u.size), 0, 0, &out) == 0;
    struct mallinfo2 after = mallinfo2();
    EXPECT_EQ(delivered, 30);
    EXPECT_EQ(after.uordblks, before.uordblks);
    EXPECT_EQ(after.hblkhd, before.hblkhd);
}

TEST(H264Fixtures, DamagedCopiesDecodeSafely) {
    std::mt19937 rng(20261221);
    for (const char* name : kFixtures) {
        std::vector<uint8_t> data = read_file(fixture(name, ".264"));
        ASSERT_FALSE(data.empty()) << name;
        for (int variant = 0; variant < 6; variant++) {
            std::vector<uint8_t> bad = data;
            if (variant % 2 == 0) {
                bad.resize(rng() % bad.size());
            }
            int flips = 1 + int(rng() % 40);
            for (int i = 0; i < flips && !bad.empty(); i++) bad[rng() % bad.size()] ^= uint8_t(1u << (rng() % 8));
            DecoderPtr dec = make_decoder(16, 16, 4);
            const h264::Decoder& d = internals(dec.get());
            // As chunks of odd sizes, so that NAL units are also cut at chunk ends.
            size_t pos = 0;
            while (pos < bad.size()) {
                size_t n = std::min<size_t>(bad.size() - pos, 1 + rng() % 3000);
                H264OutputPicture out{};
                if (H264Decoder_Decode(dec.get(), bad.data() + pos, uint32_t(n), 0, 0, &out) == 0) {
                    ASSERT_TRUE(planes_inside(d, out)) << name << " variant " << variant;
                    EXPECT_LE(out.width, 16u * 16);
                    EXPECT_LE(out.height, 16u * 16);
                    EXPECT_LT(out.cropLeft + out.cropRight, out.width);
                    EXPECT_LT(out.cropTop + out.cropBottom, out.height);
                }
                pos += n;
            }
            for (int i = 0; i < d.num_stores; i++) EXPECT_LE(d.stores[i].state, h264::kStoreHeld);
        }
    }
}
