// Header search, frame walk, key-frame index and seek-to-time over an in-memory
// recording. Inputs whose size is 7 modulo 8 are also read as a recording larger than
// the dense limit (the input repeated), so that the sparse index and its refining
// walk run too.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "format/av_format.h"
#include "format/key_frame_index.h"
#include "fuzz/fuzz_check.h"

namespace {

const uint8_t kSync[4] = {0xFF, 0xFF, 0xFF, 0x88};

// The input repeated up to `size` bytes: a large file that costs no memory.
class TiledSource final : public av::ByteSource {
public:
    // n must not be zero, since positions are reduced modulo n_. The data is not copied and must
    // outlive the source.
    TiledSource(const uint8_t* data, size_t n, uint64_t size) : data_(data), n_(n), size_(size) {}
    size_t read(void* dst, size_t n) override {
        auto* out = static_cast<uint8_t*>(dst);
        size_t got = 0;
        while (got < n && pos_ < size_) {
            const size_t at = static_cast<size_t>(pos_ % n_);
            // Each run ends at the request, the end of the current copy or the end of the file,
            // whichever is nearest. With a 100-byte input at position 95, a read of 10 copies 5
            // bytes, then 5 from the start of the input.
            const size_t run = std::min<uint64_t>({n - got, n_ - at, size_ - pos_});
            std::memcpy(out + got, data_ + at, run);
            got += run;
            pos_ += run;
        }
        return got;
    }
    // A position past the end is accepted; a read there returns 0.
    bool seek(int64_t pos) override {
        if (pos < 0) return false;
        pos_ = static_cast<uint64_t>(pos);
        return true;
    }
    int64_t tell() override { return static_cast<int64_t>(pos_); }
    int64_t size() override { return static_cast<int64_t>(size_); }
    // Looks at a byte without moving pos_, so the sync tests do not disturb the position being
    // checked.
    uint8_t at(uint64_t pos) const { return data_[pos % n_]; }

private:
    const uint8_t* data_;
    size_t n_;
    uint64_t size_;
    uint64_t pos_ = 0;
};

// The whole header must fit, not just its sync. That is tested first, so byte_at is called only
// for positions inside the file and needs no bounds check.
template <class Byte>
bool sync_at(Byte byte_at, uint64_t pos, uint64_t size) {
    if (pos + av::kHeaderBytes > size) return false;
    for (int i = 0; i < 4; i++)
        if (byte_at(pos + i) != kSync[i]) return false;
    return true;
}

void walk_checks(av::ByteSource& src, const uint8_t* data, size_t size) {
    av::FrameWalker walk(src, 0, true);
    av::WalkedFrame f;
    uint64_t last_offset = 0;
    bool any = false;
    size_t frames = 0;
    while (walk.next(&f)) {
        // The walk may report no more frames than separate headers would fit in the input. This
        // also ends a walk that keeps returning frames without advancing.
        FUZZ_CHECK(++frames <= size / av::kHeaderBytes);
        // Offsets must strictly rise; any exempts the first frame, which may be at offset 0.
        FUZZ_CHECK(!any || f.offset > last_offset);
        FUZZ_CHECK(f.offset + av::kHeaderBytes <= size);
        // The header found starts at a sync in the input.
        FUZZ_CHECK(std::memcmp(data + f.offset, kSync, 4) == 0);
        if (f.header.kind != av::kKindMediaInfo && f.header.kind != av::kKindSkipped) {
            FUZZ_CHECK(f.payload_pos >= f.offset + av::kHeaderBytes);
            FUZZ_CHECK(f.audio_subframes <= std::min<uint32_t>(f.header.subframe_count, av::kMaxSubframes));
            if (f.key) {
                FUZZ_CHECK(f.header.video_length >= 8);
                // Keeps the subtraction below from wrapping and leaves is_key_frame between five
                // and eight bytes to look at.
                FUZZ_CHECK(f.payload_pos + 5 <= size);
                const size_t avail = std::min<uint64_t>(8, size - f.payload_pos);
                FUZZ_CHECK(av::is_key_frame(f.header.video_length, data + f.payload_pos, avail));
            }
        }
        last_offset = f.offset;
        any = true;
    }
}

void header_search_checks(const uint8_t* data, size_t size, bool exact) {
    av::MemorySource src(data, size);
    av::HeaderSearch search;
    uint64_t headers = 0, steps = 0;
    for (;;) {
        const auto r = search.step(src, exact);
        // Bounds the loop, so a search that stops advancing fails a check instead of hanging.
        FUZZ_CHECK(++steps <= size + 2);
        FUZZ_CHECK(search.run_count() >= 0 && search.run_count() <= 3);
        if (r == av::HeaderSearch::kEnd) break;
        if (r == av::HeaderSearch::kFound) {
            const uint8_t* h = search.header();
            FUZZ_CHECK(h != nullptr);
            FUZZ_CHECK(std::memcmp(h, kSync, 4) == 0);
            const int64_t pos = src.tell();
            // After a find the source stands just behind the header. This check comes before the
            // comparison, which reads backwards from pos.
            FUZZ_CHECK(pos >= static_cast<int64_t>(av::kHeaderBytes) && pos <= static_cast<int64_t>(size));
            // The 24 bytes after the sync are the input's bytes before the position.
            FUZZ_CHECK(std::memcmp(h + 3, data + pos - 25, 25) == 0);
            headers++;
        }
    }
    FUZZ_CHECK(headers <= size / 4 + 1);
}

void seek_checks(av::ByteSource& src, const av::KeyFrameIndex& index, uint64_t size, uint64_t pick,
                 bool (*sync)(void*, uint64_t), void* user) {
    const uint64_t first = index.first_timestamp, last = index.last_timestamp;
    const uint64_t span = last - first;
    // When the span covers the full 64-bit range, span + 1 would be 0 and the modulo a division by
    // zero; every value is then in range, so pick is used as it is.
    const uint64_t targets[] = {first, last, first + span / 2, first + (span == ~0ull ? pick : pick % (span + 1)),
                                first - 1, last + 1};
    for (uint64_t t : targets) {
        // Worked out for each target because first - 1 and last + 1 can wrap: with first = 0 the
        // former is the largest uint64_t, which is in range only if last is that value too.
        const bool in_range = t >= first && t <= last;
        // Starts from a known place between 0 and size, so that a refused target can be shown to
        // leave the position alone.
        FUZZ_CHECK(src.seek(12345 % (size + 1)));
        const int64_t before = src.tell();
        const bool ok = av::seek_to_time(src, index, t);
        const int64_t pos = src.tell();
        if (!in_range) {
            FUZZ_CHECK(!ok);
            FUZZ_CHECK(pos == before);
            continue;
        }
        // A target in range may still fail, and nothing is then required of the position.
        if (!ok) continue;
        // A successful search leaves the source at the start, at a header, or (sparse,
        // a target after the last key frame) somewhere the reader resynchronises from.
        FUZZ_CHECK(pos >= 0 && static_cast<uint64_t>(pos) <= size);
        if (index.mode == av::IndexMode::kDense)
            FUZZ_CHECK(pos == 0 || sync(user, static_cast<uint64_t>(pos)));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    header_search_checks(data, size, false);
    header_search_checks(data, size, true);

    av::MemorySource mem(data, size);
    walk_checks(mem, data, size);

    av::KeyFrameIndex index;
    FUZZ_CHECK(index.allocate());
    // The minimum size also keeps the tiled source from being built on an empty input.
    const bool sparse = size % 8 == 7 && size >= av::kHeaderBytes;
    uint64_t pick = 0;
    // Built from up to eight bytes at the end, the last one most significant: the input 01 02
    // gives 0x0201.
    for (size_t i = 0; i < std::min<size_t>(size, 8); i++) pick = pick << 8 | data[size - 1 - i];

    if (!sparse) {
        FUZZ_CHECK(av::build_key_frame_index(mem, &index));
        FUZZ_CHECK(mem.tell() == 0);
        FUZZ_CHECK(index.mode == av::IndexMode::kDense);
        FUZZ_CHECK(index.count <= av::kIndexCapacity);
        FUZZ_CHECK(index.first_timestamp <= index.last_timestamp);
        for (uint32_t i = 0; i < index.count; i++) {
            // Must precede the comparison, which would otherwise read outside data for a bad
            // offset.
            FUZZ_CHECK(index.offsets[i] + av::kHeaderBytes <= size);
            FUZZ_CHECK(std::memcmp(data + index.offsets[i], kSync, 4) == 0);
            FUZZ_CHECK(i == 0 || index.offsets[i] > index.offsets[i - 1]);
        }
        // Captures nothing, so it converts to the plain function pointer seek_checks takes; the
        // bytes and their size arrive through u.
        auto sync = [](void* u, uint64_t p) {
            auto* m = static_cast<std::pair<const uint8_t*, size_t>*>(u);
            return sync_at([&](uint64_t q) { return m->first[q]; }, p, m->second);
        };
        std::pair<const uint8_t*, size_t> m{data, size};
        seek_checks(mem, index, size, pick, sync, &m);
    } else {
        // Between 1 byte and three sparse steps above the dense limit, so the index must be sparse
        // while pick varies where the file ends.
        const uint64_t big = av::kDenseLimitBytes + 1 + pick % (3 * av::kSparseStepBytes);
        TiledSource tiled(data, size, big);
        FUZZ_CHECK(av::build_key_frame_index(tiled, &index));
        FUZZ_CHECK(tiled.tell() == 0);
        FUZZ_CHECK(index.mode == av::IndexMode::kSparse);
        // At most one entry for each step begun.
        FUZZ_CHECK(index.count <= big / av::kSparseStepBytes + 1);
        FUZZ_CHECK(index.first_timestamp <= index.last_timestamp);
        auto sync = [](void* u, uint64_t p) {
            auto* t = static_cast<std::pair<TiledSource*, uint64_t>*>(u);
            return sync_at([&](uint64_t q) { return t->first->at(q); }, p, t->second);
        };
        std::pair<TiledSource*, uint64_t> t{&tiled, big};
        // Offsets can lie far beyond the input itself, so they are tested through the tiled source
        // and not by indexing data.
        for (uint32_t i = 0; i < index.count; i++) FUZZ_CHECK(sync(&t, index.offsets[i]));
        seek_checks(tiled, index, big, pick, sync, &t);
    }
    return 0;
}
