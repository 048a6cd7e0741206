#pragma once
// One firmware bundle file: AES-256-ECB cipher text under the bundle key of a JSON document,
// {"version": text, "files": [firmware record, ...]}, padded with blanks to a multiple of 16.
//
// Bundle files come from outside, so every size is checked before memory is taken for it, and
// the file is held in memory once: deciphered where it was read, its long image texts never
// copied. A record keeps the deciphered file alive for as long as it is kept itself.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "cli/bundles/firmware_record.hpp"
#include "cli/bundles/json_skeleton.hpp"
#include "core/settings.hpp"

namespace ssd {

struct BundleLimits {
    // A bundle file larger than this is refused before it is read.
    std::uint64_t max_file_size = std::uint64_t{2} << 30;
    // A record whose image would decode to more than this many bytes is refused.
    std::uint64_t max_image_size = std::uint64_t{1} << 30;
    SkeletonLimits json;
};

class BundleFile {
  public:
    // Reads the whole file, deciphers it under `key` and reads its JSON. bundle_error, naming
    // the file and what is wrong (never a key or the file's content), when the file is not a
    // readable regular file, is larger than the limit, has a length that is not a multiple of
    // 16, or does not decipher to UTF-8 JSON text.
    static BundleFile read(const std::filesystem::path& path, const Secret& key,
                           const BundleLimits& limits = {});

    const std::filesystem::path& path() const { return path_; }

    // "version", the bundle format version. bundle_error when the document is not a keyed
    // record or its "version" is missing or not a text.
    std::string version() const;
    // The number of records in "files". bundle_error when "files" is missing or not a list.
    std::size_t record_count() const;
    // The record at `index` of "files". bundle_error when it is not a keyed record, lacks
    // "file name" as a text, or holds an image that would decode to more bytes than the limit.
    // A record that lacks one of its other fields is returned as it stands (missing_field).
    FirmwareRecord record(std::size_t index) const;

  private:
    struct PlainText;
    BundleFile() = default;
    std::string_view text() const;
    const nlohmann::ordered_json& files() const;

    std::filesystem::path path_;
    BundleLimits limits_;
    std::shared_ptr<const PlainText> plain_;
    JsonSkeleton json_;
};

// The number of deciphered bundle texts alive in the process (held by a BundleFile or by a
// record taken from it): what gathering keeps in memory.
std::size_t live_bundle_texts();

}  // namespace ssd
