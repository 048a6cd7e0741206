#include "cli/bundles/firmware_record.hpp"

namespace ssd {

FirmwareRecord::FirmwareRecord(std::string file_name, std::string product_version,
                               std::string file_version, nlohmann::ordered_json incompatible_files,
                               ImageText image, std::filesystem::path source)
    : file_name_(std::move(file_name)),
      product_version_(std::move(product_version)),
      file_version_(std::move(file_version)),
      incompatible_(std::move(incompatible_files)),
      image_(std::move(image)),
      source_(std::move(source)) {}

std::vector<RangeRule> FirmwareRecord::incompatible_files() const {
    std::vector<RangeRule> rules;
    if (incompatible_.is_null()) return rules;
    if (!incompatible_.is_array())
        throw bundle_error("\"incompatilble files\" of \"" + file_name_ + "\" is not a list");
    for (std::size_t i = 0; i < incompatible_.size(); ++i) {
        const auto& rule = incompatible_[i];
        const auto text = [&](const char* key) {
            if (!rule.is_object() || !rule.contains(key) || !rule[key].is_string())
                throw bundle_error("rule " + std::to_string(i + 1) +
                                   " of \"incompatilble files\" of \"" + file_name_ +
                                   "\" lacks a text \"" + key + "\"");
            return rule[key].get<std::string>();
        };
        rules.push_back({text("from"), text("to")});
    }
    return rules;
}

}  // namespace ssd
