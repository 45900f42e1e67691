// The snapshot writer: a planar 4:2:0 picture saved as a baseline JFIF JPEG, the planes
// handed to libjpeg as raw data (Y 2 x 2, Cb and Cr 1 x 1) with the fast integer DCT.
// JFIF samples are full-range BT.601, so the rows are converted to that on their way to
// libjpeg; a viewer then shows the colours the screen showed. It knows nothing of the
// player: the caller gives the planes, the size, the colour, the quality and the path.
//
// Threads: WriteJpeg keeps no state between calls and may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr int kSnapshotRowTableEntries = 1096;  // 1080 + 16: rows handed to libjpeg
constexpr int kSnapshotMaxWidth = 4095;      // the 12-bit width of the picture-size word
constexpr int kSnapshotMaxHeight = kSnapshotRowTableEntries - 16;

// The colour of the samples in a picture.
struct SnapshotColour {
    bool full_range = false;  // 0..255; otherwise Y 16..235, chroma 16..240
    bool bt709 = false;       // BT.709 matrix; otherwise BT.601
};

namespace snapshot {

// A 4:2:0 picture: plane 0 is Y (w x h), planes 1 and 2 are Cb and Cr ((w + 1) / 2 x
// (h + 1) / 2). libjpeg takes whole 16-line rows of whole 16-pixel blocks, so it reads
// below and right of the picture (see jpeg_plane_bytes); any content will do there.
struct JpegPlanes {
    const uint8_t* data[3] = {};  // Y, Cb, Cr
    size_t stride[3] = {};        // bytes from one row to the next: >= w for Y, >= w / 2 else
    size_t bytes[3] = {};         // readable bytes behind data[i]
};

// Bytes behind a plane pointer that WriteJpeg reads for a w x h picture: rows down to
// the next multiple of 16 luma (8 chroma) rows, each a whole number of 16 luma (8
// chroma) samples wide. plane: 0 for Y, 1 or 2 for chroma. 0 for a size not positive.
size_t jpeg_plane_bytes(int w, int h, size_t stride, int plane);

enum class JpegStatus {
    kWritten,       // the whole file is on disk
    kRefused,       // no plane, a size not positive or too large, strides or bytes too small
    kCannotCreate,  // the file cannot be opened for writing (folder missing, access denied)
    kFailed,        // libjpeg or a write failed (a full disk): no partial file is left
};

struct JpegResult {
    JpegStatus status = JpegStatus::kRefused;
    int imcu_rows = 0;  // raw 16-line rows handed to libjpeg; 0 unless written
    bool written() const { return status == JpegStatus::kWritten; }
};

// Text written into the file beside the picture; every field may be empty (then it is
// left out). ASCII or UTF-8; fields longer than a JPEG segment holds are cut.
struct JpegMetadata {
    std::string date_time_original;    // EXIF DateTimeOriginal, "YYYY:MM:DD HH:MM:SS"
    std::string subsec_time_original;  // EXIF SubSecTimeOriginal, digits ("640")
    std::string image_description;     // EXIF ImageDescription (IFD0)
    std::string comment;               // a COM segment
};

// The EXIF APP1 payload ("Exif\0\0" and a little-endian TIFF structure) for the EXIF
// fields of m; empty when m has none.
std::vector<uint8_t> exif_segment(const JpegMetadata& m);

// Writes the picture to path, replacing an existing file. At most kSnapshotMaxWidth x
// kSnapshotMaxHeight. A failure after the file was created removes it again, but only
// while path still names the regular file this call created. metadata (may be null)
// adds an EXIF APP1 segment after the JFIF one and a COM segment.
JpegResult WriteJpeg(const JpegPlanes& planes, int width, int height, SnapshotColour colour,
                     int quality, const std::string& path, const JpegMetadata* metadata = nullptr);

}  // namespace snapshot
