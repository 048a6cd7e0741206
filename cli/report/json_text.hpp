#pragma once
// The report document's JSON text: one line, ", " between entries, ": " after keys, keys in
// record order, integers in decimal and texts with \\ \" \n \r \t \b \f escapes. Every other
// character below 0x20, 0x7F and every character above 0x7F is written \uhhhh (lowercase;
// beyond 0xFFFF as a UTF-16 surrogate pair), so the text is pure ASCII and its length in
// characters equals its length in bytes.
#include <stdexcept>
#include <string>

#include "core/value.hpp"

namespace ssd {

// The document holds only records with text keys, texts and integers; anything else, and a
// text that is not valid UTF-8, is refused with this error.
class json_text_error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

std::string json_text(const Value& value);

// Appends `text` as a JSON text in the same escaped ASCII form; json_text_error when it is not
// valid UTF-8.
void append_json_string(std::string& out, const std::string& text);

}  // namespace ssd
