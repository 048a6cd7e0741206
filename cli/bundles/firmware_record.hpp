#pragma once
// One firmware image offered by a bundle file: the board configuration it is built for, its
// versions, its compatibility rules and its image, kept as base64 text until the upgrade asks
// for the bytes.
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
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

    FirmwareRecord(std::string file_name, std::string product_version, std::string file_version,
                   nlohmann::ordered_json incompatible_files, ImageText image,
                   std::filesystem::path source);

    // "file name": the board configuration the image is built for.
    const std::string& file_name() const { return file_name_; }
    const std::string& product_version() const { return product_version_; }
    const std::string& file_version() const { return file_version_; }

    // "incompatilble files" exactly as the bundle holds it (null when absent), for listing.
    const nlohmann::ordered_json& incompatible_files_json() const { return incompatible_; }
    // The rules, in order; empty when the key is absent or the list is empty. bundle_error
    // when the value is not a list or a rule lacks a text "from" or "to": the bundle is read
    // without judging the rules, so this is found when they are used.
    std::vector<RangeRule> incompatible_files() const;

    // Length of the base64 text and the size of the image it decodes to, without decoding.
    std::size_t image_text_length() const { return image_.text.chars.size(); }
    std::size_t image_size() const { return base64_decoded_size(image_.text); }
    // The image bytes, decoded now (the gathering keeps only the text). base64_error when the
    // text is not base64.
    Bytes decode_image() const { return base64_decode(image_.text); }

    // The bundle file the record came from.
    const std::filesystem::path& source() const { return source_; }

  private:
    std::string file_name_;
    std::string product_version_;
    std::string file_version_;
    nlohmann::ordered_json incompatible_;
    ImageText image_;
    std::filesystem::path source_;
};

// The gathered firmware: "file name" (board configuration) to the record chosen for it.
using FirmwareRecords = std::map<std::string, FirmwareRecord>;

}  // namespace ssd
