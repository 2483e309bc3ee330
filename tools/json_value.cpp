/*
 * Turns JSON text into a tree of JsonValue nodes by recursive descent, and quotes strings for
 * output. Json_Parse runs a Parser over the whole text; Value calls itself for nested arrays and
 * objects and hands strings and literals to String and Word. All of them share one position and
 * one error text, and a false return unwinds the whole parse. The lookups then read the finished
 * tree and fall back when a member is missing or of another kind.
 */
#include "json_value.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Value recurses once for each level, so this also bounds the stack used. The outermost value has
// depth 0, and a value at depth 65 is refused.
constexpr int DepthMost = 64; // deeper than any recording nests

struct Parser {
    const std::string &s;
    size_t at = 0;
    std::string wrong;

    bool Fail(const char *what) {
        // The first message wins, as it is the closest to the cause: when String fails inside a
        // member name, the caller's "an object member without a name" does not replace it. Places
        // are counted from 1.
        if (wrong.empty()) {
            wrong = std::string(what) + " at character " + std::to_string(at + 1);
        }
        return false;
    }
    void Space() {
        while (at < s.size() && std::strchr(" \t\r\n", s[at]) != nullptr) {
            ++at;
        }
    }
    bool Word(const char *word) {
        const size_t n = std::strlen(word);
        // The comparison is cut off at the end of the text, so a shortened word such as "tru" is
        // unequal and not read past the end.
        if (s.compare(at, n, word) != 0) {
            return Fail("not a JSON value");
        }
        at += n;
        return true;
    }
    // Codes come from four hex digits, so three bytes are the longest form needed. For example
    // 0xE9 becomes C3 A9, and 0x20AC becomes E2 82 AC.
    static void Utf8_Put(std::string &out, unsigned code) {
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    bool String(std::string &out) {
        ++at; // the opening quote
        while (at < s.size() && s[at] != '"') {
            const char c = s[at++];
            if (static_cast<unsigned char>(c) < 0x20) {
                return Fail("a control character in a string");
            }
            if (c != '\\') {
                out += c;
                continue;
            }
            // A backslash as the last character leaves the loop and is reported as a string that
            // does not end.
            if (at >= s.size()) {
                break;
            }
            const char e = s[at++];
            const char *plain = std::strchr("\"\\/bfnrt", e);
            // The test for 0 is needed because strchr also finds the terminating zero of its list.
            if (plain != nullptr && e != 0) {
                // Both lists have the same order: 'n' is at index 5 in the one and the line feed
                // at index 5 in the other.
                out += "\"\\/\b\f\n\r\t"[plain - "\"\\/bfnrt"];
            } else if (e == 'u' && at + 4 <= s.size()) {
                char hex[5] = {s[at], s[at + 1], s[at + 2], s[at + 3], 0};
                char *end = nullptr;
                const unsigned long code = std::strtoul(hex, &end, 16);
                if (end != hex + 4) {
                    return Fail("a bad \\u escape");
                }
                Utf8_Put(out, static_cast<unsigned>(code));
                at += 4;
            } else {
                return Fail("a bad escape");
            }
        }
        if (at >= s.size()) {
            return Fail("a string that does not end");
        }
        ++at;
        return true;
    }
    bool Value(JsonValue &v, int depth) {
        if (depth > DepthMost) {
            return Fail("nested too deep");
        }
        Space();
        if (at >= s.size()) {
            return Fail("the text ends where a value was expected");
        }
        const char c = s[at];
        if (c == '{' || c == '[') {
            const bool object = c == '{';
            v.kind = object ? JsonValue::Object : JsonValue::Array;
            ++at;
            Space();
            // The empty container is settled before the loop, so after a comma the loop insists on
            // another element: "[1,]" fails where a value is expected.
            if (at < s.size() && s[at] == (object ? '}' : ']')) {
                ++at;
                return true;
            }
            for (;;) {
                Space();
                if (object) {
                    std::string key;
                    if (at >= s.size() || s[at] != '"' || !String(key)) {
                        return Fail("an object member without a name");
                    }
                    Space();
                    if (at >= s.size() || s[at] != ':') {
                        return Fail("a ':' is missing");
                    }
                    ++at;
                    // The member is added first and parsed in place, which avoids copying
                    // subtrees. A repeated name is kept as a second member, and Get returns the
                    // first.
                    v.members.emplace_back(std::move(key), JsonValue{});
                    if (!Value(v.members.back().second, depth + 1)) {
                        return false;
                    }
                } else {
                    v.items.emplace_back();
                    if (!Value(v.items.back(), depth + 1)) {
                        return false;
                    }
                }
                Space();
                if (at < s.size() && s[at] == ',') {
                    ++at;
                    continue;
                }
                if (at < s.size() && s[at] == (object ? '}' : ']')) {
                    ++at;
                    return true;
                }
                return Fail(object ? "a ',' or '}' is missing" : "a ',' or ']' is missing");
            }
        }
        if (c == '"') {
            v.kind = JsonValue::String;
            return String(v.text);
        }
        if (c == 't' || c == 'f') {
            v.kind = JsonValue::Bool;
            v.boolean = c == 't';
            return Word(c == 't' ? "true" : "false");
        }
        if (c == 'n') {
            v.kind = JsonValue::Null;
            return Word("null");
        }
        const char *begin = s.c_str() + at;
        char *end = nullptr;
        v.number = std::strtod(begin, &end);
        // The test of the first character turns away forms such as "+1", ".5" and "nan", which
        // strtod by itself would take.
        if (end == begin || std::strchr("-0123456789", c) == nullptr) {
            return Fail("not a JSON value");
        }
        v.kind = JsonValue::Number;
        at += static_cast<size_t>(end - begin);
        return true;
    }
};

} // namespace

const JsonValue *JsonValue::Get(const char *key) const {
    for (const auto &m : members) {
        if (m.first == key) {
            return &m.second;
        }
    }
    return nullptr;
}

double JsonValue::Number_Or(const char *key, double fallback) const {
    const JsonValue *v = Get(key);
    return v != nullptr && v->kind == Number ? v->number : fallback;
}

std::string JsonValue::Text_Or(const char *key, const std::string &fallback) const {
    const JsonValue *v = Get(key);
    return v != nullptr && v->kind == String ? v->text : fallback;
}

// The parser only refers to the text, so the text must outlive the call. After a failure the value
// may hold the part of the tree read so far.
std::string Json_Parse(const std::string &text, JsonValue *value) {
    Parser p{text, 0, ""};
    *value = JsonValue{};
    if (p.Value(*value, 0)) {
        p.Space();
        if (p.at != text.size()) {
            p.Fail("more text after the value");
        }
    }
    return p.wrong;
}

std::string Json_Quote(const std::string &text) {
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            quoted += escape;
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}
