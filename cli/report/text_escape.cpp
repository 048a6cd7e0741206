#include "cli/report/text_escape.hpp"

#include <charconv>

namespace ssd {

void append_hex(std::string& out, std::uint32_t value, int digits) {
    static constexpr char hex[] = "0123456789abcdef";
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
        out.push_back(hex[(value >> shift) & 0xF]);
}

void append_decimal(std::string& out, const Integer& value) {
    // Tables of counts hold hundreds of thousands of small integers: format those without
    // 128-bit division or a temporary string.
    const unsigned __int128 m = value.magnitude();
    if (m > UINT64_MAX) {
        out += value.to_string();
        return;
    }
    char buf[24];
    char* p = buf;
    if (value.negative()) *p++ = '-';
    p = std::to_chars(p, buf + sizeof buf, static_cast<std::uint64_t>(m)).ptr;
    out.append(buf, p);
}

}  // namespace ssd
