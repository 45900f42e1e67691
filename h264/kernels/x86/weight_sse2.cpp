// SSE2 explicit weighted prediction (H.264 8.4.2.3.2) in place. With 8-bit samples and
// weights in -128..127, x * w + round lies in -32640..32449, so 16-bit lanes are exact.
#include <emmintrin.h>

#include <cstring>

#include "h264/kernels/x86/sets_x86.h"

namespace h264 {
namespace {

// Scales and offsets a predicted block where it lies, one row at a time. Each row is widened from
// bytes to 16-bit lanes, passed through weigh with constants set up once per block, then packed
// back with saturation, which does the clip to 0..255. A sample of 100 with weight 40, log2_denom
// 5 and offset 3 gives (4000 + 16) >> 5 = 125, then 128.
inline __m128i weigh(__m128i x16, __m128i w, __m128i round, __m128i shift, __m128i o) {
    __m128i v = _mm_add_epi16(_mm_mullo_epi16(x16, w), round);
    return _mm_add_epi16(_mm_sra_epi16(v, shift), o);
}

template <int W>
void weight(uint8_t* dst, ptrdiff_t stride, int h, int log2_denom, int wt, int offset) {
    const __m128i z = _mm_setzero_si128();
    const __m128i w = _mm_set1_epi16(static_cast<int16_t>(wt));
    const __m128i o = _mm_set1_epi16(static_cast<int16_t>(offset));
    // log2_denom 0 is x * w + o: no rounding term and no shift.
    const __m128i round = _mm_set1_epi16(static_cast<int16_t>(log2_denom >= 1 ? 1 << (log2_denom - 1) : 0));
    // The shift instruction takes one count for all lanes from the low half of a register, so the
    // denominator can be a run-time value.
    const __m128i shift = _mm_cvtsi32_si128(log2_denom);
    for (int y = 0; y < h; ++y, dst += stride) {
        if constexpr (W == 16) {
            __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst));
            __m128i lo = weigh(_mm_unpacklo_epi8(x, z), w, round, shift, o);
            __m128i hi = weigh(_mm_unpackhi_epi8(x, z), w, round, shift, o);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_packus_epi16(lo, hi));
        } else if constexpr (W == 8) {
            __m128i x = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(dst));
            __m128i lo = weigh(_mm_unpacklo_epi8(x, z), w, round, shift, o);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), _mm_packus_epi16(lo, lo));
        } else {
            // Only W bytes are read and written back, so pixels right of the block stay untouched;
            // at width 2 the zero start keeps the upper half of bits defined.
            int32_t bits = 0;
            std::memcpy(&bits, dst, W);
            __m128i lo = weigh(_mm_unpacklo_epi8(_mm_cvtsi32_si128(bits), z), w, round, shift, o);
            bits = _mm_cvtsi128_si32(_mm_packus_epi16(lo, lo));
            std::memcpy(dst, &bits, W);
        }
    }
}

}  // namespace

// The slot index runs from the widest block to the narrowest: 16, 8, 4, 2.
void init_weight_sse2(DecoderKernels* k) {
    k->weight[0] = weight<16>;
    k->weight[1] = weight<8>;
    k->weight[2] = weight<4>;
    k->weight[3] = weight<2>;
}

}  // namespace h264
