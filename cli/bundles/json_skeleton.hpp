#pragma once
// Reading a bundle's JSON without running its long texts through the JSON reader.
//
// A bundle is mostly one or more base64 image texts of tens of megabytes. A general JSON reader
// copies such a text character by character into a string of its own; the skeleton instead
// leaves every long text in the file buffer: the JSON reader sees the document with those
// texts emptied and each of them comes back as a reference into the buffer. The document is
// read exactly as a whole would be: a text is emptied only when its content is certainly a
// valid JSON string (printable ASCII with well-formed escapes), so validity never changes, and
// the buffer itself is never copied.
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ssd {

class json_error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A long string value left in the buffer: the raw content between its quotes, escapes still
// in place.
struct LongString {
    std::size_t offset = 0;
    std::size_t length = 0;
    bool escaped = false;  // holds at least one backslash escape
};

struct JsonSkeleton {
    nlohmann::ordered_json document;
    std::vector<LongString> long_strings;

    // A value of `document` that stands for a long string is a binary value (a kind that JSON
    // text cannot produce) whose subtype is the index into `long_strings`.
    const LongString* long_string(const nlohmann::ordered_json& value) const;
    // The value's text (unescaped and copied), whether the reader holds it or it was left in
    // `text`, the document's own text. json_error when the value is not a text.
    std::string text_of(const nlohmann::ordered_json& value, std::string_view text) const;
    // Replaces every long string inside `value` by its text.
    void resolve_texts(nlohmann::ordered_json& value, std::string_view text) const;
};

struct SkeletonLimits {
    // String values at least this long (raw, between the quotes) stay in the buffer.
    std::size_t long_string = 1024;
    // The JSON text that the reader sees may be at most this long: the document without its
    // long strings is a bundle's metadata, a few hundred bytes per image.
    std::size_t max_skeleton = 16 * 1024 * 1024;
    // Lists and records nested deeper than this are refused: a bundle needs four levels, and
    // copying or printing a deeply nested value recurses once per level.
    std::size_t max_depth = 256;
};

// Reads `text` as one JSON document (blanks around it allowed). json_error when it is not
// valid JSON (the message gives the byte position, never the content) or when it exceeds the
// limits.
JsonSkeleton read_json_skeleton(std::string_view text, const SkeletonLimits& limits = {});

}  // namespace ssd
