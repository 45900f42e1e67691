// Harness of the kernel checker and its main: `--seed=N` replays a run, `--bench` times
// every kernel that differs from the portable one instead of checking it.
#include "kernel_check.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <functional>

#if defined(__x86_64__)
#include "h264/kernels/x86/init_x86.h"
#endif

namespace kcheck {
namespace {

// Supplies what the kernel tests share: the run's seed, sample planes with margins, kernel tables
// in a comparable form, and main(). The seed is settled once, by an option or by the first seed()
// call, and case_seed() derives a separate random sequence per kernel and level from it. Tests run
// the reference and the checked kernel on two Planes and let compare() judge the result. slots()
// flattens a table in a fixed order, so two tables can be compared entry by entry. main() must let
// gtest take its own options before it reads the rest.
uint64_t g_seed = 0;
// A separate flag, because 0 is a valid seed and cannot mean "not set".
bool g_seed_set = false;
bool g_bench = false;

}  // namespace

void set_seed(uint64_t s) {
    g_seed = s;
    g_seed_set = true;
}

uint64_t seed() {
    // A seed given by --seed is stored before the first call, so it wins over the environment
    // variable.
    if (!g_seed_set) {
        if (const char* e = std::getenv("PELMAR_KERNEL_SEED")) {
            // Text without leading digits parses as 0, which is then used as the seed.
            set_seed(std::strtoull(e, nullptr, 10));
        } else {
            std::random_device rd;
            // One draw gives 32 bits, so two are joined to fill the 64-bit seed.
            set_seed((uint64_t(rd()) << 32) ^ rd());
        }
    }
    return g_seed;
}

uint64_t case_seed(const std::string& kernel, int level) {
    // The result depends on seed, level and name alone, not on which tests ran before, so a single
    // filtered test replays the same inputs. The multiplications wrap modulo 2^64, which is well
    // defined for unsigned values.
    uint64_t h = seed() ^ (uint64_t(level) * 0x9e3779b97f4a7c15ull);
    for (char c : kernel) h = (h ^ uint8_t(c)) * 0x100000001b3ull;
    return h;
}

bool bench_mode() { return g_bench; }

// The margin is rounded up to a multiple of 16: 16 stays 16, 17 becomes 32.
Plane::Plane(int w, int h, int margin) : w_(w), h_(h), margin_((margin + 15) / 16 * 16) {
    // The stride is rounded up to a multiple of 32: width 20 with margins of 16 needs 52 and gets
    // 64. The surplus lies to the right of the margin and is filled and compared like the rest.
    stride_ = (w + 2 * margin_ + 31) / 32 * 32;
    bytes_ = size_t(stride_) * (h + 2 * margin_);
    store_.assign(bytes_ + 32, 0);
    // Moves the start to the next 32-byte boundary, which the 32 spare bytes allow for: an address
    // 8 past a boundary moves by 24, an aligned one by 0.
    data_ = store_.data() + (32 - reinterpret_cast<uintptr_t>(store_.data()) % 32) % 32;
}

// A memberwise copy would leave data_ pointing into the other plane's storage, so a new buffer is
// built and aligned before the bytes are copied. Equal dimensions give an equal bytes_.
Plane::Plane(const Plane& o) : Plane(o.w_, o.h_, o.margin_) { std::memcpy(data_, o.data_, bytes_); }

Plane& Plane::operator=(const Plane& o) {
    if (this != &o) {
        // Copy and swap: swapping vectors keeps their buffers at the same addresses, so each data_
        // stays valid as long as it moves together with its store_.
        Plane copy(o);
        std::swap(w_, copy.w_);
        std::swap(h_, copy.h_);
        std::swap(margin_, copy.margin_);
        std::swap(stride_, copy.stride_);
        std::swap(bytes_, copy.bytes_);
        std::swap(store_, copy.store_);
        std::swap(data_, copy.data_);
    }
    return *this;
}

void Plane::randomize(Rng& r) {
    for (size_t i = 0; i < bytes_; i += 8) {
        uint64_t v = r.g();
        std::memcpy(data_ + i, &v, std::min<size_t>(8, bytes_ - i));
    }
}

void Plane::scramble_outside(Rng& r, const Rect& keep) {
    scramble_unless(r, [&](int x, int y) { return keep.contains(x, y); });
}

std::string compare(const Plane& ref_out, const Plane& got_in, const Plane& got_out, const Rect& write) {
    const int m = got_out.margin(), rows = got_out.height() + 2 * m;
    const ptrdiff_t s = got_out.stride();
    // Walks the whole buffer, margins and right-hand padding included. got_out's stride indexes
    // all three planes, so they must have the same dimensions.
    for (int y = -m; y < rows - m; ++y)
        for (int x = -m; x < s - m; ++x) {
            uint8_t got = got_out.origin()[y * s + x];
            // Outside `write` the reference output is no guide, because the checked plane was
            // given other bytes there; its own input is the measure.
            if (write.contains(x, y)) {
                uint8_t want = ref_out.origin()[y * s + x];
                if (got != want)
                    return "sample (" + std::to_string(x) + ", " + std::to_string(y) + ") is " + std::to_string(got) +
                           ", portable gives " + std::to_string(want);
            } else if (got != got_in.origin()[y * s + x]) {
                return "sample (" + std::to_string(x) + ", " + std::to_string(y) +
                       ") outside the kernel's output was written";
            }
        }
    return "";
}

const std::vector<Level>& levels() {
    // Must stay in ascending order: KernelCheck::SetUp() takes the last lower entry as the level
    // just below.
    static const std::vector<Level> l = {{4, "Sse2"}, {5, "Sse3"}, {6, "Avx2"}};
    return l;
}

h264::DecoderKernels portable_table() {
    h264::DecoderKernels k;
    h264::init_decoder_kernels_c(&k);
    return k;
}

h264::DecoderKernels level_table(int level) {
    // Starts from the portable kernels so that slots the x86 set does not fill still hold a usable
    // function.
    h264::DecoderKernels k = portable_table();
#if defined(__x86_64__)
    h264::init_decoder_kernels_x86(&k, level);
#else
    (void)level;
#endif
    return k;
}

namespace {

template <class Fn>
const void* address(Fn f) {
    // The address serves only to compare two slots; it is never called through.
    return reinterpret_cast<const void*>(f);
}

std::string indexed(const char* base, int i) { return std::string(base) + "[" + std::to_string(i) + "]"; }

}  // namespace

std::vector<Slot> slots(const h264::DecoderKernels& k) {
    // The order and number of entries must not depend on the table, as check_installed() pairs two
    // results by index. A kernel left out here would escape that check.
    std::vector<Slot> out;
    // Names carry the block width, not the array index: weight[2] of the table appears as
    // "weight[4]".
    static const int kLumaW[3] = {16, 8, 4}, kChromaW[3] = {8, 4, 2}, kWeightW[4] = {16, 8, 4, 2};
    for (int m = 0; m < h264::kI4KernelCount; ++m) out.push_back({"pred4x4", indexed("pred4x4", m), address(k.pred4x4[m])});
    for (int m = 0; m < h264::kIbKernelCount; ++m)
        out.push_back({"pred16x16", indexed("pred16x16", m), address(k.pred16x16[m])});
    for (int m = 0; m < h264::kIbKernelCount; ++m)
        out.push_back({"pred_chroma", indexed("pred_chroma", m), address(k.pred_chroma[m])});
    out.push_back({"idct", "idct4x4_add", address(k.idct4x4_add)});
    out.push_back({"idct", "idct4x4_dc_add", address(k.idct4x4_dc_add)});
    out.push_back({"dc", "luma_dc_dequant", address(k.luma_dc_dequant)});
    out.push_back({"dc", "chroma_dc_dequant", address(k.chroma_dc_dequant)});
    for (int pos = 0; pos < 16; ++pos)
        for (int wi = 0; wi < 3; ++wi)
            out.push_back({"mc_luma", indexed(indexed("mc_luma", pos).c_str(), kLumaW[wi]), address(k.mc_luma[pos][wi])});
    for (int wi = 0; wi < 3; ++wi) out.push_back({"mc_chroma", indexed("mc_chroma", kChromaW[wi]), address(k.mc_chroma[wi])});
    for (int wi = 0; wi < 4; ++wi) out.push_back({"weight", indexed("weight", kWeightW[wi]), address(k.weight[wi])});
    out.push_back({"deblock", "luma_v", address(k.luma_v)});
    out.push_back({"deblock", "luma_h", address(k.luma_h)});
    out.push_back({"deblock", "luma_intra_v", address(k.luma_intra_v)});
    out.push_back({"deblock", "luma_intra_h", address(k.luma_intra_h)});
    out.push_back({"deblock", "chroma_v", address(k.chroma_v)});
    out.push_back({"deblock", "chroma_h", address(k.chroma_h)});
    out.push_back({"deblock", "chroma_intra_v", address(k.chroma_intra_v)});
    out.push_back({"deblock", "chroma_intra_h", address(k.chroma_intra_h)});
    out.push_back({"deinterlace", "deinterlace_line", address(k.deinterlace_line)});
    return out;
}

std::vector<std::string> expand(const std::string& pattern) {
    const size_t open = pattern.find('[');
    size_t dash = std::string::npos, close = std::string::npos;
    // Brackets without a dash are passed over: in "mc[3][0-1]" the dash lies beyond the first "]",
    // so the second bracket is expanded.
    for (size_t o = open; o != std::string::npos; o = pattern.find('[', o + 1)) {
        close = pattern.find(']', o);
        dash = pattern.find('-', o);
        if (close != std::string::npos && dash != std::string::npos && dash < close) {
            const int lo = std::atoi(pattern.c_str() + o + 1), hi = std::atoi(pattern.c_str() + dash + 1);
            std::vector<std::string> out;
            // The tail is expanded by recursion: "a[0-1][2-3]" gives a[0][2], a[0][3], a[1][2],
            // a[1][3]. A range whose end is below its start gives an empty list.
            for (int i = lo; i <= hi; ++i)
                for (std::string& rest : expand(pattern.substr(close + 1)))
                    out.push_back(pattern.substr(0, o + 1) + std::to_string(i) + "]" + rest);
            return out;
        }
    }
    // Ends the recursion. An empty tail returns one empty string, not an empty list, so the
    // caller's inner loop still runs once.
    return {pattern};
}

}  // namespace kcheck

int main(int argc, char** argv) {
    // Removes gtest's own options from argv; called later, the loop below would reject them as
    // unknown.
    testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--bench") == 0) {
            kcheck::g_bench = true;
        } else if (std::strncmp(argv[i], "--seed=", 7) == 0) {
            kcheck::set_seed(std::strtoull(argv[i] + 7, nullptr, 10));
        } else if (std::strcmp(argv[i], "--help") == 0) {
            std::printf("usage: %s [gtest options] [--seed=N] [--bench]\n"
                        "  --seed=N  replay the random inputs of seed N (also PELMAR_KERNEL_SEED)\n"
                        "  --bench   time each kernel that differs from the portable one\n",
                        argv[0]);
            return 0;
        } else {
            std::fprintf(stderr, "unknown option %s (try --help)\n", argv[i]);
            // Stops before any test runs, so a mistyped option cannot pass for a completed check.
            return 2;
        }
    }
    std::printf("kernel checker seed %llu (replay with --seed=%llu)\n",
                static_cast<unsigned long long>(kcheck::seed()), static_cast<unsigned long long>(kcheck::seed()));
    // --bench replaces any filter. Otherwise only the default "*" is narrowed, so a filter given
    // by the user is kept.
    if (kcheck::g_bench) testing::GTEST_FLAG(filter) = "KernelBench*";
    else if (testing::GTEST_FLAG(filter) == "*") testing::GTEST_FLAG(filter) = "-KernelBench*";
    return RUN_ALL_TESTS();
}
