/*
 * Turns the picture on screen into a JPEG file. A capture builds a path, makes sure the folder can
 * be written and publishes the path; it then encodes the held picture at once when paused, or
 * raises a flag for the display path when playing. Encoding gathers size, path, colour and picture
 * time from shared state, builds the metadata and passes plane pointers to the snapshot writer.
 * The path and the source details have separate mutexes, held just long enough to copy or update
 * the values, while colour and picture time are atomics. A source must be set before its start or
 * fingerprint, which are otherwise dropped.
 */
#include "media/snapshot_capture.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "format/recording_time.h"
#include "media/player_state.h"
#include "platform/sys/i18n.h"
#include "platform/sys/paths.h"
#include "platform/sys/utf8.h"

char g_szSnapshotPath[kSnapshotPathChars] = {};

namespace {

std::mutex g_path_lock;  // guards g_szSnapshotPath for the length of a copy

std::mutex g_source_lock;  // guards the four below for the length of a copy
std::string g_source_name;
bool g_source_start_known = false;
uint64_t g_source_first_us = 0;
std::string g_source_sha256;
std::atomic<uint64_t> g_picture_time_us{0};

// Bit 0: full range; bit 1: BT.709.
std::atomic<uint32_t> g_snapshot_colour{0};

// The picture buffer layout as the writer's planes: chroma rows of w / 2 bytes, as the
// display path copies them.
snapshot::JpegPlanes planes_of(const uint8_t* buffer, size_t buffer_bytes, int w, int h) {
    snapshot::JpegPlanes p;
    const size_t offsets[3] = {0, picture_u_offset(w, h), picture_v_offset(w, h)};
    for (int i = 0; i < 3; i++) {
        // Also keeps the subtraction below from wrapping. An offset equal to the buffer size
        // passes and gives a plane of zero bytes.
        if (offsets[i] > buffer_bytes) return snapshot::JpegPlanes{};
        p.data[i] = buffer + offsets[i];
        p.stride[i] = i == 0 ? size_t(w) : size_t(w) / 2;
        // Counts to the end of the whole buffer, not of the plane, so the luma count takes in the
        // chroma behind it.
        p.bytes[i] = buffer_bytes - offsets[i];
    }
    return p;
}

}  // namespace

bool set_snapshot_path(const char* path) {
    if (!path) return false;
    size_t n = std::strlen(path);
    // The terminator needs a place too, so the longest path accepted is 1023 bytes.
    if (n >= kSnapshotPathChars) return false;
    std::lock_guard lk(g_path_lock);
    std::memcpy(g_szSnapshotPath, path, n + 1);
    return true;
}

std::string snapshot_path() {
    std::lock_guard lk(g_path_lock);
    // The returned string is built before the lock is released, so the caller owns a complete
    // copy.
    return g_szSnapshotPath;
}

int setup_snapshot_dir_in(const std::string& pictures_dir, std::string& snapshot_dir) {
    // An unknown home must not turn into a folder under the root.
    if (pictures_dir.empty() || pictures_dir == "/Pictures") {
        snapshot_dir.clear();
        return 0;
    }
    snapshot_dir = pictures_dir + "/Pelmar";
    return 1;
}

int SetupSnapshotDir(std::string& m_strSnapshotDir) {
    return setup_snapshot_dir_in(sys::user_pictures_dir(), m_strSnapshotDir);
}

bool ensure_snapshot_dir(const std::string& dir, std::string* why) {
    if (dir.empty()) {
        if (why) *why = tr("Cannot save snapshots: no pictures folder is known (HOME is not set)");
        return false;
    }
    int err = sys::make_directories(dir);
    // Runs only once the folder exists, so the first error met is the one reported.
    if (err == 0) err = sys::directory_write_error(dir);
    if (err == 0) return true;
    if (why) {
        char text[1200];
        // A translation must keep both %s in this order, folder then reason. Text beyond the
        // buffer is cut, still terminated.
        std::snprintf(text, sizeof text, tr("Cannot save snapshots in %s: %s"), dir.c_str(),
                      std::strerror(err));
        *why = text;
    }
    return false;
}

std::string snapshot_file_name(const sys::LocalTime& t) {
    char name[256];
    std::snprintf(name, sizeof name, "/%4d%02d%02d_%02d%02d%02d_%03d.jpg", t.year, t.month,
                  t.day, t.hour, t.minute, t.second, t.millisecond);
    return name;
}

CaptureResult OnCapture(const CaptureMembers& dialog, std::string* why) {
    if (!dialog.m_bActive && !dialog.m_bPaused) return CaptureResult::kIgnored;
    const std::string full = dialog.m_strSnapshotDir + snapshot_file_name(sys::local_time_now());
    // Tested before the folder is made, so a path that is too long leaves nothing on disk.
    if (full.size() >= kSnapshotPathChars) return CaptureResult::kIgnored;
    if (!ensure_snapshot_dir(dialog.m_strSnapshotDir, why)) return CaptureResult::kFolderUnwritable;
    if (!set_snapshot_path(full.c_str())) return CaptureResult::kIgnored;
    // Set only after the checks above, so an ignored or refused capture keeps the previous name; a
    // failed encoding does not bring it back.
    dialog.m_strLastSnapshot = sys::utf8_to_wide(full);
    g_nJpegQuality.store(100, std::memory_order_relaxed);
    if (dialog.m_bPaused) {
        // EncodeSnapshot takes no path argument: it reads back the one stored above, so that store
        // has to come first.
        if (g_pHeldPicture && EncodeSnapshot(g_pHeldPicture, 100) == 1) {
            post_player_event(NOTIFY_SNAPSHOT_SAVED);
            return CaptureResult::kSaved;
        }
        return CaptureResult::kNotSaved;
    }
    // Release: the path and the quality are visible to whoever sees the flag.
    g_bSnapshotRequest.store(1, std::memory_order_release);
    return CaptureResult::kRequested;
}

void set_snapshot_colour(const SnapshotColour& colour) {
    // Both flags share one word, so a reader never mixes two calls. Full range with BT.709 is
    // stored as 3.
    g_snapshot_colour.store((colour.full_range ? 1u : 0u) | (colour.bt709 ? 2u : 0u),
                            std::memory_order_relaxed);
}

SnapshotColour snapshot_colour() {
    const uint32_t v = g_snapshot_colour.load(std::memory_order_relaxed);
    return SnapshotColour{(v & 1) != 0, (v & 2) != 0};
}

size_t snapshot_buffer_bytes(int w, int h) {
    if (w <= 0 || h <= 0) return 0;
    const size_t chroma_stride = size_t(w) / 2;
    // Takes the furthest end among the three planes, so the result does not depend on whether U or
    // V lies last.
    return std::max({snapshot::jpeg_plane_bytes(w, h, size_t(w), 0),
                     picture_u_offset(w, h) + snapshot::jpeg_plane_bytes(w, h, chroma_stride, 1),
                     picture_v_offset(w, h) + snapshot::jpeg_plane_bytes(w, h, chroma_stride, 2)});
}

void set_snapshot_source(const std::string& recording_name) {
    std::lock_guard lk(g_source_lock);
    g_source_name = recording_name;
    // A new name drops the previous recording's start and fingerprint, so neither can end up in a
    // snapshot of this one.
    g_source_start_known = false;
    g_source_first_us = 0;
    g_source_sha256.clear();
}

void set_snapshot_source_start(uint64_t first_timestamp_us) {
    std::lock_guard lk(g_source_lock);
    if (g_source_name.empty()) return;
    g_source_first_us = first_timestamp_us;
    // A separate flag is needed because 0 is also a possible first timestamp.
    g_source_start_known = true;
}

void set_snapshot_source_sha256(const std::string& hex) {
    std::lock_guard lk(g_source_lock);
    if (!g_source_name.empty()) g_source_sha256 = hex;
}

void clear_snapshot_source() { set_snapshot_source({}); }

void set_snapshot_picture_time(uint64_t timestamp_us) {
    g_picture_time_us.store(timestamp_us, std::memory_order_relaxed);
}

snapshot::JpegMetadata snapshot_metadata(uint64_t timestamp_us) {
    std::string name, sha;
    uint64_t first = 0;
    bool start_known = false;
    {
        // Copies under the lock and formats after it, so setters on other threads wait only
        // briefly.
        std::lock_guard lk(g_source_lock);
        name = g_source_name;
        start_known = g_source_start_known;
        first = g_source_first_us;
        sha = g_source_sha256;
    }
    snapshot::JpegMetadata m;
    if (name.empty()) return m;
    av::CivilTime t;
    // When no date can be derived, the two EXIF time fields stay unset but the comment is still
    // written.
    if (av::recording_date(timestamp_us, &t)) {
        char date[32], sub[8];
        std::snprintf(date, sizeof date, "%04d:%02d:%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                      t.second);
        std::snprintf(sub, sizeof sub, "%03d", t.millisecond);
        m.date_time_original = date;
        m.subsec_time_original = sub;
    }
    const std::string shown = sys::utf8_sanitize(name);
    m.image_description = "Recording: " + shown;
    m.comment = "Recording: " + shown;
    // Unsigned subtraction would wrap for a picture before the start, so that case shows position
    // 0. With a start of 1000000 and a picture at 7640000, the difference is 6640000 us, or 6.640
    // s.
    if (start_known) m.comment += "; position: " + av::format_elapsed(timestamp_us > first ? timestamp_us - first : 0);
    m.comment += "; recorded: " + av::format_recording_time(timestamp_us);
    if (!sha.empty()) m.comment += "; source SHA-256: " + sha;
    return m;
}

int encode_snapshot_file(const char* path, const uint8_t* buffer, size_t buffer_bytes,
                         int w, int h, int quality, int* imcu_rows,
                         const SnapshotColour& colour, const snapshot::JpegMetadata* metadata) {
    // Cleared first so that an early return reports 0 rows.
    if (imcu_rows) *imcu_rows = 0;
    if (!path || !buffer || w <= 0 || h <= 0) return 0;
    const snapshot::JpegResult r =
        snapshot::WriteJpeg(planes_of(buffer, buffer_bytes, w, h), w, h, colour, quality, path, metadata);
    if (imcu_rows) *imcu_rows = r.imcu_rows;
    return r.written() ? 1 : 0;
}

int EncodeSnapshot(const uint8_t* buffer, int quality) {
    // Each dimension is loaded once, so the values checked are the ones encoded.
    const int w = g_nPictureWidth.load(std::memory_order_relaxed);
    const int h = g_nPictureHeight.load(std::memory_order_relaxed);
    if (!buffer || w <= 0 || h <= 0) return 0;
    const std::string path = snapshot_path();
    // The path stays empty until a capture has stored one.
    if (path.empty()) return 0;
    const snapshot::JpegMetadata metadata = snapshot_metadata(g_picture_time_us.load(std::memory_order_relaxed));
    return encode_snapshot_file(path.c_str(), buffer, kDisplayBufferBytes, w, h, quality, nullptr,
                                snapshot_colour(), &metadata);
}
