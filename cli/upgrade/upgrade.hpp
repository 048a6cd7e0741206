#pragma once
// The upgrade workflow: finds the bundle record for the drive's board configuration, checks its
// compatibility rules, asks the user, downloads the image on the plain or the extended path,
// finds the drive again after its reset and writes the new product version.
//
// Construction runs the whole workflow and returns when it is over. Failures of the
// preparation (the configuration record cannot be read, a rule lacks "from" or "to", the image
// text is not base64, standard input is closed) reach the caller; a failure of the download is
// reported on the console and in `error.txt` and ends the workflow normally.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/bundles/firmware_record.hpp"
#include "cli/console.hpp"
#include "core/value.hpp"
#include "disk/session.hpp"

namespace ssd {

inline constexpr const char* UPGRADE_NOT_FOUND_MESSAGE =
    "Upgrade file not found, please put the upgrade files under the \"fwb\" folder.";
inline constexpr const char* UPGRADE_COMPATIBILITY_WARNING =
    "There is compatibility problem with the target firmware, upgrading will cause data loss, "
    "it is strongly recommended that backup all important files before performing this "
    "upgrade.";
inline constexpr const char* UPGRADE_BBT_CLEARED = "The BBT will be cleared.";
inline constexpr const char* UPGRADE_PROMPT =
    "Please check the fw information, if you are sure to upgrade, enter \"yes\", otherwise "
    "enter \"no\": ";
inline constexpr const char* UPGRADE_NO_INTERRUPT =
    "The firmware download has started and cannot be interrupted; please wait until it ends.";

// What the record's rules say for the drive's current firmware version.
struct CompatibilityDecision {
    bool compatible = true;
    bool keep_bbt = true;
    friend bool operator==(const CompatibilityDecision&, const CompatibilityDecision&) = default;
};
CompatibilityDecision decide_compatibility(const std::vector<RangeRule>& rules,
                                           const std::string& current_firmware_version);

// One block to mark bad again after the extended path.
struct BadBlockMark {
    std::uint64_t die = 0, plane = 0, block = 0;
    friend bool operator==(const BadBlockMark&, const BadBlockMark&) = default;
};
// The saved table's blocks that the current table lacks: dies in descending order, within a
// die its planes in descending order, within a plane the saved order. Both tables map die
// number -> plane number -> list of block numbers; a die, plane or block that is not a
// non-negative integer the session could send is a tool error.
std::vector<BadBlockMark> bad_blocks_to_restore(const Record& saved, const Record& current);

// Seconds the extended path waits for the low-level format: floor(35 x blocks / 1000) + 10.
std::uint64_t format_seconds(std::uint64_t block_count);
// The wait after the extended path's download, which is also its progress duration.
std::uint64_t extended_wait_seconds(std::uint64_t block_count, const std::string& bus_type);

struct UpgradeOptions {
    // Where `fwb` is created when missing and `error.txt` is appended to.
    std::filesystem::path work_dir = ".";
};

class Upgrade {
  public:
    Upgrade(UserSession& disk, const FirmwareRecords& records, const std::string& device,
            Console& console, UpgradeOptions options = {});

    // Outcome of the run, for the callers that look (the entry does not).
    bool finish() const { return finish_; }
    bool reboot() const { return reboot_; }
    bool error() const { return error_flag_; }
    const std::string& disk_name() const { return disk_name_; }

  private:
    struct Progress;

    void run(const FirmwareRecords& records);
    void download_task(const std::string& version, bool extended, Progress& progress);
    void plain_path(const std::string& version, Progress& progress);
    void extended_path(const std::string& version, Progress& progress);
    bool find_drive_again(const std::optional<std::string>& port);
    bool name_passes(const std::string& name);
    void restore_bad_blocks(const Record& saved);
    void write_version_through_new_session(const std::string& version);
    void after_download(DiskBase& facade, const std::optional<std::string>& port,
                        const std::string& version, const Record* restore, Progress& progress);
    void record_failure(const std::exception& e);
    void step(std::string where) { where_ = std::move(where); }

    UserSession& disk_;
    std::string disk_name_;
    Console& console_;
    UpgradeOptions options_;
    Bytes image_;
    bool compatibility_ = true;
    bool keep_bbt_ = true;
    bool error_flag_ = false;
    bool finish_ = false;
    bool reboot_ = false;
    std::string where_;  // the step of the download task in progress, for error.txt
};

}  // namespace ssd
