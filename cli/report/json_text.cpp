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

namespace {

// Walks `s` as the JSON text writes it: run(pos, n) for each run of bytes that go out as they
// are, special(c) for each character that needs an escape (", \\, the controls, 0x7F and
// every character above 0x7F, as its code point). Invalid UTF-8 is json_text_error.
template <class Run, class Special>
void walk_json_string(const std::string& s, Run&& run, Special&& special) {
    const CBuf bytes = text_bytes(s);
    for (std::size_t i = 0; i < bytes.size();) {
        // Runs of plain ASCII are taken at once: section texts run to megabytes.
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
            run(i, j - i);
            i = j;
            continue;
        }
        if (bytes[i] < 0x80) {
            special(std::uint32_t{bytes[i]});
            ++i;
            continue;
        }
        const Utf8Char u = utf8_decode_one(bytes, i);
        if (u.length == 0)
            throw json_text_error("report text holds invalid UTF-8 at byte " + std::to_string(i));
        special(u.code_point);
        i += u.length;
    }
}

void append_escape(std::string& out, std::uint32_t c) {
    if (c == '"' || c == '\\') {
        out.push_back('\\');
        out.push_back(static_cast<char>(c));
    } else if (c < 0x80) {
        append_control(out, static_cast<std::uint8_t>(c));
    } else if (c > 0xFFFF) {
        const std::uint32_t v = c - 0x10000;
        append_u_escape(out, 0xD800 + (v >> 10));
        append_u_escape(out, 0xDC00 + (v & 0x3FF));
    } else {
        append_u_escape(out, c);
    }
}

// The length of append_escape's text for `c`.
std::size_t escape_length(std::uint32_t c) {
    switch (c) {
        case '"':
        case '\\':
        case '\n':
        case '\r':
        case '\t':
        case '\b':
        case '\f':
            return 2;
        default:
            return c > 0xFFFF ? 12 : 6;
    }
}

// The length of append_json_string's text for `s`, counted without writing it: the JSON text
// is then made in one buffer of the right size (a section text runs to megabytes, and growing
// the buffer would copy it and touch twice the memory).
std::size_t json_string_length(const std::string& s) {
    std::size_t n = 2;
    walk_json_string(
        s, [&](std::size_t, std::size_t len) { n += len; },
        [&](std::uint32_t c) { n += escape_length(c); });
    return n;
}

}  // namespace

void append_json_string(std::string& out, const std::string& s) {
    out.push_back('"');
    walk_json_string(
        s, [&](std::size_t pos, std::size_t len) { out.append(s, pos, len); },
        [&](std::uint32_t c) { append_escape(out, c); });
    out.push_back('"');
}

namespace {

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
