/*
 * Turns the facts of a finished export into a JSON record, and later checks both files against
 * that record. record_json writes the source's path and the export's name twice, as readable text
 * and as hex. VerifyRecord parses the text, rejects it unless the fields it needs are well formed,
 * and then works from the hex forms. It checks the export first and the source second, and the
 * first file that fails decides the status. Writer and checker share the member names and
 * kRecordKind, so a change on one side has to be made on the other.
 */
#include "export/export_record.h"

#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "export/json_reader.h"
#include "format/recording_time.h"
#include "format/sha256.h"
#include "platform/sys/i18n.h"
#include "platform/sys/utf8.h"
#include "platform/sys/version.h"

namespace clip {
namespace {

// VerifyRecord compares the record's "kind" with this text, so a new value here would turn records
// already on disk into kBadRecord.
constexpr const char* kRecordKind = "pelmar-export-record";
constexpr int kRecordVersion = 1;

using sys::json_string;

// The loop variable is unsigned so that a byte above 0x7F prints as two digits: 0xE9 gives "e9",
// where a signed char would be widened to "ffffffe9".
std::string hex_of(const std::string& s) {
    std::string out;
    char buf[4];
    for (const unsigned char c : s) {
        std::snprintf(buf, sizeof buf, "%02x", c);
        out += buf;
    }
    return out;
}

// Reverses hex_of: "2f61" becomes "/a". An odd length is refused, but an empty string succeeds
// with an empty result, so a caller that needs a name has to test for that itself.
bool unhex(const std::string& hex, std::string* out) {
    if (hex.size() % 2) return false;
    out->clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        char* end = nullptr;
        const std::string pair = hex.substr(i, 2);
        const unsigned long v = std::strtoul(pair.c_str(), &end, 16);
        if (!end || *end) return false;
        out->push_back(static_cast<char>(v));
    }
    return true;
}

std::string num(uint64_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%" PRIu64, v);
    return buf;
}

std::string base_name(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Falls back to the path as given when the working directory cannot be had. The clean-up works on
// the text alone and follows no links: "/a/./b/../c.mkv" becomes "/a/c.mkv".
std::string absolute(const std::string& path) {
    std::error_code ec;
    const std::filesystem::path p = std::filesystem::absolute(path, ec);
    return ec ? path : p.lexically_normal().string();
}

// A point of the clip: elapsed milliseconds from the recording's start and the clock.
std::string point(const char* name, uint64_t abs_us, uint64_t start_us) {
    // Both times are unsigned, so the smaller is taken from the larger and the sign is put on
    // afterwards. With a start of 10,000,000 and a point at 9,998,500 the difference is 1,500 us,
    // which gives -1 ms because the division cuts toward zero.
    std::string o;
    // A picture whose clock was repaired may lie before the first timestamp the index found.
    const int64_t ms = abs_us >= start_us ? static_cast<int64_t>((abs_us - start_us) / 1000)
                                          : -static_cast<int64_t>((start_us - abs_us) / 1000);
    o.append("\"").append(name).append("_ms\": ").append(std::to_string(ms));
    o.append(", \"").append(name).append("_clock\": ").append(json_string(av::format_recording_time(abs_us)));
    o.append(", \"").append(name).append("_us\": ").append(num(abs_us));
    return o;
}

// The format is a translated text and must keep its single %s. snprintf cuts the message at 2047
// bytes, so a very long path shortens it instead of overrunning the buffer.
std::string fmt1(const char* fmt, const std::string& a) {
    char buf[2048];
    std::snprintf(buf, sizeof buf, fmt, a.c_str());
    return buf;
}

std::string fmt2(const char* fmt, const std::string& a, const std::string& b) {
    char buf[2048];
    std::snprintf(buf, sizeof buf, fmt, a.c_str(), b.c_str());
    return buf;
}

// The size is tested inside the loop to bound the memory used, and again after it so that an
// over-long file fails as a whole instead of passing on its first part.
bool read_text(const std::string& path, std::string* out) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    char buf[65536];
    size_t n;
    out->clear();
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        out->append(buf, n);
        if (out->size() > (16u << 20)) break;  // no record is that long
    }
    const bool ok = !std::ferror(f) && out->size() <= (16u << 20);
    std::fclose(f);
    return ok;
}

bool is_hex64(const std::string& s) {
    if (s.size() != 64) return false;
    for (const char c : s)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

enum class FileCheck { kMatch, kMismatch, kUnreadable };

// The size is compared first because it costs one stat call, while the hash has to read the whole
// file. A hash that does not end with kDone, as when cancel stops it, counts as kUnreadable and
// not as a mismatch.
FileCheck check_file(const std::string& path, uint64_t size, const std::string& sha256,
                     const std::atomic<bool>* cancel) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return FileCheck::kUnreadable;
    if (static_cast<uint64_t>(st.st_size) != size) return FileCheck::kMismatch;
    std::string hex;
    if (av::sha256_file(path, &hex, {}, cancel) != av::HashResult::kDone) return FileCheck::kUnreadable;
    return hex == sha256 ? FileCheck::kMatch : FileCheck::kMismatch;
}

}  // namespace

std::string record_path_for(const std::string& output_path) { return output_path + ".json"; }

std::string record_json(const ExportRequest& rq, const ExportResult& r) {
    const uint64_t start = r.recording_start_us;
    std::string o = "{\n";
    o += "  \"kind\": " + json_string(kRecordKind) + ", \"record_version\": " + num(kRecordVersion) + ",\n";
    o += "  \"pelmar_version\": " + json_string(PELMAR_VERSION) + ", \"pelmar\": " +
         json_string(pelmar_version_line()) + ",\n";
    // A file name is a row of bytes that need not be valid UTF-8, so the hex copy keeps the path
    // exactly. VerifyRecord opens the source by path_hex; "name" and "path" are there for people.
    o += "  \"source\": {\"name\": " + json_string(base_name(rq.source_path)) + ", \"path\": " +
         json_string(absolute(rq.source_path)) + ", \"path_hex\": \"" + hex_of(absolute(rq.source_path)) +
         "\",\n             \"size\": " + num(r.source_size) + ", \"sha256\": \"" + r.source_sha256 + "\"},\n";
    // The export is recorded by name without its folder, so it can be moved together with its
    // record and still be found.
    o += "  \"export\": {\"name\": " + json_string(base_name(rq.output_path)) + ", \"name_hex\": \"" +
         hex_of(base_name(rq.output_path)) + "\", \"container\": \"" + container_name(r.container) +
         "\", \"audio\": \"" + audio_mode_name(r.audio) + "\",\n             \"size\": " + num(r.output_size) +
         ", \"sha256\": \"" + r.output_sha256 + "\"},\n";
    o += "  \"recording_start\": {\"clock\": " + json_string(av::format_recording_time(start)) + ", \"us\": " +
         num(start) + "},\n";
    o += "  \"asked\": {" + point("from", r.asked_from_us, start) + ",\n            ";
    // An open end is written as nulls under the same three names that point() uses, so a reader
    // finds the same members either way.
    o += r.asked_to ? point("to", r.asked_to_us, start) : std::string("\"to_ms\": null, \"to_clock\": null, \"to_us\": null");
    o += "},\n";
    o += "  \"cut\": {" + point("from", r.cut_from_us, start) + ",\n          " + point("to", r.cut_to_us, start) +
         ",\n          \"key_frame_offset\": " + num(r.key_frame_offset) + "},\n";
    o += "  \"pictures\": " + num(r.pictures) + ", \"sound_blocks\": " + num(r.sound_blocks) +
         ", \"skipped_pictures\": " + num(r.skipped_pictures) + ", \"picture_sizes\": " + num(r.picture_sizes) +
         ",\n  \"width\": " + num(r.first_width) + ", \"height\": " + num(r.first_height) + "\n}\n";
    return o;
}

VerifyResult VerifyRecord(const std::string& record_path, const std::string& source_path,
                          const std::atomic<bool>* cancel) {
    VerifyResult v;
    std::string text;
    if (!read_text(record_path, &text)) {
        v.status = VerifyStatus::kUnreadable;
        // An over-long file is refused without a failing system call, so EIO stands in when errno
        // is zero.
        v.message = fmt2(tr("cannot read '%s': %s"), record_path, std::strerror(errno ? errno : EIO));
        return v;
    }
    JsonValue rec;
    std::string export_name, recorded_source;
    // A missing member reads as a null value with empty text, so these chained lookups need no
    // presence tests of their own. A name with a slash is refused because it is joined to the
    // record's folder below.
    if (!parse_json(text, &rec) || rec["kind"].text != kRecordKind || rec["record_version"].type != JsonValue::kNumber ||
        rec["export"]["size"].type != JsonValue::kNumber || rec["source"]["size"].type != JsonValue::kNumber ||
        !is_hex64(rec["export"]["sha256"].text) || !is_hex64(rec["source"]["sha256"].text) ||
        !unhex(rec["export"]["name_hex"].text, &export_name) || export_name.empty() ||
        export_name.find('/') != std::string::npos || !unhex(rec["source"]["path_hex"].text, &recorded_source)) {
        v.status = VerifyStatus::kBadRecord;
        v.message = fmt1(tr("'%s' is not an export record"), record_path);
        return v;
    }
    // The slash is kept with the folder: "/a/b.mkv.json" and the name "b.mkv" give "/a/b.mkv". A
    // record path without a slash leaves the bare name, relative to the working directory.
    const size_t slash = record_path.find_last_of('/');
    v.export_path = slash == std::string::npos ? export_name : record_path.substr(0, slash + 1) + export_name;
    v.source_path = source_path.empty() ? recorded_source : source_path;

    struct Item {
        const std::string* path;
        const JsonValue* entry;
    };
    // The items point into v and rec, so neither may be moved or reassigned until the loop is
    // done.
    const Item items[] = {{&v.export_path, &rec["export"]}, {&v.source_path, &rec["source"]}};
    for (const Item& it : items) {
        // The size is read from the number's text, not from its double, which is exact only up to
        // 2^53: 9007199254740993 would come back as 9007199254740992.
        const uint64_t size = std::strtoull((*it.entry)["size"].text.c_str(), nullptr, 10);
        switch (check_file(*it.path, size, (*it.entry)["sha256"].text, cancel)) {
            case FileCheck::kMatch: break;
            case FileCheck::kMismatch:
                v.status = VerifyStatus::kMismatch;
                v.message = fmt2(tr("MISMATCH: '%s' is not the file that '%s' records"), *it.path, record_path);
                return v;
            case FileCheck::kUnreadable:
                v.status = VerifyStatus::kUnreadable;
                v.message = fmt1(tr("cannot read '%s'"), *it.path);
                return v;
        }
    }
    v.status = VerifyStatus::kMatch;
    v.message = fmt2(tr("OK: '%s' and '%s' match their record"), v.export_path, v.source_path);
    return v;
}

}  // namespace clip
