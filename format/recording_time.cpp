/*
 * Turns a microsecond count into text, either as a UTC calendar date or as hours, minutes and
 * seconds. recording_date decides whether the count reads as a date and fills the CivilTime;
 * format_recording_time prints that, or the plain clock count when the answer is false.
 * format_elapsed skips the decision. Divisions truncate throughout, so no field is rounded up.
 */
#include "format/recording_time.h"

#include <cinttypes>
#include <cstdio>

namespace av {
namespace {
constexpr uint64_t kUsPerSecond = 1000000;
constexpr uint64_t kYear2000 = 946684800;   // 2000-01-01 00:00:00 UTC, seconds since 1970
constexpr uint64_t kYear2100 = 4102444800;  // 2100-01-01 00:00:00 UTC

// Days since 1970-01-01 to a proleptic Gregorian date (eras of 400 years, March-based
// years so that the leap day ends the year).
void civil_from_days(int64_t z, int* y, int* m, int* d) {
    // Moves day 0 to 0000-03-01. Day 11017 becomes 730485, exactly five eras, so the remainders
    // are 0 and the result is 2000-03-01.
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0. Day 306 of such a year gives mp 10, hence January 1, and the
    // year goes up by one.
    const int64_t mp = (5 * doy + 2) / 153;
    *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    *y = static_cast<int>(yoe + era * 400 + (*m <= 2 ? 1 : 0));
}
}  // namespace

bool recording_date(uint64_t us, CivilTime* out) {
    const uint64_t s = us / kUsPerSecond;
    // Returns before out is touched.
    if (s < kYear2000 || s >= kYear2100) return false;
    civil_from_days(static_cast<int64_t>(s / 86400), &out->year, &out->month, &out->day);
    const uint64_t in_day = s % 86400;
    out->hour = static_cast<int>(in_day / 3600);
    out->minute = static_cast<int>(in_day / 60 % 60);
    out->second = static_cast<int>(in_day % 60);
    out->millisecond = static_cast<int>(us / 1000 % 1000);
    return true;
}

std::string format_recording_time(uint64_t us) {
    char buf[64];
    CivilTime t;
    if (recording_date(us, &t)) {
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", t.year, t.month, t.day, t.hour,
                      t.minute, t.second, t.millisecond);
    } else {
        const uint64_t s = us / kUsPerSecond;
        std::snprintf(buf, sizeof buf, "%02" PRIu64 ":%02" PRIu64 ":%02" PRIu64 ".%03" PRIu64, s / 3600, s / 60 % 60,
                      s % 60, us / 1000 % 1000);
    }
    return buf;
}

std::string format_elapsed(uint64_t us) {
    const uint64_t s = us / kUsPerSecond;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%" PRIu64 ":%02" PRIu64 ":%02" PRIu64 ".%03" PRIu64, s / 3600, s / 60 % 60, s % 60,
                  us / 1000 % 1000);
    return buf;
}

}  // namespace av
