// The record beside an export (OUT.json): what was exported from which recording, with
// the SHA-256 of both files, and the check that both still match it.
#pragma once

#include <atomic>
#include <string>

#include "export/export_clip.h"

namespace clip {

// The record as JSON text (one object, UTF-8).
std::string record_json(const ExportRequest& request, const ExportResult& result);
// "OUT.mkv" -> "OUT.mkv.json".
std::string record_path_for(const std::string& output_path);

enum class VerifyStatus {
    kMatch,
    kMismatch,       // a file's size or SHA-256 differs from the record
    kUnreadable,     // the record, the export or the source cannot be read
    kBadRecord,      // the record is not one that this program writes
};

struct VerifyResult {
    VerifyStatus status = VerifyStatus::kUnreadable;
    std::string message;  // one line, translated
    std::string export_path, source_path;
};

// Re-hashes the export (found beside the record under its recorded name) and the source
// (source_path, or the recorded path when empty). Prints nothing.
VerifyResult VerifyRecord(const std::string& record_path, const std::string& source_path,
                          const std::atomic<bool>* cancel = nullptr);

}  // namespace clip
