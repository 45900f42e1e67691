// The line kernel of the deinterlaced output mode: rebuilds one luma row of the field
// that is not kept (output row 2i + 1) from the kept rows around it and from the same rows
// of the previously delivered picture.
#pragma once

#include <cstdint>

namespace h264 {

// r[0..3]: picture rows 2i .. 2i + 3; p[0..3]: the same rows of the previous delivered
// luma. still: one 8-bit stillness counter per sample of this rebuilt row, read and
// updated (values stay 0..3). dst: the output row. width: samples per row, even and at
// least 4. No alignment is required; dst does not alias any input row.
using DeinterlaceLineFn = void (*)(uint8_t* dst, const uint8_t* const r[4], const uint8_t* const p[4],
                                   uint8_t* still, int width);

void deinterlace_line_c(uint8_t* dst, const uint8_t* const r[4], const uint8_t* const p[4],
                        uint8_t* still, int width);
// The portable kernel's work for the sample pair (x, x + 1), 2 <= x <= width - 4: the
// decisions are made at x and apply to both; SIMD kernels finish their rows with it.
void deinterlace_pair_c(uint8_t* dst, const uint8_t* const r[4], const uint8_t* const p[4], uint8_t* still,
                        int x);

}  // namespace h264
