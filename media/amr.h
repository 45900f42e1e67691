// AMR-NB decoding interface exported by the program (over opencore-amr's
// AMR-NB decoder). One frame in, 160 16-bit samples at 8000 Hz out.
#pragma once

#include <cstdint>

// Results of AMR_Decode_Frame and AMR_Decode_Init.
constexpr uint32_t kAmrOk = 0;
constexpr uint32_t kAmrInitFailed = 0xB1222101;
constexpr uint32_t kAmrStateNull = 0xB1222011;
constexpr uint32_t kAmrFrameNull = 0xB1222012;
constexpr uint32_t kAmrOutputNull = 0xB1222013;
constexpr uint32_t kAmrBadFormat = 0xB1222002;
constexpr uint32_t kAmrDecodeFailed = 0xB1222103;

// Frame formats: the header octet in front of the speech bits carries the frame type
// 0: in bits 6..3 with the quality bit in bit 2 (octet-aligned storage form, as in
//    the recordings); 1: in bits 7..4 with the quality bit in bit 3; 2: in bits 3..0.
constexpr int kAmrFormatStorage = 0;
constexpr int kAmrFormatHighNibble = 1;
constexpr int kAmrFormatLowNibble = 2;

// Stores a new decoder state through state (null on failure).
uint32_t AMR_Decode_Init(void** state);
// Decodes one frame into 160 samples. The frame is read only as far as its frame
// type says (at most 32 bytes). On a decoder failure the samples are set to silence.
uint32_t AMR_Decode_Frame(void* state, const uint8_t* frame, int16_t* out, int format);
// Frees the state and sets the pointer to null; a null state is accepted.
uint32_t AMR_Decode_Exit(void** state);
