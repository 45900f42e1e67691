// The picture scaler: its output against an exact floating-point model of the same filter
// (positions, chroma siting, BT.601/BT.709, both ranges, both pixel orders), exact copies at
// 1:1, the sizes it refuses, and the kernel checker for its SIMD sets: every level the
// machine has against the portable set, on random inputs whose planes end at unreadable
// pages. `--seed=N` (or PELMAR_KERNEL_SEED) replays a run.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/display/kernels/scaler_kernels.h"
#include "platform/display/picture_scaler.h"
#include "platform/sys/cpu.h"

namespace {

// Tests the picture scaler in two ways, with all random input derived from one global seed that
// main sets before any test runs. The PictureScaler tests fill a Picture, run the scaler into a
// Surface and compare the pixels with Model, with plain copies of the luma or with an untouched
// surface. The ScalerKernelCheck tests run once per entry of kLevels: they compare the level's
// kernels with table(0), first one by one on raw rows and then through whole pictures. Guarded
// memory turns a stray read into a fault, while random guard words around the outputs reveal a
// stray write.
uint64_t g_seed = 0;

// The engine's sequence is fixed by the C++ standard, but the mapping in uniform_int_distribution
// is left to the library, so a seed replays the same inputs only with the same standard library.
// Adding or reordering a draw changes all the later ones in that test.
struct Rng {
    std::mt19937_64 g;
    explicit Rng(uint64_t s) : g(s) {}
    // Both ends are included, so uniform(0, 3) can return 3.
    int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(g); }
    bool chance(int percent) { return uniform(0, 99) < percent; }
};

// Hashes the name on top of g_seed, one xor and multiply per character, so each test has a stream
// of its own. A test therefore draws the same inputs when it runs alone under a gtest filter as it
// does in a full run with the same seed.
uint64_t case_seed(const char* name) {
    uint64_t h = g_seed;
    for (const char* c = name; *c; c++) h = (h ^ uint8_t(*c)) * 0x100000001b3ull;
    return h;
}

// Bytes between two inaccessible pages: the first byte follows one (head) or the last byte
// precedes one (tail), so that a read before or past the buffer faults.
class Guarded {
public:
    // Rounds the size up to whole pages and maps one page more at each end. With 4096-byte pages,
    // 5000 bytes give a body of 8192 and a mapping of 16384. The guard is exact at one end only:
    // in tail mode the 3192 spare bytes lie before the data and stay readable, in head mode they
    // lie after it.
    Guarded(size_t bytes, bool tail) {
        const size_t page = size_t(sysconf(_SC_PAGESIZE));
        const size_t body = (bytes + page - 1) / page * page;
        size_ = body + 2 * page;
        void* m = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) std::abort();
        map_ = static_cast<uint8_t*>(m);
        mprotect(map_, page, PROT_NONE);
        mprotect(map_ + page + body, page, PROT_NONE);
        // In tail mode the start address follows from the length, so an odd length gives an odd
        // address. Users that store int16_t need an even byte count to stay aligned.
        data_ = tail ? map_ + page + body - bytes : map_ + page;
    }
    ~Guarded() { munmap(map_, size_); }
    // The destructor unmaps the pages, so a copy would unmap them twice.
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;
    uint8_t* data() { return data_; }

private:
    uint8_t* map_;
    uint8_t* data_;
    size_t size_;
};

// An I420 picture whose three planes each sit in guarded memory.
struct Picture {
    // These must stay declared before the planes: members are initialised in declaration order,
    // and the plane sizes are computed from h and stride.
    int w, h, stride[3];
    Guarded y, u, v;
    // Expects even w, h and extra, since chroma takes half of each. The last row is allocated
    // without its padding, which puts the last sample of a tail plane right against the unreadable
    // page. For 64x36 with extra 6 the luma stride is 70 and the plane has 70 * 35 + 64 = 2514
    // bytes; each chroma plane has 35 * 17 + 32 = 627.
    Picture(int w_, int h_, int extra, bool tail)
        : w(w_), h(h_), stride{w_ + extra, w_ / 2 + extra / 2, w_ / 2 + extra / 2},
          y(size_t(stride[0]) * (h - 1) + w, tail),
          u(size_t(stride[1]) * (h / 2 - 1) + w / 2, tail),
          v(size_t(stride[2]) * (h / 2 - 1) + w / 2, tail) {}
    uint8_t* plane(int i) { return i == 0 ? y.data() : i == 1 ? u.data() : v.data(); }
    int plane_w(int i) const { return i == 0 ? w : w / 2; }
    int plane_h(int i) const { return i == 0 ? h : h / 2; }
    uint8_t at(int i, int x, int yy) { return plane(i)[size_t(yy) * stride[i] + x]; }
    // Noise, extremes only, or a smooth ramp.
    void fill(Rng& r) {
        // One mode is drawn for the whole picture. Padding between rows is not written and keeps
        // the zeros of the fresh mapping. The ramp wraps at 256, so in the first luma row x = 51
        // gives 255 and x = 52 gives 4, a hard edge as well as a slope.
        const int mode = r.uniform(0, 2);
        for (int i = 0; i < 3; i++)
            for (int yy = 0; yy < plane_h(i); yy++)
                for (int x = 0; x < plane_w(i); x++)
                    plane(i)[size_t(yy) * stride[i] + x] =
                        uint8_t(mode == 0 ? r.uniform(0, 255) : mode == 1 ? (r.chance(50) ? 255 : 0)
                                                                          : (x * 5 + yy * 3 + 40 * i) & 255);
    }
    void run(const PictureScaler& s, uint8_t* dst, ptrdiff_t pitch) {
        const uint8_t* planes[3] = {y.data(), u.data(), v.data()};
        s.run(planes, stride, dst, pitch);
    }
};

// An output surface with guard rows above and below and guard words right of each row.
struct Surface {
    // Guard words at the right exist only when extra_words is above 0; with 0, a write past a
    // row's end lands in the next row, and only the rows above and below are guarded.
    static constexpr int kGuardRows = 2;
    int w, h, pitch_words;
    std::vector<uint32_t> words;
    Surface(int w_, int h_, int extra_words, Rng& r)
        : w(w_), h(h_), pitch_words(w_ + extra_words), words(size_t(pitch_words) * (h_ + 2 * kGuardRows)) {
        // Random contents make both kinds of mistake visible: a guard word that was overwritten
        // and an output pixel that was left unwritten.
        for (uint32_t& x : words) x = uint32_t(r.g());
    }
    // Points at output pixel (0, 0), past the top guard rows. The scaler gets this pointer and a
    // pitch in bytes, while pitch_words counts 32-bit words.
    uint8_t* origin() { return reinterpret_cast<uint8_t*>(words.data() + size_t(kGuardRows) * pitch_words); }
    ptrdiff_t pitch() const { return ptrdiff_t(pitch_words) * 4; }
    uint32_t at(int x, int y) const { return words[size_t(y + kGuardRows) * pitch_words + x]; }
    // The first word outside w x h that differs from `before`, or "".
    std::string outside_changed(const Surface& before) const {
        // Turns the flat index back into output coordinates, where guard rows above the picture
        // are negative. With a pitch of 43, word 100 is row 100 / 43 - 2 = 0, column 14.
        for (size_t i = 0; i < words.size(); i++) {
            const int row = int(i / pitch_words) - kGuardRows, col = int(i % pitch_words);
            const bool inside = row >= 0 && row < h && col < w;
            if (!inside && words[i] != before.words[i])
                return "word (" + std::to_string(col) + ", " + std::to_string(row) + ") outside the output was written";
        }
        return "";
    }
};

// The filter in doubles: bilinear at pixel-centre positions clamped to the plane, chroma on
// even luma columns and halfway between luma rows, exact BT.601/BT.709 matrices.
struct Model {
    double ys, cs, yoff, kr, kb;
    explicit Model(display::YuvColour c) {
        const bool bt709 = c == display::YuvColour::bt709_limited || c == display::YuvColour::bt709_full;
        const bool full = c == display::YuvColour::bt601_full || c == display::YuvColour::bt709_full;
        // Limited range spreads luma over 219 steps from 16 and chroma over 224 steps around 128;
        // these factors stretch both to the 255 steps of the output.
        ys = full ? 1.0 : 255.0 / 219.0;
        cs = full ? 1.0 : 255.0 / 224.0;
        yoff = full ? 0 : 16;
        kr = bt709 ? 0.2126 : 0.299;
        kb = bt709 ? 0.0722 : 0.114;
    }
    static double sample(Picture& p, int i, double x, double y) {
        const int w = p.plane_w(i), h = p.plane_h(i);
        // Clamping first keeps the coordinates at 0 or above, so the int conversion below rounds
        // down. It also repeats the edge sample outwards, and in a plane one sample wide x0 and x1
        // are both 0.
        x = std::clamp(x, 0.0, double(w - 1));
        y = std::clamp(y, 0.0, double(h - 1));
        const int x0 = int(x), y0 = int(y), x1 = std::min(x0 + 1, w - 1), y1 = std::min(y0 + 1, h - 1);
        const double fx = x - x0, fy = y - y0;
        const double top = p.at(i, x0, y0) * (1 - fx) + p.at(i, x1, y0) * fx;
        const double bottom = p.at(i, x0, y1) * (1 - fx) + p.at(i, x1, y1) * fx;
        return top * (1 - fy) + bottom * fy;
    }
    // R, G, B of output pixel (x, y).
    void rgb(Picture& p, int dw, int dh, int x, int y, int out[3]) const {
        // Maps the centre of the output pixel to a source position. From 64 to 40 columns, x = 0
        // gives 0.5 * 1.6 - 0.5 = 0.3 and x = 39 gives 62.7. At equal sizes the result is x
        // itself, so nothing is blended.
        const double sx = (x + 0.5) * p.w / dw - 0.5, sy = (y + 0.5) * p.h / dh - 0.5;
        const double Y = ys * (sample(p, 0, sx, sy) - yoff);
        // Chroma column c lies at luma column 2c, hence sx / 2; chroma row r lies at luma row 2r +
        // 0.5, hence the shift before halving. Luma row 2.5 falls exactly on chroma row 1, and row
        // 0 gives -0.25, which sample clamps to 0.
        const double U = cs * (sample(p, 1, sx / 2, (sy - 0.5) / 2) - 128);
        const double V = cs * (sample(p, 2, sx / 2, (sy - 0.5) / 2) - 128);
        const double kg = 1 - kr - kb;
        // The usual inverse matrix written in terms of kr and kb. For BT.601 the factors come to
        // 1.402 for V in red, 1.772 for U in blue, and about 0.344 for U and 0.714 for V in green.
        const double v[3] = {Y + 2 * (1 - kr) * V, Y - 2 * kb * (1 - kb) / kg * U - 2 * kr * (1 - kr) / kg * V,
                             Y + 2 * (1 - kb) * U};
        for (int c = 0; c < 3; c++) out[c] = int(std::clamp(std::lround(v[c]), 0L, 255L));
    }
};

// Returns R, G, B in that order for either layout, so the caller compares channels without knowing
// the pixel order. Red is bits 16 to 23 in kXrgb8888 and bits 0 to 7 in kXbgr8888.
void unpack(uint32_t word, ScalerPixels px, int rgb[3]) {
    const int hi = (word >> 16) & 255, mid = (word >> 8) & 255, lo = word & 255;
    rgb[0] = px == ScalerPixels::kXrgb8888 ? hi : lo;
    rgb[1] = mid;
    rgb[2] = px == ScalerPixels::kXrgb8888 ? lo : hi;
}

// WholePictures picks an entry with uniform(0, 3), so that range has to follow the length of this
// array.
const display::YuvColour kColours[] = {display::YuvColour::bt601_limited, display::YuvColour::bt709_limited,
                                       display::YuvColour::bt601_full, display::YuvColour::bt709_full};

struct SizeCase {
    int sw, sh, dw, dh;
};
// Down, up, one axis each way, 1:1, the smallest planes (chroma one sample wide), and the
// player's two sizes scaled small enough to model quickly.
const SizeCase kSizes[] = {{64, 36, 40, 23},   {44, 36, 50, 38},  {32, 32, 32, 57}, {30, 40, 61, 17},
                           {48, 22, 48, 22},   {2, 2, 1, 1},      {2, 2, 7, 5},     {2, 6, 3, 9},
                           {160, 90, 101, 57}, {88, 72, 101, 76}, {18, 4, 18, 4},   {34, 18, 1, 40}};

TEST(PictureScaler, MatchesTheExactModelWithinOne) {
    Rng r(case_seed("model"));
    int worst = 0;
    for (const SizeCase& sc : kSizes)
        for (display::YuvColour colour : kColours)
            for (ScalerPixels px : {ScalerPixels::kXrgb8888, ScalerPixels::kXbgr8888}) {
                Picture pic(sc.sw, sc.sh, r.uniform(0, 3) * 2, r.chance(50));
                pic.fill(r);
                PictureScaler s;
                // The last argument is the kernel level; 0 selects the portable set, so this test
                // measures the scaler's arithmetic and not a SIMD kernel.
                ASSERT_TRUE(s.configure(sc.sw, sc.sh, sc.dw, sc.dh, px, colour, 0));
                Surface out(sc.dw, sc.dh, r.uniform(0, 3), r);
                const Surface before = out;
                pic.run(s, out.origin(), out.pitch());
                ASSERT_EQ(out.outside_changed(before), "") << sc.sw << "x" << sc.sh << " -> " << sc.dw << "x" << sc.dh;
                const Model m(colour);
                for (int y = 0; y < sc.dh; y++)
                    for (int x = 0; x < sc.dw; x++) {
                        int want[3], got[3];
                        m.rgb(pic, sc.dw, sc.dh, x, y, want);
                        // The unused top byte must come out as zero, which unpack would not
                        // notice.
                        ASSERT_EQ(out.at(x, y) >> 24, 0u);
                        unpack(out.at(x, y), px, got);
                        for (int c = 0; c < 3; c++) {
                            worst = std::max(worst, std::abs(got[c] - want[c]));
                            // One step of difference is allowed for rounding, since the model
                            // works in doubles and rounds once at the end. A failed ASSERT leaves
                            // the test, so the summary line below is printed only when all cases
                            // passed.
                            ASSERT_LE(std::abs(got[c] - want[c]), 1)
                                << "channel " << c << " of (" << x << ", " << y << ") " << sc.sw << "x" << sc.sh
                                << " -> " << sc.dw << "x" << sc.dh << " colour " << int(colour) << " seed " << g_seed;
                        }
                    }
            }
    std::printf("largest difference from the model: %d\n", worst);
}

// At 1:1 every luma sample reaches its own pixel unblended: with full-range grey chroma
// the three channels are the sample itself.
TEST(PictureScaler, SameSizeCopiesLumaExactly) {
    Rng r(case_seed("copy"));
    for (auto [w, h] : {std::pair{2, 2}, {38, 10}, {130, 6}}) {
        Picture pic(w, h, 0, true);
        pic.fill(r);
        // Sets exactly the bytes the plane owns, whose last row has no padding; anything longer
        // would run into the guard page. At 128 both chroma terms vanish, and full range leaves
        // luma unscaled, so a sample of 0x7F must give 0x007F7F7F.
        for (int i = 1; i < 3; i++) std::memset(pic.plane(i), 128, size_t(pic.stride[i]) * (h / 2 - 1) + w / 2);
        PictureScaler s;
        ASSERT_TRUE(s.configure(w, h, w, h, ScalerPixels::kXrgb8888, display::YuvColour::bt601_full, 0));
        Surface out(w, h, 0, r);
        pic.run(s, out.origin(), out.pitch());
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                ASSERT_EQ(out.at(x, y), 0x010101u * pic.at(0, x, y)) << "(" << x << ", " << y << ") of " << w << "x" << h;
    }
}

TEST(PictureScaler, RefusesSizesOutOfRangeAndThenWritesNothing) {
    // Each entry breaks one limit: source sides must be even and within 2 to 8192, output sides
    // within 1 to 8192. The oversized source is 8194 and not 8193 so that it stays even and is
    // refused for its size alone.
    const SizeCase bad[] = {{0, 2, 1, 1},    {2, 0, 1, 1},   {3, 2, 1, 1},    {2, 5, 1, 1}, {8194, 2, 1, 1},
                            {2, 8194, 1, 1}, {2, 2, 0, 1},   {2, 2, 1, 0},    {2, 2, -4, 1}, {2, 2, 8193, 1},
                            {2, 2, 1, 8193}, {-2, 2, 1, 1}};
    Rng r(case_seed("refuse"));
    for (const SizeCase& sc : bad) {
        PictureScaler s;
        // Starts from a working configuration, so the refusal that follows must also discard the
        // earlier setup instead of leaving it usable.
        ASSERT_TRUE(s.configure(4, 4, 4, 4, ScalerPixels::kXrgb8888, display::YuvColour::bt601_limited));
        EXPECT_FALSE(s.configure(sc.sw, sc.sh, sc.dw, sc.dh, ScalerPixels::kXrgb8888,
                                 display::YuvColour::bt601_limited))
            << sc.sw << "x" << sc.sh << " -> " << sc.dw << "x" << sc.dh;
        EXPECT_FALSE(s.configured());
        Picture pic(4, 4, 0, true);
        Surface out(4, 4, 0, r);
        const Surface before = out;
        pic.run(s, out.origin(), out.pitch());
        // Compares the whole surface including the picture area, because a scaler without a
        // configuration must not write even valid pixels.
        EXPECT_EQ(out.words, before.words);
    }
    PictureScaler s;
    // The largest accepted sides, to pin the limit from the other side. Nothing is run at this
    // size.
    EXPECT_TRUE(s.configure(8192, 8192, 8192, 1, ScalerPixels::kXrgb8888, display::YuvColour::bt601_limited));
    EXPECT_TRUE(s.configured());
}


// ---- the kernel checker -----------------------------------------------------------------

int machine_level() { return sys::machine_cpu_level(); }

// Each level with the kernels it must install over the level below: one it leaves as it
// was fails, so a lost initialisation cannot pass as "nothing to check".
struct Level {
    int value;
    const char* name;
    bool vertical, row;
};
// gtest finds this by argument lookup and prints the level's name in messages instead of the raw
// bytes of the struct.
void PrintTo(const Level& l, std::ostream* os) { *os << l.name; }
// Keep these in ascending order of value: SetUp takes the last lower entry it meets as the level
// below.
const Level kLevels[] = {{4, "Sse2", true, true}, {6, "Avx2", true, true}};

scaler::ScalerKernels table(int level) {
    scaler::ScalerKernels k;
    scaler::init_scaler_kernels(&k, level);
    return k;
}

class ScalerKernelCheck : public testing::TestWithParam<Level> {
protected:
    void SetUp() override {
        const Level& l = GetParam();
        // Skipping here keeps the test body from running, and so keeps instructions the processor
        // lacks from being executed.
        if (machine_level() < l.value)
            GTEST_SKIP() << "this machine has no processor level " << l.value << " (" << l.name
                         << "); its kernels are not checked";
        got_ = table(l.value);
        // Starts from the portable set and moves up through the lower entries. For Avx2 this ends
        // at table(4); Sse2 has no lower entry and keeps table(0).
        below_ = table(0);
        for (const Level& lower : kLevels)
            if (lower.value < l.value) below_ = table(lower.value);
        ref_ = table(0);
    }
    // The shift binds tighter than the xor, so the level's value goes into bits 40 and up of the
    // seed. Each level thus gets different inputs for the same test name.
    Rng rng(const char* what) const { return Rng(case_seed(what) ^ uint64_t(GetParam().value) << 40); }
    scaler::ScalerKernels ref_, got_, below_;
};

constexpr int kCases = 400;

TEST_P(ScalerKernelCheck, Vertical) {
    // Compares function pointers, so a level that falls back to the kernel below fails here before
    // any output is looked at.
    ASSERT_EQ(got_.vertical != below_.vertical, GetParam().vertical)
        << GetParam().name << (GetParam().vertical ? " installs no vertical kernel of its own"
                                                   : " installs a vertical kernel that is not expected");
    if (got_.vertical == below_.vertical) return;  // the level below's, checked there
    Rng r = rng("vertical");
    constexpr int kGuard = 24;
    for (int c = 0; c < kCases; c++) {
        // Nearly a third of the cases are short, to exercise rows smaller than a vector and the
        // leftovers after the last full one.
        const int n = r.chance(30) ? r.uniform(1, 40) : r.uniform(1, 2100);
        // The weight includes both ends, 0 and kWeightOne, which a plain uniform draw would seldom
        // hit. The second chance applies to the remaining 80 %, so about 8 % of the cases are
        // forced to kWeightOne.
        const int f = r.chance(20) ? 0 : r.chance(10) ? scaler::kWeightOne : r.uniform(0, scaler::kWeightOne);
        Guarded a(n, r.chance(50)), b(n, r.chance(50));
        for (int i = 0; i < n; i++) {
            a.data()[i] = uint8_t(r.chance(20) ? 255 * r.uniform(0, 1) : r.uniform(0, 255));
            b.data()[i] = uint8_t(r.chance(20) ? 255 * r.uniform(0, 1) : r.uniform(0, 255));
        }
        // Both inputs may be the same row, as happens in bilinear filtering at the last row, where
        // the second row is clamped to the first.
        const uint8_t* bb = r.chance(10) ? a.data() : b.data();
        std::vector<int16_t> want(n + 2 * kGuard), got(n + 2 * kGuard);
        for (int16_t& s : got) s = int16_t(r.g());
        const std::vector<int16_t> got_in = got;
        ref_.vertical(want.data() + kGuard, a.data(), bb, f, n);
        got_.vertical(got.data() + kGuard, a.data(), bb, f, n);
        for (int i = 0; i < n + 2 * kGuard; i++) {
            const bool inside = i >= kGuard && i < n + kGuard;
            // One loop checks both rules: samples inside must equal the portable result, and the
            // 24 on each side must still hold their random start values.
            ASSERT_EQ(got[i], inside ? want[i] : got_in[i])
                << (inside ? "sample " : "outside sample ") << i - kGuard << " of n " << n << " f " << f << " case " << c
                << " seed " << g_seed;
        }
    }
}

TEST_P(ScalerKernelCheck, Row) {
    ASSERT_EQ(got_.row != below_.row, GetParam().row)
        << GetParam().name << (GetParam().row ? " installs no row kernel of its own"
                                              : " installs a row kernel that is not expected");
    if (got_.row == below_.row) return;  // the level below's, checked there
    Rng r = rng("row");
    constexpr int kGuard = 12;
    for (int c = 0; c < kCases; c++) {
        const int n = r.chance(30) ? r.uniform(1, 24) : r.uniform(1, 900);
        const int wy = r.uniform(1, 1300), wc = r.uniform(1, 650);
        std::vector<int32_t> lx(n), cx(n);
        std::vector<uint32_t> lw(n), cw(n);
        auto weights = [&] {
            const int f = r.chance(15) ? 0 : r.chance(10) ? scaler::kWeightOne : r.uniform(0, scaler::kWeightOne);
            // Packs two weights that add up to kWeightOne: the low half for the sample at the
            // index, the high half for its right neighbour. With f = 0 the index sample has the
            // full weight.
            return uint32_t(scaler::kWeightOne - f) | uint32_t(f) << 16;
        };
        int ly_max = 0, cx_max = 0;
        for (int x = 0; x < n; x++) {
            lx[x] = r.uniform(0, wy - 1);
            cx[x] = r.uniform(0, wc - 1);
            lw[x] = weights();
            cw[x] = weights();
            ly_max = std::max(ly_max, lx[x]);
            cx_max = std::max(cx_max, cx[x]);
        }
        // The largest index among the last columns too, so that the far end is read.
        lx[n - 1] = ly_max;
        cx[n - 1] = cx_max;
        auto intermediates = [&](Guarded& g, int count) {
            int16_t* p = reinterpret_cast<int16_t*>(g.data());
            for (int i = 0; i < count; i++) p[i] = int16_t(r.chance(20) ? 16320 * r.uniform(0, 1) : r.uniform(0, 16320));
            return p;
        };
        // Index ly_max is read together with ly_max + 1, hence ly_max + 2 samples, and the page
        // after them is unreadable. A kernel that loads more than the pair at the largest index
        // faults. The even byte count keeps the int16_t data aligned.
        Guarded gy(size_t(ly_max + 2) * 2, true), gu(size_t(cx_max + 2) * 2, true), gv(size_t(cx_max + 2) * 2, true);
        const int16_t* y = intermediates(gy, ly_max + 2);
        const int16_t* u = intermediates(gu, cx_max + 2);
        const int16_t* v = intermediates(gv, cx_max + 2);
        scaler::ColourCoeffs k;
        // Coefficients cover the whole signed range except -32768, far beyond what a real colour
        // matrix needs in sign and combination, so saturation and rounding must agree with the
        // portable kernel too.
        k.ky = int16_t(r.uniform(-32767, 32767));
        // The black level in the fixed-point scale of the samples: 16 for limited range, 0 for
        // full range.
        k.y_offset = int16_t(r.chance(50) ? 16 << scaler::kFracBits : 0);
        for (int i = 0; i < 3; i++) {
            k.ku[i] = int16_t(r.chance(20) ? 0 : r.uniform(-32767, 32767));
            k.kv[i] = int16_t(r.chance(20) ? 0 : r.uniform(-32767, 32767));
        }
        std::vector<uint32_t> want(n + 2 * kGuard), got(n + 2 * kGuard);
        for (uint32_t& w : got) w = uint32_t(r.g());
        const std::vector<uint32_t> got_in = got;
        ref_.row(want.data() + kGuard, n, y, lx.data(), lw.data(), u, v, cx.data(), cw.data(), k);
        got_.row(got.data() + kGuard, n, y, lx.data(), lw.data(), u, v, cx.data(), cw.data(), k);
        for (int i = 0; i < n + 2 * kGuard; i++) {
            const bool inside = i >= kGuard && i < n + kGuard;
            ASSERT_EQ(got[i], inside ? want[i] : got_in[i])
                << (inside ? "pixel " : "outside pixel ") << i - kGuard << " of n " << n << " case " << c << " seed "
                << g_seed;
        }
    }
}

// The whole scaler at this level against the portable one, on planes that end at
// unreadable pages and on surfaces with guard words.
TEST_P(ScalerKernelCheck, WholePictures) {
    Rng r = rng("pictures");
    std::vector<SizeCase> sizes = {{1280, 720, 806, 453}, {704, 576, 806, 604}, {1280, 720, 1280, 720}};
    // Source sides are doubled to stay even, as configure demands; output sides may be odd and go
    // down to 1.
    for (int c = 0; c < 60; c++)
        sizes.push_back({2 * r.uniform(1, 200), 2 * r.uniform(1, 120), r.uniform(1, 420), r.uniform(1, 250)});
    for (const SizeCase& sc : sizes) {
        const display::YuvColour colour = kColours[r.uniform(0, 3)];
        const ScalerPixels px = r.chance(50) ? ScalerPixels::kXrgb8888 : ScalerPixels::kXbgr8888;
        Picture pic(sc.sw, sc.sh, r.chance(50) ? 0 : 2 * r.uniform(1, 20), r.chance(50));
        pic.fill(r);
        PictureScaler ref, got;
        ASSERT_TRUE(ref.configure(sc.sw, sc.sh, sc.dw, sc.dh, px, colour, 0));
        ASSERT_TRUE(got.configure(sc.sw, sc.sh, sc.dw, sc.dh, px, colour, GetParam().value));
        // The two surfaces may differ in pitch, so pixels are compared by coordinate and not as
        // whole buffers.
        Surface want(sc.dw, sc.dh, 0, r), out(sc.dw, sc.dh, r.uniform(0, 5), r);
        const Surface before = out;
        pic.run(ref, want.origin(), want.pitch());
        pic.run(got, out.origin(), out.pitch());
        const std::string where = std::to_string(sc.sw) + "x" + std::to_string(sc.sh) + " -> " +
                                  std::to_string(sc.dw) + "x" + std::to_string(sc.dh);
        ASSERT_EQ(out.outside_changed(before), "") << where;
        for (int yy = 0; yy < sc.dh; yy++)
            for (int x = 0; x < sc.dw; x++)
                ASSERT_EQ(out.at(x, yy), want.at(x, yy))
                    << "pixel (" << x << ", " << yy << ") of " << where << " seed " << g_seed;
    }
}

// The suffix becomes part of the test name, as in Levels/ScalerKernelCheck.Row/Avx2, so names in
// kLevels must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Levels, ScalerKernelCheck, testing::ValuesIn(kLevels),
                         [](const testing::TestParamInfo<Level>& i) { return std::string(i.param.name); });

}  // namespace

int main(int argc, char** argv) {
    // Must come first: it removes gtest's own flags from argv, and the loop below rejects whatever
    // it does not know.
    testing::InitGoogleTest(&argc, argv);
    // Kept apart from the value so that a requested seed of 0 is honoured and not replaced by a
    // random one.
    bool seeded = false;
    if (const char* e = std::getenv("PELMAR_KERNEL_SEED")) {
        g_seed = std::strtoull(e, nullptr, 10);
        seeded = true;
    }
    for (int i = 1; i < argc; i++) {
        if (std::strncmp(argv[i], "--seed=", 7) == 0) {
            // Read after the environment variable, so the command line wins. The number is
            // decimal; text that does not start with one gives 0.
            g_seed = std::strtoull(argv[i] + 7, nullptr, 10);
            seeded = true;
        } else {
            std::fprintf(stderr, "unknown option %s (options: --seed=N and gtest's)\n", argv[i]);
            return 2;
        }
    }
    if (!seeded) {
        std::random_device rd;
        // random_device yields 32 bits per call, so two calls fill the 64-bit seed.
        g_seed = (uint64_t(rd()) << 32) ^ rd();
    }
    std::printf("scaler checker seed %llu (replay with --seed=%llu)\n", (unsigned long long)g_seed,
                (unsigned long long)g_seed);
    return RUN_ALL_TESTS();
}
