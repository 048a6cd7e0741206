#include "cli/upgrade/upgrade.hpp"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "cli/bundles/base64.hpp"
#include "cli/ssdfile/sha256.hpp"
#include "core/clock.hpp"
#include "core/regular_file.hpp"
#include "core/text.hpp"
#include "disk/calls/errors.hpp"
#include "disk/disk_base.hpp"
#include "disk/disk_driver.hpp"
#include "disk/platform/platform.hpp"
#include "disk/projects/disk_user.hpp"
#include "disk/projects/vendor_readers.hpp"

namespace ssd {

namespace {

// The second rule's range that clears the bad-block table.
constexpr const char* FROM_LOWEST = "00000000";
constexpr const char* TO_HIGHEST = "FFFFFFFF";
constexpr int PROGRESS_MAX = 100;
constexpr int PROGRESS_STEPS = 99;
constexpr double PLAIN_WAIT_S = 12;
constexpr double NVME_RESTART_WAIT_S = 10;
constexpr double FINAL_WAIT_S = 1;
constexpr double BRIDGE_RESET_WAIT_S = 5;
constexpr double SEARCH_ROUND_WAIT_S = 5;
constexpr int SEARCH_ROUNDS = 10;

std::string lower_ascii(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Resets the bridge; false when the bridge did not take it (a platform error after the
// driver's repeats): the drive is then looked for at once. Other errors fail the download.
bool reset_bridge(DiskBase& base) {
    try {
        base.reset();
        return true;
    } catch (const report_io_error&) {
        return false;
    }
}

std::string kind_of(const std::exception& e) {
    if (dynamic_cast<const report_device_error*>(&e)) return "report_device_error";
    if (dynamic_cast<const report_driver_error*>(&e)) return "report_driver_error";
    if (dynamic_cast<const report_tool_error*>(&e)) return "report_tool_error";
    if (dynamic_cast<const report_encrypter_error*>(&e)) return "report_encrypter_error";
    if (dynamic_cast<const report_io_error*>(&e)) return "report_io_error";
    return "other error";
}

std::string local_time_text() {
    const std::tm tm = local_time_now();
    char text[32];
    if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm) == 0) return "?";
    return text;
}

}  // namespace

CompatibilityDecision decide_compatibility(std::size_t rule_count,
                                           const std::function<RangeRule(std::size_t)>& rule,
                                           const std::string& current) {
    CompatibilityDecision d;
    if (rule_count == 0) return d;
    // An empty bound is no bound: the range then covers every version on that side, also one
    // that sorts above "FFFFFFFF" as a text. Given bounds compare as texts, character by
    // character by character code (as unsigned bytes).
    const RangeRule first = rule(0);
    const bool in_range =
        (first.from.empty() || first.from <= current) && (first.to.empty() || current <= first.to);
    d.compatible = !in_range;
    if (!d.compatible && rule_count == 2) {
        const RangeRule second = rule(1);
        if (second.from == FROM_LOWEST && second.to == TO_HIGHEST) d.keep_bbt = false;
    }
    return d;
}

CompatibilityDecision decide_compatibility(const std::vector<RangeRule>& rules,
                                           const std::string& current) {
    return decide_compatibility(
        rules.size(), [&](std::size_t i) { return rules[i]; }, current);
}

std::vector<BadBlockMark> missing_blocks(const std::vector<BadBlockMark>& wanted,
                                         const Record& current) {
    std::set<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> present;
    for (const BadBlockMark& b : table_blocks(current))
        present.insert({b.die, b.plane, b.block});
    std::vector<BadBlockMark> missing;
    for (const BadBlockMark& b : wanted)
        if (!present.contains({b.die, b.plane, b.block})) missing.push_back(b);
    return missing;
}

std::vector<BadBlockMark> bad_blocks_to_restore(const Record& saved, const Record& current) {
    return bad_blocks_to_restore(table_blocks(saved), current);
}

std::vector<BadBlockMark> bad_blocks_to_restore(const std::vector<BadBlockMark>& saved,
                                                const Record& current) {
    // The table's order is die by die and plane by plane: a stable sort keeps each plane's own.
    std::vector<BadBlockMark> marks = missing_blocks(saved, current);
    std::stable_sort(marks.begin(), marks.end(), [](const BadBlockMark& a, const BadBlockMark& b) {
        return a.die != b.die ? a.die > b.die : a.plane > b.plane;
    });
    return marks;
}

std::uint64_t checked_block_count(std::uint64_t block_count) {
    if (block_count > MAX_PEC_TABLE_BLOCKS)
        throw report_tool_error("the drive reports " + std::to_string(block_count) +
                                " blocks, more than the " + std::to_string(MAX_PEC_TABLE_BLOCKS) +
                                " its P/E-count table may hold: the format would be waited for " +
                                std::to_string(format_seconds(block_count)) + " s");
    return block_count;
}

std::uint64_t format_seconds(std::uint64_t block_count) {
    return 35 * block_count / 1000 + 10;
}

std::uint64_t extended_wait_seconds(std::uint64_t block_count, BusType bus) {
    return format_seconds(block_count) + traits(bus).upgrade_extra_wait_s;
}

namespace {

// "22:14:05" for a time later today, "2026-12-17 04:12:33" for one on another day.
std::string end_time_text(double seconds_from_now) {
    const std::tm today = local_time_now();
    const std::tm end = local_time_after(seconds_from_now);
    const bool same_day = end.tm_year == today.tm_year && end.tm_yday == today.tm_yday;
    char text[32];
    if (std::strftime(text, sizeof text, same_day ? "%H:%M:%S" : "%Y-%m-%d %H:%M:%S", &end) == 0)
        return "?";
    return text;
}

// The text progress bar: redrawn in place on one line, closed with a line end. Both tasks
// use it: the progress task steps it, the download task closes it before it reports a
// failure, so that no step is drawn after the failure line.
class ProgressBar {
  public:
    ProgressBar(Console& console, double duration)
        : console_(console), ends_(end_time_text(clock().wall_seconds(duration))) {
        advance_to(0);
    }
    void advance_to(int value) {
        std::lock_guard lock(console_.mutex());
        if (closed_) return;
        value_ = std::min(value, PROGRESS_MAX);
        constexpr int width = 50;
        const int filled = value_ * width / PROGRESS_MAX;
        console_.draw_open_line(
            fmt::format("Progress: until about {} [{}{}] {}/{}", ends_, std::string(filled, '#'),
                        std::string(width - filled, '-'), value_, PROGRESS_MAX));
    }
    void close() {
        std::lock_guard lock(console_.mutex());
        if (closed_) return;
        closed_ = true;
        console_.end_open_line();
    }

  private:
    Console& console_;
    const std::string ends_;
    int value_ = 0;
    bool closed_ = false;  // guarded by the console's lock
};

}  // namespace

// The flags that the download task sets and the progress task waits for, and the bar.
struct Upgrade::Progress {
    Progress(Console& console, double duration) : bar(console, duration) {}

    std::mutex mutex;
    std::condition_variable changed;
    bool error_flag = false;
    bool finish = false;
    bool reboot = false;
    bool abandoned = false;  // the workflow ends without having set a flag
    ProgressBar bar;

    void set(bool Progress::*flag) {
        {
            std::lock_guard lock(mutex);
            this->*flag = true;
        }
        changed.notify_all();
    }
    bool get(bool Progress::*flag) {
        std::lock_guard lock(mutex);
        return this->*flag;
    }
};

namespace {

std::string trimmed(const std::string& s) {
    return strip_chars(s, " ");
}

// Whether to warn that the computer runs on battery; a system that cannot say gives no warning.
bool on_battery_power() {
    try {
        return platform().device && platform().device->on_battery_power().value_or(false);
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

Upgrade::Upgrade(UserSession& disk, const FirmwareRecords& records, const std::string& device,
                 Console& console, UpgradeOptions options)
    : disk_(disk), disk_name_(device), console_(console), options_(std::move(options)) {
    run(records);
}

void Upgrade::step(std::string where) {
    where_ = std::move(where);
    if (options_.on_step) options_.on_step(where_);
}

void Upgrade::run(const FirmwareRecords& records) {
    std::error_code ignored;
    std::filesystem::create_directories(options_.work_dir / "fwb", ignored);

    // The identity of the drive; the configuration record is the first device command.
    const USER_DEVICE_INFO configuration = disk_.read_device_configuration_info();
    const std::string board = board_config_text(configuration);

    // An earlier upgrade of this drive that did not finish is finished first.
    journal_file_.emplace(options_.work_dir, disk_.serial_number);
    if (std::optional<UpgradeJournal> unfinished = journal_file_->read()) {
        journal_ = std::move(*unfinished);
        resumed_ = true;
        console_.line(fmt::format(
            "An unfinished upgrade of this drive to product version {} is resumed (journal {}).",
            journal_.product_version, journal_file_->path().string()));
        // The drive runs the new firmware: what is left needs no image.
        if (disk_.firmware_version != journal_.original_firmware_version ||
            journal_.done(journal_step::back)) {
            finish_resumed();
            return;
        }
        if (journal_.done(journal_step::downloaded)) {
            console_.alert(disk_.base().driver.traits().hot_plug
                               ? "The drive holds the new firmware but does not run it yet: "
                                 "disconnect the drive and connect it again, then run upgrade "
                                 "again."
                               : "The drive holds the new firmware, which runs once the "
                                 "computer has restarted: restart it, then run upgrade again.");
            return;
        }
    }

    const auto found = records.find(board);
    if (found == records.end()) {
        console_.alert(UPGRADE_NOT_FOUND_MESSAGE);
        return;
    }
    const FirmwareRecord& record = found->second;
    // The newest record is the one offered: when it is unusable, the upgrade says so rather
    // than fall back to an older image.
    if (const char* missing = record.missing_field())
        throw report_tool_error(record.where() + " has no text \"" + missing + "\"");
    try {
        image_ = record.decode_image();
    } catch (const base64_error& e) {
        throw report_tool_error(record.where() + ": \"file binary\" is " + e.what());
    }
    if (image_.empty()) throw report_tool_error(record.where() + " holds an empty image");
    if (resumed_ && journal_refuses()) return;

    if (resumed_) {
        // The path the interrupted run took, whatever the rules now make of the firmware
        // version (the format may have run).
        compatibility_ = !journal_.extended;
        keep_bbt_ = journal_.keep_bbt;
    } else {
        const CompatibilityDecision decision = decide_compatibility(
            record.rule_count(), [&](std::size_t i) { return record.rule(i); },
            disk_.firmware_version);
        compatibility_ = decision.compatible;
        keep_bbt_ = decision.keep_bbt;
    }
    if (!compatibility_) {
        // The extended path waits for the format by the drive's block count: a count no drive
        // has would hold the download (and Ctrl-C) for years.
        checked_block_count(configuration.block_number);
        // The clear-table notice runs on from the warning, on the same line.
        console_.warn(std::string(UPGRADE_COMPATIBILITY_WARNING) +
                      (keep_bbt_ ? "" : UPGRADE_BBT_CLEARED));
    }

    console_.line(fmt::format("Current Product Version:{}        Upgrade Product Version:{}",
                              disk_.product_version, record.product_version()));
    if (on_battery_power()) console_.warn(UPGRADE_ON_BATTERY);
    const std::optional<std::string> answer = console_.prompt(UPGRADE_PROMPT);
    if (!answer) throw report_tool_error("no answer: standard input is closed");
    if (answer->size() > Console::PROMPT_MAX) {
        console_.line("invalid command");
        return;
    }
    const CBuf stripped = strip_ascii_space(
        CBuf(reinterpret_cast<const std::uint8_t*>(answer->data()), answer->size()));
    const std::string word = lower_ascii(std::string(stripped.begin(), stripped.end()));
    if (word == "no") return;
    if (word != "yes") {
        console_.line("invalid command");
        return;
    }

    if (!resumed_) {
        journal_.serial = disk_.serial_number;
        journal_.bus = disk_.base().driver.bus_type;
        journal_.extended = !compatibility_;
        journal_.keep_bbt = keep_bbt_;
        journal_.original_firmware_version = disk_.firmware_version;
        journal_.original_product_version = disk_.product_version;
        journal_.bundle = record.source().string();
        journal_.record = record.file_name();
        journal_.image_sha256 = sha256_hex(image_);
        journal_.product_version = record.product_version();
        journal_.file_version = record.file_version();
    }
    // The journal must be there before the drive is touched: on the extended path a run cut
    // short after the format cannot be finished without the tables it keeps.
    try {
        journal_file_->write(journal_);
    } catch (const std::exception& e) {
        if (!compatibility_) {
            console_.alert(std::string("The upgrade journal cannot be written (") + e.what() +
                           "): this upgrade formats the drive, and is not started without it.");
            return;
        }
        console_.warn(std::string("The upgrade journal cannot be written (") + e.what() +
                      "); the upgrade goes on without it.");
        journal_file_.reset();
    }

    // The progress duration. On the extended path the block count is read through the first
    // session here, before the download task sends its first command: the two tasks never use
    // the drive at the same time.
    double duration = PLAIN_WAIT_S;
    if (!compatibility_) {
        const USER_DEVICE_INFO info = disk_.read_device_configuration_info();
        duration = static_cast<double>(
            extended_wait_seconds(checked_block_count(info.block_number), disk_.base().driver.bus));
    }

    Progress progress(console_, duration);
    std::thread progress_thread = start_thread_without_interrupts([this, &progress, duration] {
        for (int i = 1; i <= PROGRESS_STEPS; ++i) {
            if (progress.get(&Progress::error_flag)) {
                progress.bar.close();
                return;
            }
            progress.bar.advance_to(i);
            clock().sleep_for(duration / PROGRESS_MAX);
        }
        bool reboot = false;
        {
            std::unique_lock lock(progress.mutex);
            progress.changed.wait(lock, [&] {
                return progress.error_flag || progress.finish || progress.reboot ||
                       progress.abandoned;
            });
            // The download task may have ended while the bar was still stepping: its outcome
            // counts, not the end of the workflow.
            if (progress.error_flag || !(progress.finish || progress.reboot)) {
                lock.unlock();
                progress.bar.close();
                return;
            }
            reboot = progress.reboot;
        }
        progress.bar.advance_to(PROGRESS_MAX);
        progress.bar.close();
        if (reboot)
            console_.alert("Upgrade succeeded!Please restart your computer.");
        else
            console_.line("Upgrade succeeded!");
    });

    download_task(record.product_version(), !compatibility_, progress);

    // The bar closes within one step once a flag is set; waiting for it keeps the last message
    // from being lost and the task from outliving the workflow.
    progress.set(&Progress::abandoned);
    progress_thread.join();
    error_flag_ = progress.error_flag;
    finish_ = progress.finish;
    reboot_ = progress.reboot;
    if (reboot_ && journal_kept_) console_.line(UPGRADE_RUN_AGAIN);
}

bool Upgrade::journal_refuses() {
    if (sha256_hex(image_) == journal_.image_sha256) return false;
    console_.alert(fmt::format(
        "The unfinished upgrade of this drive to product version {} (record \"{}\" of {}) must "
        "be finished first: put that bundle under the \"fwb\" folder, without a newer one for "
        "this drive, and run upgrade again. Remove {} only if that upgrade is not to be "
        "finished.",
        journal_.product_version, journal_.record, journal_.bundle,
        journal_file_->path().string()));
    return true;
}

void Upgrade::save_journal() {
    if (!journal_file_) return;
    try {
        journal_file_->write(journal_);
    } catch (const std::exception& e) {
        // The journal on the disk stays as it was: a rerun repeats the steps it lacks.
        console_.warn(std::string("The upgrade journal could not be brought up to date (") +
                      e.what() + ").");
    }
}

// The tables as they were before the first change, read once: a rerun keeps the journal's.
void Upgrade::read_tables(UserSession& session) {
    if (journal_.done(journal_step::tables)) return;
    step("bad block table before the upgrade");
    journal_.bad_blocks = table_blocks(session.read_total_bbt());
    step("P/E table before the upgrade");
    journal_.pec = session.read_pec_table();
    journal_.complete(journal_step::tables);
    save_journal();
}

void Upgrade::download_task(const std::string& version, bool extended, Progress& progress) {
    try {
        if (extended)
            extended_path(version, progress);
        else
            plain_path(version, progress);
    } catch (const std::exception& e) {
        fail_download(e, &progress);
    } catch (...) {
        fail_download(std::runtime_error("an error of unknown kind"), &progress);
    }
    guard_.reset();
}

void Upgrade::fail_download(const std::exception& e, Progress* progress) {
    if (progress) progress->set(&Progress::error_flag);
    error_flag_ = true;
    // A native drive was given the new product version before the download: it must not
    // claim a version it does not run. The version written back is the one it had before the
    // upgrade began, also when an earlier run wrote the new one.
    std::string version_note;
    if (version_written_) {
        const std::string previous = journal_.original_product_version;
        try {
            (reopened_ ? *reopened_ : disk_).write_identify("product version", previous);
            version_note = "product version " + *version_written_ +
                           " was written before the download; " + previous + " written back";
        } catch (const std::exception& restore) {
            version_note = "product version " + *version_written_ +
                           " was written before the download; writing " + previous +
                           " back failed: " + restore.what();
        }
    }
    std::vector<std::string> notes;
    if (!version_note.empty()) notes.push_back(version_note);
    if (journal_file_)
        notes.push_back("journal: " + journal_file_->path().string() +
                        " is kept; run upgrade again to finish the upgrade");
    if (progress) progress->bar.close();
    console_.alert("Upgrade failed(" + std::string(e.what()) + ")!");
    record_failure(e, notes);
}

// Once the first command that changes the drive is sent, an interrupt must not cut the
// download short; the guard stands until the download task has ended, failure included.
void Upgrade::protect_download() {
    if (!guard_) guard_.emplace([this] { console_.warn(UPGRADE_NO_INTERRUPT); });
}

void Upgrade::plain_path(const std::string& version, Progress& progress) {
    const bool hot_plug = disk_.base().driver.traits().hot_plug;
    step("port name");
    const std::optional<std::string> port = disk_.get_port_name();
    read_tables(disk_);

    if (!version.empty() && !hot_plug) write_version_before_download(version);
    step("firmware download");
    protect_download();
    download(disk_);
    version_written_.reset();
    journal_.complete(journal_step::downloaded);
    save_journal();
    clock().sleep_for(PLAIN_WAIT_S);
    // A rerun gives back what an interrupted run may have lost.
    after_download(disk_.base(), port, version, resumed_ && keep_bbt_, progress);
}

void Upgrade::extended_path(const std::string& version, Progress& progress) {
    const bool keep = keep_bbt_;
    step("working session");
    std::unique_ptr<UserSession> working = DiskUser(disk_name_);
    const bool hot_plug = working->base().driver.traits().hot_plug;
    step("port name");
    const std::optional<std::string> port = working->get_port_name();

    std::uint64_t blocks = 0;
    if (journal_.done(journal_step::formatted)) {
        // An earlier run formatted the drive: the download is what is left.
        step("device configuration");
        blocks = checked_block_count(working->read_device_configuration_info().block_number);
        protect_download();
    } else {
        step("bad block table before the format");
        const Record saved = working->read_total_bbt();
        step("device configuration");
        blocks = checked_block_count(working->read_device_configuration_info().block_number);
        if (!journal_.done(journal_step::tables)) {
            journal_.bad_blocks = table_blocks(saved);
            step("P/E table before the format");
            journal_.pec = working->read_pec_table();
            journal_.complete(journal_step::tables);
            save_journal();
        }

        step("P/E table save");
        protect_download();
        working->save_pec_table();
        journal_.complete(journal_step::pec_saved);
        save_journal();
        if (hot_plug && keep) {
            // The table after the counts were saved: a block it adds is restored as well.
            step("bad block table after the P/E table save");
            for (const BadBlockMark& b : table_blocks(working->read_total_bbt()))
                if (std::find(journal_.bad_blocks.begin(), journal_.bad_blocks.end(), b) ==
                    journal_.bad_blocks.end())
                    journal_.bad_blocks.push_back(b);
            save_journal();
        }
        step("low-level format");
        working->low_level_format(keep);
        journal_.complete(journal_step::formatted);
        save_journal();
    }
    if (!version.empty() && !hot_plug) write_version_before_download(version);
    step("firmware download");
    download(*working);
    version_written_.reset();
    journal_.complete(journal_step::downloaded);
    save_journal();

    clock().sleep_for(static_cast<double>(extended_wait_seconds(blocks, disk_.base().driver.bus)));
    after_download(working->base(), port, version, keep, progress);
}

void Upgrade::write_version_before_download(const std::string& version) {
    step("product version write before the download");
    protect_download();
    // Set first: a write that failed half-way is written back as well.
    version_written_ = version;
    (reopened_ ? *reopened_ : disk_).write_identify("product version", version);
    journal_.complete(journal_step::version_before);
    save_journal();
}

// The download of the image. A native NVMe drive that refuses the very first segment may
// still hold part of an image from an earlier run that was cut short (it answers Overlapping
// Range): a controller reset makes it drop that part, and the download starts again, once.
// Where the system offers no controller reset, the upgrade stops before anything else is sent.
void Upgrade::download(UserSession& session) {
    bool sent_any = false;
    try {
        session.download_microcode(image_, [&](std::size_t) { sent_any = true; });
        return;
    } catch (const report_coded_error& e) {
        if (session.base().driver.bus != BusType::NVME || sent_any ||
            dynamic_cast<const report_encrypter_error*>(&e))
            throw;
        step("controller reset");
        const std::optional<int> reset = DeviceDriver(disk_name_).reset();
        if (!reset || *reset != 0)
            throw report_tool_error(std::string("the drive refused the first segment of the "
                                                "image (") +
                                    e.what() +
                                    "); it may hold part of an image from an earlier run: "
                                    "restart the computer, then run upgrade again");
    }
    // The reset closed the vendor session's unlock: what follows goes through a new one.
    step("session after the controller reset");
    reopened_ = DiskUser(disk_name_);
    step("firmware download after the controller reset");
    reopened_->download_microcode(image_);
}

// What follows the download's fixed wait on both paths. A native NVMe drive runs its new
// firmware after a restart; a hot-plug drive is reset when it sits behind the bridge, then
// searched for, given back its bad blocks (`restore`) and its product version. "Succeeded"
// follows only once the drive shows the upgrade complete.
void Upgrade::after_download(DiskBase& facade, const std::optional<std::string>& port,
                             const std::string& version, bool restore, Progress& progress) {
    const BusTraits& bus = facade.driver.traits();
    if (!bus.hot_plug) {
        clock().sleep_for(NVME_RESTART_WAIT_S);
        step("check before the restart");
        verify();
        if (compatibility_) {
            if (journal_file_) journal_file_->remove();
        } else {
            // The new firmware may start from another bad block table: the rerun after the
            // restart gives the drive back its table and checks the upgrade.
            journal_kept_ = journal_file_.has_value();
        }
        progress.set(&Progress::reboot);
        clock().sleep_for(FINAL_WAIT_S);
        return;
    }
    bool reset_taken = true;
    if (bus.tunnelled) {
        step("bridge reset");
        reset_taken = reset_bridge(facade);
        if (reset_taken) clock().sleep_for(BRIDGE_RESET_WAIT_S);
    }
    step("search for the drive");
    if (!find_drive_again(port))
        throw report_tool_error(
            "the drive did not come back after the download: connect it again or restart the "
            "computer, then run upgrade again to finish the upgrade");
    {
        step("firmware check");
        std::unique_ptr<UserSession> session = DiskUser(disk_name_);
        if (!reset_taken && session->firmware_version == journal_.original_firmware_version)
            throw report_tool_error(
                "the bridge did not reset the drive, which still runs firmware " +
                session->firmware_version +
                ": disconnect the drive and connect it again, then run "
                "upgrade again to finish the upgrade");
        journal_.new_firmware_version = session->firmware_version;
        journal_.complete(journal_step::back);
        save_journal();
        if (restore) {
            step("bad block table restore");
            restore_bad_blocks(*session, resumed_);
            journal_.complete(journal_step::restored);
            save_journal();
        }
    }
    if (!version.empty()) {
        write_version_through_new_session(version);
        journal_.complete(journal_step::version_after);
        save_journal();
    }
    step("check");
    verify();
    if (journal_file_) journal_file_->remove();
    progress.set(&Progress::finish);
    clock().sleep_for(FINAL_WAIT_S);
}

// The drive as a new session finds it must show the upgrade complete: the target's product
// version, every bad block it had before (unless the table was to be cleared), P/E counts not
// below the ones it had.
void Upgrade::verify() {
    std::unique_ptr<UserSession> session = DiskUser(disk_name_);
    std::vector<std::string> problems;
    if (!journal_.product_version.empty() &&
        trimmed(session->product_version) != trimmed(journal_.product_version))
        problems.push_back("carries product version " + session->product_version + ", not " +
                           journal_.product_version);
    if (keep_bbt_ && !journal_.bad_blocks.empty()) {
        const std::size_t missing =
            missing_blocks(journal_.bad_blocks, session->read_total_bbt()).size();
        if (missing)
            problems.push_back(
                fmt::format("lacks {} of the {} bad blocks its table held before the upgrade",
                            missing, journal_.bad_blocks.size()));
    }
    if (!journal_.pec.empty()) {
        const std::vector<std::uint16_t> pec = session->read_pec_table();
        if (pec.size() != journal_.pec.size()) {
            problems.push_back(fmt::format("has a P/E table of {} blocks where it had {}",
                                           pec.size(), journal_.pec.size()));
        } else {
            std::size_t below = 0;
            for (std::size_t i = 0; i < pec.size(); ++i)
                if (pec[i] < journal_.pec[i]) ++below;
            if (below)
                problems.push_back(
                    fmt::format("counts fewer program/erase cycles than before the upgrade "
                                "on {} blocks",
                                below));
        }
    }
    if (problems.empty()) return;
    std::string text = "the upgrade is not complete: the drive";
    for (std::size_t i = 0; i < problems.size(); ++i)
        text += (i ? "; it " : " ") + problems[i];
    throw report_tool_error(text + ". Run upgrade again to finish it");
}

// A rerun on a drive that already runs the new firmware: the bad blocks still missing and the
// product version, then the check. No image is needed and nothing is downloaded or formatted.
void Upgrade::finish_resumed() {
    compatibility_ = !journal_.extended;
    keep_bbt_ = journal_.keep_bbt;
    try {
        protect_download();
        if (keep_bbt_) {
            step("bad block table restore");
            restore_bad_blocks(disk_, true);
            journal_.complete(journal_step::restored);
            save_journal();
        }
        if (!journal_.product_version.empty() &&
            trimmed(disk_.product_version) != trimmed(journal_.product_version)) {
            step("product version write");
            disk_.write_identify("product version", journal_.product_version);
            journal_.complete(journal_step::version_after);
            save_journal();
        }
        step("check");
        verify();
        journal_file_->remove();
        finish_ = true;
        console_.line("Upgrade succeeded!");
    } catch (const std::exception& e) {
        fail_download(e, nullptr);
    }
    guard_.reset();
}

bool Upgrade::name_passes(const std::string& name) {
    try {
        DiskBase base(name);
        const Record identify = base.read_identify();
        const Value* serial = identify.find(std::string("serial number"));
        if (!serial || !serial->is_text() || serial->as_text() != disk_.serial_number) return false;
    } catch (const std::exception&) {
        return false;
    }
    disk_name_ = name;
    return true;
}

bool Upgrade::find_drive_again(const std::optional<std::string>& port) {
    const std::string scan_port = port.value_or("*");
    scan_device(scan_port);
    if (name_passes(disk_name_)) return true;
    for (int round = 0; round < SEARCH_ROUNDS; ++round) {
        clock().sleep_for(SEARCH_ROUND_WAIT_S);
        scan_device(scan_port);
        if (name_passes(disk_name_)) return true;
        std::vector<std::string> disks;
        try {
            disks = list_disks();
        } catch (const std::exception&) {
            continue;
        }
        const std::string previous = disk_name_;
        for (const std::string& name : disks)
            if (name != previous && name_passes(name)) return true;
    }
    return false;
}

// The blocks of the journal's table that the drive's table lacks, marked again; the flush on
// the last one. A rerun (`flush_always`) flushes also when nothing is missing: marks that an
// earlier run sent without a flush may still sit in the drive's memory only.
void Upgrade::restore_bad_blocks(UserSession& session, bool flush_always) {
    const Record current = session.read_total_bbt();
    const std::vector<BadBlockMark> marks = bad_blocks_to_restore(journal_.bad_blocks, current);
    // Every block must be addressable before the first mark: a list that fails half-way
    // leaves the drive with some of its bad blocks back and the others lost.
    step("bad block table check");
    for (const BadBlockMark& m : marks)
        session.check_bad_block(m.die, m.plane, m.block);
    for (std::size_t i = 0; i < marks.size(); ++i) {
        const BadBlockMark& m = marks[i];
        step(fmt::format("bad block mark (die {}, plane {}, block {})", m.die, m.plane, m.block));
        session.mark_bad_block(m.die, m.plane, m.block, i + 1 == marks.size());
    }
    if (marks.empty() && flush_always && !journal_.bad_blocks.empty()) {
        const BadBlockMark& m = journal_.bad_blocks.back();
        session.check_bad_block(m.die, m.plane, m.block);
        step("bad block table flush");
        session.mark_bad_block(m.die, m.plane, m.block, true);
    }
}

void Upgrade::write_version_through_new_session(const std::string& version) {
    step("product version write after the download");
    std::unique_ptr<UserSession> session = DiskUser(disk_name_);
    session->write_identify("product version", version);
}

void Upgrade::record_failure(const std::exception& e, const std::vector<std::string>& notes) {
    // What went wrong and where; never a key, a password or a buffer. The message may quote a
    // drive or a bundle: the log is read in a terminal too, so it is escaped as the console's.
    std::string record = local_time_text() + " upgrade failed\n" + "  kind: " + kind_of(e) + "\n" +
                         "  message: " + terminal_text(e.what()) + "\n" +
                         "  where: " + (where_.empty() ? "download" : where_) + " (device " +
                         terminal_text(disk_name_) + ")\n";
    for (const std::string& note : notes)
        record += "  " + terminal_text(note) + "\n";
    const std::filesystem::path log = options_.work_dir / "error.txt";
    try {
        append_regular_file(log, record);
    } catch (const std::exception& failure) {
        // A record that cannot be kept is shown rather than lost.
        console_.error_line(std::string("the failure record could not be written to error.txt (") +
                            failure.what() + "); it follows:");
        record.pop_back();
        console_.error_lines(record);
    }
}

}  // namespace ssd
