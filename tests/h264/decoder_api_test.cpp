// The decoder's interface: creation attributes, argument checks, the NAL assembler,
// SEI messages and what one Decode call delivers.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "h264/decoder_stats.h"
#include "stream_builder.h"
#include "test_util.h"

using namespace h264test;

namespace {

// SPS + PPS + one IDR picture (2 x 2 macroblocks of flat grey).
std::vector<uint8_t> idr_access_unit(const SpsFields& sps = {}, int idr_pic_id = 0) {
    std::vector<uint8_t> s;
    append_sps(s, sps);
    append_pps(s, {});
    SliceFields sl;
    sl.idr = true;
    sl.idr_pic_id = idr_pic_id;
    append_slice(s, sps, {}, sl);
    return s;
}

std::vector<uint8_t> sei_nal(int type, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> rbsp = {static_cast<uint8_t>(type), static_cast<uint8_t>(payload.size())};
    rbsp.insert(rbsp.end(), payload.begin(), payload.end());
    rbsp.push_back(0x80);
    std::vector<uint8_t> out;
    append_nal(out, 0, 6, rbsp);
    return out;
}

}  // namespace

TEST(H264Attributes, OutOfRangeValuesFallBack) {
    struct Case {
        H264DecoderAttributes in;
        int w, h, n;
    };
    const Case cases[] = {
        {{0, 0, 1, 200, 0, 0}, 45, 36, 4},     {{0, 0, 128, 128, 17, 0}, 128, 128, 16},
        {{0, 0, 2, 6, 1, 0}, 2, 6, 1},         {{0, 0, 129, 5, 16, 0}, 45, 36, 16},
        {{9, 9, 120, 67, 2, 0x11}, 120, 67, 2},
    };
    for (const Case& c : cases) {
        H264Decoder* d = H264Decoder_Create(&c.in);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->d.max_width_mbs, c.w) << c.in.maxWidthInMbs;
        EXPECT_EQ(d->d.max_height_mbs, c.h) << c.in.maxHeightInMbs;
        EXPECT_EQ(d->d.buffer_count, c.n) << c.in.bufferCount;
        EXPECT_EQ(d->d.num_stores, 2 * c.n + 4);
        // Planes 16-byte aligned (that they read black and grey: H264Stores below).
        const h264::FrameStore& fs = d->d.stores[d->d.num_stores - 1];
        EXPECT_EQ(reinterpret_cast<uintptr_t>(fs.y) % 16, 0u);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(fs.u) % 16, 0u);
        H264Decoder_Destroy(d);
    }
    EXPECT_EQ(H264Decoder_Create(nullptr), nullptr);
    H264Decoder_Destroy(nullptr);
}

TEST(H264Attributes, CreationFailsCleanlyWhenMemoryIsShort) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "address-space limits do not work under the sanitizers' shadow memory; skipped";
#else
    // In a child with 200 MB of address space: the largest instance (about 240 MB) cannot be
    // made and comes back null; a small one still can, so nothing leaked in between.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        struct rlimit lim = {200u << 20, 200u << 20};
        setrlimit(RLIMIT_AS, &lim);
        H264DecoderAttributes big{0, 0, 128, 128, 16, 0x11};
        int code = 0;
        for (int i = 0; i < 20; i++)
            if (H264Decoder_Create(&big) != nullptr) code = 1;
        H264DecoderAttributes small{0, 0, 8, 8, 1, 0};
        H264Decoder* d = H264Decoder_Create(&small);
        if (!d) code = 2;
        H264Decoder_Destroy(d);
        _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

TEST(H264Interface, BadArgumentsAndEmptyInput) {
    DecoderPtr dec = make_decoder(8, 8, 2);
    H264OutputPicture out{};
    uint8_t byte = 0;
    EXPECT_EQ(H264Decoder_Decode(nullptr, &byte, 1, 0, 0, &out), -3);
    EXPECT_EQ(H264Decoder_Decode(dec.get(), &byte, 1, 0, 0, nullptr), -3);
    out.y = &byte;
    EXPECT_EQ(H264Decoder_Decode(dec.get(), nullptr, 5, 0, 0, &out), -2);
    EXPECT_EQ(out.y, nullptr);
    EXPECT_EQ(H264Decoder_Decode(dec.get(), &byte, 0, 0, 0, &out), -2);
    EXPECT_EQ(H264Decoder_ReleaseOldest(nullptr, &out), -3);
    EXPECT_EQ(H264Decoder_ReleaseOldest(dec.get(), nullptr), -3);
    EXPECT_EQ(H264Decoder_ReleaseOldest(dec.get(), &out), -2);
    EXPECT_EQ(internals(dec.get()).stats.nal_units, 0u);
}

TEST(H264Interface, WholeIdrAccessUnitIsDeliveredFromTheSameCall) {
    DecoderPtr dec = make_decoder(8, 8, 2);
    std::vector<uint8_t> au = idr_access_unit();
    H264OutputPicture out{};
    ASSERT_EQ(H264Decoder_Decode(dec.get(), au.data(), uint32_t(au.size()), 0x1234, 0x56, &out), 0);
    EXPECT_NE(out.y, nullptr);
    EXPECT_EQ(out.isIdr, 1);
    EXPECT_EQ(out.timestampLow, 0x1234u);
    EXPECT_EQ(out.timestampHigh, 0x56u);
    EXPECT_EQ(out.width, 32u);
    EXPECT_EQ(out.height, 32u);
    EXPECT_EQ(out.lumaStride, 32u);
    EXPECT_EQ(out.chromaStride, 16u);
    EXPECT_EQ(out.incomplete, 0);
    EXPECT_EQ(out.userData, nullptr);
    EXPECT_EQ(out.y[0], 128);  // DC prediction without neighbours
    EXPECT_EQ(out.y[32 * 32 - 1], 128);
}

TEST(H264Assembler, StartCodesTrailingZerosAndEmulationPrevention) {
    DecoderPtr dec = make_decoder(8, 8, 2);
    h264::Decoder& d = internals(dec.get());
    H264OutputPicture out{};
    auto feed = [&](std::vector<uint8_t> bytes) {
        return H264Decoder_Decode(dec.get(), bytes.data(), uint32_t(bytes.size()), 0, 0, &out);
    };
    // Bytes before the first start code of the instance's life are ignored.
    feed({0x09, 0x10, 0x80});
    EXPECT_EQ(d.stats.nal_units, 0u);
    // A one-byte NAL unit (AUD header plus stop-bit byte) is never dispatched.
    feed({0, 0, 1, 0x09, 0xf0});
    EXPECT_EQ(d.stats.nal_units, 0u);
    // SEI 240: 00 00 03 04 inside the payload comes out as 00 00 04; a four-byte start code
    // after it leaves no zero byte at the end of the SEI.
    std::vector<uint8_t> chunk = {0, 0, 0, 1, 0x06, 240, 5, 0x11, 0, 0, 3, 4, 0x22, 0x80,
                                  0, 0, 0, 1, 0x09, 0xf0, 0, 0, 1};
    EXPECT_EQ(feed(chunk), -2);
    ASSERT_TRUE(d.user_data_valid);
    EXPECT_EQ(d.stats.last_nal_type, 6);
    EXPECT_EQ(d.user_data.payloadType, 240);
    EXPECT_EQ(d.user_data.payloadSize, 5);
    const uint8_t want[] = {0x11, 0, 0, 4, 0x22};
    EXPECT_EQ(std::memcmp(d.user_data.payload, want, 5), 0);
    // header, type, size and five payload bytes; the 0x80 stop-bit byte stays outside.
    EXPECT_EQ(d.stats.last_nal_bits, 8u * 8);
    EXPECT_EQ(d.stats.nal_units, 1u);
    // The AUD behind the four-byte start code was one byte: not dispatched either.

    // A chunk that ends with a start code: its three bytes are removed like any other.
    uint32_t before = d.stats.nal_units;
    feed({0, 0, 1, 0x0c, 0xff, 0xff, 0x80, 0, 0, 1});  // filler data
    EXPECT_EQ(d.stats.nal_units, before + 1);
    EXPECT_EQ(d.stats.last_nal_type, 12);
    EXPECT_EQ(d.stats.last_nal_bits, 24u);
    // After a start code has been seen, the bytes before a chunk's first start code form a
    // NAL unit of their own.
    feed({0x0c, 0xff, 0xff, 0xff, 0x80});
    EXPECT_EQ(d.stats.nal_units, before + 2);
    EXPECT_EQ(d.stats.last_nal_bits, 32u);
}

TEST(H264Assembler, OversizedNalUnitIsDroppedUntilTheNextStartCode) {
    DecoderPtr dec = make_decoder(2, 6, 1);  // NAL buffer 2 * 6 * 384 + 4096 bytes
    h264::Decoder& d = internals(dec.get());
    std::vector<uint8_t> chunk = {0, 0, 1, 0x0c};
    chunk.resize(chunk.size() + d.nal_buf_size + 100, 0xff);
    std::vector<uint8_t> au = idr_access_unit();
    chunk.insert(chunk.end(), au.begin(), au.end());
    H264OutputPicture out{};
    EXPECT_EQ(H264Decoder_Decode(dec.get(), chunk.data(), uint32_t(chunk.size()), 0, 0, &out), 0);
    EXPECT_EQ(out.isIdr, 1);
}

TEST(H264Sei, FieldTagAnnouncementAndUserDataReachLaterPictures) {
    DecoderPtr dec = make_decoder(8, 8, 2);
    H264OutputPicture out{};
    SpsFields sps;
    std::vector<uint8_t> s = sei_nal(224, {1});
    std::vector<uint8_t> ud = sei_nal(240, {7, 8, 9});
    s.insert(s.end(), ud.begin(), ud.end());
    std::vector<uint8_t> au = idr_access_unit(sps);
    s.insert(s.end(), au.begin(), au.end());
    ASSERT_EQ(H264Decoder_Decode(dec.get(), s.data(), uint32_t(s.size()), 0, 0, &out), 0);
    EXPECT_EQ(out.fieldTag, 1);  // frame_num 0 is even
    ASSERT_NE(out.userData, nullptr);
    EXPECT_EQ(out.userData->payloadSize, 3);
    EXPECT_EQ(out.userData->payload[2], 9);
    std::vector<uint8_t> p;
    SliceFields sl;
    sl.p_slice = true;
    sl.frame_num = 1;
    append_slice(p, sps, {}, sl);
    ASSERT_EQ(H264Decoder_Decode(dec.get(), p.data(), uint32_t(p.size()), 0, 0, &out), 0);
    EXPECT_EQ(out.fieldTag, 2);
    EXPECT_NE(out.userData, nullptr);
    // A message that claims more bytes than its NAL unit holds: the rest stays 0 and is not
    // taken from what the buffer held before.
    std::vector<uint8_t> shortsei = {0, 0, 0, 1, 0x06, 240, 4, 0xaa, 0x80};
    EXPECT_EQ(H264Decoder_Decode(dec.get(), shortsei.data(), uint32_t(shortsei.size()), 0, 0, &out), -2);
    const uint8_t want_short[4] = {0xaa, 0, 0, 0};
    EXPECT_EQ(internals(dec.get()).user_data.payloadSize, 4);
    EXPECT_EQ(std::memcmp(internals(dec.get()).user_data.data, want_short, 4), 0);
    std::vector<uint8_t> off = sei_nal(224, {0});
    append_slice(off, sps, {}, SliceFields{.p_slice = true, .frame_num = 2});
    ASSERT_EQ(H264Decoder_Decode(dec.get(), off.data(), uint32_t(off.size()), 0, 0, &out), 0);
    EXPECT_EQ(out.fieldTag, 0);
}

TEST(H264Chunks, TwoAccessUnitsDeliverTheSecondAndContinuationsDeliverNothing) {
    DecoderPtr dec = make_decoder(8, 8, 2);
    SpsFields sps;
    sps.height_map_units = 4;
    std::vector<uint8_t> two = idr_access_unit(sps);
    SliceFields p;
    p.p_slice = true;
    p.frame_num = 1;
    append_slice(two, sps, {}, p);
    H264OutputPicture out{};
    ASSERT_EQ(H264Decoder_Decode(dec.get(), two.data(), uint32_t(two.size()), 5, 0, &out), 0);
    EXPECT_EQ(out.isIdr, 0);
    EXPECT_EQ(out.pictureOrderCount, 2);
    EXPECT_EQ(internals(dec.get()).stats.pictures_started, 2u);

    // First slice in one chunk, second slice in the next: the second call returns -2
    // and the picture counts both slices.
    std::vector<uint8_t> a, b;
    SliceFields top;
    top.p_slice = true;
    top.frame_num = 2;
    top.mb_count = 4;
    append_slice(a, sps, {}, top);
    SliceFields bottom = top;
    bottom.first_mb = 4;
    bottom.mb_count = -1;
    append_slice(b, sps, {}, bottom);
    ASSERT_EQ(H264Decoder_Decode(dec.get(), a.data(), uint32_t(a.size()), 0, 0, &out), 0);
    EXPECT_EQ(out.incomplete, 1);  // as far as this call knows
    EXPECT_EQ(H264Decoder_Decode(dec.get(), b.data(), uint32_t(b.size()), 0, 0, &out), -2);
    EXPECT_EQ(internals(dec.get()).cur.mb_count, 8);
}

TEST(H264Chunks, LostSecondSliceGivesAnIncompletePicture) {
    DecoderPtr dec = make_decoder(8, 8, 2);
    SpsFields sps;
    sps.height_map_units = 4;
    std::vector<uint8_t> s = idr_access_unit(sps);
    H264OutputPicture out{};
    ASSERT_EQ(H264Decoder_Decode(dec.get(), s.data(), uint32_t(s.size()), 0, 0, &out), 0);
    EXPECT_EQ(out.incomplete, 0);
    // Picture 2: two PCM slices, the second lost; picture 3 complete again.
    std::vector<uint8_t> p2;
    SliceFields first{.nal_ref_idc = 1, .frame_num = 1, .mb = MbKind::kPcm, .pcm_value = 200};
    first.mb_count = 4;
    append_slice(p2, sps, {}, first);
    ASSERT_EQ(H264Decoder_Decode(dec.get(), p2.data(), uint32_t(p2.size()), 0, 0, &out), 0);
    EXPECT_EQ(out.incomplete, 1);
    EXPECT_EQ(out.y[0], 200);
    EXPECT_EQ(out.y[32 * 32 - 1], 200);        // last row of the first slice
    EXPECT_NE(out.y[32 * 64 - 1], 200);        // the lost part keeps older content
    std::vector<uint8_t> p3;
    append_slice(p3, sps, {}, SliceFields{.p_slice = true, .frame_num = 2});
    ASSERT_EQ(H264Decoder_Decode(dec.get(), p3.data(), uint32_t(p3.size()), 0, 0, &out), 0);
    EXPECT_EQ(out.incomplete, 0);
}

// What no macroblock of a picture wrote reads as a frame store fresh from creation:
// black luma, grey chroma, in each store and up to the last byte of the largest picture.
TEST(H264Stores, UndecodedAreasAreBlackWithGreyChroma) {
    // Pictures of 2 x 2 macroblocks with only the first one decoded (PCM 200).
    DecoderPtr dec = make_decoder(8, 8, 1);
    ASSERT_TRUE(dec);
    SpsFields sps;
    std::vector<uint8_t> ps;
    append_sps(ps, sps);
    append_pps(ps, {});
    std::vector<int> stores;
    for (int k = 0; k < 8; k++) {
        std::vector<uint8_t> au = k == 0 ? ps : std::vector<uint8_t>{};
        SliceFields sl{.idr = true, .idr_pic_id = k % 2, .mb = MbKind::kPcm, .pcm_value = 200};
        sl.mb_count = 1;
        append_slice(au, sps, {}, sl);
        H264OutputPicture out{};
        ASSERT_EQ(H264Decoder_Decode(dec.get(), au.data(), uint32_t(au.size()), 0, 0, &out), 0) << k;
        ASSERT_EQ(out.width, 32u);
        EXPECT_EQ(out.incomplete, 1);
        stores.push_back(out.frameStoreIndex);
        for (int y = 0; y < 32; y++)
            for (int x = 0; x < 32; x++)
                ASSERT_EQ(out.y[y * 32 + x], x < 16 && y < 16 ? 200 : 0) << k << ": luma " << x << "," << y;
        for (const uint8_t* plane : {out.u, out.v})
            for (int y = 0; y < 16; y++)
                for (int x = 0; x < 16; x++)
                    ASSERT_EQ(plane[y * 16 + x], x < 8 && y < 8 ? 200 : 128) << k << ": chroma " << x << "," << y;
    }
    std::sort(stores.begin(), stores.end());
    EXPECT_GE(std::unique(stores.begin(), stores.end()) - stores.begin(), 2) << "only one frame store was tried";

    // The SPS grows to the largest size without an IDR picture: a P picture that skips
    // every macroblock copies its reference, decoded at the old size, at the new size;
    // beyond the old picture that reference reads as black and grey.
    DecoderPtr big = make_decoder(8, 8, 1);
    ASSERT_TRUE(big);
    std::vector<uint8_t> a = ps;
    append_slice(a, sps, {}, SliceFields{.idr = true, .mb = MbKind::kPcm, .pcm_value = 200});
    H264OutputPicture out{};
    ASSERT_EQ(H264Decoder_Decode(big.get(), a.data(), uint32_t(a.size()), 0, 0, &out), 0);
    SpsFields large = sps;
    large.width_mbs = large.height_map_units = 8;
    std::vector<uint8_t> b;
    append_sps(b, large);
    append_slice(b, large, {}, SliceFields{.p_slice = true, .frame_num = 1});
    ASSERT_EQ(H264Decoder_Decode(big.get(), b.data(), uint32_t(b.size()), 0, 0, &out), 0);
    ASSERT_EQ(out.width, 128u);
    ASSERT_EQ(out.height, 128u);
    for (size_t i = 0; i < 128 * 128; i++) ASSERT_EQ(out.y[i], i < 32 * 32 ? 200 : 0) << "luma byte " << i;
    for (const uint8_t* plane : {out.u, out.v})
        for (size_t i = 0; i < 64 * 64; i++) ASSERT_EQ(plane[i], i < 16 * 16 ? 200 : 128) << "chroma byte " << i;
}

// A reader over a buffer that ends at an unreadable page: reading on past the end of the
// data, whatever the bits, must stay within the tail the reader asks for.
TEST(H264BitReader, ReadsPastTheEndStayInsideTheTail) {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    void* mem = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    uint8_t* guard = static_cast<uint8_t*>(mem) + page;
    ASSERT_EQ(mprotect(guard, page, PROT_NONE), 0);
    for (size_t n : {0, 1, 5, 13}) {
        for (uint8_t fill : {0x00, 0xff, 0x01}) {
            uint8_t* data = guard - n - h264::kBitReaderTailBytes;
            std::memset(data, fill, n + h264::kBitReaderTailBytes);
            for (int kind = 0; kind < 3; kind++) {
                h264::BitReader br(data, uint32_t(n * 8));
                // Parsers test the overrun flag once per structure, so reads go on past it.
                for (int i = 0; i < 200; i++) {
                    if (kind == 0) br.ue();
                    else if (kind == 1) br.u(32);
                    else br.u1();
                }
                EXPECT_TRUE(br.overrun()) << n << " bytes of " << int(fill) << ", read kind " << kind;
                EXPECT_LE(br.pos(), n * 8 + 8);
            }
        }
    }
    munmap(mem, 2 * page);
}

TEST(H264Util, Md5AndAccessUnitSplit) {
    h264::Md5 m;
    m.update(reinterpret_cast<const uint8_t*>("abc"), 3);
    EXPECT_EQ(m.hex(), "900150983cd24fb0d6963f7d28e17f72");
    h264::Md5 empty;
    EXPECT_EQ(empty.hex(), "d41d8cd98f00b204e9800998ecf8427e");
    // Parameter sets go with the picture after them; slices of one picture stay together.
    SpsFields sps;
    sps.height_map_units = 4;
    std::vector<uint8_t> s = idr_access_unit(sps);
    size_t first_end = s.size();
    SliceFields a{.p_slice = true, .frame_num = 1};
    a.mb_count = 4;
    append_slice(s, sps, {}, a);
    SliceFields b = a;
    b.first_mb = 4;
    b.mb_count = -1;
    append_slice(s, sps, {}, b);
    size_t second_end = s.size();
    std::vector<uint8_t> ps;
    append_pps(ps, {});
    s.insert(s.end(), ps.begin(), ps.end());
    append_slice(s, sps, {}, SliceFields{.p_slice = true, .frame_num = 2});
    auto units = h264::decoder_chunks(s.data(), s.size());
    ASSERT_EQ(units.size(), 3u);
    EXPECT_EQ(units[0].offset, 0u);
    EXPECT_EQ(units[1].offset, first_end);
    EXPECT_EQ(units[2].offset, second_end);
    EXPECT_EQ(units[2].offset + units[2].size, s.size());
    // Every cut of the stream, such as one that ends right after a slice's NAL header,
    // splits into units that cover it exactly (each in a buffer of its own size, where
    // the address sanitizer sees any read past it); so do bytes before the first start
    // code and input without one.
    std::vector<std::vector<uint8_t>> cuts = {{0, 0, 1, 0x41, 0x02}, {0, 0, 1, 0x65}, {0, 0, 0, 1, 0x41, 0xff},
                                              {0x12, 0x34, 0, 0, 1, 0x65, 0x88}, {1, 2, 3}};
    for (size_t len = 0; len <= s.size(); len++) cuts.emplace_back(s.begin(), s.begin() + ptrdiff_t(len));
    for (const auto& c : cuts) {
        size_t covered = 0;
        for (const auto& u : h264::decoder_chunks(c.data(), c.size())) {
            EXPECT_EQ(u.offset, covered);
            covered += u.size;
        }
        EXPECT_EQ(covered, c.size());
    }
}
