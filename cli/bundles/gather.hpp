#pragma once
// Gathering the firmware bundles of the folder `fwb` for the upgrade: every ".fwb" file below
// it, deciphered under the bundle key, and for every board configuration the newest record.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/bundles/bundle_file.hpp"
#include "cli/bundles/firmware_record.hpp"
#include "cli/console.hpp"
#include "core/settings.hpp"

namespace ssd {

// The files under `folder` whose name ends in ".fwb" (exactly: ".FWB" is another name), in walk
// order: a folder's own files before its subfolders, each folder's entries in the order the
// file system lists them. A missing `folder` holds no files. Folders that cannot be listed are
// passed over and named in `errors`. Links to folders are not entered (a link may loop back).
std::vector<std::filesystem::path> collect_bundle_files(const std::filesystem::path& folder,
                                                        std::vector<std::string>& errors);

// True when `candidate` replaces `stored` for the same board configuration: a greater product
// version, or an equal product version and a greater file version, compared as texts.
bool is_newer_record(const FirmwareRecord& stored, const FirmwareRecord& candidate);

// Adds one bundle file's records to `records`: nothing when its "version" is not less than
// "0.1.0"; otherwise its records in order, each stored when its board configuration has no
// record yet or when it is newer than the stored one. A failure (bundle_error and any other)
// abandons the rest of the file; the records it had stored stay.
void add_bundle_records(FirmwareRecords& records, const std::filesystem::path& file,
                        const Secret& key, const BundleLimits& limits = {});

struct GatherResult {
    FirmwareRecords records;
    // Set when the gathering as a whole failed: the bundle key cannot be read, `fwb` is not a
    // folder, or a folder below it cannot be listed. `records` then holds what was gathered
    // despite the failure. Bad bundle files are not failures: they are skipped, and the reason
    // of each (the file and what is wrong with it) is kept in `skipped`.
    std::optional<std::string> failure;
    std::vector<std::string> skipped;
};

GatherResult gather_firmware_records(const std::filesystem::path& folder, const Secret& key,
                                     const BundleLimits& limits = {});
// The same under the key settings' `fwb_key`, read only when there is a file to decipher.
GatherResult gather_firmware_records(const std::filesystem::path& folder = "fwb");

// The upgrade command's gathering: when the gathering as a whole fails, prints "Get fwb file
// fail" and goes on with the records gathered so far.
FirmwareRecords gather_firmware_for_upgrade(Console& console,
                                            const std::filesystem::path& folder = "fwb");

}  // namespace ssd
