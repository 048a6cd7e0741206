#pragma once
// One firmware image offered by a bundle file: the board configuration it is built for, its
// versions, its compatibility rules and its image, kept as base64 text until the upgrade asks
// for the bytes.
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/bundles/base64.hpp"
#include "core/bytes.hpp"

namespace ssd {

// A bundle file, or one of its records, is unusable.
class bundle_error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// One range rule of "incompatilble files", as written: empty texts are not yet given their
// meaning (the upgrade reads an empty "from" of the first rule as "00000000" and an empty
// "to" as "FFFFFFFF").
struct RangeRule {
    std::string from;
    std::string to;
    friend bool operator==(const RangeRule&, const RangeRule&) = default;
};

class FirmwareRecord {
  public:
    // The image text: `chars` lies inside the memory that `owner` keeps alive (the deciphered
    // bundle file, or a text of its own for a short image).
    struct ImageText {
        std::shared_ptr<const void> owner;
        Base64Text text;
    };

    // A record of a bundle file as it stands: only "file name" must be a text. The other
    // fields are judged where they are used, so that a record that lacks one is still found
    // (and refused by name) instead of being passed over for an older one.
    FirmwareRecord(std::string file_name, std::optional<std::string> product_version,
                   std::optional<std::string> file_version,
                   nlohmann::ordered_json incompatible_files, std::optional<ImageText> image,
                   std::filesystem::path source, std::size_t number = 1);

    // "file name": the board configuration the image is built for.
    const std::string& file_name() const { return file_name_; }
    // The versions; bundle_error naming the record when the bundle gives no text for one.
    const std::string& product_version() const;
    const std::string& file_version() const;

    // The first field of "product version", "file version" and "file binary" that the record
    // lacks as a text, or nullptr when it has all of them.
    const char* missing_field() const;
    // "<bundle file>: record <number> ("<file name>")", naming the record in messages.
    std::string where() const;

    // "incompatilble files" exactly as the bundle holds it (null when absent), for listing.
    const nlohmann::ordered_json& incompatible_files_json() const { return incompatible_; }
    // The number of rules; 0 when the key is absent or the list is empty. bundle_error when
    // the value is not a list.
    std::size_t rule_count() const;
    // Rule `index` (from 0); bundle_error naming the record and the rule when it lacks a text
    // "from" or "to". Only the rules a decision uses are read, so a bad rule that no decision
    // needs stops nothing.
    RangeRule rule(std::size_t index) const;
    // Every rule, in order.
    std::vector<RangeRule> incompatible_files() const;

    // Length of the base64 text and the size of the image it decodes to, without decoding
    // (0 when the record has no image text).
    std::size_t image_text_length() const { return image_ ? image_->text.chars.size() : 0; }
    std::size_t image_size() const { return image_ ? base64_decoded_size(image_->text) : 0; }
    // The image bytes, decoded now (the gathering keeps only the text). base64_error when the
    // text is not base64; bundle_error when the record has no image text.
    Bytes decode_image() const;

    // The bundle file the record came from, and the record's place in its "files" (from 1).
    const std::filesystem::path& source() const { return source_; }
    std::size_t number() const { return number_; }

  private:
    const std::string& field(const std::optional<std::string>& value, const char* key) const;

    std::string file_name_;
    std::optional<std::string> product_version_;
    std::optional<std::string> file_version_;
    nlohmann::ordered_json incompatible_;
    std::optional<ImageText> image_;
    std::filesystem::path source_;
    std::size_t number_;
};

// The gathered firmware: "file name" (board configuration) to the record chosen for it.
using FirmwareRecords = std::map<std::string, FirmwareRecord>;

}  // namespace ssd
