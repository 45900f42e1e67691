// AMR-NB frames through AMR_Decode_Frame in all three frame formats, one decoder state
// per input. The input is a sequence of [format byte][header octet][speech bytes]; each
// frame is copied into a buffer exactly as long as its frame type owns (3GPP TS 26.101
// storage sizes), so a read past what the type owns is caught.
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <memory>

#include "fuzz/fuzz_check.h"
#include "media/amr.h"

namespace {

// Speech bytes after the header octet for frame types 0..15 (TS 26.101 table A.1b and
// RFC 4867): the eight modes, SID, then types that carry nothing this decoder takes.
constexpr int kSpeechBytes[16] = {12, 13, 15, 17, 19, 20, 26, 31, 5, 0, 0, 0, 0, 0, 0, 0};

int frame_type(uint8_t octet, int format) {
    switch (format) {
        case kAmrFormatStorage: return (octet >> 3) & 0x0F;
        case kAmrFormatHighNibble: return (octet >> 4) & 0x0F;
        default: return octet & 0x0F;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    void* state = nullptr;
    FUZZ_CHECK(AMR_Decode_Init(&state) == kAmrOk);
    FUZZ_CHECK(state != nullptr);
    int16_t pcm[160];
    const uint8_t silence_probe = 0x3C;
    FUZZ_CHECK(AMR_Decode_Frame(nullptr, &silence_probe, pcm, 0) == kAmrStateNull);
    FUZZ_CHECK(AMR_Decode_Frame(state, nullptr, pcm, 0) == kAmrFrameNull);
    FUZZ_CHECK(AMR_Decode_Frame(state, &silence_probe, nullptr, 0) == kAmrOutputNull);

    size_t pos = 0;
    while (pos + 2 <= size) {
        const uint8_t selector = data[pos++];
        // Mostly the three formats; now and then a format outside 0..2.
        const int format = selector < 0xF0 ? selector % 3 : int(int8_t(selector));
        const uint8_t octet = data[pos++];
        if (format < 0 || format > 2) {
            int16_t untouched[160];
            std::memset(untouched, 0x55, sizeof untouched);
            FUZZ_CHECK(AMR_Decode_Frame(state, &octet, untouched, format) == kAmrBadFormat);
            for (int16_t s : untouched) FUZZ_CHECK(s == 0x5555);
            continue;
        }
        const int speech = kSpeechBytes[frame_type(octet, format)];
        const size_t have = std::min<size_t>(size_t(speech), size - pos);
        auto frame = std::make_unique<uint8_t[]>(1 + size_t(speech));
        frame[0] = octet;
        std::memset(frame.get() + 1, 0, size_t(speech));
        std::memcpy(frame.get() + 1, data + pos, have);
        pos += have;

        std::memset(pcm, 0x55, sizeof pcm);
        const uint32_t r = AMR_Decode_Frame(state, frame.get(), pcm, format);
        FUZZ_CHECK(r == kAmrOk || r == kAmrDecodeFailed);
        if (r == kAmrDecodeFailed)
            for (int16_t s : pcm) FUZZ_CHECK(s == 0);
    }
    AMR_Decode_Exit(&state);
    FUZZ_CHECK(state == nullptr);
    void* none = nullptr;
    AMR_Decode_Exit(&none);
    return 0;
}
