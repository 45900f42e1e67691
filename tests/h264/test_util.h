// Helpers of the decoder tests: files, decoders with given attributes, and decoding a
// stream one access unit per call.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "h264_stream/access_units.h"
#include "h264/decoder_internal.h"
#include "h264/h264_decoder.h"
#include "h264_stream/md5.h"

namespace h264test {

// A file that cannot be opened gives the same empty vector as an empty file, so callers assert
// that the result is not empty before they decode it.
inline std::vector<uint8_t> read_file(const std::string& path) {
    std::vector<uint8_t> out;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return out;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    std::fclose(f);
    return out;
}

// Strips LF and CR from each line's end, so a list saved with CRLF compares equal to one with LF.
// A missing file gives no lines.
inline std::vector<std::string> read_lines(const std::string& path) {
    std::vector<std::string> lines;
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return lines;
    char buf[512];
    while (std::fgets(buf, sizeof buf, f)) {
        std::string s(buf);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        lines.push_back(s);
    }
    std::fclose(f);
    return lines;
}

// Lets a test leave early on a failed ASSERT and still destroy its decoder; unique_ptr does not
// call this for null.
struct DecoderDeleter {
    void operator()(H264Decoder* d) const { H264Decoder_Destroy(d); }
};
using DecoderPtr = std::unique_ptr<H264Decoder, DecoderDeleter>;

inline DecoderPtr make_decoder(uint32_t w = 128, uint32_t h = 128, uint32_t buffers = 16, uint32_t flags = 1) {
    H264DecoderAttributes a{0, 0, w, h, buffers, flags};
    return DecoderPtr(H264Decoder_Create(&a));
}

inline std::string picture_md5(const H264OutputPicture& o, std::string* yuv = nullptr) {
    h264::H264OutputPictureView v{o.y, o.u, o.v, int(o.width), int(o.height), int(o.lumaStride),
                                 int(o.chromaStride), int(o.cropLeft), int(o.cropRight), int(o.cropTop),
                                 int(o.cropBottom)};
    return h264::cropped_md5(v, yuv);
}

// Entry i of md5 and pictures is the same picture; yuv matches them too, or stays empty.
struct Decoded {
    std::vector<std::string> md5;
    std::vector<H264OutputPicture> pictures;
    std::vector<std::string> yuv;  // cropped I420 of each picture, when asked for
};

// One access unit per Decode call, as the player feeds recording frames.
inline Decoded decode_stream(H264Decoder* dec, const std::vector<uint8_t>& data, bool keep_yuv = false) {
    Decoded r;
    for (const auto& au : h264::decoder_chunks(data.data(), data.size())) {
        H264OutputPicture out{};
        // Non-zero also covers a picture still held back for later, so there can be fewer results
        // than access units.
        if (H264Decoder_Decode(dec, data.data() + au.offset, static_cast<uint32_t>(au.size), 0, 0, &out) != 0)
            continue;
        std::string yuv;
        // Hashed before the next Decode call, which may reuse the planes that out points to.
        r.md5.push_back(picture_md5(out, keep_yuv ? &yuv : nullptr));
        // Copies the record with its plane pointers, not the samples.
        r.pictures.push_back(out);
        if (keep_yuv) r.yuv.push_back(std::move(yuv));
    }
    return r;
}

// The reference is valid only while dec lives.
inline h264::Decoder& internals(H264Decoder* dec) { return dec->d; }

}  // namespace h264test
