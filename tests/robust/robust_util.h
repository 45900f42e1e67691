// Helpers of the robustness tests: files, running pelmar-tool, and a model of which
// pictures of a damaged recording the reader hands to the decoder intact.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "format/av_format.h"

namespace robust {

using Bytes = std::vector<uint8_t>;

inline const std::string kRobustData = std::string(PELMAR_SOURCE_DIR) + "/tests/data/robust/";
inline const std::string kTool = std::string(PELMAR_BINARY_DIR) + "/bin/pelmar-tool";

// A folder private to this process (several test programs, and other builds' runs of
// the same tests, share the system's temporary folder), removed at exit.
inline const std::string& temp_dir() {
    struct Dir {
        std::string path;
        Dir() {
            std::string t = ::testing::TempDir() + "pelmar-robust-XXXXXX";
            if (mkdtemp(t.data())) path = t + "/";
            else path = ::testing::TempDir();
        }
        ~Dir() {
            std::error_code ec;
            if (path != ::testing::TempDir()) std::filesystem::remove_all(path, ec);
        }
    };
    static Dir dir;
    return dir.path;
}

inline Bytes read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), {});
}

inline bool write_file(const std::string& path, const Bytes& b) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    return bool(f);
}

inline std::vector<std::string> read_lines(const std::string& path) {
    std::vector<std::string> out;
    std::ifstream f(path);
    for (std::string l; std::getline(f, l);)
        if (!l.empty()) out.push_back(l);
    return out;
}

struct ToolRun {
    int status = -1;  // exit status; 124 for the time-out, -1 for a signal
    std::string output;
    std::vector<std::string> lines;
};

// Runs a shell command line with a time-out; the output is stderr, with stdout before
// it unless stdout is discarded.
inline ToolRun run_command(const std::string& command, int timeout_s, bool keep_stdout = true) {
    ToolRun r;
    const std::string cmd = "SDL_AUDIODRIVER=dummy SDL_VIDEODRIVER=offscreen timeout -k 5 " +
                            std::to_string(timeout_s) + " " + command + (keep_stdout ? " 2>&1" : " 2>&1 >/dev/null");
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    std::string line;
    while (std::fgets(buf, sizeof buf, p)) {
        r.output += buf;
        line += buf;
        if (!line.empty() && line.back() == '\n') {
            line.pop_back();
            r.lines.push_back(line);
            line.clear();
        }
    }
    if (!line.empty()) r.lines.push_back(line);
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// What the reader thread hands on, in order: media-information frames and the video
// payloads it queues, read with the reader's own rules (exact reads, at most 64 table
// entries, 36 bytes of a sub-frame, 131072 bytes of a payload, other kinds skipped).
struct ReaderEvent {
    bool info = false;
    uint32_t width = 0, height = 0;  // info
    uint64_t video_ts = 0;           // picture
    Bytes payload;                   // picture
};

inline std::vector<ReaderEvent> reader_events(const Bytes& file) {
    std::vector<ReaderEvent> out;
    av::MemorySource src(file.data(), file.size());
    av::HeaderSearch search;
    auto exact = [&](void* dst, size_t n) { return src.read(dst, n) == n; };
    uint8_t scratch[av::kMaxVideoBytes];
    for (;;) {
        const auto r = search.step(src, true);
        if (r == av::HeaderSearch::kEnd) break;
        if (r == av::HeaderSearch::kNoSync) continue;
        const av::AvFrameHeader h = av::AvFrameHeader::parse(search.header());
        search.reset();
        if (h.kind == av::kKindMediaInfo) {
            const av::MediaInfo mi = av::MediaInfo::parse(h.record);
            out.push_back({true, mi.width(), mi.height(), 0, {}});
            continue;
        }
        if (h.kind != av::kKindData) continue;
        const uint32_t n = std::min<uint32_t>(h.subframe_count, av::kMaxSubframes);
        uint8_t table[2 * av::kMaxSubframes];
        if (n && !exact(table, 2 * n)) break;
        bool ok = true;
        for (uint32_t s = 0; s < n && ok; s++) {
            const uint32_t len = std::min<uint32_t>(uint32_t(table[2 * s] | table[2 * s + 1] << 8), av::kMaxSubframeBytes);
            if (len) ok = exact(scratch, len);
        }
        if (!ok) break;
        if (h.video_length == 0) continue;
        const uint32_t len = std::min<uint32_t>(h.video_length, av::kMaxVideoBytes);
        ReaderEvent e;
        e.video_ts = h.video_ts;
        e.payload.resize(len);
        if (!exact(e.payload.data(), len)) break;
        out.push_back(std::move(e));
    }
    return out;
}

// The clean recording: its pictures in order, which are key frames, and the picture size.
struct CleanRecording {
    Bytes file;
    std::vector<std::string> md5;        // reference decode, one per picture
    std::vector<ReaderEvent> pictures;   // payload and timestamp of each picture
    std::vector<bool> key;
    uint32_t width = 0, height = 0;
    // Keyed by the payload's bytes as a string: g++ 12 warns falsely on maps keyed by vectors.
    std::map<std::string, int> picture_of;  // payload -> picture number
};

inline CleanRecording load_clean(Bytes file, std::vector<std::string> md5) {
    CleanRecording c;
    c.file = std::move(file);
    c.md5 = std::move(md5);
    for (auto& e : reader_events(c.file)) {
        if (e.info) {
            c.width = e.width, c.height = e.height;
            continue;
        }
        const auto& p = e.payload;
        c.key.push_back(av::is_key_frame(uint32_t(p.size()), p.data(), p.size()));
        c.picture_of.emplace(std::string(p.begin(), p.end()), int(c.pictures.size()));
        c.pictures.push_back(std::move(e));
    }
    return c;
}

// Pictures that may still wait in the engine (3 in the video ring, one being decoded,
// one decoded) when the reader meets a media-information frame: the window's picture
// size changes at once, so they may be shown at the new size.
constexpr size_t kPicturesInFlight = 5;

// Pictures of a damaged recording that must be shown exactly as in the clean decode:
// those the reader hands on with their own payload and timestamp while the picture size
// is the clean one, when the decoder has had every picture since the last key frame
// intact and in order.
inline std::set<std::string> expected_pictures(const CleanRecording& clean, const Bytes& damaged) {
    std::vector<std::pair<size_t, std::string>> required;  // (picture event number, MD5)
    uint32_t w = 0, h = 0;
    int last = -1;
    bool spoiled = true;
    size_t pictures = 0;
    for (const auto& e : reader_events(damaged)) {
        if (e.info) {
            if ((w || h) && (e.width != w || e.height != h))
                while (!required.empty() && required.back().first + kPicturesInFlight > pictures)
                    required.pop_back();
            w = e.width, h = e.height;
            continue;
        }
        pictures++;
        auto it = clean.picture_of.find(std::string(e.payload.begin(), e.payload.end()));
        const int p = it == clean.picture_of.end() ? -1 : it->second;
        if (p >= 0 && clean.pictures[size_t(p)].video_ts == e.video_ts &&
            (clean.key[size_t(p)] || (!spoiled && last == p - 1))) {
            spoiled = false;
            last = p;
            if (w == clean.width && h == clean.height && size_t(p) < clean.md5.size())
                required.push_back({pictures, clean.md5[size_t(p)]});
        } else {
            spoiled = true;
            last = -1;
        }
    }
    std::set<std::string> out;
    for (auto& r : required) out.insert(r.second);
    return out;
}

}  // namespace robust
