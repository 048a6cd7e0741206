#pragma once
// Reads a report file back: deciphers it with the report key, reads its JSON text into the
// document (records with text keys, texts and integers) and each section's "info" into the
// record its record text holds.
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/settings.hpp"
#include "core/value.hpp"

namespace ssd {

class report_read_error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The document of the report file `file`. A file that cannot be read, whose length is not a
// whole number of cipher blocks, or whose deciphered content is not the JSON text of a
// document (a wrong key or a damaged file) is report_read_error; the message never quotes
// the deciphered bytes.
// The largest report file that is read: the largest P/E-count table in record text is well
// below it.
inline constexpr std::uint64_t MAX_REPORT_FILE_BYTES = std::uint64_t{1} << 30;
Record read_report_file(const std::filesystem::path& file, const Secret& vda_key);

// The document of a deciphered report: its JSON text, the padding blanks allowed after it.
Record read_report_text(std::string_view text);

// A section entry is a record with an integer "error" and a text "info".
bool is_section(const Value& entry);

// What a section's "info" text stands for: the record that its record text holds when it is
// one (it starts with '{'), else the text itself (the section's fixed message).
// A text that starts with '{' but is no record text is report_read_error naming the section.
Value section_info(const std::string& section, const std::string& info);

}  // namespace ssd
