// The kernel checker's harness: seeded random inputs, sample buffers with margins whose
// bytes outside a kernel's read window differ between the reference run and the checked
// run (so a kernel that reads or writes outside its contract shows), and the processor
// levels of the x86 sets.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "h264/kernels/kernels.h"

namespace kcheck {

// The seed of this run: --seed=N or PELMAR_KERNEL_SEED, else a fresh one; printed once.
uint64_t seed();
void set_seed(uint64_t s);

// Samples of a test case; one per kernel and level, so a failure replays with its seed.
struct Rng {
    std::mt19937_64 g;
    explicit Rng(uint64_t s) : g(s) {}
    int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(g); }
    bool coin() { return uniform(0, 1) != 0; }
};
uint64_t case_seed(const std::string& kernel, int level);

// Rect relative to a buffer's origin: x0 <= x < x1, y0 <= y < y1.
struct Rect {
    int x0, y0, x1, y1;
    bool contains(int x, int y) const { return x >= x0 && x < x1 && y >= y0 && y < y1; }
};

// A plane of samples around an origin, with a margin on every side; origin and stride are
// multiples of 16 and 32, so origin + k * stride is 16-byte aligned.
class Plane {
public:
    Plane(int w, int h, int margin = 16);
    uint8_t* origin() { return data_ + margin_ * stride_ + margin_; }
    const uint8_t* origin() const { return data_ + margin_ * stride_ + margin_; }
    ptrdiff_t stride() const { return stride_; }
    uint8_t& at(int x, int y) { return origin()[y * stride_ + x]; }
    uint8_t at(int x, int y) const { return origin()[y * stride_ + x]; }
    int margin() const { return margin_; }
    int width() const { return w_; }
    int height() const { return h_; }
    // Every byte random.
    void randomize(Rng& r);
    // Bytes outside `keep` get new random values.
    void scramble_outside(Rng& r, const Rect& keep);
    template <class Keep>
    void scramble_unless(Rng& r, Keep keep) {
        const int rows = h_ + 2 * margin_;
        for (int y = -margin_; y < rows - margin_; ++y)
            for (int x = -margin_; x < stride_ - margin_; ++x)
                if (!keep(x, y)) origin()[y * stride_ + x] = static_cast<uint8_t>(r.g() >> 17);
    }
    Plane(const Plane& o);
    Plane& operator=(const Plane& o);

private:
    int w_, h_, margin_;
    ptrdiff_t stride_;
    std::vector<uint8_t> store_;
    uint8_t* data_;
    size_t bytes_;
};

// Compares a checked run against the reference: inside `write` the two results must be
// equal; outside it the checked plane must still hold its own input. Returns "" or a
// description of the first difference.
std::string compare(const Plane& ref_out, const Plane& got_in, const Plane& got_out, const Rect& write);

// The levels of the x86 sets; GTEST_SKIP when the machine lacks one.
struct Level {
    int value;
    const char* name;
};
inline void PrintTo(const Level& l, std::ostream* os) { *os << l.name; }
const std::vector<Level>& levels();

// Reference table and the table of a level.
h264::DecoderKernels portable_table();
h264::DecoderKernels level_table(int level);

// One entry of the kernel table: its family (the test that checks it), its name as the
// expected-kernel table spells it ("mc_luma[5][16]": position 5, width 16) and the function.
struct Slot {
    std::string family, name;
    const void* fn;
};
std::vector<Slot> slots(const h264::DecoderKernels& k);

// Expands "[a-b]" ranges of a name pattern: "pred4x4[3-4]" gives pred4x4[3], pred4x4[4].
std::vector<std::string> expand(const std::string& pattern);

// True when --bench was given.
bool bench_mode();

}  // namespace kcheck
