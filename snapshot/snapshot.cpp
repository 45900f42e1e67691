#include "snapshot/snapshot.h"

#include <sys/stat.h>
#include <cerrno>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <vector>
#include <filesystem>

#include <jpeglib.h>

#include "media/player_state.h"
#include "platform/sys/i18n.h"
#include "platform/sys/utf8.h"

char g_szSnapshotPath[kSnapshotPathChars] = {};

namespace {

std::mutex g_path_lock;  // guards g_szSnapshotPath for the length of a copy

size_t round16(int v) { return (static_cast<size_t>(v) + 15) & ~size_t(15); }

struct JpegErrorTrap {
    jpeg_error_mgr mgr;  // first member: libjpeg sees only this one
    std::jmp_buf env;
};

void jpeg_error_to_trap(j_common_ptr cinfo) {
    std::longjmp(reinterpret_cast<JpegErrorTrap*>(cinfo->err)->env, 1);
}

void jpeg_quiet(j_common_ptr) {}  // a player prints nothing; failures show as the result

// The conversion of a picture's samples to full-range BT.601 (JFIF's), as sums of
// table entries in 16.16 fixed point with offset and rounding in the first term:
//   Y' = ly[Y] + lyb[Cb] + lyr[Cr],  Cb' = lbb[Cb] + lbr[Cr],  Cr' = lrb[Cb] + lrr[Cr].
// Grey maps to grey under any matrix change, so the chroma terms never need luma.
struct SampleTables {
    int32_t ly[256], lyb[256], lyr[256], lbb[256], lbr[256], lrb[256], lrr[256];
};

void build_sample_tables(const SnapshotColour& c, SampleTables* t) {
    // Source: normalised Y in 0..1 and Pb, Pr in -0.5..0.5.
    const double y0 = c.full_range ? 0 : 16, ys = c.full_range ? 255 : 219;
    const double cs = c.full_range ? 255 : 224;
    const double kr = c.bt709 ? 0.2126 : 0.299, kb = c.bt709 ? 0.0722 : 0.114;
    const double kg = 1 - kr - kb;
    // Source Y, Pb, Pr -> R, G, B -> BT.601 Y', Pb', Pr' (columns: Y, Pb, Pr).
    double m[3][3];
    for (int k = 0; k < 3; k++) {
        const double y = k == 0, pb = k == 1, pr = k == 2;
        const double r = y + 2 * (1 - kr) * pr, b = y + 2 * (1 - kb) * pb;
        const double g = (y - kr * r - kb * b) / kg;
        const double y2 = 0.299 * r + 0.587 * g + 0.114 * b;
        m[0][k] = y2;
        m[1][k] = (b - y2) / (2 * (1 - 0.114));
        m[2][k] = (r - y2) / (2 * (1 - 0.299));
    }
    auto fix = [](double v) { return int32_t(std::lround(v * 65536.0)); };
    for (int v = 0; v < 256; v++) {
        const double yn = (v - y0) / ys, cn = (v - 128) / cs;
        t->ly[v] = fix(255 * m[0][0] * yn + 0.5);
        t->lyb[v] = fix(255 * m[0][1] * cn);
        t->lyr[v] = fix(255 * m[0][2] * cn);
        t->lbb[v] = fix(128.5 + 255 * m[1][1] * cn);
        t->lbr[v] = fix(255 * m[1][2] * cn);
        t->lrb[v] = fix(255 * m[2][1] * cn);
        t->lrr[v] = fix(128.5 + 255 * m[2][2] * cn);
    }
}

inline JSAMPLE clamp_fixed(int32_t v) {
    v >>= 16;
    return static_cast<JSAMPLE>(v < 0 ? 0 : v > 255 ? 255 : v);
}

// Where the rows of one 16-line iMCU row come from. Without tables the picture's own
// rows go to libjpeg; with them the rows are converted into the scratch rows first.
struct RowSource {
    JSAMPROW* y_rows;  // the picture's rows, as many as the iMCU rows reach
    JSAMPROW* u_rows;
    JSAMPROW* v_rows;
    const SampleTables* tables;  // null: samples are full-range BT.601 already
    int cols;                    // luma samples per row handed over (whole 16-pixel blocks)
    JSAMPROW y_out[16], u_out[8], v_out[8];  // scratch rows
};

// The three row tables libjpeg gets for the iMCU row from luma row r on.
void rows_for(RowSource* src, int r, JSAMPARRAY planes[3]) {
    if (!src->tables) {
        planes[0] = src->y_rows + r;
        planes[1] = src->u_rows + r / 2;
        planes[2] = src->v_rows + r / 2;
        return;
    }
    const SampleTables& t = *src->tables;
    const int ccols = src->cols / 2;
    for (int j = 0; j < 8; j++) {
        const JSAMPLE* cb = src->u_rows[r / 2 + j];
        const JSAMPLE* cr = src->v_rows[r / 2 + j];
        JSAMPLE* ob = src->u_out[j];
        JSAMPLE* orr = src->v_out[j];
        for (int x = 0; x < ccols; x++) {
            ob[x] = clamp_fixed(t.lbb[cb[x]] + t.lbr[cr[x]]);
            orr[x] = clamp_fixed(t.lrb[cb[x]] + t.lrr[cr[x]]);
        }
        for (int k = 0; k < 2; k++) {
            const JSAMPLE* y = src->y_rows[r + 2 * j + k];
            JSAMPLE* oy = src->y_out[2 * j + k];
            for (int x = 0; x < src->cols; x++)
                oy[x] = clamp_fixed(t.ly[y[x]] + t.lyb[cb[x / 2]] + t.lyr[cr[x / 2]]);
        }
    }
    planes[0] = src->y_out;
    planes[1] = src->u_out;
    planes[2] = src->v_out;
}

// Everything libjpeg may longjmp out of lives in this one function, and it holds
// only C objects, so the jump skips no destructor. 1 when compression finished.
int compress_raw(std::FILE* out, int w, int h, int quality, RowSource* src, int* imcu_rows) {
    jpeg_compress_struct cinfo;
    JpegErrorTrap trap;
    std::memset(&cinfo, 0, sizeof cinfo);
    cinfo.err = jpeg_std_error(&trap.mgr);
    trap.mgr.error_exit = jpeg_error_to_trap;
    trap.mgr.output_message = jpeg_quiet;
    if (setjmp(trap.env)) {
        jpeg_destroy_compress(&cinfo);
        return 0;
    }
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, out);
    cinfo.image_width = static_cast<JDIMENSION>(w);
    cinfo.image_height = static_cast<JDIMENSION>(h);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_YCbCr;
    jpeg_set_defaults(&cinfo);
#if JPEG_LIB_VERSION >= 70
    cinfo.do_fancy_downsampling = FALSE;  // raw input skips downsampling anyway
#endif
    cinfo.smoothing_factor = 0;
    cinfo.dct_method = JDCT_IFAST;
    jpeg_set_quality(&cinfo, quality, TRUE);
    cinfo.raw_data_in = TRUE;
    cinfo.comp_info[0].h_samp_factor = 2;
    cinfo.comp_info[0].v_samp_factor = 2;
    cinfo.comp_info[1].h_samp_factor = 1;
    cinfo.comp_info[1].v_samp_factor = 1;
    cinfo.comp_info[2].h_samp_factor = 1;
    cinfo.comp_info[2].v_samp_factor = 1;
    jpeg_start_compress(&cinfo, TRUE);
    int rows = 0;
    for (int r = 0; r < h; r += 16) {
        JSAMPARRAY planes[3];
        rows_for(src, r, planes);
        jpeg_write_raw_data(&cinfo, planes, 16);
        ++rows;
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    if (imcu_rows) *imcu_rows = rows;
    return 1;
}

// Removes what a failed encode wrote, but only the regular file it opened: never a
// device or another file that took its name meanwhile.
void remove_partial(const char* path, bool opened_regular, dev_t dev, ino_t ino) {
    struct stat st {};
    if (!opened_regular || lstat(path, &st) != 0) return;
    if (S_ISREG(st.st_mode) && st.st_dev == dev && st.st_ino == ino) unlink(path);
}

}  // namespace

bool set_snapshot_path(const char* path) {
    if (!path) return false;
    size_t n = std::strlen(path);
    if (n >= kSnapshotPathChars) return false;
    std::lock_guard lk(g_path_lock);
    std::memcpy(g_szSnapshotPath, path, n + 1);
    return true;
}

std::string snapshot_path() {
    std::lock_guard lk(g_path_lock);
    return g_szSnapshotPath;
}

std::string user_pictures_dir() {
    std::string home = sys::home_dir();
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    std::string found;
    if (const char* env = std::getenv("XDG_PICTURES_DIR"); env && env[0] == '/') {
        found = env;
    } else {
        const char* config = std::getenv("XDG_CONFIG_HOME");
        std::string dirs = config && config[0] == '/' ? std::string(config) + "/user-dirs.dirs"
                                                      : home + "/.config/user-dirs.dirs";
        std::ifstream in(dirs);
        for (std::string line; std::getline(in, line);) {
            size_t start = line.find_first_not_of(" \t");
            if (start == std::string::npos || line.compare(start, 17, "XDG_PICTURES_DIR=") != 0) continue;
            std::string value = line.substr(start + 17);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
                value.pop_back();
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                value = value.substr(1, value.size() - 2);
            if (value.compare(0, 5, "$HOME") == 0) value = home + value.substr(5);
            else if (value.empty() || value.front() != '/') continue;
            found = value;  // the last assignment wins, as in a shell
        }
    }
    while (found.size() > 1 && found.back() == '/') found.pop_back();
    if (found.empty() || found == home) return home + "/Pictures";
    return found;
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
    return setup_snapshot_dir_in(user_pictures_dir(), m_strSnapshotDir);
}

bool ensure_snapshot_dir(const std::string& dir, std::string* why) {
    if (dir.empty()) {
        if (why) *why = tr("Cannot save snapshots: no pictures folder is known (HOME is not set)");
        return false;
    }
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (sys::is_writable_directory(dir)) return true;
    if (why) {
        int err = ENOENT;
        if (sys::is_directory(dir)) err = access(dir.c_str(), W_OK | X_OK) == 0 ? EACCES : errno;
        else if (sys::path_exists(dir)) err = ENOTDIR;
        else if (ec) err = ec.value();
        char text[1200];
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
    if (full.size() >= kSnapshotPathChars) return CaptureResult::kIgnored;
    if (!ensure_snapshot_dir(dialog.m_strSnapshotDir, why)) return CaptureResult::kFolderUnwritable;
    if (!set_snapshot_path(full.c_str())) return CaptureResult::kIgnored;
    dialog.m_strLastSnapshot = sys::utf8_to_wide(full);
    g_nJpegQuality.store(100, std::memory_order_relaxed);
    if (dialog.m_bPaused) {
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

size_t snapshot_buffer_bytes(int w, int h) {
    if (w <= 0 || h <= 0) return 0;
    const size_t sw = static_cast<size_t>(w);
    const size_t rows = round16(h), cols = round16(w);
    const size_t luma_end = (rows - 1) * sw + cols;
    const size_t chroma_tail = ((rows / 2 - 1) * sw) / 2 + cols / 2;
    const size_t u_end = picture_u_offset(w, h) + chroma_tail;
    const size_t v_end = picture_v_offset(w, h) + chroma_tail;
    return std::max({luma_end, u_end, v_end});
}

int encode_snapshot_file(const char* path, const uint8_t* buffer, size_t buffer_bytes,
                         int w, int h, int quality, int* imcu_rows,
                         const SnapshotColour& colour) {
    if (imcu_rows) *imcu_rows = 0;
    if (!path || !buffer || w <= 0 || h <= 0) return 0;
    if (w > kSnapshotMaxWidth || h > kSnapshotMaxHeight) return 0;
    if (snapshot_buffer_bytes(w, h) > buffer_bytes) return 0;

    std::FILE* out = std::fopen(path, "wbe");  // replaces an existing file
    if (!out) return 0;
    struct stat st {};
    const bool regular = fstat(fileno(out), &st) == 0 && S_ISREG(st.st_mode);

    // Row tables: luma row r at r * w; chroma row j at (j * w) / 2 into its plane.
    // Filled in luma pairs up to the last 16-row block, which may reach below the picture.
    JSAMPROW y_rows[kSnapshotRowTableEntries];
    JSAMPROW u_rows[kSnapshotRowTableEntries / 2];
    JSAMPROW v_rows[kSnapshotRowTableEntries / 2];
    auto* base = const_cast<JSAMPLE*>(buffer);  // libjpeg only reads its input
    const size_t sw = static_cast<size_t>(w);
    const size_t u0 = picture_u_offset(w, h), v0 = picture_v_offset(w, h);
    const int rows = static_cast<int>(round16(h));
    for (int r = 0; r < rows; r += 2) {
        const size_t j = static_cast<size_t>(r / 2);
        y_rows[r] = base + static_cast<size_t>(r) * sw;
        y_rows[r + 1] = base + static_cast<size_t>(r + 1) * sw;
        u_rows[j] = base + u0 + (j * sw) / 2;
        v_rows[j] = base + v0 + (j * sw) / 2;
    }

    RowSource src{};
    src.y_rows = y_rows;
    src.u_rows = u_rows;
    src.v_rows = v_rows;
    src.cols = static_cast<int>(round16(w));
    std::unique_ptr<SampleTables> tables;
    std::vector<JSAMPLE> scratch;
    if (!colour.full_range || colour.bt709) {
        tables.reset(new (std::nothrow) SampleTables);
        if (tables) scratch.resize(size_t(src.cols) * 32);  // 16 luma rows, 2 x 8 chroma rows
        if (!tables || scratch.empty()) {
            std::fclose(out);
            remove_partial(path, regular, st.st_dev, st.st_ino);
            return 0;
        }
        build_sample_tables(colour, tables.get());
        src.tables = tables.get();
        for (int i = 0; i < 16; i++) src.y_out[i] = scratch.data() + size_t(i) * src.cols;
        for (int j = 0; j < 8; j++) {
            src.u_out[j] = scratch.data() + size_t(16 + j) * src.cols;
            src.v_out[j] = scratch.data() + size_t(24 + j) * src.cols;
        }
    }
    int ok = compress_raw(out, w, h, quality, &src, imcu_rows);
    if (std::fclose(out) != 0) ok = 0;
    if (!ok) {
        remove_partial(path, regular, st.st_dev, st.st_ino);
        if (imcu_rows) *imcu_rows = 0;
    }
    return ok;
}

namespace {
// Bit 0: full range; bit 1: BT.709.
std::atomic<uint32_t> g_snapshot_colour{0};
}  // namespace

void set_snapshot_colour(const SnapshotColour& colour) {
    g_snapshot_colour.store((colour.full_range ? 1u : 0u) | (colour.bt709 ? 2u : 0u),
                            std::memory_order_relaxed);
}

SnapshotColour snapshot_colour() {
    const uint32_t v = g_snapshot_colour.load(std::memory_order_relaxed);
    return SnapshotColour{(v & 1) != 0, (v & 2) != 0};
}

int EncodeSnapshot(const uint8_t* buffer, int quality) {
    const int w = g_nPictureWidth.load(std::memory_order_relaxed);
    const int h = g_nPictureHeight.load(std::memory_order_relaxed);
    if (!buffer || w <= 0 || h <= 0) return 0;
    const std::string path = snapshot_path();
    if (path.empty()) return 0;
    return encode_snapshot_file(path.c_str(), buffer, kDisplayBufferBytes, w, h, quality, nullptr,
                                snapshot_colour());
}
