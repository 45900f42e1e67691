// The recording device's clock as people read it.
#pragma once

#include <cstdint>
#include <string>

namespace clip {

// The clock reads as a date from 2000-01-01 up to the end of 2100 (UTC).
bool is_plausible_date(uint64_t us);
// "2023-11-14 22:13:26.640" (UTC) for a plausible date, else the clock as a duration,
// "hh:mm:ss.mmm" (hours as many digits as needed).
std::string format_recording_time(uint64_t us);
// "2023-11-14T22:13:26.640000Z", for a container's creation time; empty when implausible.
std::string iso8601_time(uint64_t us);

}  // namespace clip
