#pragma once
// A readable view of a keyed record for the terminal, one entry per line, nested records
// indented by two blanks:
//
//   model name: 'LAB NVMe SSD'          texts, byte strings: their record text (quoted and
//   channel number: 8                   escaped, so nothing in a report can drive the
//   flash id: [1, 2, 3, 4, 5]           terminal); integers in decimal
//   standard smart:                     a record: its entries below, indented
//     Temperature: 310
//   pec: (262144 items)                 a list of plain items too long for one line: the
//     3, 5, 4, ...                      items wrapped at 100 columns
//   event:                              a list of records or lists: one "- " item each
//     - id: 1
//       time stamp: 7
//   panic: |                            a text of several lines: one line each, escaped
//     first line                        but without quotes
//     second line
#include <string>

#include "core/value.hpp"

namespace ssd {

inline constexpr std::size_t READABLE_WIDTH = 100;

// Appends the entries of `record`, each line starting with `indent` blanks and ending with a
// line feed. The empty record is the line "{}".
void append_readable(std::string& out, const Record& record, std::size_t indent);

// A text escaped as in the record text, without the enclosing quotes.
std::string escaped_text(const std::string& text);

}  // namespace ssd
