// What a person types to go to a time in a recording, read into a target, and the target
// checked against the recording's span.
//
// Accepted forms (spaces around the text are ignored):
//   elapsed from the first picture   "90"  "90.5"  "1:30"  "00:01:30"  "1:02:03.5"
//       S[.f], M:SS[.f] or H:MM:SS[.f]; the first field takes any count, the later ones
//       are below 60; the fraction has one to three digits (milliseconds).
//   the device's clock as recorded   "2023-11-14 22:13:26"  "2023-11-14T22:13:26.640"
//       read as UTC with no time-zone shift: the recording's timestamps count
//       microseconds since 1970-01-01 00:00:00 on the device's own clock.
// Errors are one translated line that says what is wrong ("not a time: abc",
// "minutes must be below 60", ...). No state, no allocation beyond the error text;
// callable from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace av {

struct TimeTarget {
    enum class Kind { kElapsed, kDeviceClock };
    Kind kind = Kind::kElapsed;
    uint64_t us = 0;  // elapsed microseconds, or microseconds since 1970 on the device clock
};

// True with the target filled in, or false with error set (target unchanged).
bool parse_time_input(std::string_view text, TimeTarget* target, std::string* error);

// The absolute timestamp of the target on a recording whose pictures run from first_us
// to last_us (device-clock microseconds, first_us <= last_us): elapsed targets count from
// first_us. False with error set (naming the valid range) when the target lies outside
// first_us..last_us; *target_us is then unchanged.
bool resolve_time_target(const TimeTarget& target, uint64_t first_us, uint64_t last_us,
                         uint64_t* target_us, std::string* error);

// The parser reads back what format/recording_time.h writes: format_elapsed() and, for a
// plausible date, format_recording_time().

}  // namespace av
