/*
 * Holds one bundle record and checks its optional fields only when they are asked for. An accessor
 * for a missing field throws a bundle_error naming the file, the record number and the file name.
 * The incompatibility rules stay as JSON until rule or incompatible_files reads them. The image
 * stays base64 text until decode_image decodes it.
 */
#include "cli/bundles/firmware_record.hpp"

namespace ssd {

FirmwareRecord::FirmwareRecord(std::string file_name, std::optional<std::string> product_version,
                               std::optional<std::string> file_version,
                               nlohmann::ordered_json incompatible_files,
                               std::optional<ImageText> image, std::filesystem::path source,
                               std::size_t number)
    : file_name_(std::move(file_name)),
      product_version_(std::move(product_version)),
      file_version_(std::move(file_version)),
      incompatible_(std::move(incompatible_files)),
      image_(std::move(image)),
      source_(std::move(source)),
      number_(number) {}

std::string FirmwareRecord::where() const {
    // For example, fw.bundle: record 3 ("main.bin").
    return source_.string() + ": record " + std::to_string(number_) + " (\"" + file_name_ + "\")";
}

const std::string& FirmwareRecord::field(const std::optional<std::string>& value,
                                         const char* key) const {
    if (!value) throw bundle_error(where() + " has no text \"" + key + "\"");
    return *value;
}

const std::string& FirmwareRecord::product_version() const {
    return field(product_version_, "product version");
}

const std::string& FirmwareRecord::file_version() const {
    return field(file_version_, "file version");
}

// Reports the first missing field in this order, or nullptr when none is missing. Unlike the
// accessors, it never throws.
const char* FirmwareRecord::missing_field() const {
    if (!product_version_) return "product version";
    if (!file_version_) return "file version";
    if (!image_) return "file binary";
    return nullptr;
}

std::size_t FirmwareRecord::rule_count() const {
    // Null stands for an absent key; a present value that is not a list throws.
    if (incompatible_.is_null()) return 0;
    if (!incompatible_.is_array())
        throw bundle_error(where() + ": \"incompatilble files\" is not a list");
    return incompatible_.size();
}

RangeRule FirmwareRecord::rule(std::size_t index) const {
    // rule_count also confirms the value is a list before it is indexed.
    if (index >= rule_count())
        throw bundle_error(where() + ": \"incompatilble files\" has no rule " +
                           std::to_string(index + 1));
    const auto& rule = incompatible_[index];
    const auto text = [&](const char* key) {
        // Each rule must be a keyed record with text "from" and "to"; any other keys are ignored.
        if (!rule.is_object() || !rule.contains(key) || !rule[key].is_string())
            throw bundle_error(where() + ": rule " + std::to_string(index + 1) +
                               " of \"incompatilble files\" lacks a text \"" + key + "\"");
        return rule[key].get<std::string>();
    };
    return {text("from"), text("to")};
}

// The first malformed rule throws, so the caller gets every rule or none.
std::vector<RangeRule> FirmwareRecord::incompatible_files() const {
    std::vector<RangeRule> rules;
    const std::size_t n = rule_count();
    for (std::size_t i = 0; i < n; ++i)
        rules.push_back(rule(i));
    return rules;
}

// Decodes on every call. A base64_error is passed on when the text ends inside a group.
Bytes FirmwareRecord::decode_image() const {
    if (!image_) throw bundle_error(where() + " has no text \"file binary\"");
    return base64_decode(image_->text);
}

}  // namespace ssd
