#include "media/amr.h"

#include <opencore-amrnb/interf_dec.h>

#include <cstring>

namespace {

// Speech bytes after the header octet, by frame type (3GPP TS 26.101 storage sizes):
// the eight speech modes, then SID; 9..14 are not AMR-NB speech; 15 is "no data".
constexpr int kSpeechBytes[16] = {12, 13, 15, 17, 19, 20, 26, 31, 5, -1, -1, -1, -1, -1, -1, 0};

}  // namespace

uint32_t AMR_Decode_Init(void** state) {
    if (!state) return kAmrInitFailed;
    *state = Decoder_Interface_init();
    return *state ? kAmrOk : kAmrInitFailed;
}

uint32_t AMR_Decode_Frame(void* state, const uint8_t* frame, int16_t* out, int format) {
    if (!state) return kAmrStateNull;
    if (!frame) return kAmrFrameNull;
    if (!out) return kAmrOutputNull;
    if (format < kAmrFormatStorage || format > kAmrFormatLowNibble) return kAmrBadFormat;

    int frame_type, quality;
    switch (format) {
        case kAmrFormatStorage: frame_type = (frame[0] >> 3) & 0x0F; quality = (frame[0] >> 2) & 1; break;
        case kAmrFormatHighNibble: frame_type = (frame[0] >> 4) & 0x0F; quality = (frame[0] >> 3) & 1; break;
        default: frame_type = frame[0] & 0x0F; quality = 1; break;
    }
    const int speech = kSpeechBytes[frame_type];
    if (speech < 0) {
        // Not a frame this decoder can take; play silence rather than stale samples.
        std::memset(out, 0, 160 * sizeof(int16_t));
        return kAmrDecodeFailed;
    }
    // The library reads the storage form; rebuild the header octet in that form and
    // copy only as many speech bytes as the frame type owns.
    uint8_t buf[32] = {};
    buf[0] = static_cast<uint8_t>((frame_type << 3) | (quality << 2));
    std::memcpy(buf + 1, frame + 1, static_cast<size_t>(speech));
    Decoder_Interface_Decode(state, buf, out, 0);
    return kAmrOk;
}

uint32_t AMR_Decode_Exit(void** state) {
    if (!state) return 0;
    if (*state) Decoder_Interface_exit(*state);
    *state = nullptr;
    return 0;
}
