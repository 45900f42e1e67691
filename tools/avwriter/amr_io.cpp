// WAV input, AMR-NB storage files, and the encoder and decoder of opencore-amr.
#include <cstring>

#include <opencore-amrnb/interf_dec.h>
#include <opencore-amrnb/interf_enc.h>

#include "tools/avwriter/av_writer.h"

namespace avw {
namespace {

// The top byte is widened before its shift because p[3] promotes to signed int, where a value of
// 0x80 or more shifted by 24 would not fit.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

constexpr char kAmrMagic[] = "#!AMR\n";
// Leaves out the array's terminating null, which must be neither compared nor written to a file.
constexpr size_t kAmrMagicLen = 6;

}  // namespace

int amr_frame_size(uint8_t frame_type) {
    // RFC 4867 5.3 with the header octet: modes 0..7, SID, three unused SID types,
    // reserved 12..14, NO_DATA.
    static const int kSize[16] = {13, 14, 16, 18, 20, 21, 27, 32, 6, 1, 1, 1, 1, 1, 1, 1};
    // Sizes include the header octet, and the mask keeps the index inside the table for any
    // argument.
    return kSize[frame_type & 0x0F];
}

// Walks the chunks in file order and returns at the first data chunk, so fmt has to come before
// it. On failure pcm is left untouched and error says why.
bool parse_wav(const Bytes& f, std::vector<int16_t>* pcm, std::string* error) {
    if (f.size() < 12 || std::memcmp(f.data(), "RIFF", 4) != 0 || std::memcmp(f.data() + 8, "WAVE", 4) != 0) {
        *error = "not a RIFF WAVE file";
        return false;
    }
    bool have_fmt = false;
    size_t pos = 12;
    while (pos + 8 <= f.size()) {
        uint32_t len = le32(&f[pos + 4]);
        const uint8_t* body = &f[pos + 8];
        size_t avail = f.size() - pos - 8;
        if (std::memcmp(&f[pos], "fmt ", 4) == 0) {
            if (len < 16 || avail < 16) break;
            uint16_t format = le16(body), channels = le16(body + 2), bits = le16(body + 14);
            uint32_t rate = le32(body + 4);
            if ((format != 1 && format != 0xFFFE) || channels != 1 || rate != 8000 || bits != 16) {
                *error = "WAV must be 8000 Hz mono 16-bit PCM (got format " + std::to_string(format) +
                         ", " + std::to_string(channels) + " channels, " + std::to_string(rate) +
                         " Hz, " + std::to_string(bits) + " bits); resample it, e.g. sox IN -r 8000 -c 1 -b 16 OUT.wav";
                return false;
            }
            have_fmt = true;
        } else if (std::memcmp(&f[pos], "data", 4) == 0) {
            if (!have_fmt) break;
            // A streamed WAV may give 0 or 0xFFFFFFFF here: take what is there.
            size_t n = (len == 0 || len > avail) ? avail : len;
            // An odd trailing byte is dropped: 5 bytes give 2 samples.
            pcm->resize(n / 2);
            for (size_t i = 0; i < n / 2; i++) (*pcm)[i] = static_cast<int16_t>(le16(body + 2 * i));
            return true;
        }
        // RIFF pads odd chunks to an even length, so a chunk of 5 bytes advances pos by 8 + 5 + 1
        // = 14.
        pos += 8 + static_cast<size_t>(len) + (len & 1);
    }
    *error = have_fmt ? "WAV has no data chunk" : "WAV has no usable fmt chunk";
    return false;
}

// A file cut off inside its last frame still succeeds, without that frame; a bare header gives
// success and no frames.
bool parse_amr_file(const Bytes& f, std::vector<Bytes>* frames, std::string* error) {
    if (f.size() < kAmrMagicLen || std::memcmp(f.data(), kAmrMagic, kAmrMagicLen) != 0) {
        *error = "not an AMR-NB storage file (no \"#!AMR\\n\" header)";
        return false;
    }
    frames->clear();
    size_t pos = kAmrMagicLen;
    while (pos < f.size()) {
        // The frame type sits in bits 3 to 6 of the header octet: 0x3C gives type 7, so 32 bytes.
        // No table entry is below 1, so the loop always advances.
        size_t n = static_cast<size_t>(amr_frame_size((f[pos] >> 3) & 0x0F));
        if (pos + n > f.size()) break;
        frames->emplace_back(f.begin() + static_cast<ptrdiff_t>(pos), f.begin() + static_cast<ptrdiff_t>(pos + n));
        pos += n;
    }
    return true;
}

// Frames are joined as they are, so each must already start with its header octet for
// parse_amr_file to split them again.
Bytes make_amr_file(const std::vector<Bytes>& frames) {
    Bytes out(kAmrMagic, kAmrMagic + kAmrMagicLen);
    for (const Bytes& fr : frames) out.insert(out.end(), fr.begin(), fr.end());
    return out;
}

// An out-of-range mode falls back to the default. The result is empty both for empty input and
// when the encoder cannot be created.
std::vector<Bytes> encode_amr(const std::vector<int16_t>& pcm, int mode) {
    std::vector<Bytes> out;
    if (mode < 0 || mode > 7) mode = kAmrModeDefault;
    void* enc = Encoder_Interface_init(0);
    if (!enc) return out;
    short block[kSamplesPerSubframe];
    unsigned char buf[64];
    for (size_t i = 0; i < pcm.size(); i += kSamplesPerSubframe) {
        size_t n = pcm.size() - i < kSamplesPerSubframe ? pcm.size() - i : kSamplesPerSubframe;
        // The encoder reads a whole block, so a short last one is filled up with silence.
        std::memset(block, 0, sizeof block);
        std::memcpy(block, &pcm[i], n * sizeof(short));
        int len = Encoder_Interface_Encode(enc, static_cast<Mode>(mode), block, buf, 0);
        // 0x7C holds frame type 15, which amr_frame_size counts as a single byte, so the frame
        // survives a round trip through a file.
        if (len <= 0) len = 1, buf[0] = 0x7C;  // NO_DATA keeps the time slot
        out.emplace_back(buf, buf + len);
    }
    Encoder_Interface_exit(enc);
    return out;
}

// Each frame adds one full block of samples, except that an empty one adds nothing and so shortens
// the output.
std::vector<int16_t> decode_amr(const std::vector<Bytes>& frames) {
    std::vector<int16_t> pcm;
    void* dec = Decoder_Interface_init();
    if (!dec) return pcm;
    short block[kSamplesPerSubframe];
    unsigned char buf[64];
    for (const Bytes& fr : frames) {
        if (fr.empty()) continue;
        // The decoder reads as many bytes as the frame type says: give it a padded copy.
        std::memset(buf, 0, sizeof buf);
        std::memcpy(buf, fr.data(), fr.size() < sizeof buf ? fr.size() : sizeof buf);
        Decoder_Interface_Decode(dec, buf, block, 0);
        pcm.insert(pcm.end(), block, block + kSamplesPerSubframe);
    }
    Decoder_Interface_exit(dec);
    return pcm;
}

}  // namespace avw
