// The H.264 decoder's public interface: a plain function interface over an opaque
// instance. It never throws, never calls back and allocates all memory at creation.
// An instance is used by one thread at a time.
#pragma once

#include <cstdint>

struct H264Decoder;

// Six unsigned 32-bit words, in this order.
struct H264DecoderAttributes {
    uint32_t reserved0;       // not read
    uint32_t reserved1;       // not read
    uint32_t maxWidthInMbs;   // 2..128, otherwise 45
    uint32_t maxHeightInMbs;  // 6..128 (frame rows), otherwise 36
    uint32_t bufferCount;     // reference frames to provide for: 0 -> 4, above 16 -> 16
    uint32_t flags;           // bit 0: output (bumping) order of the DPB; bit 4: deinterlaced output
};

constexpr uint32_t kH264FlagOutputOrder = 1u << 0;
constexpr uint32_t kH264FlagDeinterlace = 1u << 4;

// The last SEI message of payload type 240. Lives in the instance; never cleared.
struct UserDataRecord {
    int32_t payloadType;   // always 240
    int32_t payloadSize;   // 0..255
    uint8_t* payload;      // points at data
    uint32_t reserved;     // 0
    uint8_t data[256];
};

struct H264OutputPicture {
    uint8_t* y;
    uint8_t* u;
    uint8_t* v;
    uint32_t width;         // PicWidthInMbs * 16, always even
    uint32_t height;        // frame height (a field pair is delivered as the interleaved frame)
    uint32_t lumaStride;    // equal to width
    uint32_t chromaStride;  // width / 2
    uint32_t cropLeft, cropRight, cropTop, cropBottom;  // luma samples
    int32_t frameStoreIndex;
    int32_t fieldTag;       // 0, or 1 / 2 for even / odd frame_num once SEI 224 announced tagging
    int32_t incomplete;     // 1 when fewer macroblocks than the picture holds were decoded
    int32_t isIdr;
    uint32_t timestampLow, timestampHigh;  // of the call in which the picture's first slice arrived
    int32_t pictureOrderCount;
    UserDataRecord* userData;  // null until an SEI message of payload type 240 arrived
    // How to show the picture, from the VUI of its SPS (H.264 Annex E).
    uint32_t sarWidth, sarHeight;  // sample aspect ratio; 0:0 when unspecified or no VUI
    int32_t videoFullRange;        // 1: samples use 0..255; 0: Y 16..235, chroma 16..240
    int32_t matrixCoefficients;    // H.264 Table E-5; 2 (unspecified) without a VUI
};

constexpr int kH264Picture = 0;      // a picture is delivered in out
constexpr int kH264NoPicture = -2;   // nothing delivered this time
constexpr int kH264BadArgument = -3; // null instance or out

// Null when attributes is null, the processor is too old or memory is short.
H264Decoder* H264Decoder_Create(const H264DecoderAttributes* attributes);

// Feeds length bytes of an Annex B byte stream. Returns 0 with a picture in out, -2 without,
// -3 for a null instance or out. The planes stay valid until the next Decode or
// ReleaseOldest call on the same instance.
int H264Decoder_Decode(H264Decoder* decoder, const uint8_t* data, uint32_t length,
                       uint32_t timestampLow, uint32_t timestampHigh, H264OutputPicture* out);

// Returns the oldest output frame store to the free pool: 0, or -2 when none waits,
// -3 for null arguments. out is only tested for null.
int H264Decoder_ReleaseOldest(H264Decoder* decoder, H264OutputPicture* out);

// Frees the instance; null is accepted.
void H264Decoder_Destroy(H264Decoder* decoder);
