/*
 * Turns typed text into a time target, and a target into an absolute timestamp within a recording.
 * parse_time_input trims the text and picks one of two parsers by its first five characters; both
 * read through a Cursor and must consume the whole text. resolve_time_target is a separate step
 * because only it needs the recording's span. Failures pass through fail, which stores a
 * translated message and returns false, so a check can report and leave in one statement. Results
 * reach the caller's target only after the last check has passed.
 */
#include "format/time_input.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "format/recording_time.h"
#include "platform/sys/i18n.h"

namespace av {

namespace {

constexpr uint64_t kUsPerSecond = 1000000;
constexpr uint64_t kSecondsPerDay = 86400;
// Above any recording (some 31 000 years) and far from overflowing microseconds.
constexpr uint64_t kMaxElapsedSeconds = 1000000000000ULL;
// Thirteen digits fit an int64_t with room to spare, yet can exceed kMaxElapsedSeconds, so that
// limit and not the digit count decides for values just above it.
constexpr int kMaxFieldDigits = 13;
constexpr int kMinYear = 1970;  // timestamps are unsigned, from 1970
constexpr int kMaxYear = 9999;

// The attribute lets the compiler check arguments against a literal format. It sits on a
// declaration of its own because GCC does not accept it after the parameter list of a definition.
std::string printf_string(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string printf_string(const char* fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0) return fmt;
    // vsnprintf returns the length the full text would have had, not what it stored: a 600-byte
    // message gives n = 600 while buf holds 511 bytes and the terminator. Without the min this
    // would read past buf.
    return std::string(buf, std::min<size_t>(size_t(n), sizeof buf - 1));
}

// The input as quoted back in a message: at most 40 bytes, cut on a UTF-8 boundary.
std::string shown(std::string_view text) {
    constexpr size_t kMax = 40;
    if (text.size() <= kMax) return std::string(text);
    // text[cut] is the first byte left out. If it is a continuation byte, the cut falls inside a
    // character and moves back: a two-byte character at 39 and 40 gives cut = 39 and is dropped
    // whole.
    size_t cut = kMax;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) cut--;
    return std::string(text.substr(0, cut)) + "...";
}

// A null error is allowed; the caller then learns only that the call failed.
bool fail(std::string* error, std::string message) {
    if (error) *error = std::move(message);
    return false;
}

bool not_a_time(std::string* error, std::string_view text) {
    // The temporary from shown lives until the end of the full expression, by which time
    // printf_string has copied its text.
    return fail(error, printf_string(tr("not a time: %s"), shown(text).c_str()));
}

// Plain comparisons do not depend on the locale and accept negative char values, which
// std::isdigit does not.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A cursor over the text; number() reads 1..max_digits ASCII digits.
struct Cursor {
    std::string_view s;
    size_t pos = 0;

    bool done() const { return pos == s.size(); }
    // The '\0' at the end matches no digit, space or separator, so eat and number stop there
    // without a bounds check of their own. For the same reason eat must not be given '\0': at the
    // end it would match and move pos past the size.
    char peek() const { return done() ? '\0' : s[pos]; }
    bool eat(char c) {
        if (peek() != c) return false;
        pos++;
        return true;
    }
    // -1: no digit here; -2: more than max_digits.
    int64_t number(int max_digits, int* digits = nullptr) {
        int n = 0;
        int64_t v = 0;
        while (is_digit(peek())) {
            // The limit is tested before the digit is taken, so v cannot overflow for the limits
            // used here. Leading zeros count as digits. On -2 the cursor stays after the accepted
            // digits and *digits is not written.
            if (++n > max_digits) return -2;
            v = v * 10 + (s[pos++] - '0');
        }
        if (digits) *digits = n;
        return n == 0 ? -1 : v;
    }
};

enum class FractionResult { kNone, kOk, kBad, kTooFine };

// ".f" with 1..3 digits, as milliseconds ("5" is 500).
FractionResult fraction_ms(Cursor& c, uint64_t* ms) {
    *ms = 0;
    if (!c.eat('.')) return FractionResult::kNone;
    int digits = 0;
    // The digit count is needed because the value loses leading zeros: "05" and "5" both read as
    // 5. Reading more than three digits here lets a long fraction be reported as too fine instead
    // of as stray text.
    const int64_t v = c.number(kMaxFieldDigits, &digits);
    if (v == -1) return FractionResult::kBad;
    if (v == -2 || digits > 3) return FractionResult::kTooFine;
    uint64_t m = uint64_t(v);
    // Pads to three places: ".05" has value 5 and two digits, so one multiplication gives 50 ms.
    for (int i = digits; i < 3; i++) m *= 10;
    *ms = m;
    return FractionResult::kOk;
}

bool fraction_error(FractionResult r, std::string* error, std::string_view text) {
    if (r == FractionResult::kTooFine)
        return fail(error, tr("at most three decimals: times go to the millisecond"));
    return not_a_time(error, text);
}

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1..12, since it indexes the table; the caller checks the month first.
int days_in_month(int64_t y, int64_t m) {
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Days from 1970-01-01 to y-m-d in the proleptic Gregorian calendar (UTC, no zone).
int64_t days_since_epoch(int64_t y, int64_t m, int64_t d) {
    // Count from March, so that the leap day ends the year: era of 400 years, 146097 days.
    y -= m <= 2;
    // Plain division is enough because y is never negative here: the caller admits only years from
    // 1970. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 584388 +
    // 135080 - 719468 = 0.
    const int64_t era = y / 400;
    const int64_t yoe = y - era * 400;
    // Months are numbered from March = 0, and (153 * month + 2) / 5 gives the days before each: 0
    // for March, 31 for April, 61 for May, 337 for February.
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// "YYYY-MM-DD", a 'T' or spaces, "HH:MM[:SS[.fff]]", the whole text.
bool parse_date_time(std::string_view text, TimeTarget* target, std::string* error) {
    Cursor c{text};
    const int64_t year = c.number(4);
    if (year < 0 || !c.eat('-')) return not_a_time(error, text);
    const int64_t month = c.number(2);
    if (month < 0 || !c.eat('-')) return not_a_time(error, text);
    const int64_t day = c.number(2);
    if (day < 0) return not_a_time(error, text);
    // Tested before the separator, where the end of the text would otherwise give the general "not
    // a time" message.
    if (c.done()) return fail(error, tr("give a time of day after the date, as in 2023-11-14 22:13:26"));
    if (!c.eat('T') && !c.eat('t')) {
        if (!is_space(c.peek())) return not_a_time(error, text);
        while (is_space(c.peek())) c.pos++;
    }
    const int64_t hour = c.number(2);
    if (hour < 0 || !c.eat(':')) return not_a_time(error, text);
    const int64_t minute = c.number(2);
    if (minute < 0) return not_a_time(error, text);
    int64_t second = 0;
    uint64_t ms = 0;
    if (c.eat(':')) {
        second = c.number(2);
        if (second < 0) return not_a_time(error, text);
        const FractionResult fr = fraction_ms(c, &ms);
        if (fr == FractionResult::kBad || fr == FractionResult::kTooFine) return fraction_error(fr, error, text);
    }
    if (!c.done()) return not_a_time(error, text);

    // Ranges are checked only once the whole text has the right shape, so "2023-13-xx" is not a
    // time rather than a bad month. The order matters: the month must be valid before
    // days_in_month uses it, and a year from 1970 keeps the day count from going negative before
    // the cast to unsigned.
    if (year < kMinYear || year > kMaxYear)
        return fail(error, printf_string(tr("the year must be from %d to %d"), kMinYear, kMaxYear));
    if (month < 1 || month > 12) return fail(error, tr("the month must be from 1 to 12"));
    const int dim = days_in_month(year, month);
    if (day < 1 || day > dim)
        return fail(error, printf_string(tr("the day must be from 1 to %d in that month"), dim));
    if (hour > 23) return fail(error, tr("hours must be below 24"));
    if (minute > 59) return fail(error, tr("minutes must be below 60"));
    if (second > 59) return fail(error, tr("seconds must be below 60"));

    // 2023-11-14 is day 19675, so with 22:13:26 (80006 s) this gives 1700000006.
    const uint64_t seconds = uint64_t(days_since_epoch(year, month, day)) * kSecondsPerDay +
                             uint64_t(hour * 3600 + minute * 60 + second);
    target->kind = TimeTarget::Kind::kDeviceClock;
    target->us = seconds * kUsPerSecond + ms * 1000;
    return true;
}

// S[.f], M:SS[.f] or H:MM:SS[.f], the whole text.
bool parse_elapsed(std::string_view text, TimeTarget* target, std::string* error) {
    Cursor c{text};
    int64_t fields[3];
    int count = 0;
    for (;;) {
        const int64_t v = c.number(kMaxFieldDigits);
        // Must come before the general negative test, which would report an overlong number as not
        // a time.
        if (v == -2) return fail(error, printf_string(tr("time is too large: %s"), shown(text).c_str()));
        if (v < 0) return not_a_time(error, text);
        fields[count++] = v;
        if (!c.eat(':')) break;
        // Stops a fourth field before it is written beyond fields: in "1:2:3:4" the third colon
        // arrives with count already 3.
        if (count == 3) return not_a_time(error, text);
    }
    uint64_t ms = 0;
    const FractionResult fr = fraction_ms(c, &ms);
    if (fr == FractionResult::kBad || fr == FractionResult::kTooFine) return fraction_error(fr, error, text);
    if (!c.done()) return not_a_time(error, text);

    // The first field is unbounded; each later one is below 60.
    if (count >= 2 && fields[count - 1] > 59) return fail(error, tr("seconds must be below 60"));
    if (count == 3 && fields[1] > 59) return fail(error, tr("minutes must be below 60"));
    uint64_t seconds = 0;
    for (int i = 0; i < count; i++) {
        const uint64_t f = uint64_t(fields[i]);
        // Tested before the multiplication, so seconds * 60 + f stays near 2 * 10^12 at most and
        // cannot wrap. "1:02:03" runs through 1, 62 and 3723.
        if (seconds > kMaxElapsedSeconds / 60 + 1 || f > kMaxElapsedSeconds)
            return fail(error, printf_string(tr("time is too large: %s"), shown(text).c_str()));
        seconds = seconds * 60 + f;
    }
    if (seconds > kMaxElapsedSeconds)
        return fail(error, printf_string(tr("time is too large: %s"), shown(text).c_str()));
    target->kind = TimeTarget::Kind::kElapsed;
    target->us = seconds * kUsPerSecond + ms * 1000;
    return true;
}

}  // namespace

bool parse_time_input(std::string_view text, TimeTarget* target, std::string* error) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    if (text.empty()) return fail(error, tr("no time given"));
    // Caught here for a clearer message; the elapsed parser would only say that it is not a time.
    if (text.front() == '-') return fail(error, tr("a time cannot be negative"));
    TimeTarget t;
    // A date starts with four digits and a dash; everything else is an elapsed time.
    const bool date = text.size() > 4 && is_digit(text[0]) && is_digit(text[1]) && is_digit(text[2]) &&
                      is_digit(text[3]) && text[4] == '-';
    if (!(date ? parse_date_time(text, &t, error) : parse_elapsed(text, &t, error))) return false;
    *target = t;
    return true;
}

bool resolve_time_target(const TimeTarget& target, uint64_t first_us, uint64_t last_us,
                         uint64_t* target_us, std::string* error) {
    // A reversed span becomes a single instant, so the subtraction below cannot wrap.
    if (last_us < first_us) last_us = first_us;
    if (target.kind == TimeTarget::Kind::kElapsed) {
        const uint64_t duration = last_us - first_us;
        // Compared with the duration, not as first_us + target.us, which could wrap for a huge
        // target. The end itself is allowed and gives last_us.
        if (target.us > duration)
            return fail(error, printf_string(tr("%s is past the end: the recording runs from %s to %s"),
                                             format_elapsed(target.us).c_str(),
                                             format_elapsed(0).c_str(), format_elapsed(duration).c_str()));
        *target_us = first_us + target.us;
        return true;
    }
    if (target.us < first_us || target.us > last_us) {
        // Both formats receive the same three strings in the same order, so a translation must
        // keep three %s.
        const char* fmt = target.us < first_us ? tr("%s is before the recording: it runs from %s to %s")
                                               : tr("%s is after the recording: it runs from %s to %s");
        return fail(error, printf_string(fmt, format_recording_time(target.us).c_str(),
                                         format_recording_time(first_us).c_str(),
                                         format_recording_time(last_us).c_str()));
    }
    *target_us = target.us;
    return true;
}

}  // namespace av
