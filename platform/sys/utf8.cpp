/*
 * Decodes, checks, repairs and converts UTF-8, and quotes text as a JSON string. All decoding runs
 * through decode, which reports how many bytes it took and whether they were well-formed;
 * utf8_sanitize, utf8_valid and utf8_to_wide advance by that count. It is at least 1, so their
 * loops end on any input. utf8_append is the way back, used for converted characters and for
 * replacements alike.
 */
#include "platform/sys/utf8.h"

#include <cstdio>

namespace sys {

namespace {

// As utf8_decode; *ok tells a decoded U+FFFD from a replaced ill-formed part.
size_t decode(const unsigned char* s, size_t n, char32_t* cp, bool* ok) {
    *ok = true;
    // Read without a check, so n must be at least 1; the loops below call only while bytes remain.
    const unsigned char b0 = s[0];
    if (b0 < 0x80) {
        *cp = b0;
        return 1;
    }
    // Length and the allowed range of the second byte by the lead byte; later bytes are
    // always 80..BF.
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t value;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2, value = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3, value = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;        // no overlong forms
        if (b0 == 0xED) hi = 0x9F;        // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4, value = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;        // no overlong forms
        if (b0 == 0xF4) hi = 0x8F;        // nothing above U+10FFFF
    } else {
        *cp = kReplacementChar;           // 80..C1, F5..FF never start a sequence
        *ok = false;
        return 1;
    }
    for (size_t i = 1; i < len; i++) {
        // Input that stops early is handled like a byte that does not fit: E2 82 at the end of the
        // text takes 2 bytes and gives one replacement.
        const unsigned char b = i < n ? s[i] : 0;
        const bool fits = i < n && (i == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF));
        if (!fits) {
            *cp = kReplacementChar;
            *ok = false;
            return i;                     // the maximal subpart ends before this byte
        }
        // Each later byte adds six bits. For E2 82 AC the value goes from 0x2 to 0x82 and then to
        // 0x20AC.
        value = (value << 6) | (b & 0x3F);
    }
    *cp = value;
    return len;
}

}  // namespace

size_t utf8_decode(const unsigned char* s, size_t n, char32_t* cp) {
    bool ok;
    return decode(s, n, cp, &ok);
}

void utf8_append(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        // U+00E9 is written as C3 A9: 0xE9 >> 6 is 3, and its low six bits are 0x29.
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

std::string utf8_sanitize(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    size_t i = 0;
    while (i < s.size()) {
        char32_t cp;
        bool ok;
        const size_t taken = decode(p + i, s.size() - i, &cp, &ok);
        // Well-formed bytes are copied as they stand, so a U+FFFD already in the text passes
        // through unchanged.
        if (ok) out.append(s.data() + i, taken);
        else utf8_append(out, kReplacementChar);
        i += taken;
    }
    return out;
}

bool utf8_valid(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    for (size_t i = 0; i < s.size();) {
        char32_t cp;
        bool ok;
        const size_t taken = decode(p + i, s.size() - i, &cp, &ok);
        // Tests ok and not the code point, because U+FFFD itself may occur in valid text.
        if (!ok) return false;
        i += taken;
    }
    return true;
}

std::wstring utf8_to_wide(std::string_view s) {
    static_assert(sizeof(wchar_t) == 4, "one wide character per code point");
    std::wstring out;
    // Each code point takes at least one byte, so the byte count is an upper bound for the wide
    // length.
    out.reserve(s.size());
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    for (size_t i = 0; i < s.size();) {
        char32_t cp;
        i += utf8_decode(p + i, s.size() - i, &cp);
        out.push_back(static_cast<wchar_t>(cp));
    }
    return out;
}

std::string wide_to_utf8(std::wstring_view w) {
    std::string out;
    out.reserve(w.size());
    for (wchar_t wc : w) {
        // Going through uint32_t turns a negative wchar_t into a large value, which the test
        // against 0x10FFFF then replaces.
        const auto cp = static_cast<char32_t>(static_cast<uint32_t>(wc));
        utf8_append(out, (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF ? kReplacementChar : cp);
    }
    return out;
}

std::string json_string(std::string_view text) {
    const std::string s = utf8_sanitize(text);
    std::string out = "\"";
    // The bytes must be unsigned: as negative chars, those from 80 up would pass the c < 0x20 test
    // and be escaped one by one instead of copied.
    for (const unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    // The escape takes six characters and a terminating zero, 7 of the 8 bytes;
                    // 0x1B ends in 001b.
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

}  // namespace sys
