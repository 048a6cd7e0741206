/*
 * Lists the ".fwb" files below a folder, reads each under the bundle key and keeps the newest
 * record for each board configuration. collect_bundle_files returns paths plus folder errors.
 * gather_files passes each path to add_bundle_records, which merges into one shared map through
 * is_newer_record, so a later file can replace an earlier file's record. A throw from one file
 * only adds its message to `skipped`, and the first folder error becomes `failure`.
 */
#include "cli/bundles/gather.hpp"

#include <algorithm>
#include <iterator>

namespace ssd {

namespace {

namespace fs = std::filesystem;

bool has_bundle_suffix(const fs::path& name) {
    using C = fs::path::value_type;
    // Compared as native path characters, so this works for narrow and wide paths alike, and the
    // match is case-sensitive.
    static constexpr C suffix[] = {'.', 'f', 'w', 'b'};
    const auto& s = name.native();
    return s.size() >= std::size(suffix) &&
           std::equal(std::begin(suffix), std::end(suffix), s.end() - std::size(suffix));
}

}  // namespace

std::vector<fs::path> collect_bundle_files(const fs::path& folder,
                                           std::vector<std::string>& errors) {
    std::vector<fs::path> files;
    std::error_code ec;
    // The error code keeps status from throwing. exists() is false both for a missing path and for
    // one whose status could not be determined, and either gives an empty list with no error.
    const fs::file_status top = fs::status(folder, ec);
    if (!fs::exists(top)) return files;
    if (!fs::is_directory(top)) {
        errors.push_back(folder.string() + " is not a folder");
        return files;
    }
    // Depth first, a folder's files before its subfolders: the subfolders of the folder just
    // listed go on top of the stack, first-listed on top.
    std::vector<fs::path> pending{folder};
    while (!pending.empty()) {
        const fs::path dir = std::move(pending.back());
        pending.pop_back();
        std::vector<fs::path> subfolders;
        fs::directory_iterator it(dir, ec);
        // increment(ec) reports a listing error instead of throwing; the loop stops there and
        // keeps the files this folder has already given.
        for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
            // A separate code, so that a failed check on one entry does not end the listing of the
            // folder.
            std::error_code entry_ec;
            if (it->is_directory(entry_ec)) {
                if (!it->is_symlink(entry_ec)) subfolders.push_back(it->path());
            } else if (has_bundle_suffix(it->path().filename())) {
                files.push_back(it->path());
            }
        }
        if (ec) {
            errors.push_back("cannot list folder " + dir.string() + ": " + ec.message());
            ec.clear();
        }
        // Example: if A lists B then C, they are pushed C then B, so B is popped next and its
        // whole subtree comes before C.
        pending.insert(pending.end(), std::make_move_iterator(subfolders.rbegin()),
                       std::make_move_iterator(subfolders.rend()));
    }
    return files;
}

bool is_newer_record(const FirmwareRecord& stored, const FirmwareRecord& candidate) {
    // std::string compares by character code (as unsigned bytes, which for UTF-8 is the order
    // of the characters), a text that begins another being the lesser.
    if (stored.product_version() != candidate.product_version())
        return stored.product_version() < candidate.product_version();
    // Texts, not numbers: "1.10" is less than "1.9" because '1' < '9'. A record that lacks either
    // version throws bundle_error here.
    return stored.file_version() < candidate.file_version();
}

void add_bundle_records(FirmwareRecords& records, const fs::path& file, const Secret& key,
                        const BundleLimits& limits) {
    const BundleFile bundle = BundleFile::read(file, key, limits);
    // A bundle at or above this version returns normally, so it is neither merged nor listed as
    // skipped.
    if (!(bundle.version() < "0.1.0")) return;
    const std::size_t n = bundle.record_count();
    for (std::size_t i = 0; i < n; ++i) {
        FirmwareRecord record = bundle.record(i);
        const auto it = records.find(record.file_name());
        if (it == records.end()) {
            // The key is copied first, so that it never refers into the record that is being
            // moved.
            std::string name = record.file_name();
            records.emplace(std::move(name), std::move(record));
        } else if (is_newer_record(it->second, record)) {
            it->second = std::move(record);
        }
    }
}

namespace {

GatherResult gather_files(const std::vector<fs::path>& files,
                          const std::vector<std::string>& errors, const Secret& key,
                          const BundleLimits& limits) {
    GatherResult result;
    for (const fs::path& file : files) {
        try {
            add_bundle_records(result.records, file, key, limits);
        } catch (const std::exception& e) {
            // A bad bundle file is skipped; what it stored stays, and the reason is told.
            result.skipped.push_back(e.what());
        }
    }
    // Only the first folder error is kept, and the records gathered from the folders that could be
    // listed are still returned.
    if (!errors.empty()) result.failure = errors.front();
    return result;
}

}  // namespace

GatherResult gather_firmware_records(const fs::path& folder, const Secret& key,
                                     const BundleLimits& limits) {
    std::vector<std::string> errors;
    const auto files = collect_bundle_files(folder, errors);
    return gather_files(files, errors, key, limits);
}

GatherResult gather_firmware_records(const fs::path& folder) {
    std::vector<std::string> errors;
    const auto files = collect_bundle_files(folder, errors);
    Secret key;
    if (!files.empty()) {
        try {
            key = key_settings().get(KeySettings::fwb_key);
        } catch (const std::exception& e) {
            // A key failure returns no records and no skipped reasons, and any folder error in
            // `errors` is dropped.
            return {{}, std::string(e.what()), {}};
        }
    }
    return gather_files(files, errors, key, {});
}

FirmwareRecords gather_firmware_for_upgrade(Console& console, const fs::path& folder) {
    GatherResult result = gather_firmware_records(folder);
    for (const std::string& reason : result.skipped)
        console.error_line("bundle skipped: " + reason);
    // Reasons for skipped files go to the error stream before the failure, and the records are
    // returned either way.
    if (result.failure) {
        console.error_line(*result.failure);
        console.line("Get fwb file fail");
    }
    return std::move(result.records);
}

}  // namespace ssd
