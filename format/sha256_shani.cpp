// SHA-256 compression with the x86 SHA extensions (SHA-NI), beside the portable code in
// sha256.cpp; chosen at run time only where CPUID reports them. Built with target
// attributes, so the rest of the program keeps the baseline instruction set.
#include "format/sha256.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>

namespace av {
namespace {

// The instructions keep the state as two vectors, ABEF and CDGH (A in the highest lane).
// Each group of four message words w[j] (j >= 4) comes from the four groups before it:
// sha256msg1 adds sigma0 of the next group, alignr supplies W[t-7], sha256msg2 adds sigma1.
__attribute__((target("sha,sse4.1")))
void blocks_shani(uint32_t state[8], const uint8_t* data, size_t blocks) {
    const __m128i bswap = _mm_set_epi64x(0x0c0d0e0f08090a0bll, 0x0405060700010203ll);
    __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
    __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
    const __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
    const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
    __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);
    for (; blocks > 0; blocks--, data += 64) {
        const __m128i abef_in = abef, cdgh_in = cdgh;
        __m128i w[16];
        for (int j = 0; j < 4; j++)
            w[j] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * j)), bswap);
#pragma GCC unroll 12
        for (int j = 4; j < 16; j++) {
            const __m128i t = _mm_add_epi32(_mm_sha256msg1_epu32(w[j - 4], w[j - 3]), _mm_alignr_epi8(w[j - 1], w[j - 2], 4));
            w[j] = _mm_sha256msg2_epu32(t, w[j - 1]);
        }
#pragma GCC unroll 16
        for (int j = 0; j < 16; j++) {
            __m128i msg = _mm_add_epi32(w[j], _mm_load_si128(reinterpret_cast<const __m128i*>(kSha256Round + 4 * j)));
            cdgh = _mm_sha256rnds2_epu32(cdgh, abef, msg);
            msg = _mm_shuffle_epi32(msg, 0x0E);
            abef = _mm_sha256rnds2_epu32(abef, cdgh, msg);
        }
        abef = _mm_add_epi32(abef, abef_in);
        cdgh = _mm_add_epi32(cdgh, cdgh_in);
    }
    const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    dcba = _mm_blend_epi16(feba, dchg, 0xF0);
    hgfe = _mm_alignr_epi8(dchg, feba, 8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), dcba);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), hgfe);
}

bool has_sha_extensions() {
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool ssse3 = c & (1u << 9), sse41 = c & (1u << 19);
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return ssse3 && sse41 && (b & (1u << 29));
}

}  // namespace

Sha256BlocksFn sha256_blocks_sha_extensions() {
    static const bool available = has_sha_extensions();
    return available ? blocks_shani : nullptr;
}

}  // namespace av

#else

namespace av {
Sha256BlocksFn sha256_blocks_sha_extensions() { return nullptr; }
}  // namespace av

#endif
