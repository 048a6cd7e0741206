#include "cli/report/json_text.hpp"

#include <cstring>

#include "cli/report/text_escape.hpp"
#include "core/text.hpp"

namespace ssd {

namespace {

// True when none of the eight bytes of `w` needs an escape: each lies in 0x20..0x7E and is
// neither '"' nor '\\'. Each test is exact for the word as a whole.
bool plain_word(std::uint64_t w) {
    constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    if (w & highs) return false;
    const auto any_below = [&](std::uint8_t n) { return ((w - ones * n) & ~w & highs) != 0; };
    const auto any_equal = [&](std::uint8_t b) {
        const std::uint64_t x = w ^ (ones * b);
        return ((x - ones) & ~x & highs) != 0;
    };
    return !any_below(0x20) && !any_equal(0x7F) && !any_equal('"') && !any_equal('\\');
}

bool plain_byte(std::uint8_t c) {
    return c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
}

void append_u_escape(std::string& out, std::uint32_t unit) {
    out += "\\u";
    append_hex(out, unit, 4);
}

// Characters below 0x20 and 0x7F.
void append_control(std::string& out, std::uint8_t c) {
    switch (c) {
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        default:
            append_u_escape(out, c);
    }
}

void append_json(std::string& out, const Value& value) {
    struct Visitor {
        std::string& out;
        void operator()(const Integer& i) const { append_decimal(out, i); }
        void operator()(const std::string& s) const { append_json_string(out, s); }
        void operator()(const ByteString&) const {
            throw json_text_error("report document holds a byte string");
        }
        void operator()(const List&) const {
            throw json_text_error("report document holds a list");
        }
        void operator()(const Record& record) const {
            out.push_back('{');
            bool first = true;
            for (const auto& [key, item] : record) {
                const auto* name = std::get_if<std::string>(&key);
                if (!name)
                    throw json_text_error("report document holds the integer key " +
                                          std::get<Integer>(key).to_string());
                if (!first) out += ", ";
                first = false;
                append_json_string(out, *name);
                out += ": ";
                append_json(out, item);
            }
            out.push_back('}');
        }
    };
    std::visit(Visitor{out}, value.variant());
}

}  // namespace

void append_json_string(std::string& out, const std::string& s) {
    out.push_back('"');
    const CBuf bytes = text_bytes(s);
    for (std::size_t i = 0; i < bytes.size();) {
        // Runs of plain ASCII are copied at once: section texts run to megabytes.
        std::size_t j = i;
        while (bytes.size() - j >= 8) {
            std::uint64_t word;
            std::memcpy(&word, bytes.data() + j, 8);
            if (!plain_word(word)) break;
            j += 8;
        }
        while (j < bytes.size() && plain_byte(bytes[j]))
            ++j;
        if (j > i) {
            out.append(s, i, j - i);
            i = j;
            continue;
        }
        const std::uint8_t c = bytes[i];
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        if (c < 0x80) {
            append_control(out, c);
            ++i;
            continue;
        }
        const Utf8Char u = utf8_decode_one(bytes, i);
        if (u.length == 0)
            throw json_text_error("report text holds invalid UTF-8 at byte " + std::to_string(i));
        if (u.code_point > 0xFFFF) {
            const std::uint32_t v = u.code_point - 0x10000;
            append_u_escape(out, 0xD800 + (v >> 10));
            append_u_escape(out, 0xDC00 + (v & 0x3FF));
        } else {
            append_u_escape(out, u.code_point);
        }
        i += u.length;
    }
    out.push_back('"');
}

namespace {

// The length of append_json_string's text for `s`, counted without writing it: the JSON text
// is then made in one buffer of the right size (a section text runs to megabytes, and growing
// the buffer would copy it and touch twice the memory).
std::size_t json_string_length(const std::string& s) {
    std::size_t n = 2;
    const CBuf bytes = text_bytes(s);
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t j = i;
        while (bytes.size() - j >= 8) {
            std::uint64_t word;
            std::memcpy(&word, bytes.data() + j, 8);
            if (!plain_word(word)) break;
            j += 8;
        }
        while (j < bytes.size() && plain_byte(bytes[j]))
            ++j;
        if (j > i) {
            n += j - i;
            i = j;
            continue;
        }
        const std::uint8_t c = bytes[i];
        if (c == '"' || c == '\\' || c == '\n' || c == '\r' || c == '\t' || c == '\b' ||
            c == '\f') {
            n += 2;
            ++i;
            continue;
        }
        if (c < 0x80) {
            n += 6;
            ++i;
            continue;
        }
        const Utf8Char u = utf8_decode_one(bytes, i);
        if (u.length == 0) return n;  // the writer refuses the text
        n += u.code_point > 0xFFFF ? 12 : 6;
        i += u.length;
    }
    return n;
}

std::size_t json_length(const Value& value) {
    if (value.is_text()) return json_string_length(value.as_text());
    if (!value.is_record()) return 48;  // an integer: at most 40 digits and a sign
    std::size_t n = 2;
    for (const auto& [key, item] : value.as_record()) {
        const auto* name = std::get_if<std::string>(&key);
        n += (name ? json_string_length(*name) : 0) + 4 + json_length(item);
    }
    return n;
}

}  // namespace

std::string json_text(const Value& value) {
    std::string out;
    // Room for the padding too, which is added in place.
    out.reserve(json_length(value) + 64);
    append_json(out, value);
    return out;
}

}  // namespace ssd
