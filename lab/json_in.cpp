/*
 * Reads lab JSON through JsonIn views that each hold a value, the file name and the dotted path to
 * it, so every failure goes through fail and names both file and place. get and at walk into
 * objects and record each key read in a set shared by copies of the view, which done checks; item
 * walks into arrays. The scalar readers check type and range, and the free functions parse whole
 * texts and encode bytes as hex or base64 for writing back.
 */
#include "lab/json_in.hpp"

#include <cctype>

namespace ssd::lab {

namespace {

// Caps the quoted value at 40 characters: 37 of the dump plus three dots.
std::string describe(const Json& v) {
    std::string s = v.dump();
    if (s.size() > 40) s = s.substr(0, 37) + "...";
    return s;
}

std::optional<unsigned __int128> parse_unsigned(const std::string& s) {
    std::size_t i = 0;
    unsigned base = 10;
    // A prefix needs at least one digit after it; "0x" alone is read as decimal and fails at the
    // x.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        i = 2;
    }
    // The empty string has no digits and is refused.
    if (i == s.size()) return std::nullopt;
    unsigned __int128 v = 0;
    const unsigned __int128 limit = ~static_cast<unsigned __int128>(0);
    for (; i < s.size(); ++i) {
        const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(s[i])));
        unsigned d;
        if (c >= '0' && c <= '9')
            d = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = static_cast<unsigned>(c - 'a' + 10);
        else
            return std::nullopt;
        // Refuses the digit when v * base + d would exceed the 128-bit maximum.
        if (v > (limit - d) / base) return std::nullopt;
        v = v * base + d;
    }
    return v;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

// Each view built here gets a fresh used-key set; copies share it, while the children made by get
// start their own, so done checks only the keys of this one object.
JsonIn::JsonIn(const Json& value, std::string source, std::string path)
    : value_(&value),
      source_(std::move(source)),
      path_(std::move(path)),
      used_(std::make_shared<std::set<std::string>>()) {}

void JsonIn::fail(const std::string& problem) const {
    throw scenario_error(source_ + ": " + (path_.empty() ? "top level" : path_) + ": " + problem);
}

std::optional<JsonIn> JsonIn::get(const char* key) const {
    if (!value_->is_object()) fail("expected an object, got " + describe(*value_));
    const auto it = value_->find(key);
    if (it == value_->end()) return std::nullopt;
    used_->insert(key);
    return JsonIn(*it, source_, path_.empty() ? key : path_ + "." + key);
}

JsonIn JsonIn::at(const char* key) const {
    auto v = get(key);
    if (!v) fail(std::string("missing \"") + key + "\"");
    return *v;
}

void JsonIn::done() const {
    if (!value_->is_object()) return;
    for (const auto& [key, _] : value_->items())
        if (!used_->count(key)) fail("unknown key \"" + key + "\"");
}

std::size_t JsonIn::size() const {
    if (!value_->is_array()) fail("expected an array, got " + describe(*value_));
    return value_->size();
}

JsonIn JsonIn::item(std::size_t i) const {
    // size fails first when the value is not an array.
    if (i >= size()) fail("no item " + std::to_string(i));
    return JsonIn((*value_)[i], source_, path_ + "[" + std::to_string(i) + "]");
}

std::string JsonIn::text() const {
    if (!value_->is_string()) fail("expected a text, got " + describe(*value_));
    return value_->get<std::string>();
}

std::uint64_t JsonIn::number(std::uint64_t max) const {
    // Goes through u128 so that strings and values above any limit are read whole first, then
    // compared with max.
    const unsigned __int128 v = u128();
    if (v > max)
        fail("expected an unsigned integer up to " + std::to_string(max) + ", got " +
             describe(*value_));
    return static_cast<std::uint64_t>(v);
}

std::int64_t JsonIn::signed_number(std::int64_t min, std::int64_t max) const {
    if (value_->is_number_integer()) {
        const auto v = value_->get<std::int64_t>();
        // A stored unsigned value above the int64 range reads back negative, and the unsigned
        // check refuses it rather than returning the wrapped number.
        if (v >= min && v <= max && !(value_->is_number_unsigned() && v < 0)) return v;
    }
    fail("expected an integer from " + std::to_string(min) + " to " + std::to_string(max) +
         ", got " + describe(*value_));
}

unsigned __int128 JsonIn::u128() const {
    // JSON numbers arrive unsigned or signed; a negative signed one, or a floating-point one,
    // falls through to fail.
    if (value_->is_number_unsigned()) return value_->get<std::uint64_t>();
    if (value_->is_number_integer() && value_->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value_->get<std::int64_t>());
    if (value_->is_string())
        if (auto v = parse_unsigned(value_->get<std::string>())) return *v;
    fail("expected an unsigned integer (a number, or a decimal or 0x text), got " +
         describe(*value_));
}

bool JsonIn::boolean() const {
    if (!value_->is_boolean()) fail("expected true or false, got " + describe(*value_));
    return value_->get<bool>();
}

Bytes JsonIn::hex() const {
    const std::string s = text();
    Bytes out;
    int high = -1;
    for (char c : s) {
        // Blanks and colons may only sit between whole pairs: "0a 1b" is accepted, "0 a1b" is not.
        if (c == ' ' || c == ':') {
            if (high >= 0) fail("hexadecimal text with an odd digit before a blank");
            continue;
        }
        const int d = hex_digit(c);
        if (d < 0) fail("expected hexadecimal digits, got " + describe(*value_));
        // The first digit of a pair waits in high until the second arrives; -1 means no digit is
        // waiting.
        if (high < 0) {
            high = d;
        } else {
            out.push_back(static_cast<std::uint8_t>(high << 4 | d));
            high = -1;
        }
    }
    if (high >= 0) fail("hexadecimal text with an odd number of digits");
    return out;
}

Bytes JsonIn::base64() const {
    const std::string s = text();
    Bytes out;
    std::uint32_t acc = 0;
    int bits = 0;
    std::size_t i = 0;
    // Each character adds six bits, and a byte comes out whenever eight are gathered, taken from
    // the top of the pending bits. Fewer than eight bits left at the end are dropped, and missing
    // padding is not an error.
    for (; i < s.size() && s[i] != '='; ++i) {
        const char* p = std::char_traits<char>::find(kB64, 64, s[i]);
        if (!p) fail("expected base64 text");
        acc = acc << 6 | static_cast<std::uint32_t>(p - kB64);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
        }
    }
    // After the first '=', only more '=' may follow.
    for (; i < s.size(); ++i)
        if (s[i] != '=') fail("expected base64 text");
    return out;
}

void JsonIn::read(const char* key, std::string& out) const {
    if (auto v = get(key)) out = v->text();
}

void JsonIn::read(const char* key, bool& out) const {
    if (auto v = get(key)) out = v->boolean();
}

Json parse_json(const std::string& text, const std::string& source) {
    try {
        return Json::parse(text);
    } catch (const Json::exception& e) {
        // parse_error, and out_of_range for a number no type holds (1E999).
        throw scenario_error(source + ": not valid JSON: " + e.what());
    }
}

std::string to_hex(CBuf bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

std::string to_base64(CBuf bytes) {
    std::string s;
    // Every started group of three bytes becomes four characters, so 4 bytes reserve 8.
    s.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const std::uint32_t v =
            std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
        for (int k = 3; k >= 0; --k)
            s += kB64[(v >> (6 * k)) & 63];
    }
    // One trailing byte gives two characters and "==", two trailing bytes give three characters
    // and one '='.
    if (i < bytes.size()) {
        std::uint32_t v = std::uint32_t{bytes[i]} << 16;
        if (i + 1 < bytes.size()) v |= std::uint32_t{bytes[i + 1]} << 8;
        s += kB64[(v >> 18) & 63];
        s += kB64[(v >> 12) & 63];
        s += i + 1 < bytes.size() ? kB64[(v >> 6) & 63] : '=';
        s += '=';
    }
    return s;
}

}  // namespace ssd::lab
