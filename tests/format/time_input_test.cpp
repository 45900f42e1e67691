// Reading a typed go-to time, and checking it against a recording's span.
#include "format/recording_time.h"
#include "format/time_input.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/sys/i18n.h"

namespace {

using av::TimeTarget;
using Kind = TimeTarget::Kind;

// Microseconds in a second: targets and recording times are counted in microseconds, though typed
// input goes no finer than a millisecond.
constexpr uint64_t kS = 1000000;

TEST(TimeInput, ReadsElapsedForms) {
    struct Case { const char* text; uint64_t us; };
    // One field is seconds, two are minutes and seconds, three are hours, minutes and seconds.
    // Decimals count by place, not as a number of milliseconds: .5 is 500000 us, .05 is 50000 us
    // and .123 is 123000 us.
    const Case cases[] = {
        {"90", 90 * kS},
        {"90.5", 90 * kS + 500000},
        {"0", 0},
        {"1:30", 90 * kS},
        {"00:01:30", 90 * kS},
        {"1:02:03.5", 3723 * kS + 500000},
        {"1:02:03.05", 3723 * kS + 50000},
        {"1:02:03.123", 3723 * kS + 123000},
        {"0:00:00.001", 1000},
        {"  1:5  ", 65 * kS},               // spaces around; one-digit seconds
        {"125:00", 7500 * kS},              // the first field is unbounded
        {"100:59:59.999", (100 * 3600 + 3599) * kS + 999000},
        {"3725", 3725 * kS},
        {"0007", 7 * kS},
    };
    for (const auto& c : cases) {
        // Starts with the other kind and a value that no case expects, so a parser that reports
        // success without writing both fields fails, even for "0".
        TimeTarget t{Kind::kDeviceClock, 1};
        std::string error;
        ASSERT_TRUE(av::parse_time_input(c.text, &t, &error)) << c.text << ": " << error;
        EXPECT_EQ(t.kind, Kind::kElapsed) << c.text;
        EXPECT_EQ(t.us, c.us) << c.text;
    }
}

TEST(TimeInput, ReadsDeviceClockDateTimesAsUtc) {
    // References from `date -u -d ... +%s`.
    struct Case { const char* text; uint64_t us; };
    // The machine's time zone must not enter the result. The date cases pin the leap rule:
    // 2100-03-01 is day 47541 after 1970-01-01, and counting a 29 February in 2100 would give
    // 47542, 86400 seconds too many.
    const Case cases[] = {
        {"2023-11-14 22:13:26", 1700000006 * kS},
        {"2023-11-14 22:13:26.640", 1700000006 * kS + 640000},
        {"2023-11-14T22:13:26.6", 1700000006 * kS + 600000},
        {"2023-11-14t22:13:26", 1700000006 * kS},
        {"2023-11-14   22:13", 1699999980 * kS},  // seconds may be left out
        {"1970-01-01 00:00:00", 0},
        {"2024-02-29 12:00:00", 1709208000 * kS},  // leap day
        {"2000-02-29 00:00:00", 951782400 * kS},   // divisible by 400: leap
        {"2100-03-01 00:00:00", 4107542400 * kS},  // 2100 is no leap year
        {"1999-12-31 23:59:59.999", 946684799 * kS + 999000},
        {"9999-12-31 23:59:59", 253402300799 * kS},
        {"2023-1-5 7:05:09", 1672902309 * kS},
    };
    for (const auto& c : cases) {
        TimeTarget t;
        std::string error;
        ASSERT_TRUE(av::parse_time_input(c.text, &t, &error)) << c.text << ": " << error;
        EXPECT_EQ(t.kind, Kind::kDeviceClock) << c.text;
        EXPECT_EQ(t.us, c.us) << c.text;
    }
}

TEST(TimeInput, RejectsWithAClearReasonAndLeavesTheTarget) {
    struct Case { const char* text; const char* error; };
    // The messages are compared word for word, so this needs the English texts. Minutes are
    // bounded only behind an hours field: "1:75:00" fails where "125:00" is read. The 13-digit
    // count of seconds comes to just under 10^19 us, which still fits 64 bits, so the size limit
    // must lie below the point of overflow.
    const Case cases[] = {
        {"", "no time given"},
        {"   ", "no time given"},
        {"abc", "not a time: abc"},
        {"1:75:00", "minutes must be below 60"},
        {"1:60", "seconds must be below 60"},
        {"0:59:60", "seconds must be below 60"},
        {"1::30", "not a time: 1::30"},
        {":30", "not a time: :30"},
        {"1:", "not a time: 1:"},
        {"1:2:3:4", "not a time: 1:2:3:4"},
        {"90.", "not a time: 90."},
        {"1.5:30", "not a time: 1.5:30"},
        {"1 30", "not a time: 1 30"},
        {"90s", "not a time: 90s"},
        {"-5", "a time cannot be negative"},
        {"1.2345", "at most three decimals: times go to the millisecond"},
        {"99999999999999", "time is too large: 99999999999999"},
        {"9999999999999", "time is too large: 9999999999999"},
        {"2023-13-01 00:00:00", "the month must be from 1 to 12"},
        {"2023-00-01 00:00:00", "the month must be from 1 to 12"},
        {"2023-02-29 00:00:00", "the day must be from 1 to 28 in that month"},
        {"2023-04-31 00:00:00", "the day must be from 1 to 30 in that month"},
        {"2023-11-14 24:00:00", "hours must be below 24"},
        {"2023-11-14 22:60:00", "minutes must be below 60"},
        {"2023-11-14 22:13:60", "seconds must be below 60"},
        {"1969-12-31 23:59:59", "the year must be from 1970 to 9999"},
        {"2023-11-14", "give a time of day after the date, as in 2023-11-14 22:13:26"},
        {"2023-11-14 22", "not a time: 2023-11-14 22"},
        {"2023-11-14x22:13:26", "not a time: 2023-11-14x22:13:26"},
        {"2023-11-14 22:13:26Z", "not a time: 2023-11-14 22:13:26Z"},
        {"2023-11-14 22:13:26.6401", "at most three decimals: times go to the millisecond"},
        {"１:30", "not a time: １:30"},  // full-width digit
        {"a very long piece of text that nobody types as a time",
         "not a time: a very long piece of text that nobody ty..."},
    };
    for (const auto& c : cases) {
        // A known kind and value, checked again after the call: a rejected text must not leave a
        // half-written target behind, even when its first fields were valid.
        TimeTarget t{Kind::kDeviceClock, 12345};
        std::string error;
        EXPECT_FALSE(av::parse_time_input(c.text, &t, &error)) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
        EXPECT_EQ(t.kind, Kind::kDeviceClock) << c.text;
        EXPECT_EQ(t.us, 12345u) << c.text;
    }
}

TEST(TimeInput, LongInputIsCutOnACharacterBoundary) {
    // 39 ASCII bytes, then a three-byte character across the 40-byte cut.
    const std::string text = std::string(39, 'x') + "时间";
    TimeTarget t;
    std::string error;
    ASSERT_FALSE(av::parse_time_input(text, &t, &error));
    // A cut at exactly 40 bytes would keep one byte of the three-byte character and make the
    // message invalid UTF-8, so the whole character goes and 39 bytes stay.
    EXPECT_EQ(error, "not a time: " + std::string(39, 'x') + "...");
}

TEST(TimeInput, ResolvesAgainstTheRecordingSpan) {
    const uint64_t first = 1700000000 * kS + 250000;  // 2023-11-14 22:13:20.250
    const uint64_t last = first + 500 * kS;           // lasts 0:08:20
    struct Case { TimeTarget target; bool ok; uint64_t at; const char* error; };
    // An elapsed target is added to first, while a device-clock target is already absolute and is
    // only checked against the span. Both ends belong to the recording: 500 s gives last, and one
    // millisecond more is refused. The same holds for the clock at first - 1000 and last + 1000.
    const Case cases[] = {
        {{Kind::kElapsed, 0}, true, first, ""},
        {{Kind::kElapsed, 90 * kS}, true, first + 90 * kS, ""},
        {{Kind::kElapsed, 500 * kS}, true, last, ""},
        {{Kind::kElapsed, 500 * kS + 1000}, false, 0,
         "0:08:20.001 is past the end: the recording runs from 0:00:00.000 to 0:08:20.000"},
        {{Kind::kDeviceClock, first}, true, first, ""},
        {{Kind::kDeviceClock, last}, true, last, ""},
        {{Kind::kDeviceClock, 1700000006 * kS}, true, 1700000006 * kS, ""},
        {{Kind::kDeviceClock, first - 1000}, false, 0,
         "2023-11-14 22:13:20.249 is before the recording: it runs from 2023-11-14 22:13:20.250 to "
         "2023-11-14 22:21:40.250"},
        {{Kind::kDeviceClock, last + 1000}, false, 0,
         "2023-11-14 22:21:40.251 is after the recording: it runs from 2023-11-14 22:13:20.250 to "
         "2023-11-14 22:21:40.250"},
    };
    for (const auto& c : cases) {
        // Marks the output as untouched: a refused target must leave 777 here, and an accepted one
        // must leave the error empty.
        uint64_t at = 777;
        std::string error;
        EXPECT_EQ(av::resolve_time_target(c.target, first, last, &at, &error), c.ok) << c.target.us;
        EXPECT_EQ(at, c.ok ? c.at : 777u) << c.target.us;
        EXPECT_EQ(error, c.error) << c.target.us;
    }
}

TEST(TimeInput, FormattedTimesReadBackToTheSameTarget) {
    // The values are whole milliseconds because the formatted texts carry three decimals; anything
    // finer would be lost on the way and could not read back equal. The last one is the final
    // millisecond of year 9999, the highest year the parser takes.
    for (uint64_t us : {uint64_t(0), uint64_t(999000), 3723 * kS + 500000, 1700000006 * kS + 640000,
                        951782400 * kS, 253402300799 * kS + 999000}) {
        av::CivilTime date;
        for (bool clock : {false, true}) {
            if (clock && !av::recording_date(us, &date)) continue;  // a device count, not a date
            const std::string text = clock ? av::format_recording_time(us) : av::format_elapsed(us);
            TimeTarget t;
            std::string error;
            ASSERT_TRUE(av::parse_time_input(text, &t, &error)) << text << ": " << error;
            EXPECT_EQ(t.kind, clock ? Kind::kDeviceClock : Kind::kElapsed) << text;
            EXPECT_EQ(t.us, us) << text;
        }
    }
    // The round trip alone would also pass if the writer and the reader changed together, so the
    // exact texts are pinned as well.
    EXPECT_EQ(av::format_elapsed(3723 * kS + 500000), "1:02:03.500");
    EXPECT_EQ(av::format_recording_time(1700000006 * kS + 640000), "2023-11-14 22:13:26.640");
}

TEST(TimeInput, ReasonsFollowTheLocale) {
    // The catalogue of the build tree, in Chinese; English again afterwards.
    const char* old = std::getenv("LANGUAGE");
    // Copied because setenv may invalidate the string that getenv returned; after that, old serves
    // only as a flag for whether the variable was set.
    const std::string saved = old ? old : "";
    setenv("LANGUAGE", "zh_CN", 1);
    sys::i18n_init(PELMAR_BINARY_DIR "/share/locale");
    TimeTarget t;
    std::string parse_error, range_error;
    // Results are only collected while Chinese is active and checked after the restore, so the
    // checks run with the environment back in place.
    const bool parsed = av::parse_time_input("1:75:00", &t, &parse_error);
    uint64_t at = 0;
    // The span is 0 to 60 s, so 61 s lies one second past its end and gives the message with three
    // times filled in.
    const bool resolved = av::resolve_time_target({Kind::kElapsed, 61 * kS}, 0, 60 * kS, &at, &range_error);
    // An unset variable is removed again rather than set to an empty string.
    if (old) setenv("LANGUAGE", saved.c_str(), 1);
    else unsetenv("LANGUAGE");
    // Loads the catalogue again under the restored setting; otherwise later tests in this process
    // that compare English messages could meet Chinese ones.
    sys::i18n_init(PELMAR_BINARY_DIR "/share/locale");

    EXPECT_FALSE(parsed);
    EXPECT_EQ(parse_error, "分钟必须小于 60");
    EXPECT_FALSE(resolved);
    EXPECT_EQ(range_error, "0:01:01.000 超出结尾：录像从 0:00:00.000 到 0:01:00.000");
}

}  // namespace
