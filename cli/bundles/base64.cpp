#include "cli/bundles/base64.hpp"

#include <array>
#include <cstdint>

namespace ssd {

namespace {

constexpr std::int8_t FOREIGN = -1;
constexpr std::int8_t PAD = -2;

constexpr std::array<std::int8_t, 256> make_table() {
    std::array<std::int8_t, 256> t{};
    t.fill(FOREIGN);
    for (int i = 0; i < 26; ++i) {
        t['A' + i] = static_cast<std::int8_t>(i);
        t['a' + i] = static_cast<std::int8_t>(26 + i);
    }
    for (int i = 0; i < 10; ++i)
        t['0' + i] = static_cast<std::int8_t>(52 + i);
    t['+'] = 62;
    t['/'] = 63;
    t['='] = PAD;
    return t;
}
constexpr auto table = make_table();

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Any character of code 0x80 or more stands for itself only as "not in the alphabet".
constexpr unsigned char NON_ASCII = 0x80;

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Calls `f(c)` for every character of the text, in order, until `f` returns false. JSON escapes
// are resolved on the way; the caller has checked them, so a malformed one here means the text
// was not checked and is refused rather than guessed at.
template <typename F>
void for_each_char(Base64Text text, F&& f) {
    const std::string_view s = text.chars;
    if (!text.json_escaped) {
        for (const char ch : s)
            if (!f(static_cast<unsigned char>(ch))) return;
        return;
    }
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c != '\\') {
            ++i;
            if (!f(c)) return;
            continue;
        }
        if (s.size() - i < 2) throw base64_error("image text ends inside an escape");
        switch (s[i + 1]) {
            case '"':
                c = '"';
                break;
            case '\\':
                c = '\\';
                break;
            case '/':
                c = '/';
                break;
            case 'b':
                c = '\b';
                break;
            case 'f':
                c = '\f';
                break;
            case 'n':
                c = '\n';
                break;
            case 'r':
                c = '\r';
                break;
            case 't':
                c = '\t';
                break;
            case 'u': {
                if (s.size() - i < 6) throw base64_error("image text ends inside an escape");
                unsigned cp = 0;
                for (std::size_t k = 2; k < 6; ++k) {
                    const int h = hex_value(s[i + k]);
                    if (h < 0) throw base64_error("malformed escape in image text");
                    cp = cp * 16 + static_cast<unsigned>(h);
                }
                c = cp < 0x80 ? static_cast<unsigned char>(cp) : NON_ASCII;
                i += 4;
                break;
            }
            default:
                throw base64_error("malformed escape in image text");
        }
        i += 2;
        if (!f(c)) return;
    }
}

// The decoding state: data characters gathered into groups of four, six bits each. `Out`
// takes finished bytes one by one (`byte`) or a whole group's three at once (`group`).
class Decoder {
  public:
    // Feeds one character. Returns false once padding has ended the data: everything after it
    // is ignored.
    template <typename Out>
    bool put(unsigned char c, Out& out) {
        const int v = table[c];
        if (v == PAD) {
            if (quad_ >= 2 && quad_ + ++pads_ >= 4) {
                if (quad_ == 2) {
                    out.byte(static_cast<std::uint8_t>(acc_ >> 4));
                } else {
                    out.byte(static_cast<std::uint8_t>(acc_ >> 10));
                    out.byte(static_cast<std::uint8_t>(acc_ >> 2));
                }
                quad_ = 0;
                return false;
            }
            return true;
        }
        if (v == FOREIGN) return true;
        pads_ = 0;
        acc_ = (acc_ << 6) | static_cast<std::uint32_t>(v);
        if (++quad_ == 4) {
            out.group(acc_);
            quad_ = 0;
            acc_ = 0;
        }
        return true;
    }

    // Between groups no "=" is pending (a data character clears the count), so four data
    // characters in a row make a group by themselves.
    bool between_groups() const { return quad_ == 0; }

    // Data characters of an unfinished group at the end of the input (0 when the input ended
    // on a group boundary or with padding).
    unsigned unfinished() const { return quad_; }

  private:
    std::uint32_t acc_ = 0;
    unsigned quad_ = 0;
    unsigned pads_ = 0;
};

// Runs the whole text through `d`. Plain text, the common case, goes four data characters at
// a time wherever it can.
template <typename Out>
void run(Base64Text text, Decoder& d, Out& out) {
    if (text.json_escaped) {
        for_each_char(text, [&](unsigned char ch) { return d.put(ch, out); });
        return;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(text.chars.data());
    const std::size_t n = text.chars.size();
    std::size_t i = 0;
    while (i < n) {
        if (d.between_groups()) {
            while (n - i >= 4) {
                const int a = table[p[i]], b = table[p[i + 1]], c = table[p[i + 2]],
                          e = table[p[i + 3]];
                if ((a | b | c | e) < 0) break;  // a foreign character or "="
                out.group(static_cast<std::uint32_t>((a << 18) | (b << 12) | (c << 6) | e));
                i += 4;
            }
            if (i == n) break;
        }
        if (!d.put(p[i++], out)) return;
    }
}

struct Counter {
    std::size_t bytes = 0;
    void byte(std::uint8_t) { ++bytes; }
    void group(std::uint32_t) { bytes += 3; }
};

// Writes into a buffer sized by a counting pass; the checks keep a broken invariant from
// writing past it.
struct Writer {
    std::uint8_t* p;
    std::uint8_t* end;
    void byte(std::uint8_t b) {
        if (p == end) throw std::logic_error("base64: more bytes than counted");
        *p++ = b;
    }
    void group(std::uint32_t v) {
        std::uint8_t* at = p;  // a local: stores through a byte pointer could alias `p`
        if (end - at < 3) throw std::logic_error("base64: more bytes than counted");
        at[0] = static_cast<std::uint8_t>(v >> 16);
        at[1] = static_cast<std::uint8_t>(v >> 8);
        at[2] = static_cast<std::uint8_t>(v);
        p = at + 3;
    }
};

struct Count {
    std::size_t bytes = 0;
    unsigned unfinished = 0;
};

Count count(Base64Text text) {
    Decoder d;
    Counter c;
    run(text, d, c);
    return {c.bytes, d.unfinished()};
}

}  // namespace

std::size_t base64_decoded_size(Base64Text text) {
    const Count c = count(text);
    return c.bytes + (c.unfinished >= 2 ? c.unfinished - 1 : 0);
}

Bytes base64_decode(Base64Text text) {
    const Count c = count(text);
    if (c.unfinished == 1)
        throw base64_error("not valid base64: a single data character after the last group");
    if (c.unfinished != 0) throw base64_error("not valid base64: the last group lacks its padding");
    Bytes out(c.bytes);
    Decoder d;
    Writer w{out.data(), out.data() + out.size()};
    run(text, d, w);
    return out;
}

std::string base64_encode(CBuf bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; bytes.size() - i >= 3; i += 3) {
        const std::uint32_t v =
            (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
        out.push_back(alphabet[v & 63]);
    }
    if (bytes.size() - i == 1) {
        const std::uint32_t v = std::uint32_t{bytes[i]} << 16;
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.append("==");
    } else if (bytes.size() - i == 2) {
        const std::uint32_t v =
            (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
        out.push_back('=');
    }
    return out;
}

}  // namespace ssd
