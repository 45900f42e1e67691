/*
 * Reads a JSON text in one pass by recursive descent. Parser keeps a single position in the text;
 * value() looks at the next character and hands over to the reader for that kind of value, which
 * leaves the position just behind what it consumed. Arrays and objects call value() again one
 * level deeper. A failure is passed straight up as false, and parse_json hands out a result only
 * when the whole text was one value.
 */
#include "export/json_reader.h"

#include <cctype>
#include <cstdlib>

namespace clip {
namespace {

// Bounds the recursion, so a text of nothing but opening brackets cannot exhaust the stack. The
// outermost value has depth 0, and a value at depth 33 is refused.
constexpr int kMaxDepth = 32;

// Holds a reference to the text, which must outlive the parser.
class Parser {
public:
    explicit Parser(const std::string& s) : s_(s) {}

    bool value(JsonValue* v, int depth) {
        if (depth > kMaxDepth) return false;
        space();
        if (i_ >= s_.size()) return false;
        const char c = s_[i_];
        if (c == '{') return object(v, depth);
        if (c == '[') return array(v, depth);
        if (c == '"') return v->type = JsonValue::kString, string(&v->text);
        if (word("true")) return v->type = JsonValue::kBool, v->boolean = true, true;
        if (word("false")) return v->type = JsonValue::kBool, v->boolean = false, true;
        if (word("null")) return v->type = JsonValue::kNull, true;
        // Whatever is left must be a number; a character that cannot belong to one makes number()
        // consume nothing and fail.
        return number(v);
    }
    bool at_end() {
        space();
        return i_ == s_.size();
    }

private:
    void space() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t')) i_++;
    }
    // Moves on only after a full match. What follows the word is not looked at here: in "truex"
    // the x is refused by the caller, which expects a comma, a closing bracket or the end.
    bool word(const char* w) {
        const std::string ws(w);
        if (s_.compare(i_, ws.size(), ws) != 0) return false;
        i_ += ws.size();
        return true;
    }
    // Collects the characters a number may hold and lets strtod judge them: "1-2" is collected
    // whole, strtod stops at the minus, and the value is refused. The text is kept because a
    // double cannot hold all 64-bit integers.
    bool number(JsonValue* v) {
        const size_t start = i_;
        while (i_ < s_.size() && (std::isdigit(static_cast<unsigned char>(s_[i_])) || s_[i_] == '-' ||
                                  s_[i_] == '+' || s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E'))
            i_++;
        if (i_ == start) return false;
        v->type = JsonValue::kNumber;
        v->text = s_.substr(start, i_ - start);
        char* end = nullptr;
        v->number = std::strtod(v->text.c_str(), &end);
        return end && *end == '\0';
    }
    // Three bytes are enough because the code comes from four hex digits and is at most 0xFFFF.
    // 0xE9 becomes C3 A9, and 0x20AC becomes E2 82 AC.
    static void put_utf8(std::string* out, unsigned cp) {
        if (cp < 0x80) {
            *out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            *out += static_cast<char>(0xC0 | (cp >> 6));
            *out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            *out += static_cast<char>(0xE0 | (cp >> 12));
            *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            *out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    // Expects the position on the opening quote and leaves it behind the closing one. Object keys
    // and string values both come through here.
    bool string(std::string* out) {
        i_++;  // the opening quote
        out->clear();
        while (i_ < s_.size()) {
            const char c = s_[i_++];
            if (c == '"') return true;
            // JSON wants control characters escaped, so a raw line break inside a string is an
            // error.
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') {
                *out += c;
                continue;
            }
            if (i_ >= s_.size()) return false;
            const char e = s_[i_++];
            switch (e) {
                case '"': case '\\': case '/': *out += e; break;
                case 'b': *out += '\b'; break;
                case 'f': *out += '\f'; break;
                case 'n': *out += '\n'; break;
                case 'r': *out += '\r'; break;
                case 't': *out += '\t'; break;
                case 'u': {
                    if (i_ + 4 > s_.size()) return false;
                    char* end = nullptr;
                    const std::string hex = s_.substr(i_, 4);
                    const unsigned long cp = std::strtoul(hex.c_str(), &end, 16);
                    if (!end || *end) return false;
                    i_ += 4;
                    // Surrogates stand for themselves (U+FFFD): the record never writes them.
                    put_utf8(out, cp >= 0xD800 && cp < 0xE000 ? 0xFFFD : static_cast<unsigned>(cp));
                    break;
                }
                default: return false;
            }
        }
        // The text ended before the closing quote.
        return false;
    }
    bool array(JsonValue* v, int depth) {
        v->type = JsonValue::kArray;
        i_++;
        space();
        // The empty array is settled before the loop. Inside it a value must follow the bracket or
        // comma, so "[1,]" is refused: value() meets the closing bracket and finds no number.
        if (i_ < s_.size() && s_[i_] == ']') return i_++, true;
        for (;;) {
            JsonValue item;
            if (!value(&item, depth + 1)) return false;
            v->items.push_back(std::move(item));
            space();
            if (i_ >= s_.size()) return false;
            if (s_[i_] == ']') return i_++, true;
            if (s_[i_++] != ',') return false;
        }
    }
    bool object(JsonValue* v, int depth) {
        v->type = JsonValue::kObject;
        i_++;
        space();
        if (i_ < s_.size() && s_[i_] == '}') return i_++, true;
        for (;;) {
            space();
            std::string key;
            if (i_ >= s_.size() || s_[i_] != '"' || !string(&key)) return false;
            space();
            if (i_ >= s_.size() || s_[i_++] != ':') return false;
            JsonValue item;
            if (!value(&item, depth + 1)) return false;
            // Assignment lets the last of several equal keys win.
            v->members[key] = std::move(item);
            space();
            if (i_ >= s_.size()) return false;
            if (s_[i_] == '}') return i_++, true;
            if (s_[i_++] != ',') return false;
        }
    }

    const std::string& s_;
    size_t i_ = 0;
};

}  // namespace

// The shared null value makes a lookup work on anything: a missing key, or a value that is not an
// object, gives null, and so does a further lookup on that. The reference to a found member lasts
// as long as the object is left unchanged.
const JsonValue& JsonValue::operator[](const std::string& key) const {
    static const JsonValue kNone;
    const auto it = members.find(key);
    return it == members.end() ? kNone : it->second;
}

// Builds the value in a local, so *out keeps its old content when the text is refused.
bool parse_json(const std::string& text, JsonValue* out) {
    Parser p(text);
    JsonValue v;
    if (!p.value(&v, 0) || !p.at_end()) return false;
    *out = std::move(v);
    return true;
}

}  // namespace clip
