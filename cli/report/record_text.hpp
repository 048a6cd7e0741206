#pragma once
// The record text: the literal notation in which the report stores each section's record.
//
//   keyed record  {key: value, ...}   keys written as values, entries in record order
//   list          [item, ...]
//   integer       decimal of any size, '-' when negative
//   text          '...' or, when it holds a ' and no ", "..."; \\ \' \t \n \r, \xhh for other
//                 controls and 0x7F; characters above 0x7F stand as themselves when printable
//                 (general category not Cc, Cf, Cs, Co, Cn, Zl, Zp, nor Zs other than the
//                 ordinary space), else \xhh, \uhhhh or \Uhhhhhhhh
//   byte string   bytearray(b'...') with its own quote and escape rules
//
// Texts are expected to be valid UTF-8. Should one hold an invalid sequence anyway, each byte
// that does not start a valid sequence is written \xhh, so the record text stays valid UTF-8
// and nothing is lost or dropped silently.
#include <string>

#include "core/value.hpp"

namespace ssd {

std::string record_text(const Value& value);

// Appends the record text of `value` to `out`.
void append_record_text(std::string& out, const Value& value);

}  // namespace ssd
