/*
 * Finds and decodes the frame headers of a recording, and steps from frame to frame without
 * reading the picture data through. A header is 28 bytes and starts with the sync bytes FF FF FF
 * 88. HeaderSearch looks for it in small reads and hands the caller one step at a time, while
 * FrameWalker searches a large buffer and uses the lengths in each header to jump to the next.
 * Both go on searching byte by byte when the sync is not where they stand.
 */
#include "format/av_format.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace av {
namespace {
// Little-endian: the bytes 34 12 give 0x1234.
uint64_t le(const uint8_t* p, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; i--) v = (v << 8) | p[i];
    return v;
}
constexpr uint8_t kSync[4] = {0xFF, 0xFF, 0xFF, 0x88};
}  // namespace

// ---- byte sources -------------------------------------------------------------------

size_t MemorySource::read(void* dst, size_t n) {
    // seek() accepts a position beyond the end, so this test is needed before the subtraction
    // below, which would otherwise wrap.
    if (pos_ >= size_) return 0;
    size_t got = static_cast<size_t>(std::min<uint64_t>(n, size_ - pos_));
    std::memcpy(dst, data_ + pos_, got);
    pos_ += got;
    return got;
}

bool MemorySource::seek(int64_t pos) {
    if (pos < 0) return false;
    pos_ = static_cast<uint64_t>(pos);
    return true;
}

// ---- header and media information ---------------------------------------------------

AvFrameHeader AvFrameHeader::parse(const uint8_t* b) {
    AvFrameHeader h;
    h.reserved = b[4];
    h.kind = b[5];
    h.subframe_count = static_cast<uint16_t>(le(b + 6, 2));
    h.video_length = static_cast<uint32_t>(le(b + 8, 4));
    h.video_ts = le(b + 12, 8);
    h.audio_ts = le(b + 20, 8);
    // These are the same six bytes that gave subframe_count and video_length, kept raw in the
    // layout that MediaInfo::parse reads.
    std::memcpy(h.record, b + 6, 6);
    return h;
}

MediaInfo MediaInfo::parse(const uint8_t* r) {
    MediaInfo m;
    m.audio_word = static_cast<uint16_t>(le(r, 2));
    m.size_word = static_cast<uint32_t>(le(r + 2, 4));
    return m;
}

uint32_t MediaInfo::samples_per_subframe() const {
    static const uint32_t kSamples[8] = {80, 160, 320, 480, 1024, 2048, 2048, 2048};
    // The top three bits of the word choose the entry, so the index cannot leave the table.
    return kSamples[(audio_word >> 13) & 7];
}

uint32_t MediaInfo::sample_rate() const {
    static const uint32_t kRates[8] = {8000, 11025, 16000, 22050, 24000, 32000, 44100, 48000};
    return kRates[(audio_word >> 10) & 7];
}

uint32_t MediaInfo::subframe_duration_us() const {
    // The product fits 32 bits, the largest being 2048 * 1,000,000. An audio_word of 0x2000 means
    // 160 samples at 8000 Hz, which is 20,000 us.
    return samples_per_subframe() * 1000000u / sample_rate();
}

// A key frame is known by its first NAL unit: a four-byte start code followed by type 7, a
// sequence parameter set. A byte of 0x67 passes, since its low five bits are 7.
bool is_key_frame(uint32_t video_length, const uint8_t* first, size_t available) {
    if (video_length < 8 || available < 5) return false;
    return first[0] == 0 && first[1] == 0 && first[2] == 0 && first[3] == 1 && (first[4] & 0x1F) == 7;
}

// ---- header search ------------------------------------------------------------------

HeaderSearch::Result HeaderSearch::step(ByteSource& src, bool exact) {
    header_ = nullptr;
    // Bytes already counted in run_ belong to a header that may be under way, so reading that many
    // fewer ends exactly at its last byte.
    const size_t want = kHeaderBytes - static_cast<size_t>(run_);
    const size_t n = src.read(read_buf_, want);
    if (n == 0 || (exact && n < want)) return kEnd;
    if (run_ == 0 && n == kHeaderBytes && std::memcmp(read_buf_, kSync, 4) == 0) {
        header_ = read_buf_;
        return kFound;
    }
    size_t found = n;
    for (size_t i = 0; i < n; i++) {
        const uint8_t b = read_buf_[i];
        if (b == 0xFF) {
            // The run is held at 3 because more FF bytes may precede the sync: FF FF FF FF 88
            // still matches on its last four bytes.
            run_ = std::min(run_ + 1, 3);
        } else if (b == 0x88 && run_ == 3) {
            found = i;
            break;
        } else {
            run_ = 0;
        }
    }
    if (found == n) return kNoSync;
    run_ = 0;
    // The 88 byte and what follows it go to byte 3 onward; at most 25 bytes fit, and
    // a read of 28 - r bytes can never hold more after its sync.
    const size_t have = std::min<size_t>(n - found, kHeaderBytes - 3);
    assembly_[0] = assembly_[1] = assembly_[2] = 0xFF;
    std::memcpy(assembly_ + 3, read_buf_ + found, have);
    // With the 88 at index 10 of a full 28-byte read, 18 bytes are in hand and 7 are missing.
    const size_t missing = kHeaderBytes - 3 - have;
    if (missing > 0 && src.read(assembly_ + 3 + have, missing) != missing) return kEnd;
    header_ = assembly_;
    return kFound;
}

// ---- frame walk ---------------------------------------------------------------------

FrameWalker::FrameWalker(ByteSource& src, int64_t start, bool key_test)
    : src_(src), key_test_(key_test), pos_(start > 0 ? static_cast<uint64_t>(start) : 0) {
    // An allocation that fails does not throw; buf_ and cap_ are replaced only when it succeeds.
    big_.reset(new (std::nothrow) uint8_t[kBufBytes]);
    if (big_) {
        buf_ = big_.get();
        cap_ = kBufBytes;
    }
}

// The buffer is kept, so a restart inside the range it covers needs no new read. The counters and
// the end state start afresh.
void FrameWalker::restart(int64_t start, bool key_test) {
    key_test_ = key_test;
    pos_ = start > 0 ? static_cast<uint64_t>(start) : 0;
    ended_ = false;
    resync_ = 0;
    stopped_at_limit_ = false;
}

bool FrameWalker::fill(uint64_t at) {
    // Emptied first, so that after a failed seek the range tests elsewhere find nothing in the
    // buffer.
    buf_len_ = 0;
    buf_start_ = at;
    if (at > static_cast<uint64_t>(INT64_MAX) || !src_.seek(static_cast<int64_t>(at))) return false;
    buf_len_ = src_.read(buf_, cap_);
    return buf_len_ > 0;
}

// Returns fewer than n bytes at the end of the source. It may refill the buffer, which makes
// earlier pointers into buf_ stale, and it leaves pos_ alone.
size_t FrameWalker::read_at(uint64_t at, uint8_t* dst, size_t n) {
    size_t got = 0;
    while (got < n) {
        const uint64_t p = at + got;
        if (p < buf_start_ || p >= buf_start_ + buf_len_) {
            if (!fill(p)) break;
        }
        const size_t off = static_cast<size_t>(p - buf_start_);
        const size_t take = std::min(n - got, buf_len_ - off);
        std::memcpy(dst + got, buf_ + off, take);
        got += take;
    }
    return got;
}

// Equivalent to HeaderSearch from run count 0: the first FF FF FF 88 in the stream,
// found with memchr over the buffer instead of 28 bytes at a time.
bool FrameWalker::find_header(uint8_t* header28) {
    int run = 0;
    uint64_t p = pos_;
    for (;;) {
        if (p < buf_start_ || p >= buf_start_ + buf_len_) {
            if (!fill(p)) {
                resync_ += p - pos_;
                pos_ = p;
                return false;
            }
        }
        const uint8_t* base = buf_ + (p - buf_start_);
        const size_t avail = buf_len_ - static_cast<size_t>(p - buf_start_);
        const uint8_t* hit = nullptr;
        const uint8_t* from = base;
        const uint8_t* end = base + avail;
        while (from < end) {
            const uint8_t* q = static_cast<const uint8_t*>(std::memchr(from, 0x88, end - from));
            if (!q) break;
            const size_t i = q - base;
            // Fewer than 3 bytes before it in this buffer: the FF run carried in counts.
            const bool ffs = i >= 3 ? (q[-1] == 0xFF && q[-2] == 0xFF && q[-3] == 0xFF)
                                    : (static_cast<int>(i) + run >= 3 &&
                                       std::all_of(base, q, [](uint8_t b) { return b == 0xFF; }));
            if (ffs) {
                hit = q;
                break;
            }
            from = q + 1;
        }
        if (hit) {
            p += (hit - base) + 1;
            break;
        }
        // Carry the trailing FF run into the next buffer.
        int tail = 0;
        while (tail < 3 && tail < static_cast<int>(avail) && end[-1 - tail] == 0xFF) tail++;
        // When the whole rest of the buffer was FF, the earlier run goes on: a run of 1 and a
        // buffer of one FF make 2. Any other byte breaks it, and the tail alone counts.
        run = tail == static_cast<int>(avail) ? std::min(3, run + tail) : tail;
        p += avail;
        // Tested between buffers only, so a search can pass the limit by up to one buffer. A limit
        // of 0 means none.
        if (search_limit_ > 0 && p - pos_ >= search_limit_) {
            resync_ += p - pos_;
            pos_ = p;
            stopped_at_limit_ = true;
            return false;
        }
    }
    // p stands just after the 88 byte; the header began 3 bytes before it.
    const uint64_t start = p - 4;
    // Written out instead of copied, because these bytes may lie in a buffer that has since been
    // replaced.
    header28[0] = header28[1] = header28[2] = 0xFF;
    header28[3] = 0x88;
    if (read_at(p, header28 + 4, kHeaderBytes - 4) != kHeaderBytes - 4) {
        resync_ += (buf_start_ + buf_len_ > pos_ ? buf_start_ + buf_len_ - pos_ : 0);
        pos_ = buf_start_ + buf_len_;
        return false;
    }
    // Adds the bytes skipped before the header, so it has to come before pos_ is moved.
    resync_ += start - pos_;
    pos_ = start + kHeaderBytes;
    return true;
}

bool FrameWalker::next(WalkedFrame* out) {
    if (ended_) return false;
    for (;;) {
        uint8_t raw[kHeaderBytes];
        if (!find_header(raw)) {
            ended_ = true;
            return false;
        }
        WalkedFrame f;
        f.header = AvFrameHeader::parse(raw);
        f.offset = pos_ - kHeaderBytes;
        // These kinds are returned without a table or payload, and the search resumes right behind
        // the header.
        if (f.header.kind == kKindMediaInfo || f.header.kind == kKindSkipped) {
            *out = f;
            return true;
        }
        uint64_t p = pos_;
        const uint32_t entries = std::min<uint32_t>(f.header.subframe_count, kMaxSubframes);
        if (entries > 0) {
            uint8_t table[kMaxSubframes * 2];
            const size_t got = read_at(p, table, entries * 2);
            if (got == 0) {
                ended_ = true;
                return false;
            }
            // The table of 2-byte lengths is followed by the audio blocks and then the picture.
            // With pos_ at 1028 and the lengths 32 and 0, p goes to 1032 and then 1064, and one
            // audio sub-frame is counted out of two entries.
            p += got;
            f.table_entries = static_cast<uint32_t>(got / 2);
            for (size_t i = 0; i + 1 < got; i += 2) {
                const uint64_t len = le(table + i, 2);
                p += len;
                if (len > 0) f.audio_subframes++;
            }
        }
        f.payload_pos = p;
        // The test reads at the payload, which can cost a refill of the buffer, so it is done only
        // when the caller asked for it.
        if (key_test_ && f.header.video_length >= 8) {
            uint8_t first[8];
            const size_t got = read_at(p, first, 8);
            if (got == 0) {
                ended_ = true;
                return false;
            }
            f.key = is_key_frame(f.header.video_length, first, got);
        }
        // Jumps over the picture unread. If its length was damaged, the next find_header searches
        // on from wherever this lands.
        pos_ = p + f.header.video_length;
        *out = f;
        return true;
    }
}

}  // namespace av
