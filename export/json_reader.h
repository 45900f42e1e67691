// A small JSON reader for the export record: objects, arrays, strings, numbers, true,
// false and null, nested at most 32 deep.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace clip {

struct JsonValue {
    enum Type { kNull, kBool, kNumber, kString, kArray, kObject } type = kNull;
    bool boolean = false;
    double number = 0;
    std::string text;    // a string, or a number as written (exact for 64-bit integers)
    std::vector<JsonValue> items;
    std::map<std::string, JsonValue> members;

    // The member of an object, or a null value.
    const JsonValue& operator[](const std::string& key) const;
};

// False when the text is not one JSON value (trailing white space allowed).
bool parse_json(const std::string& text, JsonValue* out);

}  // namespace clip
