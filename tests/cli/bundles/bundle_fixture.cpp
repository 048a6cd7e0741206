/*
 * Builds bundle files for the gathering tests. A document made with nlohmann::ordered_json is
 * serialized, padded with blanks to a multiple of 16 and enciphered under a key, then written into
 * a TempFolder. The lab key comes from the lab.keys settings file in the source tree; other_key
 * derives from it a second key of the same length. TempFolder owns one temporary folder and
 * removes it, with everything inside, when destroyed.
 */
#include "tests/cli/bundles/bundle_fixture.hpp"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "cli/bundles/base64.hpp"
#include "disk_utils/data_cipher.hpp"
#include "lab/tree_paths.hpp"
#include "tests/support/process.hpp"

namespace ssd::test {

namespace fs = std::filesystem;

std::string lab_keys_path() {
    // The path is built from the source tree, so the tests read the same key file wherever they
    // run.
    return std::string(ssd::tree::source_dir()) + "/lab/lab.keys";
}

Secret lab_fwb_key() {
    return KeySettings::load_file(lab_keys_path()).get(KeySettings::fwb_key);
}

Secret other_key() {
    const Secret lab = lab_fwb_key();
    Bytes k(lab.bytes().begin(), lab.bytes().end());
    // XOR with 0x5A changes every byte and keeps the length, giving a key of the same shape that
    // differs from the lab key everywhere.
    for (auto& b : k)
        b = static_cast<std::uint8_t>(b ^ 0x5A);
    return Secret(std::move(k));
}

TempFolder::TempFolder() {
    path_ = test::make_temp_dir("ssd-bundles");
}

TempFolder::~TempFolder() {
    // Errors go into ec and are ignored, so the destructor never throws and removal is attempted
    // anyway.
    std::error_code ec;
    // Folders a test made unreadable must be opened again before they can be removed.
    for (auto it = fs::recursive_directory_iterator(
             path_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    // Runs after permissions are restored, so folders a test locked can be emptied.
    fs::remove_all(path_, ec);
}

nlohmann::ordered_json fw_record(const std::string& name, const std::string& product_version,
                                 const std::string& file_version, const std::string& base64) {
    return {{"file name", name},
            {"product version", product_version},
            {"file version", file_version},
            {"file binary", base64}};
}

nlohmann::ordered_json bundle_json(const std::string& version, nlohmann::ordered_json files) {
    return {{"version", version}, {"files", std::move(files)}};
}

void write_raw(const fs::path& file, const Bytes& bytes) {
    fs::create_directories(file.parent_path());
    // trunc replaces the content when a test writes the same file twice.
    std::ofstream f(file, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
    // One check after the write covers both a failed open and a failed write, and the error names
    // the file.
    if (!f) throw std::runtime_error("cannot write " + file.string());
}

void write_enciphered(const fs::path& file, std::string plain, const Secret& key) {
    // Always adds 1 to 16 blanks: a 20-byte text gets 12, and a 32-byte text gets a full 16.
    plain.append(16 - plain.size() % 16, ' ');
    write_raw(file, encrypt_data(plain, key));
}

void write_bundle(const fs::path& file, const nlohmann::ordered_json& doc, const Secret& key) {
    write_enciphered(file, doc.dump(), key);
}

nlohmann::ordered_json one(const std::string& name, const std::string& pv, const std::string& fv,
                           const std::string& image) {
    // Format version "0.0.1" is accepted by the gathering; the image text is base64-encoded as a
    // bundle stores it.
    return bundle_json(
        "0.0.1", nlohmann::ordered_json::array(
                     {fw_record(name, pv, fv, base64_encode(Bytes(image.begin(), image.end())))}));
}

std::vector<std::string> names(const FirmwareRecords& records) {
    std::vector<std::string> out;
    // Yields names in the map's order, so tests compare gathered names as an ordered list.
    for (const auto& [name, record] : records)
        out.push_back(name);
    return out;
}

}  // namespace ssd::test
