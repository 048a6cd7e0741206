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

#include <fmt/format.h>

#include "cli/bundles/base64.hpp"
#include "core/clock.hpp"
#include "core/regular_file.hpp"
#include "core/text.hpp"
#include "disk/calls/errors.hpp"
#include "disk/disk_base.hpp"
#include "disk/disk_driver.hpp"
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

[[noreturn]] void bad_table(const char* what, const char* problem) {
    throw report_tool_error(std::string("bad block table: a ") + what + " " + problem);
}

std::uint64_t table_number(const Integer& i, const char* what) {
    if (i.negative() || i.magnitude() > UINT64_MAX) bad_table(what, "is out of range");
    return static_cast<std::uint64_t>(i.magnitude());
}

std::uint64_t key_number(const Key& key, const char* what) {
    const Integer* i = std::get_if<Integer>(&key);
    if (!i) bad_table(what, "is not a number");
    return table_number(*i, what);
}

std::uint64_t value_number(const Value& v, const char* what) {
    if (!v.is_int()) bad_table(what, "is not a number");
    return table_number(v.as_int(), what);
}

const Record& record_of(const Value& v, const char* what) {
    if (!v.is_record()) bad_table(what, "is not a table");
    return v.as_record();
}

const List& list_of(const Value& v) {
    if (!v.is_list()) bad_table("plane", "holds no block list");
    return v.as_list();
}

// The entries of a die or plane table in descending numeric key order.
std::vector<std::pair<std::uint64_t, const Value*>> descending(const Record& r, const char* what) {
    std::vector<std::pair<std::uint64_t, const Value*>> out;
    for (const auto& [key, value] : r)
        out.emplace_back(key_number(key, what), &value);
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    return out;
}

// Every (die, plane) of a table with the blocks it lists, read once: the tables come from the
// drive and may list many blocks.
std::map<std::pair<std::uint64_t, std::uint64_t>, std::set<std::uint64_t>> index_table(
    const Record& table) {
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::set<std::uint64_t>> index;
    for (const auto& [dkey, dvalue] : table) {
        const std::uint64_t die = key_number(dkey, "die");
        for (const auto& [pkey, pvalue] : record_of(dvalue, "die")) {
            std::set<std::uint64_t>& blocks = index[{die, key_number(pkey, "plane")}];
            for (const Value& b : list_of(pvalue))
                blocks.insert(value_number(b, "block"));
        }
    }
    return index;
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

std::vector<BadBlockMark> bad_blocks_to_restore(const Record& saved, const Record& current) {
    const auto present = index_table(current);
    const std::set<std::uint64_t> none;
    std::vector<BadBlockMark> marks;
    for (const auto& [die, die_value] : descending(saved, "die")) {
        for (const auto& [plane, plane_value] : descending(record_of(*die_value, "die"), "plane")) {
            const auto found = present.find({die, plane});
            const std::set<std::uint64_t>& kept = found == present.end() ? none : found->second;
            for (const Value& b : list_of(*plane_value)) {
                const std::uint64_t block = value_number(b, "block");
                if (!kept.contains(block)) marks.push_back({die, plane, block});
            }
        }
    }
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

Upgrade::Upgrade(UserSession& disk, const FirmwareRecords& records, const std::string& device,
                 Console& console, UpgradeOptions options)
    : disk_(disk), disk_name_(device), console_(console), options_(std::move(options)) {
    run(records);
}

void Upgrade::run(const FirmwareRecords& records) {
    std::error_code ignored;
    std::filesystem::create_directories(options_.work_dir / "fwb", ignored);

    // The identity of the drive; the configuration record is the first device command.
    const USER_DEVICE_INFO configuration = disk_.read_device_configuration_info();
    const std::string board = board_config_text(configuration);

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

    const CompatibilityDecision decision = decide_compatibility(
        record.rule_count(), [&](std::size_t i) { return record.rule(i); }, disk_.firmware_version);
    compatibility_ = decision.compatible;
    keep_bbt_ = decision.keep_bbt;
    if (!compatibility_) {
        // The extended path waits for the format by the drive's block count: a count no drive
        // has would hold the download (and Ctrl-C) for years.
        checked_block_count(configuration.block_number);
        // The clear-table notice runs on from the warning, on the same line.
        console_.warn(std::string(UPGRADE_COMPATIBILITY_WARNING) +
                      (keep_bbt_ ? "" : UPGRADE_BBT_CLEARED));
    }

    try {
        image_ = record.decode_image();
    } catch (const base64_error& e) {
        throw report_tool_error(record.where() + ": \"file binary\" is " + e.what());
    }
    if (image_.empty()) throw report_tool_error(record.where() + " holds an empty image");

    console_.line(fmt::format("Current Product Version:{}        Upgrade Product Version:{}",
                              disk_.product_version, record.product_version()));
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
}

void Upgrade::download_task(const std::string& version, bool extended, Progress& progress) {
    try {
        if (extended)
            extended_path(version, progress);
        else
            plain_path(version, progress);
    } catch (const std::exception& e) {
        fail_download(e, progress);
    } catch (...) {
        fail_download(std::runtime_error("an error of unknown kind"), progress);
    }
    guard_.reset();
}

void Upgrade::fail_download(const std::exception& e, Progress& progress) {
    progress.set(&Progress::error_flag);
    // A native drive was given the new product version before the download: it must not
    // claim a version it does not run.
    std::string version_note;
    if (version_written_) {
        const std::string previous = disk_.product_version;
        try {
            disk_.write_identify("product version", previous);
            version_note = "product version " + *version_written_ +
                           " was written before the download; " + previous + " written back";
        } catch (const std::exception& restore) {
            version_note = "product version " + *version_written_ +
                           " was written before the download; writing " + previous +
                           " back failed: " + restore.what();
        }
    }
    progress.bar.close();
    console_.alert("Upgrade failed(" + std::string(e.what()) + ")!");
    record_failure(e, version_note);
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

    if (!version.empty() && !hot_plug) write_version_before_download(version);
    step("firmware download");
    protect_download();
    disk_.download_microcode(image_);
    version_written_.reset();
    clock().sleep_for(PLAIN_WAIT_S);
    after_download(disk_.base(), port, version, nullptr, progress);
}

void Upgrade::extended_path(const std::string& version, Progress& progress) {
    const bool keep = keep_bbt_;
    step("working session");
    std::unique_ptr<UserSession> working = DiskUser(disk_name_);
    const bool hot_plug = working->base().driver.traits().hot_plug;
    step("port name");
    const std::optional<std::string> port = working->get_port_name();

    step("bad block table before the format");
    Record saved = working->read_total_bbt();
    step("device configuration");
    const std::uint64_t blocks =
        checked_block_count(working->read_device_configuration_info().block_number);

    step("P/E table save");
    protect_download();
    working->save_pec_table();
    if (hot_plug && keep) {
        step("bad block table after the P/E table save");
        saved = working->read_total_bbt();
    }
    step("low-level format");
    working->low_level_format(keep);
    if (!version.empty() && !hot_plug) write_version_before_download(version);
    step("firmware download");
    working->download_microcode(image_);
    version_written_.reset();

    clock().sleep_for(static_cast<double>(extended_wait_seconds(blocks, disk_.base().driver.bus)));
    after_download(working->base(), port, version, keep ? &saved : nullptr, progress);
}

void Upgrade::write_version_before_download(const std::string& version) {
    step("product version write before the download");
    protect_download();
    // Set first: a write that failed half-way is written back as well.
    version_written_ = version;
    disk_.write_identify("product version", version);
}

// What follows the download's fixed wait on both paths. A native NVMe drive runs its new
// firmware after a restart; a hot-plug drive is reset when it sits behind the bridge, then
// searched for, given back its bad blocks (`restore`) and its product version.
void Upgrade::after_download(DiskBase& facade, const std::optional<std::string>& port,
                             const std::string& version, const Record* restore,
                             Progress& progress) {
    const BusTraits& bus = facade.driver.traits();
    if (!bus.hot_plug) {
        clock().sleep_for(NVME_RESTART_WAIT_S);
        progress.set(&Progress::reboot);
        clock().sleep_for(FINAL_WAIT_S);
        return;
    }
    if (bus.tunnelled) {
        step("bridge reset");
        if (reset_bridge(facade)) clock().sleep_for(BRIDGE_RESET_WAIT_S);
    }
    step("search for the drive");
    if (find_drive_again(port)) {
        if (restore) {
            step("bad block table restore");
            restore_bad_blocks(*restore);
        }
        if (!version.empty()) write_version_through_new_session(version);
        progress.set(&Progress::finish);
    } else {
        progress.set(&Progress::reboot);
    }
    clock().sleep_for(FINAL_WAIT_S);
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

void Upgrade::restore_bad_blocks(const Record& saved) {
    // The drive has been reset since the first session unlocked it, and may have come back
    // under another name: the marks go through the session that reads the current table.
    std::unique_ptr<UserSession> session = DiskUser(disk_name_);
    const Record current = session->read_total_bbt();
    const std::vector<BadBlockMark> marks = bad_blocks_to_restore(saved, current);
    // Every block must be addressable before the first mark: a list that fails half-way
    // leaves the drive with some of its bad blocks back and the others lost.
    step("bad block table check");
    for (const BadBlockMark& m : marks)
        session->check_bad_block(m.die, m.plane, m.block);
    for (std::size_t i = 0; i < marks.size(); ++i) {
        const BadBlockMark& m = marks[i];
        step(fmt::format("bad block mark (die {}, plane {}, block {})", m.die, m.plane, m.block));
        session->mark_bad_block(m.die, m.plane, m.block, i + 1 == marks.size());
    }
}

void Upgrade::write_version_through_new_session(const std::string& version) {
    step("product version write after the download");
    std::unique_ptr<UserSession> session = DiskUser(disk_name_);
    session->write_identify("product version", version);
}

void Upgrade::record_failure(const std::exception& e, const std::string& version_note) {
    // What went wrong and where; never a key, a password or a buffer. The message may quote a
    // drive or a bundle: the log is read in a terminal too, so it is escaped as the console's.
    std::string record = local_time_text() + " upgrade failed\n" + "  kind: " + kind_of(e) + "\n" +
                         "  message: " + terminal_text(e.what()) + "\n" +
                         "  where: " + (where_.empty() ? "download" : where_) + " (device " +
                         terminal_text(disk_name_) + ")\n";
    if (!version_note.empty()) record += "  " + terminal_text(version_note) + "\n";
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
