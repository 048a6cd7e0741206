/*
 * Parses the record text back into a Value by recursive descent. A Reader keeps the input view and
 * one byte offset, i_, that every method moves forward. value() picks a reader from the first
 * non-blank character, and each reader leaves i_ just past what it consumed. whole() requires that
 * one value cover the text, apart from trailing blanks. Every error throws record_text_error
 * carrying the offset where reading stopped, and nesting depth is checked each time a record or
 * list is entered.
 */
#include "cli/report/record_text_reader.hpp"

#include <string>

namespace ssd {

namespace {

// The all-ones 128-bit value: the ceiling integer_value tests before each multiply-add.
constexpr unsigned __int128 U128_MAX = ~static_cast<unsigned __int128>(0);

// Writes cp as one to four UTF-8 bytes. For example, 0xE9 becomes 0xC3 (0xC0 | 0xE9 >> 6) then
// 0xA9 (0x80 | 0x29).
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Returns -1 for any non-hex character, and hex_escape turns that into a failure.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

class Reader {
  public:
    explicit Reader(std::string_view text) : s_(text) {}

    Value whole() {
        Value v = value(0);
        skip_blanks();
        if (i_ != s_.size()) fail("text after the value");
        return v;
    }

  private:
    // The message reports i_ as it stands at the call. Callers that have already passed an escape
    // step i_ back first, so the offset points at the fault.
    [[noreturn]] void fail(const std::string& what) const {
        throw record_text_error("record text: " + what + " at offset " + std::to_string(i_));
    }

    bool at_end() const { return i_ >= s_.size(); }
    // At the end, peek gives '\0', which matches none of the characters the callers test. A
    // truncated text therefore reaches fail rather than reading past the view.
    char peek() const { return at_end() ? '\0' : s_[i_]; }

    void skip_blanks() {
        while (!at_end() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
            ++i_;
    }

    void expect(char c) {
        skip_blanks();
        if (peek() != c) fail(std::string("expected '") + c + "'");
        ++i_;
    }

    // `depth` is that of the enclosing container, and each record or list is entered one level
    // deeper, so a top-level record is at depth 1.
    Value value(int depth) {
        skip_blanks();
        if (at_end()) fail("missing value");
        const char c = s_[i_];
        if (c == '{') return record(depth + 1);
        if (c == '[') return list(depth + 1);
        if (c == '\'' || c == '"') return text();
        if (c == '-' || (c >= '0' && c <= '9')) return integer();
        // The prefix is 11 characters long. substr stops at the end of the view, so a shorter tail
        // simply does not match.
        if (s_.substr(i_, 11) == "bytearray(b") return byte_string();
        fail("unexpected character");
    }

    // With the limit at 64, a record or list at depth 64 is accepted and one at depth 65 throws.
    void check_depth(int depth) const {
        if (depth > RECORD_TEXT_MAX_DEPTH)
            throw record_text_error("record text: nested deeper than " +
                                    std::to_string(RECORD_TEXT_MAX_DEPTH) + " levels at offset " +
                                    std::to_string(i_));
    }

    Value record(int depth) {
        check_depth(depth);
        ++i_;  // '{'
        Record r;
        skip_blanks();
        if (peek() == '}') {
            ++i_;
            return r;
        }
        for (;;) {
            skip_blanks();
            Key key = record_key();
            expect(':');
            Value v = value(depth);
            r.set(std::move(key), std::move(v));
            skip_blanks();
            // After a comma the loop expects another key. A trailing comma, as in {'a': 1,},
            // therefore fails in record_key.
            if (peek() == ',') {
                ++i_;
                continue;
            }
            if (peek() == '}') {
                ++i_;
                return r;
            }
            fail("expected ',' or '}'");
        }
    }

    // Keys do not go through value(), so a record, list or byte string cannot be a key. The caller
    // has already skipped blanks.
    Key record_key() {
        const char c = peek();
        if (c == '\'' || c == '"') return text_body();
        if (c == '-' || (c >= '0' && c <= '9')) return integer_value();
        fail("a record key must be a text or an integer");
    }

    Value list(int depth) {
        check_depth(depth);
        ++i_;  // '['
        List l;
        skip_blanks();
        if (peek() == ']') {
            ++i_;
            return l;
        }
        for (;;) {
            l.push_back(value(depth));
            skip_blanks();
            // A trailing comma here sends ']' to value(), which fails with "unexpected character".
            if (peek() == ',') {
                ++i_;
                continue;
            }
            if (peek() == ']') {
                ++i_;
                return l;
            }
            fail("expected ',' or ']'");
        }
    }

    Value integer() { return integer_value(); }

    // Leading zeros are accepted. A lone '-' with no digit after it fails.
    Integer integer_value() {
        const bool negative = peek() == '-';
        if (negative) ++i_;
        if (at_end() || s_[i_] < '0' || s_[i_] > '9') fail("expected a digit");
        unsigned __int128 m = 0;
        while (!at_end() && s_[i_] >= '0' && s_[i_] <= '9') {
            const unsigned digit = static_cast<unsigned>(s_[i_] - '0');
            // Floor division makes this test exact: m * 10 + digit fits exactly when m <=
            // (U128_MAX - digit) / 10.
            if (m > (U128_MAX - digit) / 10) fail("integer of more than 128 bits");
            m = m * 10 + digit;
            ++i_;
        }
        return Integer::from_sign_magnitude(negative, m);
    }

    // `digits` hexadecimal digits after an escape letter.
    std::uint32_t hex_escape(int digits) {
        // Exactly `digits` digits are required, so \x4 followed by a quote fails.
        std::uint32_t v = 0;
        for (int k = 0; k < digits; ++k) {
            const int d = at_end() ? -1 : hex_digit(s_[i_]);
            if (d < 0) fail("expected a hexadecimal digit");
            v = v << 4 | static_cast<std::uint32_t>(d);
            ++i_;
        }
        return v;
    }

    Value text() { return text_body(); }

    std::string text_body() {
        // The opening quote alone ends the text, so the other kind of quote stands as itself
        // inside.
        const char quote = s_[i_++];
        std::string out;
        for (;;) {
            // Plain runs are copied at once: panic logs run to megabytes.
            const std::size_t start = i_;
            // Plain bytes are copied unchanged, so their UTF-8 validity is not checked.
            while (!at_end() && s_[i_] != quote && s_[i_] != '\\')
                ++i_;
            out.append(s_, start, i_ - start);
            if (at_end()) fail("unterminated text");
            if (s_[i_] == quote) {
                ++i_;
                return out;
            }
            ++i_;  // '\\'
            if (at_end()) fail("unterminated text");
            const char e = s_[i_++];
            switch (e) {
                case '\\':
                case '\'':
                case '"':
                    out.push_back(e);
                    break;
                case 't':
                    out.push_back('\t');
                    break;
                case 'n':
                    out.push_back('\n');
                    break;
                case 'r':
                    out.push_back('\r');
                    break;
                case 'x':
                    // The value is taken as a code point and not as a raw byte: \xe9 appends the
                    // two bytes of U+00E9.
                    append_utf8(out, hex_escape(2));
                    break;
                case 'u':
                case 'U': {
                    const std::uint32_t cp = hex_escape(e == 'u' ? 4 : 8);
                    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
                        // Steps back to the first hex digit so the reported offset points at the
                        // digits of the escape.
                        i_ -= e == 'u' ? 4 : 8;
                        fail("escape names no character");
                    }
                    append_utf8(out, cp);
                    break;
                }
                default:
                    // Steps back to the escape letter so the offset points at it.
                    --i_;
                    fail("unknown escape");
            }
        }
    }

    Value byte_string() {
        // value() has already matched this prefix, so no check is needed before skipping it.
        i_ += 11;  // bytearray(b
        const char quote = peek();
        if (quote != '\'' && quote != '"') fail("expected a quote");
        ++i_;
        Bytes out;
        for (;;) {
            if (at_end()) fail("unterminated byte string");
            const auto c = static_cast<unsigned char>(s_[i_]);
            if (c == static_cast<unsigned char>(quote)) {
                ++i_;
                break;
            }
            if (c >= 0x80) fail("a byte string holds only ASCII characters");
            ++i_;
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            if (at_end()) fail("unterminated byte string");
            const char e = s_[i_++];
            switch (e) {
                case '\\':
                case '\'':
                case '"':
                    out.push_back(static_cast<std::uint8_t>(e));
                    break;
                case 't':
                    out.push_back('\t');
                    break;
                case 'n':
                    out.push_back('\n');
                    break;
                case 'r':
                    out.push_back('\r');
                    break;
                case 'x':
                    // Two hex digits give at most 0xFF, so the cast loses nothing.
                    out.push_back(static_cast<std::uint8_t>(hex_escape(2)));
                    break;
                default:
                    --i_;
                    fail("unknown escape");
            }
        }
        // The ')' must follow the closing quote directly, with no blanks between them.
        if (peek() != ')') fail("expected ')'");
        ++i_;
        return ByteString{std::move(out)};
    }

    std::string_view s_;
    std::size_t i_ = 0;
};

}  // namespace

Value read_record_text(std::string_view text) {
    return Reader(text).whole();
}

}  // namespace ssd
