#pragma once
// The three text decoding rules of drive data, named once.
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.hpp"

namespace ssd {

class decode_error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Strict UTF-8: fails with decode_error on any invalid sequence.
std::string utf8_strict(CBuf bytes);
// Lossy UTF-8: invalid sequences are dropped.
std::string utf8_lossy(CBuf bytes);
// True when `s` is valid UTF-8.
bool utf8_valid(CBuf bytes);
// One UTF-8 sequence starting at `offset`: its code point and byte length. The length is 0
// when the sequence there is invalid or `offset` is past the end.
struct Utf8Char {
    char32_t code_point;
    std::size_t length;
};
Utf8Char utf8_decode_one(CBuf bytes, std::size_t offset);
// The ATA string: the two bytes of every 16-bit word exchanged (a trailing odd byte stays).
Bytes byte_swapped(CBuf bytes);

// Bytes up to (not including) the first NUL, or all of them.
CBuf until_nul(CBuf bytes);
// ASCII white space (space, tab, LF, CR, VT, FF) stripped from both ends.
CBuf strip_ascii_space(CBuf bytes);
std::string strip_chars(const std::string& s, const std::string& chars);

// Lines split at LF, CR LF or CR; a break at the very end opens no further line.
std::vector<std::string_view> split_lines(std::string_view text);

// Text for a terminal or a log: control characters (below 0x20, 0x7F and U+0080..U+009F) and
// bytes that are not UTF-8 are written as escapes (\n, \r, \t, \xNN, \u0085); everything
// else stands as it is. Text from a drive, a bundle or a report is printed through it, so that
// it cannot move the cursor, change colours or erase a line.
std::string terminal_text(std::string_view text);
// A short excerpt for a message: the first `max` bytes of `text` (never cutting a UTF-8
// character), with "..." and the full length when it was cut, escaped as by terminal_text.
std::string excerpt(std::string_view text, std::size_t max = 40);

}  // namespace ssd
