/*
 * Validates, decodes and cleans byte text. valid_sequence checks one UTF-8 sequence from its lead
 * byte and continuation bytes. valid_run_end chains it behind an eight-byte ASCII fast path, and
 * utf8_valid, utf8_strict and utf8_lossy are built on that run end. terminal_text and excerpt
 * escape control characters and invalid bytes for printing. The remaining helpers trim, split or
 * reorder buffers without decoding.
 */
#include "core/text.hpp"

#include <cstring>

namespace ssd {

namespace {
// Length of the valid UTF-8 sequence starting at b[i], or 0 when it is invalid; its code
// point in `out`.
std::size_t valid_sequence(CBuf b, std::size_t i, char32_t& out) {
    const std::uint8_t c = b[i];
    out = c;
    if (c < 0x80) return 1;
    std::size_t len;
    std::uint32_t cp;
    // C0 and C1 are excluded as lead bytes because they could only start overlong two-byte forms.
    // F5 and above would encode values past U+10FFFF.
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the buffer is invalid, for example a lone E2 as the last
    // byte.
    if (b.size() - i < len) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        if ((b[i + k] & 0xC0) != 0x80) return 0;
        // Each continuation adds six payload bits: E2 82 AC builds 0x02, then 0x82, then 0x20AC.
        cp = (cp << 6) | (b[i + k] & 0x3F);
    }
    // Rejects overlong three-byte forms and UTF-16 surrogates. The next line rejects overlong
    // four-byte forms and values past U+10FFFF.
    if (len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return 0;
    if (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return 0;
    // On failure `out` is not a decoded code point, so callers read it only when the returned
    // length is nonzero.
    out = cp;
    return len;
}

std::size_t valid_sequence(CBuf b, std::size_t i) {
    char32_t ignored;
    return valid_sequence(b, i, ignored);
}

// The end of the valid UTF-8 run that starts at b[i]: the offset of the first byte that starts
// no valid sequence, or the size. Reports and logs are mostly ASCII, so eight bytes at a time
// are let through while none has its high bit set.
std::size_t valid_run_end(CBuf b, std::size_t i) {
    while (i < b.size()) {
        while (b.size() - i >= 8) {
            std::uint64_t word;
            // memcpy reads the eight bytes without any alignment requirement. A set top bit in any
            // byte ends the fast path.
            std::memcpy(&word, b.data() + i, 8);
            if (word & 0x8080808080808080ull) break;
            i += 8;
        }
        if (i == b.size()) break;
        // Reached only for a byte with its high bit set or when fewer than eight bytes remain.
        const std::size_t n = valid_sequence(b, i);
        if (n == 0) break;
        i += n;
    }
    return i;
}
}  // namespace

Utf8Char utf8_decode_one(CBuf b, std::size_t offset) {
    if (offset >= b.size()) return {0, 0};
    char32_t cp;
    const std::size_t n = valid_sequence(b, offset, cp);
    return {n ? cp : 0, n};
}

bool utf8_valid(CBuf b) {
    return valid_run_end(b, 0) == b.size();
}

std::string utf8_strict(CBuf b) {
    const std::size_t i = valid_run_end(b, 0);
    // For example, 0xFF at offset 3 gives "invalid UTF-8 byte 0xff at position 3".
    if (i != b.size())
        throw decode_error("invalid UTF-8 byte 0x" + std::string(1, "0123456789abcdef"[b[i] >> 4]) +
                           std::string(1, "0123456789abcdef"[b[i] & 15]) + " at position " +
                           std::to_string(i));
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

std::string utf8_lossy(CBuf b) {
    std::string out;
    out.reserve(b.size());
    for (std::size_t i = 0; i < b.size();) {
        // For example, the bytes a E2 82 b lose E2, then 82, which starts no sequence either,
        // giving "ab". When a run reaches the end, i passes the size and the loop stops.
        const std::size_t end = valid_run_end(b, i);
        out.append(reinterpret_cast<const char*>(b.data() + i), end - i);
        // b[end] starts no valid sequence: it is dropped.
        i = end + 1;
    }
    return out;
}

Bytes byte_swapped(CBuf b) {
    Bytes out(b.begin(), b.end());
    // A trailing odd byte stays in place: {1, 2, 3} becomes {2, 1, 3}.
    for (std::size_t i = 0; i + 1 < out.size(); i += 2)
        std::swap(out[i], out[i + 1]);
    return out;
}

CBuf until_nul(CBuf b) {
    for (std::size_t i = 0; i < b.size(); ++i)
        if (b[i] == 0) return b.first(i);
    return b;
}

CBuf strip_ascii_space(CBuf b) {
    auto space = [](std::uint8_t c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    };
    std::size_t s = 0, e = b.size();
    while (s < e && space(b[s]))
        ++s;
    while (e > s && space(b[e - 1]))
        --e;
    return b.subspan(s, e - s);
}

std::string strip_chars(const std::string& s, const std::string& chars) {
    const auto first = s.find_first_not_of(chars);
    // A string made only of characters in `chars`, or an empty string, gives an empty result.
    if (first == std::string::npos) return "";
    const auto last = s.find_last_not_of(chars);
    return s.substr(first, last - first + 1);
}

std::string terminal_text(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    const CBuf b(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < b.size();) {
        char32_t cp;
        const std::size_t n = valid_sequence(b, i, cp);
        // Each invalid byte is escaped on its own as \xNN, and decoding resumes at the next byte.
        if (n == 0) {
            out += "\\x";
            out.push_back(hex[b[i] >> 4]);
            out.push_back(hex[b[i] & 0xF]);
            ++i;
            continue;
        }
        if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\r') {
            out += "\\r";
        } else if (cp == '\t') {
            out += "\\t";
        } else if (cp < 0x20 || cp == 0x7F) {
            out += "\\x";
            out.push_back(hex[cp >> 4]);
            out.push_back(hex[cp & 0xF]);
        } else if (cp >= 0x80 && cp <= 0x9F) {
            out += "\\u00";
            out.push_back(hex[cp >> 4]);
            out.push_back(hex[cp & 0xF]);
        } else {
            // Every other character keeps its original bytes.
            out.append(text.substr(i, n));
        }
        i += n;
    }
    return out;
}

std::string excerpt(std::string_view text, std::size_t max) {
    if (text.size() <= max) return terminal_text(text);
    std::size_t cut = max;
    // Back to the start of a UTF-8 character.
    while (cut > 0 && (static_cast<std::uint8_t>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return terminal_text(text.substr(0, cut)) + "... (" + std::to_string(text.size()) + " bytes)";
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\n' && text[i] != '\r') continue;
        lines.push_back(text.substr(start, i - start));
        // CR LF counts as one break: "a\r\nb\n" gives a and b, while "a\n\nb" keeps an empty
        // middle line.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        start = i + 1;
    }
    // Empty text yields no lines.
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

}  // namespace ssd
