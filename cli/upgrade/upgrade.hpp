#pragma once
// The upgrade workflow: finds the bundle record for the drive's board configuration, checks its
// compatibility rules, asks the user, downloads the image on the plain or the extended path,
// finds the drive again after its reset and writes the new product version.
//
// Construction runs the whole workflow and returns when it is over. Failures of the
// preparation (the configuration record cannot be read, the record lacks a field or holds an
// empty image, a rule it uses lacks "from" or "to", the image text is not base64, the drive
// reports more blocks than it can have, standard input is closed) reach the caller; a failure
// of the download is reported on the console and in `error.txt` and ends the workflow
// normally.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/bundles/firmware_record.hpp"
#include "cli/console.hpp"
#include "cli/upgrade/journal.hpp"
#include "core/os/interrupt_guard.hpp"
#include "core/value.hpp"
#include "disk/calls/bus_table.hpp"
#include "disk/projects/session.hpp"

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
// The first rule's range holds the versions that cannot take the image plainly: an empty
// "from" or "to" is no bound on that side, given bounds are inclusive and compare as texts.
// The second rule is read only when the image is not compatible and there are exactly two.
CompatibilityDecision decide_compatibility(std::size_t rule_count,
                                           const std::function<RangeRule(std::size_t)>& rule,
                                           const std::string& current_firmware_version);
CompatibilityDecision decide_compatibility(const std::vector<RangeRule>& rules,
                                           const std::string& current_firmware_version);

// The saved table's blocks that the current table lacks: dies in descending order, within a
// die its planes in descending order, within a plane the saved order. Both tables map die
// number -> plane number -> list of block numbers; a die, plane or block that is not a
// non-negative integer the session could send is a tool error.
std::vector<BadBlockMark> bad_blocks_to_restore(const Record& saved, const Record& current);
// The same for a saved table held as its blocks in the drive's order.
std::vector<BadBlockMark> bad_blocks_to_restore(const std::vector<BadBlockMark>& saved,
                                                const Record& current);
// The blocks of `wanted` that the table `current` lacks, in the order of `wanted`.
std::vector<BadBlockMark> missing_blocks(const std::vector<BadBlockMark>& wanted,
                                         const Record& current);

// `block_count`, or report_tool_error when it is more than a P/E-count table may hold: the
// extended path's waits follow from it, and the download cannot be interrupted.
std::uint64_t checked_block_count(std::uint64_t block_count);
// Seconds the extended path waits for the low-level format: floor(35 x blocks / 1000) + 10.
std::uint64_t format_seconds(std::uint64_t block_count);
// The wait after the extended path's download, which is also its progress duration.
std::uint64_t extended_wait_seconds(std::uint64_t block_count, BusType bus);

inline constexpr const char* UPGRADE_RUN_AGAIN =
    "After the restart, run the same upgrade again: it gives the drive back its bad block "
    "table and checks that the upgrade is complete.";
inline constexpr const char* UPGRADE_ON_BATTERY =
    "This computer runs on battery power. A power loss during the upgrade can leave the drive "
    "without working firmware: connect the computer to mains power first.";

struct UpgradeOptions {
    // Where `fwb` is created when missing, `error.txt` is appended to and the journal is kept.
    std::filesystem::path work_dir = ".";
    // Told the name of each step of the download task as it begins (tests).
    std::function<void(const std::string&)> on_step;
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
    bool journal_refuses();
    void download_task(const std::string& version, bool extended, Progress& progress);
    void plain_path(const std::string& version, Progress& progress);
    void extended_path(const std::string& version, Progress& progress);
    void read_tables(UserSession& session);
    void save_journal();
    void download(UserSession& session);
    bool find_drive_again(const std::optional<std::string>& port);
    bool name_passes(const std::string& name);
    void restore_bad_blocks(UserSession& session, bool flush_always);
    void write_version_through_new_session(const std::string& version);
    void after_download(DiskBase& facade, const std::optional<std::string>& port,
                        const std::string& version, bool restore, Progress& progress);
    void verify();
    void finish_resumed();
    void fail_download(const std::exception& e, Progress* progress);
    void record_failure(const std::exception& e, const std::vector<std::string>& notes);
    void protect_download();
    void write_version_before_download(const std::string& version);
    void step(std::string where);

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
    // The product version written before the download on a native drive, until the download
    // has been taken: a failure writes the original one back.
    std::optional<std::string> version_written_;
    std::optional<InterruptGuard> guard_;
    // The journal of this upgrade: read at the start when an earlier run left one, written
    // before the first command that changes the drive and after each step.
    std::optional<JournalFile> journal_file_;
    UpgradeJournal journal_;
    bool resumed_ = false;
    bool journal_kept_ = false;  // the run ends with the journal left for a rerun
    // The session opened after a controller reset, which closed the first one's unlock.
    std::unique_ptr<UserSession> reopened_;
};

}  // namespace ssd
