// bench_sha256 [--gib N] [--runs N] [--dir DIR]: the fingerprint of a large recording.
// Writes N GiB (default 2) of pseudo-random bytes to a file in DIR (default /tmp; real
// bytes, since a sparse file would hash holes the kernel never reads), hashes it with
// av::sha256_file and with sha256sum in turns, checks that the digests agree, prints
// the medians of the seconds and their ratio, and removes the file.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "format/sha256.h"

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

bool write_random_file(const std::string& path, uint64_t bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    std::vector<uint64_t> block(1 << 17);  // 1 MiB
    uint64_t x = 0x9E3779B97F4A7C15ull;
    bool ok = true;
    for (uint64_t done = 0; done < bytes && ok; done += block.size() * 8) {
        for (auto& v : block) {  // xorshift64*
            x ^= x >> 12, x ^= x << 25, x ^= x >> 27;
            v = x * 0x2545F4914F6CDD1Dull;
        }
        const size_t n = static_cast<size_t>(std::min<uint64_t>(bytes - done, block.size() * 8));
        ok = std::fwrite(block.data(), 1, n, f) == n;
    }
    return std::fclose(f) == 0 && ok;
}

std::string run_sha256sum(const std::string& path) {
    FILE* p = popen(("sha256sum '" + path + "'").c_str(), "r");
    if (!p) return {};
    char hex[65] = {};
    const size_t n = std::fread(hex, 1, 64, p);
    pclose(p);
    return n == 64 ? std::string(hex, 64) : std::string();
}

}  // namespace

int main(int argc, char** argv) {
    double gib = 2;
    int runs = 3;
    std::string dir = "/tmp";
    for (int i = 1; i < argc; i++) {
        if (!std::strcmp(argv[i], "--gib") && i + 1 < argc) gib = std::atof(argv[++i]);
        else if (!std::strcmp(argv[i], "--runs") && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--dir") && i + 1 < argc) dir = argv[++i];
        else {
            std::fprintf(stderr, "usage: bench_sha256 [--gib N] [--runs N] [--dir DIR]\n");
            return 2;
        }
    }
    const uint64_t bytes = static_cast<uint64_t>(gib * double(1ull << 30));
    const std::string path = dir + "/pelmar-sha256-bench-" + std::to_string(getpid()) + ".bin";
    if (!write_random_file(path, bytes)) {
        std::fprintf(stderr, "bench_sha256: cannot write %s\n", path.c_str());
        std::remove(path.c_str());
        return 1;
    }
    std::vector<double> ours, theirs;
    bool agree = true;
    for (int r = 0; r < runs; r++) {
        std::string hex;
        auto t0 = Clock::now();
        const av::HashResult res = av::sha256_file(path, &hex);
        auto t1 = Clock::now();
        const std::string want = run_sha256sum(path);
        auto t2 = Clock::now();
        if (res != av::HashResult::kDone || want.empty() || hex != want) agree = false;
        ours.push_back(std::chrono::duration<double>(t1 - t0).count());
        theirs.push_back(std::chrono::duration<double>(t2 - t1).count());
        std::printf("run %d: ours %.3f s, sha256sum %.3f s%s\n", r + 1, ours.back(), theirs.back(),
                    hex == want ? "" : "  DIGESTS DIFFER");
    }
    std::remove(path.c_str());
    const double a = median(ours), b = median(theirs);
    const double mib = double(bytes) / double(1 << 20);
    std::printf("SHA-256 of %.2f GiB (median of %d): av::sha256_file %.3f s (%.0f MiB/s), sha256sum %.3f s (%.0f MiB/s), "
                "ratio %.3f (goal <= 1.10)\n",
                gib, runs, a, mib / a, b, mib / b, a / b);
    if (!agree) {
        std::fprintf(stderr, "bench_sha256: the digests differ\n");
        return 1;
    }
    return 0;
}
