// pelmar-amrdecode: the reference decode of AMR-NB speech, from an AMR storage file or
// from the sub-frames of a recording, to raw signed 16-bit 8000 Hz mono PCM.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "format/av_format.h"
#include "tools/avwriter/av_writer.h"

namespace {

const char kHelp[] =
    "Usage: pelmar-amrdecode IN -o OUT.pcm\n"
    "Decodes AMR-NB speech with opencore-amr into raw signed 16-bit little-endian PCM,\n"
    "8000 Hz mono, 160 samples per frame.\n"
    "IN is an AMR storage file (\"#!AMR\\n\" header) or a .av recording; of a recording,\n"
    "the sub-frames of every data frame are decoded in file order, whole as their table\n"
    "entries declare them; empty entries give no samples. A frame whose header or table\n"
    "runs past the end of the file ends the walk; damage between frames is skipped by\n"
    "searching for the next FF FF FF 88.\n"
    "Exit status: 0 done, 1 input unreadable or of neither kind, 2 bad usage.\n";

// Builds the value from the highest byte down, so bytes 34 12 with n = 2 give 0x1234. n may be at
// most 8; beyond that the top bytes shift out of the result.
uint64_t le(const uint8_t* p, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; i--) v = (v << 8) | p[i];
    return v;
}

// Sub-frames of a recording, by the player's frame walk; false when no frame is found.
bool recording_subframes(const avw::Bytes& f, std::vector<avw::Bytes>* out) {
    av::MemorySource src(f.data(), f.size());
    av::FrameWalker walk(src, 0, false);
    av::WalkedFrame w;
    bool any = false;
    while (walk.next(&w)) {
        // Set before the kind test, so a recording without data frames still counts as one and
        // yields an empty list rather than a failure.
        any = true;
        if (w.header.kind != av::kKindData) continue;
        size_t pos = static_cast<size_t>(w.offset) + av::kHeaderBytes;
        // The sub-frames start right after the table of two-byte lengths. For a frame at offset 0
        // with a 28-byte header and entries 32, 0, 32, pos is 28 and data is 34: the sub-frames
        // cover 34 to 65, nothing, and 66 to 97.
        size_t data = pos + 2 * size_t(w.table_entries);
        for (uint32_t i = 0; i < w.table_entries; i++, pos += 2) {
            const size_t len = le(&f[pos], 2);
            // A sub-frame that would run past the end of the file stops the whole walk. Those
            // gathered before it stay in out, and the result is still true.
            if (data + len > f.size()) return any;
            out->emplace_back(f.begin() + static_cast<ptrdiff_t>(data), f.begin() + static_cast<ptrdiff_t>(data + len));
            data += len;
        }
    }
    return any;
}

}  // namespace

int main(int argc, char** argv) {
    std::string in, out;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            std::fputs(kHelp, stdout);
            return 0;
        }
        if (a == "-o" || a == "--output") {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "pelmar-amrdecode: -o needs a file (see --help)\n");
                return 2;
            }
            // Takes the next argument whatever it looks like, so the name may begin with a dash; a
            // repeated -o replaces the earlier name.
            out = argv[++i];
        } else if (!a.empty() && a[0] == '-' && a != "-") {
            // A lone "-" does not get here: it is kept as the input name, which read_file takes as
            // standard input.
            std::fprintf(stderr, "pelmar-amrdecode: unknown option %s (see --help)\n", a.c_str());
            return 2;
        } else if (in.empty()) {
            in = a;
        } else {
            std::fprintf(stderr, "pelmar-amrdecode: more than one input (see --help)\n");
            return 2;
        }
    }
    if (in.empty() || out.empty()) {
        std::fprintf(stderr, "pelmar-amrdecode: need IN and -o OUT.pcm (see --help)\n");
        return 2;
    }
    avw::Bytes raw;
    if (!avw::read_file(in, &raw)) {
        std::fprintf(stderr, "pelmar-amrdecode: cannot read %s: %s\n", in.c_str(), std::strerror(errno));
        return 1;
    }
    std::vector<avw::Bytes> frames;
    std::string err;
    // The size test comes first so that memcmp does not read past the end of a shorter file.
    if (raw.size() >= 6 && std::memcmp(raw.data(), "#!AMR\n", 6) == 0) {
        avw::parse_amr_file(raw, &frames, &err);
    } else if (!recording_subframes(raw, &frames)) {
        std::fprintf(stderr, "pelmar-amrdecode: %s is neither an AMR storage file nor a recording\n", in.c_str());
        return 1;
    }
    std::vector<int16_t> pcm = avw::decode_amr(frames);
    // Samples are split by hand, low byte first, so the output does not depend on the host's byte
    // order: -2 is 0xFFFE and gives FE FF.
    avw::Bytes bytes(pcm.size() * 2);
    for (size_t i = 0; i < pcm.size(); i++) {
        bytes[2 * i] = static_cast<uint8_t>(pcm[i] & 0xFF);
        bytes[2 * i + 1] = static_cast<uint8_t>((static_cast<uint16_t>(pcm[i]) >> 8) & 0xFF);
    }
    if (!avw::write_file_atomic(out, bytes)) {
        std::fprintf(stderr, "pelmar-amrdecode: cannot write %s: %s\n", out.c_str(), std::strerror(errno));
        return 1;
    }
    return 0;
}
