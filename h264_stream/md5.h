// A small MD5 (RFC 1321) for per-picture hashes in tools and tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace h264 {

class Md5 {
public:
    Md5();
    void update(const uint8_t* data, size_t size);
    std::string hex();  // finishes the digest: lowercase, 32 characters

private:
    void block(const uint8_t* p);
    uint32_t h_[4];
    uint64_t bytes_ = 0;
    uint8_t buf_[64];
    size_t used_ = 0;
};

// MD5 of the cropped I420 planes of a delivered picture, rows packed at the cropped width;
// appends those bytes to yuv when it is not null.
struct H264OutputPictureView {
    const uint8_t *y, *u, *v;
    int width, height, luma_stride, chroma_stride;
    int crop_left, crop_right, crop_top, crop_bottom;
};
std::string cropped_md5(const H264OutputPictureView& p, std::string* yuv = nullptr);

}  // namespace h264
