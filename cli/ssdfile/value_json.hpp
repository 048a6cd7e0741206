#pragma once
// Any keyed record as JSON, in the report's own style (one line, ", " and ": ", ASCII with
// \u escapes):
//   - integers of any size as JSON numbers, in full (a 128-bit counter stays exact in the
//     text; a reader that needs it exact must read numbers as big integers);
//   - integer record keys as their decimal text, since JSON keys are texts;
//   - byte strings as the list of their byte values (0 to 255), like the other byte tables
//     of the report ("vpd"), so that the bytes are never mistaken for a text.
#include <string>

#include "core/value.hpp"

namespace ssd {

void append_value_json(std::string& out, const Value& value);

}  // namespace ssd
