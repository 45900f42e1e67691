// The exported AMR-NB interface over opencore-amr: frame formats and result codes.
#include <gtest/gtest.h>
#include <opencore-amrnb/interf_dec.h>
#include <opencore-amrnb/interf_enc.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "media/amr.h"

namespace {

// A few 12.2 kbit/s frames of a 440 Hz tone in the storage form (header octet first).
std::vector<std::vector<uint8_t>> encode_tone(int frames, Mode mode = MR122) {
    void* enc = Encoder_Interface_init(0);
    std::vector<std::vector<uint8_t>> out;
    for (int f = 0; f < frames; f++) {
        short pcm[160];
        for (int i = 0; i < 160; i++)
            pcm[i] = static_cast<short>(8000 * std::sin(2 * M_PI * 440 * (f * 160 + i) / 8000.0));
        uint8_t buf[64];
        int n = Encoder_Interface_Encode(enc, mode, pcm, buf, 0);
        out.emplace_back(buf, buf + n);
    }
    Encoder_Interface_exit(enc);
    return out;
}

std::vector<int16_t> decode_reference(const std::vector<std::vector<uint8_t>>& frames) {
    void* dec = Decoder_Interface_init();
    std::vector<int16_t> pcm;
    for (const auto& f : frames) {
        short out[160];
        Decoder_Interface_Decode(dec, f.data(), out, 0);
        pcm.insert(pcm.end(), out, out + 160);
    }
    Decoder_Interface_exit(dec);
    return pcm;
}

// Rewrites the storage-form header octet into format 1 or 2.
uint8_t header_for_format(uint8_t storage, int format) {
    int ft = (storage >> 3) & 0x0F, q = (storage >> 2) & 1;
    return format == 1 ? static_cast<uint8_t>(ft << 4 | q << 3) : static_cast<uint8_t>(ft);
}

}  // namespace

TEST(AmrDecode, AllThreeFormatsDecodeLikeTheLibrary) {
    auto frames = encode_tone(10);
    const auto reference = decode_reference(frames);
    for (int format : {0, 1, 2}) {
        void* state = nullptr;
        ASSERT_EQ(AMR_Decode_Init(&state), kAmrOk);
        ASSERT_NE(state, nullptr);
        std::vector<int16_t> pcm;
        for (auto f : frames) {
            f[0] = format == 0 ? f[0] : header_for_format(f[0], format);
            int16_t out[160];
            ASSERT_EQ(AMR_Decode_Frame(state, f.data(), out, format), kAmrOk) << format;
            pcm.insert(pcm.end(), out, out + 160);
        }
        EXPECT_EQ(pcm, reference) << "format " << format;
        AMR_Decode_Exit(&state);
        EXPECT_EQ(state, nullptr);
    }
}

TEST(AmrDecode, ResultCodes) {
    void* state = nullptr;
    ASSERT_EQ(AMR_Decode_Init(&state), kAmrOk);
    uint8_t frame[32] = {0x3C};
    int16_t out[160];
    EXPECT_EQ(AMR_Decode_Frame(nullptr, frame, out, 0), kAmrStateNull);
    EXPECT_EQ(AMR_Decode_Frame(state, nullptr, out, 0), kAmrFrameNull);
    EXPECT_EQ(AMR_Decode_Frame(state, frame, nullptr, 0), kAmrOutputNull);
    EXPECT_EQ(AMR_Decode_Frame(state, frame, out, 3), kAmrBadFormat);
    EXPECT_EQ(AMR_Decode_Frame(state, frame, out, -1), kAmrBadFormat);
    // Frame type 12 is no AMR-NB frame: refused, and the block is silence, not stale data.
    std::memset(out, 0x55, sizeof out);
    frame[0] = 12 << 3;
    EXPECT_EQ(AMR_Decode_Frame(state, frame, out, 0), kAmrDecodeFailed);
    for (int16_t s : out) ASSERT_EQ(s, 0);
    // "No data" (type 15) is a valid frame.
    frame[0] = 15 << 3;
    EXPECT_EQ(AMR_Decode_Frame(state, frame, out, 0), kAmrOk);
    EXPECT_EQ(AMR_Decode_Init(nullptr), kAmrInitFailed);
    AMR_Decode_Exit(&state);
    AMR_Decode_Exit(&state);  // a second exit on a null state is harmless
    EXPECT_EQ(state, nullptr);
}

TEST(AmrDecode, ReadsNoMoreThanItsFrameTypeOwns) {
    // A 4.75 kbit/s frame is 13 bytes; the decoder must not touch the byte after it.
    auto frames = encode_tone(1, MR475);
    ASSERT_EQ(frames[0].size(), 13u);
    std::vector<uint8_t> exact(frames[0]);  // heap block of exactly 13 bytes (ASan guards it)
    void* state = nullptr;
    ASSERT_EQ(AMR_Decode_Init(&state), kAmrOk);
    int16_t out[160];
    EXPECT_EQ(AMR_Decode_Frame(state, exact.data(), out, 0), kAmrOk);
    AMR_Decode_Exit(&state);
}
