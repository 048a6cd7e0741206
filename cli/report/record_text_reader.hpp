#pragma once
// Reads the record text back into a Value: the inverse of record_text().
//
//   keyed record  {key: value, ...}   keys are texts or integers
//   list          [item, ...]
//   integer       decimal, '-' when negative, magnitude below 2^128
//   text          '...' or "..." with \\ \' \" \t \n \r \xhh \uhhhh \Uhhhhhhhh; an escape
//                 names a code point, so \xe9 is the character U+00E9 (two bytes in UTF-8)
//   byte string   bytearray(b'...') or bytearray(b"...") with \\ \' \" \t \n \r \xhh; other
//                 characters stand for their ASCII byte
//
// Blanks (space, tab, line feed, carriage return) may stand between the parts. A later entry
// with the key of an earlier one replaces its value in place, as the writer's records do.
// Anything else is refused with the byte offset where reading stopped.
#include <stdexcept>
#include <string_view>

#include "core/value.hpp"

namespace ssd {

class record_text_error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Records and lists nest at most this deep: the reports hold four levels, and a bound keeps
// a hostile file from exhausting the stack.
inline constexpr int RECORD_TEXT_MAX_DEPTH = 64;

// The value that `text` holds, the whole text being one value.
Value read_record_text(std::string_view text);

}  // namespace ssd
