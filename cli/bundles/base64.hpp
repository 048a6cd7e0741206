#pragma once
// Base64 of the standard alphabet (A-Z a-z 0-9 + /, "=" padding), written by hand because the
// firmware images in bundle files must be decoded tolerantly: every character outside the
// alphabet (line breaks, blanks, stray punctuation, any non-ASCII character) is skipped.
//
// Padding, as a standard decoder that skips foreign characters treats it:
// - "=" completes a group that holds two or three data characters: one "=" after three, two
//   after two (skipped characters may stand between them). The data then ends there and
//   everything after it is ignored.
// - A "=" that cannot complete the group (the group holds no or one data character, or a data
//   character follows a single "=" after two) is skipped like any foreign character.
// - Input that ends inside a group is not base64: one data character encodes no byte, and two
//   or three need their padding.
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/bytes.hpp"

namespace ssd {

class base64_error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The text to decode: plain characters, or the raw content of a JSON string taken from between
// its quotes with its escapes still in place (so that a long image text need not be copied to
// be unescaped). Escaped content must have been checked to be well formed: only the escapes
// \" \\ \/ \b \f \n \r \t and \uXXXX outside the surrogate range.
struct Base64Text {
    std::string_view chars;
    bool json_escaped = false;
};

// The number of bytes that `base64_decode` produces, counted from the data characters without
// allocating anything. For text that `base64_decode` refuses, the bytes of its complete groups
// plus what the trailing partial group would carry.
std::size_t base64_decoded_size(Base64Text text);
inline std::size_t base64_decoded_size(std::string_view text) {
    return base64_decoded_size(Base64Text{text});
}

// Decodes as described above; base64_error when the text ends inside a group.
Bytes base64_decode(Base64Text text);
inline Bytes base64_decode(std::string_view text) {
    return base64_decode(Base64Text{text});
}

// Standard base64 with "=" padding and no line breaks.
std::string base64_encode(CBuf bytes);

}  // namespace ssd
