/*
 * Rebuilds a missing row two samples at a time, either by averaging the current and previous
 * pictures or by interpolating between the kept rows above and below. The line function copies the
 * two border columns at each end from the row above and hands the rest to the pair function. The
 * choice depends on the counters in still, which must persist from one picture to the next.
 */
#include <cstdlib>

#include "h264/kernels/deinterlace.h"

namespace h264 {

void deinterlace_pair_c(uint8_t* dst, const uint8_t* const r[4], const uint8_t* const p[4], uint8_t* still, int x) {
    const uint8_t *r0 = r[0], *r1 = r[1], *r2 = r[2], *r3 = r[3];
    const uint8_t *p0 = p[0], *p1 = p[1], *p2 = p[2], *p3 = p[3];
    auto texture = [x](const uint8_t* a, const uint8_t* b) {
        return std::abs(a[x] - b[x]) + std::abs(a[x] - a[x + 1]) > 44;
    };
    int threshold = texture(r1, r3) || texture(r0, r2) || texture(p1, p3) || texture(p0, p2) ? 130 : 40;
    // Four samples are summed per field, so threshold 40 means a net change of 10 per sample.
    int m1 = std::abs(r1[x] + r1[x + 1] + r3[x] + r3[x + 1] - p1[x] - p1[x + 1] - p3[x] - p3[x + 1]);
    int m2 = std::abs(r0[x] + r0[x + 1] + r2[x] + r2[x + 1] - p0[x] - p0[x + 1] - p2[x] - p2[x + 1]);
    if (m1 < threshold && m2 < threshold) {
        if (still[x] > 2) {
            // Still for three pictures: weave the field with the previous picture.
            dst[x] = static_cast<uint8_t>((r1[x] + p1[x] + 1) >> 1);
            dst[x + 1] = static_cast<uint8_t>((r1[x + 1] + p1[x + 1] + 1) >> 1);
            return;
        }
        still[x]++;
        still[x + 1]++;
    } else {
        still[x] = still[x + 1] = 0;
    }
    for (int s = x; s <= x + 1; s++) {
        int g = std::abs(r0[s + 1] - r2[s - 1]);
        int v = std::abs(r0[s] - r2[s]);
        int dd = std::abs(r0[s - 1] - r2[s + 1]);
        // A diagonal must be strictly better than the vertical difference; if both diagonals tie
        // below it, -1 wins.
        int dir = dd < (g < v ? g : v) ? 1 : g < v ? -1 : 0;
        dst[s] = static_cast<uint8_t>((r0[s - dir] + r2[s + dir] + 1) >> 1);
    }
}

void deinterlace_line_c(uint8_t* dst, const uint8_t* const r[4], const uint8_t* const p[4],
                        uint8_t* still, int width) {
    const uint8_t* r0 = r[0];
    dst[0] = r0[0];
    dst[1] = r0[1];
    dst[width - 2] = r0[width - 2];
    dst[width - 1] = r0[width - 1];
    // The last pair starts at width - 4, because the pair code reads columns x - 1 to x + 2.
    for (int x = 2; x + 1 <= width - 3; x += 2) deinterlace_pair_c(dst, r, p, still, x);
}

}  // namespace h264
