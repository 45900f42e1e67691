// Small recordings for the engine tests, made with the frame builder.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tools/avwriter/av_writer.h"

namespace fixture {

using avw::Bytes;

constexpr uint64_t kBase = 1700000000000000ull;  // a realistic device clock, microseconds
constexpr uint64_t kFrameUs = 40000;               // the scripted recordings' picture interval

// A payload that passes the key-frame test (SPS first), and one that does not.
inline Bytes key_payload(size_t n = 16, uint8_t fill = 0xAB) {
    Bytes b(n < 8 ? 8 : n, fill);
    b[0] = 0; b[1] = 0; b[2] = 0; b[3] = 1; b[4] = 0x67;
    return b;
}
inline Bytes delta_payload(size_t n = 16, uint8_t fill = 0xCD) {
    Bytes b(n < 8 ? 8 : n, fill);
    b[0] = 0; b[1] = 0; b[2] = 0; b[3] = 1; b[4] = 0x41;
    return b;
}
inline Bytes amr(uint8_t tag = 0x3C, size_t n = 32) {
    Bytes b(n, tag);
    b[0] = 0x3C;  // frame type 7 (12.2 kbit/s), quality bit set
    return b;
}

// A folder under the system's temp folder, removed with everything in it.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "pelmar-engine-XXXXXX").string();
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        const char* made = mkdtemp(buf.data());
        path_ = made ? made : "";
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    bool ok() const { return !path_.empty(); }

private:
    std::string path_;
};

// Writes a file of exactly `size` bytes: zero-filled holes, with the given pieces at
// their offsets (ftruncate plus positioned writes, so huge files take no disk space).
inline bool write_sparse(const std::string& path, uint64_t size,
                         const std::vector<std::pair<uint64_t, Bytes>>& pieces) {
    int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    if (fd < 0) return false;
    bool ok = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
    for (const auto& [off, bytes] : pieces) {
        size_t done = 0;
        while (ok && done < bytes.size()) {
            ssize_t w = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(off + done));
            if (w <= 0) ok = false;
            else done += static_cast<size_t>(w);
        }
    }
    return ::close(fd) == 0 && ok;
}

}  // namespace fixture
