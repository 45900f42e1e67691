// Storing a vertical chroma edge's filtered p0 and q0 (two bytes per row), shared by the
// SSE2 and AVX2 deblocking files. SSE2 intrinsics only; internal to each file.
#pragma once

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace h264 {
namespace {

// Row k of an edge: the 16-bit lane k of pq holds p0 (low byte) and q0.
template <int K>
inline void store_pair(uint8_t* pix, ptrdiff_t stride, __m128i pq) {
    uint16_t two = static_cast<uint16_t>(_mm_extract_epi16(pq, K));
    std::memcpy(pix - 1 + K * stride, &two, 2);
}
inline void store_pairs(uint8_t* pix, ptrdiff_t stride, __m128i pq) {
    store_pair<0>(pix, stride, pq);
    store_pair<1>(pix, stride, pq);
    store_pair<2>(pix, stride, pq);
    store_pair<3>(pix, stride, pq);
    store_pair<4>(pix, stride, pq);
    store_pair<5>(pix, stride, pq);
    store_pair<6>(pix, stride, pq);
    store_pair<7>(pix, stride, pq);
}

}  // namespace
}  // namespace h264
