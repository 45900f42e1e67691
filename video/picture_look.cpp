/*
 * Two stateless mappings turn stream fields into display settings. The colour one picks a matrix
 * by its number, then a sample range. The aspect one prefers a stated sample ratio, then the
 * camera size table, then plain width to height, and gives 0:0 when a picture dimension is zero.
 */
#include "video/picture_look.h"

#include <numeric>

display::YuvColour yuv_colour_for(int matrix_coefficients, bool full_range) {
    bool bt709 = false;
    switch (matrix_coefficients) {
    case 1:       // BT.709
    case 7:       // SMPTE 240M: Kr 0.212, Kb 0.087, next to BT.709's 0.2126, 0.0722
    case 9:       // BT.2020 (Kr 0.2627, Kb 0.0593), nearer BT.709 than BT.601
    case 10:
        bt709 = true;
        break;
    default:      // 5, 6 (BT.601), 4 (FCC, near it), 2 (unspecified) and the rest
        break;
    }
    if (bt709) return full_range ? display::YuvColour::bt709_full : display::YuvColour::bt709_limited;
    return full_range ? display::YuvColour::bt601_full : display::YuvColour::bt601_limited;
}

namespace {

// Matches exact sizes only, each dimension full or halved on its own: 352 x 576 matches through
// 704 x 576.
bool is_4x3_camera_size(uint32_t w, uint32_t h) {
    static constexpr uint32_t kSizes[][2] = {{352, 288}, {704, 576}, {720, 576},
                                             {352, 240}, {704, 480}, {720, 480}};
    for (const auto& s : kSizes)
        for (uint32_t cw : {s[0], s[0] / 2})
            for (uint32_t ch : {s[1], s[1] / 2})
                if (w == cw && h == ch) return true;
    return false;
}

AspectRatio reduced(uint64_t w, uint64_t h) {
    if (w == 0 || h == 0) return {};
    const uint64_t g = std::gcd(w, h);
    w /= g, h /= g;
    // Keep both terms in 32 bits; the ratio barely moves.
    while (w > 0xFFFFFFFFull || h > 0xFFFFFFFFull) w >>= 1, h >>= 1;
    // The shifts can empty the smaller term: 2^33:1 becomes 2^31:0, which is returned as 0:0.
    if (w == 0 || h == 0) return {};
    return {uint32_t(w), uint32_t(h)};
}

}  // namespace

AspectRatio display_aspect_for(uint32_t width, uint32_t height, uint32_t sar_width,
                               uint32_t sar_height) {
    if (width == 0 || height == 0) return {};
    // A stated ratio beats the size table: 1:1 at 352 x 288 gives 11:9, not 4:3.
    if (sar_width != 0 && sar_height != 0)
        return reduced(uint64_t(width) * sar_width, uint64_t(height) * sar_height);
    if (is_4x3_camera_size(width, height)) return {4, 3};
    return reduced(width, height);
}
