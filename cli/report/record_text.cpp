#include "cli/report/record_text.hpp"

#include <algorithm>
#include <iterator>

#include "cli/report/text_escape.hpp"
#include "core/text.hpp"

namespace ssd {

namespace {

struct CodePointRange {
    char32_t first, last;
};

constexpr CodePointRange printable_ranges[] = {
#include "cli/report/unicode_printable.inc"
};

// What Python's repr() shows as it is: the table is made from Python's own Unicode database
// (scripts/unicode_printable.py), so every system prints the same record text.
bool printable(char32_t cp) {
    const auto* end = std::end(printable_ranges);
    const auto* r =
        std::upper_bound(std::begin(printable_ranges), end, cp,
                         [](char32_t c, const CodePointRange& x) { return c < x.first; });
    return r != std::begin(printable_ranges) && cp <= (r - 1)->last;
}

void append_escaped_code_point(std::string& out, char32_t cp) {
    if (cp <= 0xFF) {
        out += "\\x";
        append_hex(out, cp, 2);
    } else if (cp <= 0xFFFF) {
        out += "\\u";
        append_hex(out, cp, 4);
    } else {
        out += "\\U";
        append_hex(out, cp, 8);
    }
}

// Tab, line feed and carriage return by name; other controls and 0x7F as \xhh. False when
// `c` needs no escape of this kind.
bool append_control_escape(std::string& out, std::uint8_t c) {
    switch (c) {
        case '\t':
            out += "\\t";
            return true;
        case '\n':
            out += "\\n";
            return true;
        case '\r':
            out += "\\r";
            return true;
        default:
            if (c < 0x20 || c == 0x7F) {
                out += "\\x";
                append_hex(out, c, 2);
                return true;
            }
            return false;
    }
}

// The number of bytes from `i` on that are printable ASCII other than the backslash and the
// enclosing quote.
std::size_t plain_run(CBuf bytes, std::size_t i, std::uint8_t quote) {
    std::size_t j = i;
    while (j < bytes.size() && bytes[j] >= 0x20 && bytes[j] < 0x7F && bytes[j] != '\\' &&
           bytes[j] != quote)
        ++j;
    return j - i;
}

void append_text(std::string& out, const std::string& s) {
    const bool single = s.find('\'') != std::string::npos;
    const bool dbl = s.find('"') != std::string::npos;
    const char quote = single && !dbl ? '"' : '\'';
    out.push_back(quote);
    const CBuf bytes = text_bytes(s);
    for (std::size_t i = 0; i < bytes.size();) {
        // Runs of characters that stand as themselves are copied at once: panic logs and
        // event texts are long and mostly plain.
        const std::size_t run = plain_run(bytes, i, static_cast<std::uint8_t>(quote));
        if (run) {
            out.append(s, i, run);
            i += run;
            continue;
        }
        const std::uint8_t c = bytes[i];
        if (c < 0x80) {
            if (c == '\\' || c == static_cast<std::uint8_t>(quote)) {
                out.push_back('\\');
                out.push_back(static_cast<char>(c));
            } else if (!append_control_escape(out, c)) {
                out.push_back(static_cast<char>(c));
            }
            ++i;
            continue;
        }
        const Utf8Char u = utf8_decode_one(bytes, i);
        if (u.length == 0) {
            out += "\\x";
            append_hex(out, c, 2);
            ++i;
            continue;
        }
        if (printable(u.code_point))
            out.append(s, i, u.length);
        else
            append_escaped_code_point(out, u.code_point);
        i += u.length;
    }
    out.push_back(quote);
}

void append_byte_string(std::string& out, const Bytes& bytes) {
    // Double quotes only when the bytes hold a ' and no "; the backslash and the single quote
    // are escaped whichever quote encloses them.
    char quote = '\'';
    for (std::uint8_t b : bytes) {
        if (b == '"') {
            quote = '\'';
            break;
        }
        if (b == '\'') quote = '"';
    }
    out += "bytearray(b";
    out.push_back(quote);
    for (std::uint8_t b : bytes) {
        if (b == '\\' || b == '\'') {
            out.push_back('\\');
            out.push_back(static_cast<char>(b));
        } else if (b >= 0x80) {
            out += "\\x";
            append_hex(out, b, 2);
        } else if (!append_control_escape(out, b)) {
            out.push_back(static_cast<char>(b));
        }
    }
    out.push_back(quote);
    out.push_back(')');
}

void append_key(std::string& out, const Key& key) {
    if (const auto* text = std::get_if<std::string>(&key))
        append_text(out, *text);
    else
        append_decimal(out, std::get<Integer>(key));
}

}  // namespace

void append_record_text(std::string& out, const Value& value) {
    struct Visitor {
        std::string& out;
        void operator()(const Integer& i) const { append_decimal(out, i); }
        void operator()(const std::string& s) const { append_text(out, s); }
        void operator()(const ByteString& b) const { append_byte_string(out, b.bytes); }
        void operator()(const List& list) const {
            out.push_back('[');
            bool first = true;
            for (const Value& item : list) {
                if (!first) out += ", ";
                first = false;
                append_record_text(out, item);
            }
            out.push_back(']');
        }
        void operator()(const Record& record) const {
            out.push_back('{');
            bool first = true;
            for (const auto& [key, item] : record) {
                if (!first) out += ", ";
                first = false;
                append_key(out, key);
                out += ": ";
                append_record_text(out, item);
            }
            out.push_back('}');
        }
    };
    std::visit(Visitor{out}, value.variant());
}

std::string record_text(const Value& value) {
    std::string out;
    append_record_text(out, value);
    return out;
}

}  // namespace ssd
