// Times of a recording as people read them. Timestamps are microseconds on the
// recording device's clock; most devices count from 1970-01-01 UTC, some from their own
// start. One place decides which reading applies, so the time label, the information
// panel, probe and snapshots all show the same text.
#pragma once

#include <cstdint>
#include <string>

namespace av {

// A calendar time in UTC (no time-zone shift: the device's clock is shown as it stands).
struct CivilTime {
    int year = 0, month = 0, day = 0;  // month 1..12, day 1..31
    int hour = 0, minute = 0, second = 0, millisecond = 0;
};

// True when us read as microseconds since 1970-01-01 00:00 UTC falls in the years 2000
// to 2099: then out holds that time (milliseconds truncated).
bool recording_date(uint64_t us, CivilTime* out);

// "2023-11-14 22:13:26.640" for a plausible date, else the clock count as
// "hh:mm:ss.mmm" (hours grow past 99 as needed).
std::string format_recording_time(uint64_t us);

// A position from the start of the recording: "H:MM:SS.mmm", for example "0:01:05.040".
std::string format_elapsed(uint64_t us);

}  // namespace av
