// Test helpers: read a JPEG back with libjpeg as raw planes, and list its markers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct RawPlanes {
    int width = 0, height = 0;
    int components = 0;
    int h_samp[3] = {}, v_samp[3] = {};
    std::vector<uint8_t> y, u, v;  // w x h and (w / 2) x (h / 2), packed rows
};

// False when libjpeg reports an error (the message goes to *error).
bool decode_raw_planes(const std::string& path, RawPlanes* out, std::string* error);

struct JpegMarker {
    uint8_t code;                  // the byte after 0xFF
    std::vector<uint8_t> payload;  // segment contents after the length field
};
// Markers from SOI up to and including SOS, then EOI if the file ends with it.
std::vector<JpegMarker> list_markers(const std::vector<uint8_t>& file);

std::vector<uint8_t> read_file(const std::string& path);

// A limited-range I420 picture (w x h, packed rows) in the full range JFIF uses:
// Y 16..235 -> 0..255, chroma 16..240 -> 0..255 about 128.
std::vector<uint8_t> full_range_i420(const uint8_t* i420, int w, int h);
