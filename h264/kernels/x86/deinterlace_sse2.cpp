// SSE2 line kernel of the deinterlaced output mode: eight samples (four pairs) per step on
// 16-bit lanes; the decisions of a pair are made at its first sample and copied to the
// second, as the portable kernel does. The tail that does not fill a step runs scalar.
#include <emmintrin.h>


#include "h264/kernels/deinterlace.h"
#include "h264/kernels/x86/sets_x86.h"

namespace h264 {
namespace {

inline __m128i ld(const uint8_t* p) {
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
}
inline __m128i absdiff(__m128i a, __m128i b) { return _mm_max_epi16(_mm_sub_epi16(a, b), _mm_sub_epi16(b, a)); }
inline __m128i abs16(__m128i a) { return _mm_max_epi16(a, _mm_sub_epi16(_mm_setzero_si128(), a)); }
// Lane 2k's value in lanes 2k and 2k + 1.
inline __m128i pair_first(__m128i v) {
    v = _mm_shufflelo_epi16(v, _MM_SHUFFLE(2, 2, 0, 0));
    return _mm_shufflehi_epi16(v, _MM_SHUFFLE(2, 2, 0, 0));
}
inline __m128i blend(__m128i m, __m128i a, __m128i b) { return _mm_or_si128(_mm_and_si128(m, a), _mm_andnot_si128(m, b)); }

void deinterlace_line(uint8_t* dst, const uint8_t* const r[4], const uint8_t* const p[4], uint8_t* still, int width) {
    const uint8_t *r0 = r[0], *r1 = r[1], *r2 = r[2], *r3 = r[3];
    const uint8_t *p0 = p[0], *p1 = p[1], *p2 = p[2], *p3 = p[3];
    dst[0] = r0[0];
    dst[1] = r0[1];
    dst[width - 2] = r0[width - 2];
    dst[width - 1] = r0[width - 1];
    const __m128i k44 = _mm_set1_epi16(44), k130 = _mm_set1_epi16(130), k40 = _mm_set1_epi16(40);
    const __m128i k2 = _mm_set1_epi16(2), one = _mm_set1_epi16(1);
    int x = 2;
    // Eight samples x .. x + 7 read x - 1 .. x + 8, all inside the row while x + 7 <= width - 3.
    for (; x + 7 <= width - 3; x += 8) {
        __m128i R0 = ld(r0 + x), R1 = ld(r1 + x), R2 = ld(r2 + x), R3 = ld(r3 + x);
        __m128i P0 = ld(p0 + x), P1 = ld(p1 + x), P2 = ld(p2 + x), P3 = ld(p3 + x);
        __m128i R0n = ld(r0 + x + 1), R1n = ld(r1 + x + 1), R2n = ld(r2 + x + 1), R3n = ld(r3 + x + 1);
        __m128i P0n = ld(p0 + x + 1), P1n = ld(p1 + x + 1), P2n = ld(p2 + x + 1), P3n = ld(p3 + x + 1);
        auto texture = [&](__m128i a, __m128i an, __m128i b) {
            return _mm_cmpgt_epi16(_mm_add_epi16(absdiff(a, b), absdiff(a, an)), k44);
        };
        __m128i tex = _mm_or_si128(_mm_or_si128(texture(R1, R1n, R3), texture(R0, R0n, R2)),
                                   _mm_or_si128(texture(P1, P1n, P3), texture(P0, P0n, P2)));
        __m128i thr = blend(tex, k130, k40);
        __m128i m1 = abs16(_mm_sub_epi16(_mm_add_epi16(_mm_add_epi16(R1, R1n), _mm_add_epi16(R3, R3n)),
                                         _mm_add_epi16(_mm_add_epi16(P1, P1n), _mm_add_epi16(P3, P3n))));
        __m128i m2 = abs16(_mm_sub_epi16(_mm_add_epi16(_mm_add_epi16(R0, R0n), _mm_add_epi16(R2, R2n)),
                                         _mm_add_epi16(_mm_add_epi16(P0, P0n), _mm_add_epi16(P2, P2n))));
        __m128i calm = pair_first(_mm_and_si128(_mm_cmplt_epi16(m1, thr), _mm_cmplt_epi16(m2, thr)));
        __m128i st = ld(still + x);
        __m128i weave = _mm_and_si128(calm, pair_first(_mm_cmpgt_epi16(st, k2)));
        // Counters: +1 when calm but not yet still, 0 when moving, unchanged when woven.
        __m128i inc = _mm_andnot_si128(weave, calm);
        __m128i nst = blend(calm, _mm_add_epi16(st, _mm_and_si128(inc, one)), _mm_setzero_si128());
        _mm_storel_epi64(reinterpret_cast<__m128i*>(still + x), _mm_packus_epi16(nst, nst));
        // Spatial rule per sample.
        __m128i R0m = ld(r0 + x - 1), R2m = ld(r2 + x - 1);
        __m128i g = absdiff(R0n, R2m), v = absdiff(R0, R2), d = absdiff(R0m, R2n);
        __m128i right = _mm_cmplt_epi16(d, _mm_min_epi16(g, v));              // dir +1
        __m128i left = _mm_andnot_si128(right, _mm_cmplt_epi16(g, v));         // dir -1
        __m128i sp = _mm_avg_epu16(R0, R2);
        sp = blend(right, _mm_avg_epu16(R0m, R2n), sp);
        sp = blend(left, _mm_avg_epu16(R0n, R2m), sp);
        __m128i out = blend(weave, _mm_avg_epu16(R1, P1), sp);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + x), _mm_packus_epi16(out, out));
    }
    for (; x + 1 <= width - 3; x += 2) deinterlace_pair_c(dst, r, p, still, x);
}

}  // namespace

void init_deinterlace_sse2(DecoderKernels* k) { k->deinterlace_line = deinterlace_line; }

}  // namespace h264
