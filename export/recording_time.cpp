/*
 * Formats a microsecond clock as a UTC date when it falls in a believable range and otherwise as a
 * plain duration. is_plausible_date makes that choice for both formatters and runs before the
 * calendar conversion.
 */
#include "export/recording_time.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>

namespace clip {
namespace {

constexpr uint64_t kYear2000Us = 946684800ull * 1000000;  // 2000-01-01 00:00:00 UTC
constexpr uint64_t kYear2101Us = 4133980800ull * 1000000; // 2101-01-01 00:00:00 UTC

// gmtime_r fills the caller's struct, so threads formatting at the same time share no buffer.
bool utc_fields(uint64_t us, std::tm* tm) {
    const time_t s = static_cast<time_t>(us / 1000000);
    return gmtime_r(&s, tm) != nullptr;
}

}  // namespace

bool is_plausible_date(uint64_t us) { return us >= kYear2000Us && us < kYear2101Us; }

std::string format_recording_time(uint64_t us) {
    char buf[64];
    std::tm tm{};
    if (is_plausible_date(us) && utc_fields(us, &tm)) {
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03u", tm.tm_year + 1900, tm.tm_mon + 1,
                      tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<unsigned>(us / 1000 % 1000));
        return buf;
    }
    // A clock of 3,723,004,000 us is 3723 s and 4 ms, which prints as 01:02:03.004.
    const uint64_t s = us / 1000000;
    std::snprintf(buf, sizeof buf, "%02" PRIu64 ":%02" PRIu64 ":%02" PRIu64 ".%03" PRIu64, s / 3600, s / 60 % 60,
                  s % 60, us / 1000 % 1000);
    return buf;
}

// Keeps all six digits of the microseconds, where format_recording_time cuts to milliseconds.
std::string iso8601_time(uint64_t us) {
    std::tm tm{};
    if (!is_plausible_date(us) || !utc_fields(us, &tm)) return {};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06uZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<unsigned>(us % 1000000));
    return buf;
}

}  // namespace clip
