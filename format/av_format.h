// The ".av" frame stream: 28-byte frame headers behind the sync FF FF FF 88, the
// media-information record, the header search that resynchronises after damage, the
// key-frame test and the frame walk that every file scan shares. All of it runs over a
// ByteSource, so the same code reads a file or a buffer in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/sys/sys.h"

namespace av {

constexpr size_t kHeaderBytes = 28;
constexpr uint32_t kMaxSubframes = 64;         // table entries read per data frame
constexpr uint32_t kMaxSubframeBytes = 36;     // bytes of one sub-frame kept by the reader
constexpr uint32_t kMaxVideoBytes = 131072;    // bytes of one video payload kept by the reader
constexpr uint32_t kDefaultSubframeUs = 10;    // sub-frame spacing before any media-information frame

enum FrameKind : uint8_t {
    kKindData = 0,
    kKindMediaInfo = 1,
    kKindSkipped = 2,
};

// ---- byte sources -------------------------------------------------------------------

// Read-only, positioned byte stream with 64-bit positions. Seeking past the end
// succeeds (reads there return 0), as with files.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Up to n bytes; the count obtained (0 at the end or on error).
    virtual size_t read(void* dst, size_t n) = 0;
    virtual bool seek(int64_t pos) = 0;  // absolute; false for a negative position or an error
    virtual int64_t tell() = 0;          // -1 on error
    virtual int64_t size() = 0;          // -1 on error; the position is kept
    // A read that failed before the end of the data (not the end itself): its errno,
    // 0 when none, and the position at which the data stopped. Sticky until cleared.
    virtual int read_error() const { return 0; }
    virtual uint64_t read_error_offset() const { return 0; }
    virtual void clear_read_error() {}
};

// Over an open sys::ReadFile that the caller owns.
class FileSource final : public ByteSource {
public:
    explicit FileSource(sys::ReadFile* file) : file_(file) {}
    size_t read(void* dst, size_t n) override { return file_->read(dst, n); }
    bool seek(int64_t pos) override { return pos >= 0 && file_->seek(pos); }
    int64_t tell() override { return file_->tell(); }
    int64_t size() override { return file_->size(); }
    int read_error() const override { return file_->error(); }
    uint64_t read_error_offset() const override { return file_->error_offset(); }
    void clear_read_error() override { file_->clear_error(); }

private:
    sys::ReadFile* file_;
};

// Over bytes the caller keeps alive.
class MemorySource final : public ByteSource {
public:
    MemorySource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    size_t read(void* dst, size_t n) override;
    bool seek(int64_t pos) override;
    int64_t tell() override { return static_cast<int64_t>(pos_); }
    int64_t size() override { return static_cast<int64_t>(size_); }

private:
    const uint8_t* data_;
    size_t size_;
    uint64_t pos_ = 0;
};

// ---- header and media information ---------------------------------------------------

// The 28-byte little-endian frame header. For kind 1 the count and video-length fields
// hold the audio word and the picture-size word (together the MediaInfo record).
struct AvFrameHeader {
    uint8_t reserved = 0;
    uint8_t kind = 0;
    uint16_t subframe_count = 0;  // kind 1: audio word
    uint32_t video_length = 0;    // kind 1: picture-size word
    uint64_t video_ts = 0;        // microseconds
    uint64_t audio_ts = 0;        // microseconds, first sub-frame
    uint8_t record[6] = {};       // header bytes 6..11 as they stand

    // Decodes 28 bytes; the sync bytes are not checked.
    static AvFrameHeader parse(const uint8_t* bytes);
};

// The 6-byte media-information record: audio word (u16) then picture-size word (u32).
struct MediaInfo {
    uint16_t audio_word = 0;
    uint32_t size_word = 0;

    static MediaInfo parse(const uint8_t* record6);
    // Frame-size codes 6 and 7 count as 5.
    uint32_t samples_per_subframe() const;
    uint32_t sample_rate() const;
    // samples x 1000000 / rate in unsigned 32-bit division.
    uint32_t subframe_duration_us() const;
    uint32_t width() const { return (size_word >> 4) & 0xFFF; }
    uint32_t height() const { return (size_word >> 16) & 0x3FF; }
};

// Key frame: a payload of at least 8 bytes that begins 00 00 00 01 with NAL unit type 7.
// `first` holds the first min(video_length, available) payload bytes.
bool is_key_frame(uint32_t video_length, const uint8_t* first, size_t available);

// ---- header search ------------------------------------------------------------------

// The header search of the reader thread: one read of 28 - r bytes per step, with the
// run count r of trailing FF bytes carried from step to step.
class HeaderSearch {
public:
    enum Result {
        kFound,   // header() holds the header; the source stands after it
        kNoSync,  // this read completed no header; call again
        kEnd,     // the read returned nothing (or, when exact, fewer bytes than asked)
    };
    // exact: every read must return what it asked for, else the search reports kEnd
    // (the reader thread's rule); otherwise only an empty read or a cut header does.
    Result step(ByteSource& src, bool exact);
    void reset() { run_ = 0; }
    int run_count() const { return run_; }
    const uint8_t* header() const { return header_; }

private:
    int run_ = 0;
    uint8_t read_buf_[kHeaderBytes] = {};
    uint8_t assembly_[kHeaderBytes] = {};
    const uint8_t* header_ = nullptr;
};

// ---- frame walk ---------------------------------------------------------------------

// One frame met by a walk.
struct WalkedFrame {
    AvFrameHeader header;
    uint64_t offset = 0;        // file offset of the header's first sync byte
    uint64_t payload_pos = 0;   // data frames: the position of the video payload
    uint32_t table_entries = 0; // data frames: sub-frame table entries read (at offset + 28)
    uint32_t audio_subframes = 0;  // data frames: non-empty entries among those read
    bool key = false;           // data frames with key-frame testing on
};

// Visits frames in file order: finds each header, steps over the sub-frame table and
// the sub-frames, and positions absolutely past the video payload. Reads go through a
// small buffer of its own, so skipping a short payload costs no read; the source's
// position is undefined while walking (callers position it afterwards).
class FrameWalker {
public:
    // key_test: read the first bytes of each video payload for the key-frame test.
    FrameWalker(ByteSource& src, int64_t start, bool key_test);
    // The next frame; false when the walk has ended.
    bool next(WalkedFrame* out);
    // Walks again from `start` (a fresh header search), keeping the buffered bytes.
    void restart(int64_t start, bool key_test);
    // Position just after the last frame returned.
    uint64_t position() const { return pos_; }
    // n bytes of the source at `at` through the walk's buffer, which usually still holds
    // the frame just returned: reading its table or payload start back costs no read.
    size_t read_bytes(uint64_t at, uint8_t* dst, size_t n) { return read_at(at, dst, n); }
    // Bytes discarded by the header search (before syncs, and a trailing cut header).
    uint64_t resync_bytes() const { return resync_; }
    // Ends the walk once a header search has passed this many bytes without a sync
    // (0: never). Unused space (zeros a device preallocated, a file that holds no
    // recording) is then not read to its end, however large.
    void set_search_limit(uint64_t bytes) { search_limit_ = bytes; }
    // The walk ended at the search limit, not at the end of the data: nothing past
    // position() was read.
    bool stopped_at_limit() const { return stopped_at_limit_; }

private:
    bool fill(uint64_t at);
    size_t read_at(uint64_t at, uint8_t* dst, size_t n);
    bool find_header(uint8_t* header28);

    ByteSource& src_;
    bool key_test_;
    uint64_t pos_;            // logical position of the walk
    uint64_t buf_start_ = 0;  // file position of buf_[0]
    size_t buf_len_ = 0;
    bool ended_ = false;
    uint64_t resync_ = 0;
    uint64_t search_limit_ = 0;
    bool stopped_at_limit_ = false;
    // One large fill costs less than several small ones (each positioned read is a
    // seek and a read of the file layer), so payloads of a few tens of KiB are
    // stepped over inside the buffer.
    static constexpr size_t kBufBytes = 262144;
    static constexpr size_t kFallbackBytes = 4096;  // when the large buffer cannot be had
    std::unique_ptr<uint8_t[]> big_;
    uint8_t small_[kFallbackBytes];
    uint8_t* buf_ = small_;
    size_t cap_ = kFallbackBytes;
};

}  // namespace av
