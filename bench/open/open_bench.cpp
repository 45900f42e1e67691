// bench_open [--gib N] [--runs N]: what opening costs on files far larger than any
// sampling walk should cross. Makes, in a temporary folder, a sparse file of zeros and
// a sparse file with a recording at each end and zeros between (N GiB each, default
// 100), builds the index of each a few times through a reader that counts the bytes it
// returns, and prints the medians of the seconds and the bytes read.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "format/key_frame_index.h"
#include "tests/engine/fixtures.h"

namespace {

using fixture::Bytes;
using fixture::kBase;
using Clock = std::chrono::steady_clock;

// Counts the bytes that reads return, so the figure is what opening reads whatever
// the page cache holds.
class CountingSource final : public av::ByteSource {
public:
    explicit CountingSource(av::ByteSource& inner) : inner_(inner) {}
    size_t read(void* dst, size_t n) override {
        const size_t got = inner_.read(dst, n);
        bytes += got;
        return got;
    }
    bool seek(int64_t pos) override { return inner_.seek(pos); }
    int64_t tell() override { return inner_.tell(); }
    int64_t size() override { return inner_.size(); }
    uint64_t bytes = 0;

private:
    av::ByteSource& inner_;
};

// 40 MB of a 640 x 480 recording at 25 fps: ~20 KB of video and two sound sub-frames
// per frame, a key frame every 25.
Bytes recording(uint64_t first_ts) {
    avw::FrameBuilder b;
    b.media_info(640, 480);
    for (int i = 0; b.bytes().size() < 40000000; i++) {
        const uint64_t ts = first_ts + static_cast<uint64_t>(i) * 40000;
        const size_t len = i % 25 == 0 ? 60000 : 18000 + (i * 7919) % 4000;
        b.data(ts, ts, {fixture::amr(), fixture::amr()},
               i % 25 == 0 ? fixture::key_payload(len) : fixture::delta_payload(len));
    }
    return b.bytes();
}

struct Figures {
    double seconds = 0;
    double bytes = 0;
    uint64_t duration_us = 0;
    uint32_t entries = 0;
};

template <typename T>
T median(std::vector<T> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

Figures open_figures(const std::string& path, int runs) {
    std::vector<double> secs, bytes;
    Figures f;
    for (int r = 0; r < runs; r++) {
        sys::ReadFile file;
        if (!file.open(path.c_str())) {
            std::fprintf(stderr, "bench_open: cannot open %s\n", path.c_str());
            std::exit(1);
        }
        av::FileSource inner(&file);
        CountingSource src(inner);
        av::KeyFrameIndex idx;
        if (!idx.allocate()) std::exit(1);
        const auto t0 = Clock::now();
        av::build_key_frame_index(src, &idx);
        secs.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        bytes.push_back(static_cast<double>(src.bytes));
        f.duration_us = idx.duration_us();
        f.entries = idx.count;
    }
    f.seconds = median(secs);
    f.bytes = median(bytes);
    return f;
}

void print(const char* what, const Figures& f, int runs) {
    std::printf("%-34s median %8.3f s  %10.1f MiB read  (%d runs; %u entries, duration %.2f s)\n", what, f.seconds,
                f.bytes / 1048576.0, runs, f.entries, f.duration_us / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t gib = 100;
    int runs = 3;
    for (int i = 1; i < argc; i++) {
        if (!std::strcmp(argv[i], "--gib") && i + 1 < argc) {
            gib = std::strtoull(argv[++i], nullptr, 10);
        } else if (!std::strcmp(argv[i], "--runs") && i + 1 < argc) {
            runs = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: bench_open [--gib N] [--runs N]\n");
            return 2;
        }
    }
    if (gib == 0 || runs < 1) {
        std::fprintf(stderr, "usage: bench_open [--gib N] [--runs N]\n");
        return 2;
    }
    const uint64_t size = gib << 30;
    fixture::TempDir dir;
    if (!dir.ok()) return 1;
    const std::string zeros = dir.file("zeros.av"), ends = dir.file("ends.av");
    const Bytes head = recording(kBase), tail = recording(kBase + 3600ull * 1000000);
    if (!fixture::write_sparse(zeros, size, {}) ||
        !fixture::write_sparse(ends, size, {{0, head}, {size - tail.size(), tail}})) {
        std::fprintf(stderr, "bench_open: cannot make the %llu GiB files in %s\n",
                     static_cast<unsigned long long>(gib), dir.file("").c_str());
        return 1;
    }
    std::printf("index build of %llu GiB sparse files (40 MB recordings):\n", static_cast<unsigned long long>(gib));
    print("zeros only", open_figures(zeros, runs), runs);
    print("a recording at each end", open_figures(ends, runs), runs);
    return 0;
}
