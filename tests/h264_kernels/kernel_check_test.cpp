// Every kernel of an x86 set that differs from the portable one must give the portable
// kernel's bytes on random valid inputs, write nothing outside its output, leave its
// inputs as the contract says (coefficients zeroed) and not depend on samples outside its
// read window. Each level must install exactly the kernels its table names; levels the
// machine lacks are skipped.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <set>
#include <vector>

#include "kernel_check.h"

#if defined(__x86_64__)
#include "h264/kernels/x86/init_x86.h"
#endif

using namespace kcheck;
using h264::DecoderKernels;

namespace {

// Runs kernels beside their portable counterparts on equal valid input and compares whole buffers
// afterwards. SetUp() loads three tables: ref_ (portable), got_ (this level) and below_ (the next
// lower level). Most tests take only slots where got_ and below_ differ, so a kernel is checked at
// the level that introduces it. The usual round fills plane a, copies it to b, scrambles b outside
// the permitted read area, keeps a snapshot of b, runs ref_ on a and got_ on b, and calls
// compare(). check_installed() separately matches the changed slots against kExpected.
constexpr int kCases = 300;  // random inputs per kernel and level
// Contains no point, so compare() with it demands that the whole plane is unchanged.
constexpr Rect kNothing{0, 0, 0, 0};

int machine_level() {
#if defined(__x86_64__)
    // This is the machine's own level, without the cap of PELMAR_CPU_LEVEL, so that variable does
    // not make tests skip.
    return h264::machine_cpu_level();
#else
    // Below every entry of levels(), so all levels are skipped on other processors.
    return 0;
#endif
}

// The kernels each level installs over the table of the level below it. A level the
// machine has must install every kernel named here and no other, so a lost or partial
// initialisation fails instead of leaving nothing to compare.
struct Expected {
    int level;
    std::vector<const char*> names;  // "[a-b]" stands for every index from a to b
};
// Names follow slots(): the last bracket of an interpolation or weight kernel is its width, so
// "weight[16]" is array index 0. Level 6 starts at mc_luma[1] because position 0 keeps the kernel
// of level 4. An empty list is a claim too: level 5 must then change nothing.
const Expected kExpected[] = {
    {4,
     {"mc_luma[0-15][16]", "mc_luma[0-15][8]", "mc_luma[0-15][4]", "mc_chroma[8]", "mc_chroma[4]", "mc_chroma[2]",
      "weight[16]", "weight[8]", "weight[4]", "weight[2]", "idct4x4_add",
      "idct4x4_dc_add", "luma_dc_dequant", "pred4x4[3-8]", "pred16x16[0-6]", "pred_chroma[0-6]", "luma_v", "luma_h",
      "luma_intra_v", "luma_intra_h", "chroma_v", "chroma_h", "chroma_intra_v", "chroma_intra_h",
      "deinterlace_line"}},
    {5, {}},  // SSE3 brings nothing these kernels use
    {6,
     {"mc_luma[1-15][16]", "mc_chroma[8]", "mc_chroma[4]", "mc_chroma[2]", "weight[16]", "weight[8]", "luma_v",
      "luma_h", "luma_intra_v", "luma_intra_h", "chroma_v", "chroma_h", "chroma_intra_v", "chroma_intra_h"}},
};

// Returns an empty set for a level without an entry, which makes every changed slot an error in
// check_installed().
std::set<std::string> expected_at(int level) {
    std::set<std::string> out;
    for (const Expected& e : kExpected)
        if (e.level == level)
            for (const char* pattern : e.names)
                for (std::string& n : expand(pattern)) out.insert(n);
    return out;
}

class KernelCheck : public testing::TestWithParam<Level> {
protected:
    // A skip here also keeps the test body from running, so kernels with instructions the
    // processor lacks are never called.
    void SetUp() override {
        if (machine_level() < GetParam().value)
            GTEST_SKIP() << "this machine has no processor level " << GetParam().value << " (" << GetParam().name
                         << "); its kernels are not checked";
        ref_ = portable_table();
        got_ = level_table(GetParam().value);
        // The kernels new at this level are checked here; the rest were checked below it.
        below_ = ref_;
        // The last lower level wins, which relies on levels() being ascending: level 6 loads the
        // table of 4 and then that of 5, while level 4 finds none and keeps the portable table.
        for (const Level& lower : levels())
            if (lower.value < GetParam().value) below_ = level_table(lower.value);
    }
    // Each kernel draws from its own sequence, so adding or skipping one kernel does not change
    // the inputs of the others.
    Rng rng(const std::string& kernel) const { return Rng(case_seed(kernel, GetParam().value)); }
    // Fails for each kernel of the family (every family for "") that the table names at
    // this level but the initialisation left as it was below, and for each one it changed
    // without the table naming it.
    void check_installed(const std::string& family) const {
        const std::set<std::string> want = expected_at(GetParam().value);
        // Both lists come from slots() and therefore have the same order, which allows the
        // comparison by index.
        const std::vector<Slot> got = slots(got_), below = slots(below_);
        for (size_t i = 0; i < got.size(); ++i) {
            if (!family.empty() && got[i].family != family) continue;
            // Change is measured against below_, not ref_: at level 6 a kernel inherited from
            // level 4 differs from the portable one and still counts as unchanged.
            const bool named = want.count(got[i].name) != 0, changed = got[i].fn != below[i].fn;
            EXPECT_FALSE(named && !changed) << GetParam().name << " installs no kernel of its own for " << got[i].name;
            EXPECT_FALSE(changed && !named)
                << GetParam().name << " installs " << got[i].name << ", which its table of expected kernels does not name";
        }
    }
    DecoderKernels ref_{}, got_{}, below_{};
};

// Sample patterns: plain noise, extremes only (clipping and overflow), smooth ramps.
void fill_pattern(Plane& p, Rng& r) {
    p.randomize(r);
    // Mode 0 keeps the noise already written; modes 1 to 3 replace it with extremes, values close
    // to one base, or a ramp.
    int mode = r.uniform(0, 3);
    if (mode == 0) return;
    const int m = p.margin();
    int base = r.uniform(0, 255), amp = r.uniform(0, 12);
    for (int y = -m; y < p.height() + m; ++y)
        for (int x = -m; x < int(p.stride()) - m; ++x) {
            // The ramp rises by 7 per column and 3 per row and wraps at 256, which adds a hard
            // jump to an otherwise smooth area.
            int v;
            if (mode == 1) v = r.coin() ? 255 : 0;
            else if (mode == 2) v = base + r.uniform(-amp, amp);
            else v = (x * 7 + y * 3 + base) & 255;
            // Only the values around a base can leave the range: base 250 plus 12 is 262 and is
            // stored as 255.
            p.origin()[y * p.stride() + x] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
        }
}

// ---- inter prediction -----------------------------------------------------------------

TEST_P(KernelCheck, LumaInterpolation) {
    // Comes first because the loop skips unchanged slots: a kernel that failed to install would
    // otherwise go unnoticed.
    check_installed("mc_luma");
    static const int kW[3] = {16, 8, 4};
    for (int pos = 0; pos < 16; ++pos)
        for (int wi = 0; wi < 3; ++wi) {
            // The slot still holds the kernel of the level below, which has its own run of this
            // test.
            if (got_.mc_luma[pos][wi] == below_.mc_luma[pos][wi]) continue;
            const int w = kW[wi];
            std::string name = "mc_luma[" + std::to_string(pos) + "][" + std::to_string(w) + "]";
            Rng r = rng(name);
            for (int c = 0; c < kCases / 2; ++c) {
                // Heights that go with each width: 8 or 16 for width 16; 4, 8 or 16 for width 8; 4
                // or 8 for width 4.
                const int h = (w == 16) ? (r.coin() ? 16 : 8) : (w == 8 ? 4 << r.uniform(0, 2) : 4 << r.uniform(0, 1));
                const int off = r.uniform(0, 15);  // any source alignment
                // The 16 extra columns leave room for the largest offset of 15, and the plane's
                // margin holds the filter's extra samples.
                Plane src(w + 16, h), dst_a(w, h);
                fill_pattern(src, r);
                Plane src_b = src;
                // The six-tap window only in the directions that filter.
                const int xf = pos & 3, yf = pos >> 2;
                // The low two bits of pos are the horizontal fraction and the next two the
                // vertical one. Position 6 has fractions 2 and 1, so a 16-wide block may read 16 +
                // 5 columns and h + 5 rows; position 0 may read only the block itself.
                const Rect window{off - (xf ? 2 : 0), yf ? -2 : 0, off + w + (xf ? 3 : 0), h + (yf ? 3 : 0)};
                // From here the two sources agree only inside the window, so a result that depends
                // on any other sample differs between the two runs.
                src_b.scramble_outside(r, window);
                dst_a.randomize(r);
                Plane dst_b = dst_a;
                dst_b.randomize(r);  // the destination is never read
                // The snapshots must follow the last change to the inputs, as compare() uses them
                // to find stray writes.
                const Plane src_b_in = src_b, dst_b_in = dst_b;
                ref_.mc_luma[pos][wi](dst_a.origin(), dst_a.stride(), src.origin() + off, src.stride(), h);
                got_.mc_luma[pos][wi](dst_b.origin(), dst_b.stride(), src_b.origin() + off, src_b.stride(), h);
                std::string e = compare(dst_a, dst_b_in, dst_b, Rect{0, 0, w, h});
                // The source must come back unchanged. With kNothing the first argument is never
                // consulted.
                if (e.empty()) e = compare(src_b_in, src_b_in, src_b, kNothing);
                ASSERT_EQ(e, "") << name << " h " << h << " case " << c << " seed " << seed();
            }
        }
}

TEST_P(KernelCheck, ChromaInterpolation) {
    check_installed("mc_chroma");
    static const int kW[3] = {8, 4, 2};
    for (int wi = 0; wi < 3; ++wi) {
        if (got_.mc_chroma[wi] == below_.mc_chroma[wi]) continue;
        const int w = kW[wi];
        std::string name = "mc_chroma[" + std::to_string(w) + "]";
        Rng r = rng(name);
        for (int c = 0; c < kCases; ++c) {
            // Heights 2, 4 and 8.
            const int h = 2 << r.uniform(0, 2);
            // Zero is forced in a quarter of the draws, so each fraction is 0 in 11 of 32 cases.
            // Both are then 0 in about 12 percent of the cases instead of 1 in 64, which exercises
            // the full-sample path often enough.
            const int mx = r.uniform(0, 3) ? r.uniform(0, 7) : 0, my = r.uniform(0, 3) ? r.uniform(0, 7) : 0;
            const int off = r.uniform(0, 15);
            // One row beyond the block, since interpolation between rows reads the row below the
            // last.
            Plane src(w + 16, h + 1), dst_a(w, h);
            fill_pattern(src, r);
            Plane src_b = src;
            // One nonzero fraction is enough to permit both the extra column and the extra row: mx
            // 3 with my 0 still allows w + 1 by h + 1 samples.
            const int extra = (mx | my) ? 1 : 0;  // a full-sample vector reads the block alone
            src_b.scramble_outside(r, Rect{off, 0, off + w + extra, h + extra});
            dst_a.randomize(r);
            Plane dst_b = dst_a;
            dst_b.randomize(r);
            const Plane dst_b_in = dst_b;
            ref_.mc_chroma[wi](dst_a.origin(), dst_a.stride(), src.origin() + off, src.stride(), h, mx, my);
            got_.mc_chroma[wi](dst_b.origin(), dst_b.stride(), src_b.origin() + off, src_b.stride(), h, mx, my);
            ASSERT_EQ(compare(dst_a, dst_b_in, dst_b, Rect{0, 0, w, h}), "")
                << name << " h " << h << " mx " << mx << " my " << my << " case " << c << " seed " << seed();
        }
    }
}

// A block whose window ends at the last byte before an inaccessible page: a kernel that
// loads beyond its window faults here.
TEST_P(KernelCheck, InterpolationStaysInsideItsWindow) {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    uint8_t* mem = static_cast<uint8_t*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(mem, MAP_FAILED);
    // Only reads past the end of a window fault. Memory in front of it stays accessible, and
    // dependence on samples there is left to the scrambled planes of the two tests above.
    ASSERT_EQ(mprotect(mem + page, page, PROT_NONE), 0);
    for (size_t i = 0; i < page; ++i) mem[i] = static_cast<uint8_t>(i * 37 + (i >> 5));
    alignas(16) uint8_t dst[16 * 16], want[16 * 16];
    static const int kLw[3] = {16, 8, 4}, kCw[3] = {8, 4, 2};
    for (int wi = 0; wi < 3; ++wi)
        for (int pos = 0; pos < 16; ++pos) {
            // The position's window with its width as stride: its last byte is mem[page - 1].
            const int w = kLw[wi], h = w == 16 ? 16 : 8, xf = pos & 3, yf = pos >> 2;
            // With the stride equal to the window's width the rows lie end to end, so the last
            // sample of the last row is also the last byte of the page.
            const ptrdiff_t s = w + (xf ? 5 : 0);
            const int rows = h + (yf ? 5 : 0);
            // With both fractions set and width 16 the window is 21 x 21 = 441 bytes. It starts
            // 441 bytes before the page end, and the block begins 2 rows and 2 columns into it, at
            // byte 44.
            const uint8_t* src = mem + page - s * rows + (yf ? 2 : 0) * s + (xf ? 2 : 0);
            // There is no comparison with below_ here: every slot of the level's table is run,
            // inherited kernels included.
            got_.mc_luma[pos][wi](dst, 16, src, s, h);
            ref_.mc_luma[pos][wi](want, 16, src, s, h);
            // The rows of dst are 16 bytes apart and only the first w are written; the rest is
            // uninitialised and must not be compared.
            for (int y = 0; y < h; ++y)
                ASSERT_EQ(std::memcmp(dst + 16 * y, want + 16 * y, w), 0) << "mc_luma[" << pos << "][" << w << "]";
        }
    for (int wi = 0; wi < 3; ++wi)
        for (int frac : {0, 3}) {  // full-sample: w x h; otherwise (w + 1) x (h + 1)
            const int w = kCw[wi], h = 8, extra = frac ? 1 : 0;
            const ptrdiff_t s = w + extra;
            // Width 8 with a fraction needs 9 x 9 = 81 bytes, and without one 8 x 8 = 64; both end
            // at the page end.
            const uint8_t* src = mem + page - s * (h + extra);
            got_.mc_chroma[wi](dst, 16, src, s, h, frac, frac ? 5 : 0);
            ref_.mc_chroma[wi](want, 16, src, s, h, frac, frac ? 5 : 0);
            for (int y = 0; y < h; ++y)
                ASSERT_EQ(std::memcmp(dst + 16 * y, want + 16 * y, w), 0) << "mc_chroma " << w << " frac " << frac;
        }
    for (int wi = 0; wi < 4; ++wi) {
        static const int kWw[4] = {16, 8, 4, 2};
        // Weighting is done in place, so here a write past the block faults as well as a read. Two
        // rows are enough to bring the last one against the page end, and the samples themselves
        // are not compared.
        got_.weight[wi](mem + page - kWw[wi] * 2, kWw[wi], 2, 5, 3, 1);
    }
    munmap(mem, 2 * page);
}

TEST_P(KernelCheck, WeightedPrediction) {
    check_installed("weight");
    static const int kW[4] = {16, 8, 4, 2};
    for (int wi = 0; wi < 4; ++wi) {
        if (got_.weight[wi] == below_.weight[wi]) continue;
        const int w = kW[wi];
        std::string name = "weight[" + std::to_string(w) + "]";
        Rng r = rng(name);
        for (int c = 0; c < kCases; ++c) {
            // Any height from 2 to 16 is used, odd ones too, so a kernel that handles two rows at
            // a time must also finish a single one.
            const int h = r.uniform(2, 16), denom = r.uniform(0, 7);
            // Extreme weights and offsets as often as ordinary ones.
            const int wt = r.coin() ? r.uniform(-128, 127) : (r.coin() ? -128 : 127);
            // Half of the offsets are drawn from the full range and the other half are exactly
            // -128 or 127, which drives results into clipping.
            const int o = r.coin() ? r.uniform(-128, 127) : (r.coin() ? -128 : 127);
            Plane a(w, h);
            fill_pattern(a, r);
            Plane b = a;
            // The block is both input and output, so it is kept equal in both planes; only its
            // surroundings differ.
            b.scramble_outside(r, Rect{0, 0, w, h});
            const Plane b_in = b;
            ref_.weight[wi](a.origin(), a.stride(), h, denom, wt, o);
            got_.weight[wi](b.origin(), b.stride(), h, denom, wt, o);
            ASSERT_EQ(compare(a, b_in, b, Rect{0, 0, w, h}), "")
                << name << " h " << h << " denom " << denom << " w " << wt << " o " << o << " seed " << seed();
        }
    }
}

// ---- transforms ---------------------------------------------------------------------------

int16_t coefficient(Rng& r, int mode) {
    // Three in four coefficients are zero in mode 0, which resembles real residual blocks; the
    // other modes have mostly nonzero values and grow towards overflow.
    switch (mode) {
    case 0: return static_cast<int16_t>(r.uniform(0, 3) ? 0 : r.uniform(-40, 40));  // sparse, typical
    case 1: return static_cast<int16_t>(r.uniform(-4096, 4095));
    default: return static_cast<int16_t>(r.uniform(-32768, 32767));  // any int16
    }
}

TEST_P(KernelCheck, InverseTransformAdd) {
    check_installed("idct");
    // `fn` points to a member of the table, so one loop can read the same slot from ref_, got_ and
    // below_.
    struct Entry {
        const char* name;
        DecoderKernels::IdctAddFn DecoderKernels::*fn;
        bool dc_only;
    };
    const Entry entries[] = {{"idct4x4_add", &DecoderKernels::idct4x4_add, false},
                             {"idct4x4_dc_add", &DecoderKernels::idct4x4_dc_add, true}};
    for (const Entry& e : entries) {
        if (got_.*e.fn == below_.*e.fn) continue;
        Rng r = rng(e.name);
        for (int c = 0; c < kCases * 4; ++c) {
            alignas(16) int16_t ca[16 + 8], cb[16 + 8];  // 8 guard coefficients after the block
            const int mode = r.uniform(0, 2);
            // The DC-only kernel requires coefficients 1 to 15 to be zero, so they are cleared for
            // it. The guards from index 16 on are filled in both cases.
            for (int i = 0; i < 24; ++i) ca[i] = (e.dc_only && i > 0 && i < 16) ? 0 : coefficient(r, mode);
            std::memcpy(cb, ca, sizeof ca);
            Plane a(4, 4);
            fill_pattern(a, r);
            Plane b = a;
            b.scramble_outside(r, Rect{0, 0, 4, 4});
            const Plane b_in = b;
            (ref_.*e.fn)(a.origin(), a.stride(), ca);
            (got_.*e.fn)(b.origin(), b.stride(), cb);
            ASSERT_EQ(compare(a, b_in, b, Rect{0, 0, 4, 4}), "") << e.name << " case " << c << " seed " << seed();
            // Compares all 24 values: the block must be left exactly as the portable kernel leaves
            // it, and a write into the guards shows up as well.
            ASSERT_EQ(std::memcmp(ca, cb, sizeof ca), 0) << e.name << ": coefficients after the call, seed " << seed();
        }
    }
}

// Every sign pattern of large equal magnitudes: the largest intermediates a transform can
// reach for a given coefficient bound, on both sides of any internal fast-path limit.
TEST_P(KernelCheck, InverseTransformAllSignPatterns) {
    // The test has no expectation of its own for a missing kernel; InverseTransformAdd reports
    // that through check_installed().
    if (got_.idct4x4_add == below_.idct4x4_add) return;
    for (int magnitude : {2048, 2672, 2673, 4096, 32767}) {
        Rng r = rng("idct4x4_add signs " + std::to_string(magnitude));
        Plane base(4, 4);
        base.randomize(r);
        // Bit i of `signs` decides the sign of coefficient i, so 65536 passes cover every
        // combination for one magnitude.
        for (int signs = 0; signs < (1 << 16); ++signs) {
            alignas(16) int16_t ca[16], cb[16];
            // The largest magnitude, 32767, can be negated within int16_t; 32768 could not be
            // stored as a positive value.
            for (int i = 0; i < 16; ++i) ca[i] = static_cast<int16_t>((signs >> i) & 1 ? -magnitude : magnitude);
            std::memcpy(cb, ca, sizeof ca);
            // Rows are only 4 bytes apart here, unlike in a Plane: a kernel that writes wider than
            // 4 samples damages the next row or the bytes behind the block.
            uint8_t a[4][4], b[4][4];
            for (int y = 0; y < 4; ++y)
                for (int x = 0; x < 4; ++x) a[y][x] = b[y][x] = base.at(x, y);
            ref_.idct4x4_add(&a[0][0], 4, ca);
            got_.idct4x4_add(&b[0][0], 4, cb);
            ASSERT_EQ(std::memcmp(a, b, sizeof a), 0) << "idct4x4_add magnitude " << magnitude << " signs " << signs;
            ASSERT_EQ(std::memcmp(ca, cb, sizeof ca), 0);
        }
    }
}

TEST_P(KernelCheck, DcTransforms) {
    check_installed("dc");
    if (got_.luma_dc_dequant != below_.luma_dc_dequant) {
        Rng r = rng("luma_dc_dequant");
        for (int c = 0; c < kCases * 4; ++c) {
            // The arrays extend 16 and 8 values past what the kernel may use, and those guards
            // take part in the comparisons below.
            alignas(16) int16_t coef_a[256 + 16], coef_b[256 + 16], dc_a[16 + 8], dc_b[16 + 8];
            // Random contents make a write to a wrong position visible; in a zeroed array a stray
            // zero would be missed.
            for (int16_t& v : coef_a) v = static_cast<int16_t>(r.uniform(-32768, 32767));
            const int mode = r.uniform(0, 2);
            for (int16_t& v : dc_a) v = coefficient(r, mode);
            // Only the 16 real inputs are limited; the guards may hold any value.
            for (int i = 0; i < 16; ++i)
                if (dc_a[i] == -32768) dc_a[i] = -32767;  // |level| < 2^15
            std::memcpy(coef_b, coef_a, sizeof coef_a);
            std::memcpy(dc_b, dc_a, sizeof dc_a);
            const int qp = r.uniform(0, 51);
            ref_.luma_dc_dequant(coef_a, dc_a, qp);
            got_.luma_dc_dequant(coef_b, dc_b, qp);
            ASSERT_EQ(std::memcmp(coef_a, coef_b, sizeof coef_a), 0) << "luma_dc_dequant qp " << qp << " seed " << seed();
            // The input array is compared too, so a kernel that clears it differently from the
            // portable one fails.
            ASSERT_EQ(std::memcmp(dc_a, dc_b, sizeof dc_a), 0) << "luma_dc_dequant dc after the call, seed " << seed();
        }
    }
    // kExpected names this kernel at no level, so a level that installs one must also list it
    // there, or check_installed() above reports it.
    if (got_.chroma_dc_dequant != below_.chroma_dc_dequant) {
        Rng r = rng("chroma_dc_dequant");
        for (int c = 0; c < kCases * 4; ++c) {
            alignas(16) int16_t coef_a[64 + 16], coef_b[64 + 16], dc_a[4 + 4], dc_b[4 + 4];
            for (int16_t& v : coef_a) v = static_cast<int16_t>(r.uniform(-32768, 32767));
            const int mode = r.uniform(0, 2);
            for (int16_t& v : dc_a) v = coefficient(r, mode);
            std::memcpy(coef_b, coef_a, sizeof coef_a);
            std::memcpy(dc_b, dc_a, sizeof dc_a);
            const int qpc = r.uniform(0, 51);
            ref_.chroma_dc_dequant(coef_a, dc_a, qpc);
            got_.chroma_dc_dequant(coef_b, dc_b, qpc);
            ASSERT_EQ(std::memcmp(coef_a, coef_b, sizeof coef_a), 0) << "chroma_dc_dequant seed " << seed();
            ASSERT_EQ(std::memcmp(dc_a, dc_b, sizeof dc_a), 0) << "chroma_dc_dequant seed " << seed();
        }
    }
}

// ---- intra prediction ---------------------------------------------------------------------

TEST_P(KernelCheck, IntraPrediction) {
    // Three families share this test, and each one is checked for its installed kernels before any
    // is run.
    for (const char* family : {"pred4x4", "pred16x16", "pred_chroma"}) check_installed(family);
    for (int m = 0; m < h264::kI4KernelCount; ++m) {
        if (got_.pred4x4[m] == below_.pred4x4[m]) continue;
        std::string name = "pred4x4[" + std::to_string(m) + "]";
        Rng r = rng(name);
        for (int c = 0; c < kCases; ++c) {
            // Eight samples wide for a 4 x 4 block, so that the top-right neighbours 4 to 7 belong
            // to the plane's own area.
            Plane a(8, 4);
            fill_pattern(a, r);
            Plane b = a;
            // Neighbours: top-left, top 0..3, top-right 4..7 (in place), left 0..3.
            auto neighbour = [](int x, int y) { return (y == -1 && x >= -1 && x < 8) || (x == -1 && y >= 0 && y < 4); };
            // Keeps 13 samples equal: the corner, 8 above and 4 on the left. The block itself is
            // scrambled too, so a kernel that reads what it is about to overwrite is found.
            b.scramble_unless(r, neighbour);
            const Plane b_in = b;
            ref_.pred4x4[m](a.origin(), a.stride(), a.origin() - a.stride() + 4);
            got_.pred4x4[m](b.origin(), b.stride(), b.origin() - b.stride() + 4);
            ASSERT_EQ(compare(a, b_in, b, Rect{0, 0, 4, 4}), "") << name << " case " << c << " seed " << seed();
        }
    }
    // Lets the 16 x 16 and chroma predictors share one loop. The pointers refer to the arrays
    // inside ref_, below_ and got_, and n is the block size.
    struct Family {
        const char* name;
        DecoderKernels::PredBlockFn* ref;
        DecoderKernels::PredBlockFn* below;
        DecoderKernels::PredBlockFn* got;
        int n;
    };
    const Family fams[] = {{"pred16x16", ref_.pred16x16, below_.pred16x16, got_.pred16x16, 16},
                           {"pred_chroma", ref_.pred_chroma, below_.pred_chroma, got_.pred_chroma, 8}};
    for (const Family& f : fams)
        for (int m = 0; m < h264::kIbKernelCount; ++m) {
            if (f.got[m] == f.below[m]) continue;
            std::string name = std::string(f.name) + "[" + std::to_string(m) + "]";
            Rng r = rng(name);
            const int n = f.n;
            for (int c = 0; c < kCases; ++c) {
                Plane a(n, n);
                fill_pattern(a, r);
                Plane b = a;
                // The corner, n samples above and n on the left: 33 for 16 x 16 and 17 for chroma.
                // Samples above and to the right are not part of the contract here, unlike for 4 x
                // 4 blocks.
                auto neighbour = [n](int x, int y) { return (y == -1 && x >= -1 && x < n) || (x == -1 && y >= 0 && y < n); };
                b.scramble_unless(r, neighbour);
                const Plane b_in = b;
                f.ref[m](a.origin(), a.stride());
                f.got[m](b.origin(), b.stride());
                ASSERT_EQ(compare(a, b_in, b, Rect{0, 0, n, n}), "") << name << " case " << c << " seed " << seed();
            }
        }
}

// ---- deblocking ---------------------------------------------------------------------------

// Lines across an edge as a decoder meets them: smooth on each side with a step between,
// so that every branch of the filters is taken. Sample i of line l (i = 0 is p3).
void fill_edge(Plane& p, Rng& r, bool vertical, int lines, int x_off) {
    // Each line gets its own base, step and noise, so neighbouring lines can take different
    // branches and a kernel must decide for each line separately.
    for (int l = 0; l < lines; ++l) {
        int base = r.uniform(0, 255), step = r.uniform(-40, 40), noise = r.uniform(0, 6);
        // In about one line of eight the step may be large, which mostly puts it beyond alpha, so
        // the filter has to leave the line alone.
        if (r.uniform(0, 7) == 0) step = r.uniform(-255, 255);
        for (int i = 0; i < 8; ++i) {
            // Samples 0 to 3 lie before the edge and 4 to 7 after it: base 100, step 20 and no
            // noise give four times 100 and then four times 120.
            int v = base + (i >= 4 ? step : 0) + r.uniform(-noise, noise);
            v = v < 0 ? 0 : v > 255 ? 255 : v;
            (vertical ? p.at(x_off + i, l) : p.at(x_off + l, i)) = static_cast<uint8_t>(v);
        }
    }
}

// A deblocking kernel called on one plane (luma) or on two (Cb, Cr: pix[0], pix[1]).
struct DeblockEntry {
    const char* name;
    bool vertical, chroma;
    // `same` tells whether two tables share the kernel and `run` adapts its arguments. Both are
    // plain function pointers, which works because the lambdas in the macros below capture
    // nothing.
    bool (*same)(const DecoderKernels& a, const DecoderKernels& b);
    void (*run)(const DecoderKernels& k, uint8_t* const* pix, ptrdiff_t stride, int alpha, int beta,
                const int8_t* tc0, uint32_t bs);
};
// `fn` is used both as the printed name and as the member selected from the table, so the two
// cannot drift apart.
#define DEBLOCK_LUMA(fn, vertical)                                                                   \
    {#fn, vertical, false, [](const DecoderKernels& a, const DecoderKernels& b) { return a.fn == b.fn; }, \
     [](const DecoderKernels& k, uint8_t* const* p, ptrdiff_t s, int al, int be, const int8_t* tc,     \
        uint32_t bs) { k.fn(p[0], s, al, be, tc, bs); }}
// Intra kernels take neither tc0 nor bs; the wrapper accepts them and drops them so that the
// signature stays common.
#define DEBLOCK_LUMA_INTRA(fn, vertical)                                                             \
    {#fn, vertical, false, [](const DecoderKernels& a, const DecoderKernels& b) { return a.fn == b.fn; }, \
     [](const DecoderKernels& k, uint8_t* const* p, ptrdiff_t s, int al, int be, const int8_t*,       \
        uint32_t) { k.fn(p[0], s, al, be); }}
#define DEBLOCK_CHROMA(fn, vertical)                                                                \
    {#fn, vertical, true, [](const DecoderKernels& a, const DecoderKernels& b) { return a.fn == b.fn; }, \
     [](const DecoderKernels& k, uint8_t* const* p, ptrdiff_t s, int al, int be, const int8_t* tc,    \
        uint32_t bs) { k.fn(p[0], p[1], s, al, be, tc, bs); }}
#define DEBLOCK_CHROMA_INTRA(fn, vertical)                                                          \
    {#fn, vertical, true, [](const DecoderKernels& a, const DecoderKernels& b) { return a.fn == b.fn; }, \
     [](const DecoderKernels& k, uint8_t* const* p, ptrdiff_t s, int al, int be, const int8_t*,      \
        uint32_t) { k.fn(p[0], p[1], s, al, be); }}
const DeblockEntry kDeblockEntries[] = {
    DEBLOCK_LUMA(luma_v, true),
    DEBLOCK_LUMA(luma_h, false),
    DEBLOCK_CHROMA(chroma_v, true),
    DEBLOCK_CHROMA(chroma_h, false),
    DEBLOCK_LUMA_INTRA(luma_intra_v, true),
    DEBLOCK_LUMA_INTRA(luma_intra_h, false),
    DEBLOCK_CHROMA_INTRA(chroma_intra_v, true),
    DEBLOCK_CHROMA_INTRA(chroma_intra_h, false),
};
#undef DEBLOCK_LUMA
#undef DEBLOCK_LUMA_INTRA
#undef DEBLOCK_CHROMA
#undef DEBLOCK_CHROMA_INTRA

TEST_P(KernelCheck, Deblocking) {
    check_installed("deblock");
    for (const DeblockEntry& e : kDeblockEntries) {
        if (e.same(got_, below_)) continue;
        Rng r = rng(e.name);
        // A luma edge has 16 lines in one plane; a chroma edge has 8 lines in each of two planes
        // filtered by one call.
        const int lines = e.chroma ? 8 : 16, planes = e.chroma ? 2 : 1;
        // The edge lies between samples 3 and 4 of an 8-sample span.
        const int reach = e.chroma ? 2 : 4, changes = e.chroma ? 1 : 3;
        // For a vertical luma edge the window is x 0 to 7, of which 1 to 6 may change: the
        // outermost samples are read but never written. For chroma it is x 2 to 5, and only 3 and
        // 4 may change.
        const Rect read = e.vertical ? Rect{4 - reach, 0, 4 + reach, lines} : Rect{0, 4 - reach, lines, 4 + reach};
        const Rect write = e.vertical ? Rect{4 - changes, 0, 4 + changes, lines} : Rect{0, 4 - changes, lines, 4 + changes};
        for (int c = 0; c < kCases * 2; ++c) {
            // Frame-store edges have any alignment: shift the edge by 0..15 samples (the
            // same in both chroma planes, which share the stride).
            const int off = r.uniform(0, 15);
            // The shift is along x for both orientations: it moves a vertical edge sideways and
            // the first column of a horizontal edge along its row.
            const Rect rd{read.x0 + off, read.y0, read.x1 + off, read.y1};
            const Rect wr{write.x0 + off, write.y0, write.x1 + off, write.y1};
            std::vector<Plane> a, b, b_in;
            uint8_t* pa[2] = {};
            uint8_t* pb[2] = {};
            for (int i = 0; i < planes; ++i) {
                a.emplace_back((e.vertical ? 8 : lines) + 16, e.vertical ? lines : 8);
                // Noise fills the whole plane first; fill_edge() then lays the structured samples
                // over the part the filter looks at.
                a[i].randomize(r);
                fill_edge(a[i], r, e.vertical, lines, off);
                b.push_back(a[i]);
                b[i].scramble_outside(r, rd);
                b_in.push_back(b[i]);
            }
            // A second loop is needed because a growing vector copies its Planes, and a copy has
            // storage at another address: pointers taken in the loop above would not survive the
            // second plane.
            for (int i = 0; i < planes; ++i) {
                pa[i] = e.vertical ? &a[i].at(4 + off, 0) : &a[i].at(off, 4);
                pb[i] = e.vertical ? &b[i].at(4 + off, 0) : &b[i].at(off, 4);
            }
            // Half of the alphas are kept at 60 or below, in the range of the typical steps, so
            // lines fall on both sides of the threshold.
            const int alpha = r.coin() ? r.uniform(0, 255) : r.uniform(0, 60), beta = r.uniform(0, 18);
            // A tC0 row as the decoder's tables hold it, and a bS 0..3 per segment (a
            // quarter of them 0, now and then all four).
            const int8_t tc0[4] = {-1, static_cast<int8_t>(r.uniform(0, 25)), static_cast<int8_t>(r.uniform(0, 25)),
                                   static_cast<int8_t>(r.uniform(0, 25))};
            uint32_t bs = 0;
            // Segment sg occupies byte sg: strengths 2, 0, 1, 3 give 0x03010002.
            for (int sg = 0; sg < 4; ++sg) bs |= uint32_t(r.uniform(0, 4) == 0 ? 0 : r.uniform(1, 3)) << (8 * sg);
            // An edge without any strength takes a kernel's early exit, if it has one, and must
            // leave both planes as they were.
            if (r.uniform(0, 31) == 0) bs = 0;
            e.run(ref_, pa, a[0].stride(), alpha, beta, tc0, bs);
            e.run(got_, pb, b[0].stride(), alpha, beta, tc0, bs);
            // Both chroma planes are checked, so a kernel that filters one correctly and damages
            // the other still fails.
            for (int i = 0; i < planes; ++i)
                ASSERT_EQ(compare(a[i], b_in[i], b[i], wr), "")
                    << e.name << (planes > 1 ? (i ? " (Cr)" : " (Cb)") : "") << " alpha " << alpha << " beta "
                    << beta << " tc0 " << int(tc0[1]) << "," << int(tc0[2]) << "," << int(tc0[3]) << " bs 0x"
                    << std::hex << bs << std::dec << " case " << c << " seed " << seed();
        }
    }
}

// ---- deinterlacing ------------------------------------------------------------------------

TEST_P(KernelCheck, DeinterlaceLine) {
    check_installed("deinterlace");
    if (got_.deinterlace_line == below_.deinterlace_line) return;
    Rng r = rng("deinterlace_line");
    for (int c = 0; c < kCases; ++c) {
        // Widths are even, from 4 to 80 in half of the cases and up to 800 in the rest. The short
        // ones often end in a remainder smaller than a vector.
        const int width = r.coin() ? 2 * r.uniform(2, 40) : 2 * r.uniform(2, 400);
        std::vector<std::vector<uint8_t>> rows(8, std::vector<uint8_t>(width));
        int base = r.uniform(0, 255), amp = r.uniform(0, 80);
        for (auto& row : rows)
            for (uint8_t& v : row) {
                // About half of the samples stay near one base and half are arbitrary, so small
                // and large differences between rows both occur.
                int x = r.coin() ? base + r.uniform(-amp, amp) : r.uniform(0, 255);
                v = static_cast<uint8_t>(x < 0 ? 0 : x > 255 ? 255 : x);
            }
        // The 16 bytes past the width are guards: they start equal in both outputs and are
        // compared with them, so a write past the end of the line shows.
        std::vector<uint8_t> still_a(width), dst_a(width + 16), dst_b;
        for (uint8_t& s : still_a) s = static_cast<uint8_t>(r.uniform(0, 3));
        for (uint8_t& d : dst_a) d = static_cast<uint8_t>(r.g());
        // The counters are input and output at once, so each run needs its own copy of the same
        // starting values.
        std::vector<uint8_t> still_b = still_a;
        dst_b = dst_a;
        // The two sets of four rows share no memory, and both kernels receive the same pointers
        // because the rows are only read.
        const uint8_t* rr[4] = {rows[0].data(), rows[1].data(), rows[2].data(), rows[3].data()};
        const uint8_t* pp[4] = {rows[4].data(), rows[5].data(), rows[6].data(), rows[7].data()};
        ref_.deinterlace_line(dst_a.data(), rr, pp, still_a.data(), width);
        got_.deinterlace_line(dst_b.data(), rr, pp, still_b.data(), width);
        ASSERT_EQ(dst_a, dst_b) << "deinterlace_line width " << width << " seed " << seed();
        ASSERT_EQ(still_a, still_b) << "deinterlace_line counters, width " << width << " seed " << seed();
    }
}

// The whole table at once, and the expected-kernel table itself: every name it holds
// must be an entry of the kernel table, or a misspelt name would expect nothing.
TEST_P(KernelCheck, InstallsEveryNamedKernel) {
    // The empty family covers all slots, including those of a family that no other test asks
    // about.
    check_installed("");
    std::set<std::string> entries;
    for (const Slot& sl : slots(got_)) entries.insert(sl.name);
    // This looks only for the name in the table; whether the slot has changed is the concern of
    // check_installed().
    for (const std::string& n : expected_at(GetParam().value))
        EXPECT_TRUE(entries.count(n)) << "the table of expected kernels names " << n << ", which is no kernel";
    int differing = 0;
    // The count is taken against the portable table and so includes kernels inherited from lower
    // levels, unlike check_installed(). It is matched by name, printed for information and not
    // tested.
    for (const Slot& sl : slots(got_))
        for (const Slot& r : slots(ref_))
            if (r.name == sl.name) differing += r.fn != sl.fn;
    std::printf("level %d (%s): %d of %zu kernels differ from the portable set\n", GetParam().value, GetParam().name,
                differing, slots(got_).size());
}

// The level's name ends the test name, as in Levels/KernelCheck.Deblocking/Avx2, so one level can
// be selected with a filter.
INSTANTIATE_TEST_SUITE_P(Levels, KernelCheck, testing::ValuesIn(levels()),
                         [](const testing::TestParamInfo<Level>& info) { return std::string(info.param.name); });

}  // namespace
