// The H.264 decoder fed the input as a sequence of chunks. The first four bytes choose
// the creation attributes and how the rest is cut into chunks; every delivered output
// record is checked against the instance's memory plan and its attributes, and every
// byte of its planes is read.
//
// Byte 0: attributes. Bits 0..1: 0 the player's (120 x 67 macroblocks, 2 buffers,
//         output order), 1 CIF-sized (22 x 18), 2 QCIF-sized (11 x 9), 3 sizes from bytes
//         2 and 3 (out-of-range values fall back to 45 x 36). Bits 2..3: buffer count
//         16, 1, 2, 4 (the player's is always 2). Bit 4: deinterlaced output. Bit 5:
//         output order off.
// Byte 1: chunking. Bits 0..1: 0 one chunk per access unit (as the frames of a
//         recording carry them; the splitting reads the parameter sets and slice headers
//         with the decoder's parser, without its limits, and is checked too), 1 fixed size (bytes 2..3 + 1), 2 pseudo-random sizes of 1 to
//         4096 (seeded by bytes 2..3), 3 the whole stream at once. Bit 2: an empty call
//         after every chunk. Bit 3: a ReleaseOldest call after every chunk.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "h264/h264_decoder.h"
#include "h264_stream/access_units.h"

namespace {

struct Plan {
    uint32_t w_mbs, h_mbs, stores;  // after the creation rules
};

Plan effective(const H264DecoderAttributes& a) {
    Plan p;
    p.w_mbs = (a.maxWidthInMbs < 2 || a.maxWidthInMbs > 128) ? 45 : a.maxWidthInMbs;
    p.h_mbs = (a.maxHeightInMbs < 6 || a.maxHeightInMbs > 128) ? 36 : a.maxHeightInMbs;
    const uint32_t n = a.bufferCount == 0 ? 4 : std::min<uint32_t>(a.bufferCount, 16);
    p.stores = 2 * n + 4;
    return p;
}

std::atomic<uint32_t> g_sink_word{0};  // keeps the plane reads from being optimised away

uint32_t touch(const uint8_t* p, size_t n) {
    uint32_t s = 0;
    for (size_t i = 0; i < n; i++) s += p[i];
    return s;
}

void check_output(const H264OutputPicture& o, const Plan& p, uint32_t call_ts) {
    const size_t mbs = size_t(p.w_mbs) * p.h_mbs;
    FUZZ_CHECK(o.y && o.u && o.v);
    // Y, U and V of one frame store (or of the output buffer) at their fixed offsets.
    FUZZ_CHECK(o.u == o.y + mbs * 256);
    FUZZ_CHECK(o.v == o.y + mbs * 320);
    FUZZ_CHECK(o.width >= 16 && o.width % 16 == 0 && o.width <= 16 * p.w_mbs);
    FUZZ_CHECK(o.height >= 8 && o.height <= 16 * p.h_mbs);
    FUZZ_CHECK(size_t(o.width) * o.height <= mbs * 256);
    FUZZ_CHECK(o.lumaStride == o.width);
    FUZZ_CHECK(o.chromaStride == o.width / 2);
    FUZZ_CHECK(o.cropLeft + o.cropRight < o.width);
    FUZZ_CHECK(o.cropTop + o.cropBottom < 16 * p.h_mbs);
    FUZZ_CHECK(o.frameStoreIndex >= 0 && uint32_t(o.frameStoreIndex) < p.stores);
    FUZZ_CHECK(o.fieldTag >= 0 && o.fieldTag <= 2);
    FUZZ_CHECK(o.incomplete == 0 || o.incomplete == 1);
    FUZZ_CHECK(o.isIdr == 0 || o.isIdr == 1);
    // The timestamp of the call in which the picture's first slice arrived: this call
    // or an earlier one.
    FUZZ_CHECK(o.timestampHigh == 0x5A5A);
    FUZZ_CHECK(o.timestampLow >= 1 && o.timestampLow <= call_ts);
    if (o.userData) {
        FUZZ_CHECK(o.userData->payloadType == 240);
        FUZZ_CHECK(o.userData->payloadSize >= 0 && o.userData->payloadSize <= 255);
        FUZZ_CHECK(o.userData->payload == o.userData->data);
        g_sink_word = touch(o.userData->data, size_t(o.userData->payloadSize));
    }
    const size_t luma = size_t(o.width) * o.height;
    g_sink_word = touch(o.y, luma) + touch(o.u, luma / 4) + touch(o.v, luma / 4);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const uint8_t a = data[0], c = data[1];
    const uint16_t param = uint16_t(data[2] | data[3] << 8);
    data += 4;
    size -= 4;

    H264DecoderAttributes attr{};
    attr.reserved0 = 0xDEADBEEF;  // not read
    switch (a & 3) {
        case 0: attr.maxWidthInMbs = 120, attr.maxHeightInMbs = 67; break;
        case 1: attr.maxWidthInMbs = 22, attr.maxHeightInMbs = 18; break;
        case 2: attr.maxWidthInMbs = 11, attr.maxHeightInMbs = 9; break;
        default: attr.maxWidthInMbs = param & 0xFF, attr.maxHeightInMbs = param >> 8; break;
    }
    static const uint32_t kBuffers[4] = {16, 1, 2, 4};
    attr.bufferCount = (a & 3) == 0 ? 2 : kBuffers[(a >> 2) & 3];
    attr.flags = ((a & 0x20) ? 0 : kH264FlagOutputOrder) | ((a & 0x10) ? kH264FlagDeinterlace : 0);
    const Plan plan = effective(attr);

    H264Decoder* dec = H264Decoder_Create(&attr);
    FUZZ_CHECK(dec != nullptr);
    H264OutputPicture out;
    FUZZ_CHECK(H264Decoder_Decode(nullptr, data, uint32_t(size), 0, 0, &out) == kH264BadArgument);
    FUZZ_CHECK(H264Decoder_Decode(dec, data, uint32_t(size), 0, 0, nullptr) == kH264BadArgument);
    FUZZ_CHECK(H264Decoder_ReleaseOldest(dec, nullptr) == kH264BadArgument);

    std::vector<h264::AccessUnit> units;
    if ((c & 3) == 0) {
        units = h264::decoder_chunks(data, size);
        // Back to back, covering every byte.
        size_t at = 0;
        for (const h264::AccessUnit& u : units) {
            FUZZ_CHECK(u.offset == at && u.size > 0);
            at += u.size;
        }
        FUZZ_CHECK(at == size);
    }
    size_t next_unit = 0;
    uint32_t rng = 0x9E3779B9u ^ param;
    uint32_t call_ts = 0;
    size_t pos = 0;
    while (pos < size) {
        size_t len;
        switch (c & 3) {
            case 0: len = units[next_unit++].size; break;
            case 1: len = size_t(param) + 1; break;
            case 2:
                rng = rng * 1664525u + 1013904223u;
                len = 1 + (rng >> 20);
                break;
            default: len = size - pos; break;
        }
        len = std::min(len, size - pos);
        call_ts++;
        std::memset(&out, 0xA5, sizeof out);
        const int r = H264Decoder_Decode(dec, data + pos, uint32_t(len), call_ts, 0x5A5A, &out);
        FUZZ_CHECK(r == kH264Picture || r == kH264NoPicture);
        if (r == kH264Picture) check_output(out, plan, call_ts);
        else FUZZ_CHECK(!out.y && !out.u && !out.v);
        pos += len;
        if (c & 4) {
            FUZZ_CHECK(H264Decoder_Decode(dec, nullptr, 0, 0, 0, &out) == kH264NoPicture);
            FUZZ_CHECK(H264Decoder_Decode(dec, data, 0, 0, 0, &out) == kH264NoPicture);
        }
        if (c & 8) {
            const int rr = H264Decoder_ReleaseOldest(dec, &out);
            FUZZ_CHECK(rr == 0 || rr == kH264NoPicture);
        }
    }
    H264Decoder_Destroy(dec);
    H264Decoder_Destroy(nullptr);
    return 0;
}
