// `--bench`: times every kernel of the machine's best level that differs from the portable
// one and prints nanoseconds per call and the ratio portable / SIMD (median of 5 runs).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>

#include "kernel_check.h"

#if defined(__x86_64__)
#include "h264/kernels/x86/init_x86.h"
#endif

using namespace kcheck;
using h264::DecoderKernels;

namespace {

// Median nanoseconds per call of fn over `calls` calls, 5 runs.
double time_ns(const std::function<void(int)>& fn, int calls) {
    // Each run gives a mean over `calls` calls, and the middle of five sorted runs is returned.
    // Runs of 10, 11, 11, 12 and 90 ns give 11, where their mean would be 26.8. `calls` must be
    // above zero.
    double runs[5];
    for (double& t : runs) {
        auto t0 = std::chrono::steady_clock::now();
        // The call through std::function is part of the measured time for both tables, which pulls
        // the ratio of very short kernels towards 1.
        for (int i = 0; i < calls; ++i) fn(i);
        auto t1 = std::chrono::steady_clock::now();
        t = std::chrono::duration<double, std::nano>(t1 - t0).count() / calls;
    }
    std::sort(runs, runs + 5);
    return runs[2];
}

// The ratio printed from a row is ref_ns / got_ns, so a value above 1 means the SIMD kernel is
// faster.
struct Row {
    std::string name;
    double ref_ns, got_ns;
};

void print(const std::vector<Row>& rows) {
    std::printf("%-26s %12s %12s %8s\n", "kernel", "portable ns", "simd ns", "ratio");
    std::vector<double> ratios;
    for (const Row& r : rows) {
        std::printf("%-26s %12.1f %12.1f %8.2f\n", r.name.c_str(), r.ref_ns, r.got_ns, r.ref_ns / r.got_ns);
        ratios.push_back(r.ref_ns / r.got_ns);
    }
    // With no rows there is no middle element to read.
    if (!ratios.empty()) {
        std::sort(ratios.begin(), ratios.end());
        // For an even count this is the upper of the two middle values: ratios 1, 2, 3, 4 give 3.
        std::printf("median ratio portable/simd over %zu kernels: %.2f\n", ratios.size(), ratios[ratios.size() / 2]);
    }
}

}  // namespace

TEST(KernelBench, BestLevelAgainstPortable) {
    // main() already filters this test out of a default run; the skip covers a run whose own gtest
    // filter selects it.
    if (!bench_mode()) GTEST_SKIP() << "timing runs only with --bench";
#if defined(__x86_64__)
    const int level = h264::detect_cpu_level();  // PELMAR_CPU_LEVEL=4 times the SSE2 set
#else
    const int level = 0;
#endif
    std::printf("processor level %d\n", level);
    const DecoderKernels ref = portable_table(), got = level_table(level);
    Rng r(seed());
    Plane src(64, 64), dst(64, 64);
    src.randomize(r);
    dst.randomize(r);
    std::vector<Row> rows;
    // Times one call shape on both tables, the portable one first. The lambdas may hold references
    // to locals because they are run to completion before add() returns.
    auto add = [&](const std::string& name, const std::function<void(const DecoderKernels&, int)>& call, int calls) {
        rows.push_back({name, time_ns([&](int i) { call(ref, i); }, calls), time_ns([&](int i) { call(got, i); }, calls)});
    };
    static const int kLw[3] = {16, 8, 4};
    for (int pos = 0; pos < 16; ++pos)
        for (int wi = 0; wi < 3; ++wi) {
            // Equal addresses mean the level uses the portable kernel here, and timing it would
            // compare a function with itself.
            if (got.mc_luma[pos][wi] == ref.mc_luma[pos][wi]) continue;
            const int h = kLw[wi];
            add("mc_luma[" + std::to_string(pos) + "] " + std::to_string(kLw[wi]) + "x" + std::to_string(h),
                [&, pos, wi, h](const DecoderKernels& k, int i) {
                    // The source start moves through offsets 0 to 7, so the mean covers aligned
                    // and unaligned loads; the destination stays in place.
                    k.mc_luma[pos][wi](dst.origin(), dst.stride(), src.origin() + (i & 7), src.stride(), h);
                },
                20000);
        }
    static const int kCw[3] = {8, 4, 2};
    for (int wi = 0; wi < 3; ++wi)
        if (got.mc_chroma[wi] != ref.mc_chroma[wi])
            add("mc_chroma " + std::to_string(kCw[wi]) + "x" + std::to_string(kCw[wi]),
                [&, wi](const DecoderKernels& k, int i) {
                    // Both fractions are nonzero, so the interpolation in two directions is timed
                    // and not the plain copy of a full-sample vector.
                    k.mc_chroma[wi](dst.origin(), dst.stride(), src.origin() + (i & 7), src.stride(), kCw[wi], 3, 5);
                },
                20000);
    static const int kWw[4] = {16, 8, 4, 2};
    for (int wi = 0; wi < 4; ++wi)
        if (got.weight[wi] != ref.weight[wi])
            add("weight " + std::to_string(kWw[wi]) + "x" + std::to_string(std::max(2, kWw[wi])),
                [&, wi](const DecoderKernels& k, int) {
                    // The kernel works in place, so each call takes the output of the call before
                    // as its input. The arguments after the height are the denominator exponent,
                    // weight and offset: 33 / 2^5 is close to 1 but still needs the
                    // multiplication.
                    k.weight[wi](dst.origin(), dst.stride(), std::max(2, kWw[wi]), 5, 33, -3);
                },
                20000);
    alignas(16) int16_t coeffs[16], dc[16], block[256];
    const int16_t sample[16] = {120, -31, 4, 0, 17, 9, 0, 0, -5, 0, 0, 0, 2, 0, 0, 0};
    if (got.idct4x4_add != ref.idct4x4_add)
        add("idct4x4_add", [&](const DecoderKernels& k, int) {
            // The transform zeroes its coefficients, so they are loaded again for each call;
            // without this, later calls would time an all-zero block. The copy is part of both
            // figures.
            std::memcpy(coeffs, sample, sizeof coeffs);
            k.idct4x4_add(dst.origin(), dst.stride(), coeffs);
        }, 50000);
    if (got.idct4x4_dc_add != ref.idct4x4_dc_add)
        add("idct4x4_dc_add", [&](const DecoderKernels& k, int) {
            coeffs[0] = 300;
            k.idct4x4_dc_add(dst.origin(), dst.stride(), coeffs);
        }, 50000);
    if (got.luma_dc_dequant != ref.luma_dc_dequant)
        add("luma_dc_dequant", [&](const DecoderKernels& k, int) {
            // The DC values are restored for each call for the same reason as the coefficients
            // above; 28 is the quantiser.
            std::memcpy(dc, sample, sizeof dc);
            k.luma_dc_dequant(block, dc, 28);
        }, 50000);
    for (int m = 0; m < h264::kI4KernelCount; ++m)
        if (got.pred4x4[m] != ref.pred4x4[m])
            add("pred4x4[" + std::to_string(m) + "]", [&, m](const DecoderKernels& k, int) {
                // The third argument points at the four samples above and to the right of the
                // block. Prediction reads the neighbours and writes inside the block, so repeated
                // calls see unchanged input.
                k.pred4x4[m](dst.origin(), dst.stride(), dst.origin() - dst.stride() + 4);
            }, 50000);
    for (int m = 0; m < h264::kIbKernelCount; ++m) {
        if (got.pred16x16[m] != ref.pred16x16[m])
            add("pred16x16[" + std::to_string(m) + "]",
                [&, m](const DecoderKernels& k, int) { k.pred16x16[m](dst.origin(), dst.stride()); }, 20000);
        if (got.pred_chroma[m] != ref.pred_chroma[m])
            add("pred_chroma[" + std::to_string(m) + "]",
                [&, m](const DecoderKernels& k, int) { k.pred_chroma[m](dst.origin(), dst.stride()); }, 20000);
    }
    // Deblocking on a smooth area with a step, so the filters do their full work. The
    // chroma kernels filter the same edge of two planes (the second a copy of the first).
    Plane edge(64, 64);
    const int m = edge.margin();
    // Fills the margins and the alignment padding too. Beside the vertical edge the values are 105
    // or 106 on the left and 111 or 112 on the right: the step is at most 7, below the alpha of
    // 40, and neighbours on one side differ by at most 1, below the beta of 8, so no line is left
    // unfiltered.
    for (int y = -m; y < edge.height() + m; ++y)
        for (int x = -m; x < int(edge.stride()) - m; ++x)
            edge.at(x, y) = static_cast<uint8_t>(100 + (x >= 16 ? 6 : 0) + (y >= 16 ? 5 : 0) + ((x * 3 + y) & 1));
    const Plane edge_in = edge;
    Plane edge2 = edge;
    const int8_t tc0[4] = {-1, 1, 3, 4};  // tC0 by bS
    // One strength per byte, the lowest byte for the first segment: 2, 3, 1, 3. None is 0, so no
    // segment is skipped, and tc0 supplies 3, 4, 1, 4.
    const uint32_t bs = 0x03010302;
    // Gives luma kernels (one plane) and chroma kernels (two planes) one signature, so a single
    // loop can time them; luma entries ignore the second pointer.
    struct D {
        const char* name;
        bool differs;
        std::function<void(const DecoderKernels&, uint8_t*, uint8_t*, ptrdiff_t)> run;
    };
    const D ds[] = {
        {"luma_v", got.luma_v != ref.luma_v,
         [&](const DecoderKernels& k, uint8_t* p, uint8_t*, ptrdiff_t s) { k.luma_v(p, s, 40, 8, tc0, bs); }},
        {"luma_h", got.luma_h != ref.luma_h,
         [&](const DecoderKernels& k, uint8_t* p, uint8_t*, ptrdiff_t s) { k.luma_h(p, s, 40, 8, tc0, bs); }},
        {"chroma_v (Cb + Cr)", got.chroma_v != ref.chroma_v,
         [&](const DecoderKernels& k, uint8_t* p, uint8_t* p2, ptrdiff_t s) { k.chroma_v(p, p2, s, 40, 8, tc0, bs); }},
        {"chroma_h (Cb + Cr)", got.chroma_h != ref.chroma_h,
         [&](const DecoderKernels& k, uint8_t* p, uint8_t* p2, ptrdiff_t s) { k.chroma_h(p, p2, s, 40, 8, tc0, bs); }},
        {"luma_intra_v", got.luma_intra_v != ref.luma_intra_v,
         [&](const DecoderKernels& k, uint8_t* p, uint8_t*, ptrdiff_t s) { k.luma_intra_v(p, s, 40, 8); }},
        {"luma_intra_h", got.luma_intra_h != ref.luma_intra_h,
         [&](const DecoderKernels& k, uint8_t* p, uint8_t*, ptrdiff_t s) { k.luma_intra_h(p, s, 40, 8); }},
        {"chroma_intra_v (Cb + Cr)", got.chroma_intra_v != ref.chroma_intra_v,
         [&](const DecoderKernels& k, uint8_t* p, uint8_t* p2, ptrdiff_t s) { k.chroma_intra_v(p, p2, s, 40, 8); }},
        {"chroma_intra_h (Cb + Cr)", got.chroma_intra_h != ref.chroma_intra_h,
         [&](const DecoderKernels& k, uint8_t* p, uint8_t* p2, ptrdiff_t s) { k.chroma_intra_h(p, p2, s, 40, 8); }},
    };
    for (const D& d : ds) {
        if (!d.differs) continue;
        add(d.name, [&](const DecoderKernels& k, int i) {
            // Restoring replaces the planes' storage as well as their contents, so the pointers
            // below must be taken after it. The cost of the two copies is spread over 256 calls.
            if ((i & 255) == 0) edge = edge2 = edge_in;  // keep the edge unfiltered most of the time
            d.run(k, &edge.at(16, 16), &edge2.at(16, 16), edge.stride());
        }, 50000);
    }
    if (got.deinterlace_line != ref.deinterlace_line) {
        // Eight rows of 720 samples: rr takes rows 0 to 3 and pp rows 4 to 7, the latter starting
        // at 4 * 720 = 2880. The `still` counters start at zero and carry over from call to call.
        std::vector<uint8_t> rowsbuf(8 * 720), still(720), out(720);
        for (size_t i = 0; i < rowsbuf.size(); ++i) rowsbuf[i] = static_cast<uint8_t>(r.g() & 63);
        const uint8_t* rr[4] = {&rowsbuf[0], &rowsbuf[720], &rowsbuf[1440], &rowsbuf[2160]};
        const uint8_t* pp[4] = {&rowsbuf[2880], &rowsbuf[3600], &rowsbuf[4320], &rowsbuf[5040]};
        add("deinterlace_line 720", [&](const DecoderKernels& k, int) {
            k.deinterlace_line(out.data(), rr, pp, still.data(), 720);
        }, 5000);
    }
    print(rows);
    EXPECT_FALSE(rows.empty()) << "no kernel of level " << level << " differs from the portable one";
}
