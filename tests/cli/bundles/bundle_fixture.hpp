#pragma once
// Bundle files for tests: plain JSON texts padded and enciphered under the lab's bundle key,
// written into a temporary folder that is removed afterwards.
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/bundles/gather.hpp"
#include "core/bytes.hpp"
#include "core/settings.hpp"

namespace ssd::test {

// The lab key settings file and its bundle key.
std::string lab_keys_path();
Secret lab_fwb_key();
// Another valid key: the lab key with every byte changed.
Secret other_key();

class TempFolder {
  public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

// One firmware record as a bundle holds it.
nlohmann::ordered_json fw_record(const std::string& name, const std::string& product_version,
                                 const std::string& file_version, const std::string& base64);
nlohmann::ordered_json bundle_json(const std::string& version, nlohmann::ordered_json files);

// Plain bytes padded with blanks to a multiple of 16 and enciphered, written to `file`
// (folders made as needed).
void write_enciphered(const std::filesystem::path& file, std::string plain, const Secret& key);
void write_bundle(const std::filesystem::path& file, const nlohmann::ordered_json& doc,
                  const Secret& key);
void write_raw(const std::filesystem::path& file, const Bytes& bytes);

// A bundle of one record whose image is the given text.
nlohmann::ordered_json one(const std::string& name, const std::string& pv, const std::string& fv,
                           const std::string& image);

// The gathered records' names, in the map's order.
std::vector<std::string> names(const FirmwareRecords& records);

}  // namespace ssd::test
