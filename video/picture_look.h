// How a decoded picture is to be shown, from what its stream says about it: the YUV to
// RGB conversion (matrix and sample range) and the display aspect ratio.
#pragma once

#include <cstdint>

#include "platform/display/display.h"

// matrix_coefficients of H.264 Table E-5 (2 when the stream gives none) and
// video_full_range_flag. BT.709 for 1, and for the matrices closer to it than to BT.601
// (7 SMPTE 240M, 9 and 10 BT.2020); BT.601 for every other value.
display::YuvColour yuv_colour_for(int matrix_coefficients, bool full_range);

struct AspectRatio {
    uint32_t width = 0, height = 0;  // reduced; 0:0 fills the area
};

// The display aspect ratio of a width x height picture with the sample aspect ratio
// sar_width:sar_height (0:0 when the stream gives none). Without one, samples are
// square, except for the 4:3 camera sizes with non-square samples (352 x 288,
// 704 x 576, 720 x 576, 352 x 240, 704 x 480, 720 x 480, and each of them with its
// width, its height or both halved), which are shown at 4:3.
AspectRatio display_aspect_for(uint32_t width, uint32_t height, uint32_t sar_width,
                               uint32_t sar_height);
