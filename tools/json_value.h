// JSON as the tool writes it and reads it back (convert, plot): a value
// tree parsed from text, and the quoting of a string.
#ifndef NUVARI_TOOLS_JSON_VALUE_H
#define NUVARI_TOOLS_JSON_VALUE_H

#include <string>
#include <utility>
#include <vector>

struct JsonValue {
    enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
    bool boolean = false;
    double number = 0;
    std::string text;
    std::vector<JsonValue> items;                          // Array
    std::vector<std::pair<std::string, JsonValue>> members; // Object, in order

    // The member named `key`; nullptr when there is none (or this is no object).
    const JsonValue *Get(const char *key) const;
    // The member as a number or text, `fallback` when it is missing or of another kind.
    double Number_Or(const char *key, double fallback) const;
    std::string Text_Or(const char *key, const std::string &fallback) const;
};

// Parses one whole JSON value from `text` (white space around it allowed);
// "" or what is wrong, with its place.
std::string Json_Parse(const std::string &text, JsonValue *value);

// The string quoted and escaped for JSON.
std::string Json_Quote(const std::string &text);

#endif
