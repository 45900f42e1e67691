// Export of a long recording to MKV and MP4: seconds, times faster than real time and the
// peak resident memory of each export, measured in a child process of its own so that one
// export's memory does not hide another's. A clip of the first minutes is exported too:
// equal peaks for the clip and the whole recording show that memory stays flat.
//   bench_export REC.av [OUT_DIR]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "export/export_clip.h"
#include "format/av_format.h"
#include "format/key_frame_index.h"

namespace {

struct Figures {
    bool ok = false;
    double seconds = 0;
    double peak_mib = 0;
    unsigned long long pictures = 0, bytes = 0;
};

// Runs one export in a child; its wall time and peak resident size.
Figures measure(const clip::ExportRequest& rq) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const clip::ExportResult r = clip::ExportClip(rq, {}, nullptr);
        unsigned long long v[2] = {r.pictures, r.output_size};
        const bool ok = r.status == clip::ExportStatus::kDone && write(fds[1], v, sizeof v) == sizeof v;
        _exit(ok ? 0 : 1);
    }
    close(fds[1]);
    Figures f;
    unsigned long long v[2] = {0, 0};
    const bool got = pid > 0 && read(fds[0], v, sizeof v) == sizeof v;
    close(fds[0]);
    int status = 0;
    struct rusage ru{};
    if (pid <= 0 || wait4(pid, &status, 0, &ru) != pid) return {};
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    f.ok = got && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    f.peak_mib = static_cast<double>(ru.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
    f.pictures = v[0];
    f.bytes = v[1];
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_export REC.av [OUT_DIR]\n  (bench/export/make_recording.sh makes REC.av)\n");
        return 2;
    }
    const std::string in = argv[1];
    const std::string dir = argc > 2 ? argv[2] : "/tmp";
    sys::ReadFile file;
    if (!file.open(in.c_str())) {
        std::fprintf(stderr, "bench_export: cannot open %s\n", in.c_str());
        return 1;
    }
    av::FileSource src(&file);
    av::KeyFrameIndex idx;
    if (!idx.allocate() || !av::build_key_frame_index(src, &idx)) return 1;
    const double duration_s = static_cast<double>(idx.duration_us()) / 1e6;
    std::printf("recording %s: %.0f s, %lld bytes\n", in.c_str(), duration_s, static_cast<long long>(src.size()));
    std::printf("%-28s %9s %9s %10s %12s %10s\n", "export", "seconds", "x real", "peak MiB", "bytes", "pictures");

    struct Job {
        const char* name;
        const char* ext;
        uint64_t to_ms;  // 0: the whole recording
        double goal;     // times faster than real time
    };
    const Job jobs[] = {
        {"first 5 minutes to MKV", "mkv", 300000, 0},   {"whole recording to MKV", "mkv", 0, 300},
        {"first 5 minutes to MP4", "mp4", 300000, 0},   {"whole recording to MP4", "mp4", 0, 100},
    };
    int rc = 0;
    for (const Job& j : jobs) {
        clip::ExportRequest rq;
        rq.source_path = in;
        rq.output_path = dir + "/bench_export_" + (j.to_ms ? "clip." : "whole.") + j.ext;
        rq.overwrite = true;
        rq.has_to = j.to_ms != 0;
        rq.to_ms = j.to_ms;
        const Figures f = measure(rq);
        const double media_s = j.to_ms ? std::min(duration_s, j.to_ms / 1000.0) : duration_s;
        if (!f.ok) {
            std::printf("%-28s failed\n", j.name);
            rc = 1;
            continue;
        }
        std::printf("%-28s %9.2f %8.0fx %10.1f %12llu %10llu", j.name, f.seconds, media_s / f.seconds, f.peak_mib,
                    f.bytes, f.pictures);
        if (j.goal > 0)
            std::printf("   goal >= %.0fx: %s, < 64 MiB: %s", j.goal, media_s / f.seconds >= j.goal ? "met" : "missed",
                        f.peak_mib < 64 ? "met" : "missed");
        std::printf("\n");
        std::remove(rq.output_path.c_str());
        std::remove((rq.output_path + ".json").c_str());
    }
    return rc;
}
