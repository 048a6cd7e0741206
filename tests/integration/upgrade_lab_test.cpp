// The upgrade workflow against the lab's drives through the whole stack, with an instant
// clock: the waits of both tasks, what reached the drive, where the drive was found again and
// what the user was told.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/bundles/base64.hpp"
#include "cli/bundles/gather.hpp"
#include "cli/upgrade/upgrade.hpp"
#include "core/lab_firmware_image.hpp"
#include "core/settings.hpp"
#include "disk/projects/disk_user.hpp"
#include "lab/firmware/nvme_family_firmware.hpp"
#include "lab/scenario_json.hpp"
#include "tests/cli/bundles/bundle_fixture.hpp"
#include "tests/integration/lab_stack.hpp"

namespace ssd::test {
namespace {

// Never sleeps; keeps the waits of the thread that started the workflow apart from the
// progress task's.
class TwoTaskClock : public Clock {
  public:
    explicit TwoTaskClock(std::thread::id main) : main_(main) {}
    double now() override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    void sleep_for(double s) override {
        std::lock_guard lock(mutex_);
        now_ += s;
        (std::this_thread::get_id() == main_ ? main_waits : progress_waits).push_back(s);
    }
    std::vector<double> main_waits, progress_waits;

  private:
    std::thread::id main_;
    std::mutex mutex_;
    double now_ = 0;
};

struct Bundle {
    std::string product_version = "P2.0.0";
    std::string image_version = "N1FW0200";
    nlohmann::ordered_json rules;  // null: no "incompatilble files"
    std::string board;             // empty: the drive's own
};

const Bytes kPayload(3 * 65536 + 100, 0x5A);

// The bridge drive of `asm236x-moves` whose new firmware keeps the grown table: for tests of the
// plain path, whose bundle declares the transition compatible.
void keeps_table(lab::Scenario& s) {
    for (lab::DriveSpec& d : s.drives)
        if (d.id == "drive") d.firmware->activation_drops_grown_bad_blocks = false;
}

class UpgradeLab : public ::testing::TestWithParam<bool> {
  protected:
    void load(const std::string& scenario, const std::function<void(lab::Scenario&)>& change = {}) {
        lab::Scenario s = lab::load_builtin_scenario(scenario);
        if (change) change(s);
        release();
        // A new drive: no journal of an earlier case's drive of the same serial number.
        std::filesystem::remove_all(folder_ / "upgrade-journal");
        lab_ = std::make_unique<lab::Lab>(std::move(s));
        platform_ = std::make_unique<LabPlatform>(*lab_, windows());
        clock_ = std::make_unique<TwoTaskClock>(std::this_thread::get_id());
        use_clock_ = std::make_unique<ClockOverride>(*clock_);
        set_key_settings(KeySettings::load_file(lab_keys_path()));
    }
    void TearDown() override {
        release();
        set_key_settings(std::nullopt);
    }
    // Sessions first (they talk to the lab), then the overrides in the reverse of their order.
    void release() {
        result_.reset();
        session_.reset();
        use_clock_.reset();
        clock_.reset();
        platform_.reset();
        lab_.reset();
    }

    // A power cycle: the drives as they survive power loss, the host started afresh; the
    // working folder (bundles, journal, error.txt) stays.
    // `keep_faults` false: the faults were one-time events that the restart does not repeat.
    void power_cycle(bool keep_faults = true) {
        const std::filesystem::path state = folder_ / "lab-state.json";
        lab_->save_state(state);
        lab::Scenario s = lab_->scenario();
        if (!keep_faults)
            for (lab::DriveSpec& d : s.drives)
                d.faults.clear();
        result_.reset();
        session_.reset();
        platform_.reset();
        lab_ = std::make_unique<lab::Lab>(std::move(s), state);
        platform_ = std::make_unique<LabPlatform>(*lab_, windows());
        out_.str("");
        clock_->main_waits.clear();
        clock_->progress_waits.clear();
    }
    std::filesystem::path journal_folder() const { return folder_ / "upgrade-journal"; }
    bool journal_kept() const {
        return std::filesystem::exists(journal_folder()) &&
               !std::filesystem::is_empty(journal_folder());
    }

    bool windows() const { return GetParam(); }
    lab::LabDrive& drive() { return lab_->drive("drive"); }
    lab::NvmeFamilyFirmware& fw() { return *drive().family_firmware(); }
    std::string name() { return device_name(drive(), windows()); }

    nlohmann::ordered_json record_of(const Bundle& b) {
        nlohmann::ordered_json record =
            fw_record(b.board.empty() ? fw().spec().geometry.config_id : b.board, b.product_version,
                      "F1", base64_encode(lab_image::make(b.image_version, kPayload)));
        if (!b.rules.is_null()) record["incompatilble files"] = b.rules;
        return record;
    }
    // Runs the workflow on the drive with one bundle and `answer` on standard input.
    void upgrade(const Bundle& b, const std::string& answer = "yes\n") {
        upgrade_records(nlohmann::ordered_json::array({record_of(b)}), answer);
    }
    // The same with the bundle's records as given.
    void upgrade_records(const nlohmann::ordered_json& records,
                         const std::string& answer = "yes\n") {
        write_enciphered(folder_ / "fwb/one.fwb", bundle_json("0.0.1", records).dump(),
                         lab_fwb_key());
        const GatherResult gathered = gather_firmware_records(folder_ / "fwb", lab_fwb_key());
        ASSERT_FALSE(gathered.failure) << *gathered.failure;

        session_ = DiskUser(name());
        in_.str(answer);
        Console console(in_, out_, err_, colour_);
        result_ = std::make_unique<Upgrade>(*session_, gathered.records, name(), console,
                                            UpgradeOptions{folder_.path(), {}});
    }

    std::string out() const { return out_.str(); }
    // The product version the drive reports, without the blanks of its field.
    std::string product_version() {
        std::string v = drive().state().identity.firmware_rev;
        v.erase(v.find_last_not_of(' ') + 1);
        return v;
    }
    std::string error_txt() const {
        std::ifstream f(folder_ / "error.txt");
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    // Whether an image reached the drive: committed, or committed and activated.
    bool downloaded() { return fw().state().pending || fw().state().activations > 0; }
    void expect_progress_steps(double duration) {
        ASSERT_EQ(clock_->progress_waits.size(), 99u);
        for (double w : clock_->progress_waits)
            EXPECT_DOUBLE_EQ(w, duration / 100);
    }

    std::unique_ptr<lab::Lab> lab_;
    std::unique_ptr<LabPlatform> platform_;
    std::unique_ptr<TwoTaskClock> clock_;
    std::unique_ptr<ClockOverride> use_clock_;
    TempFolder folder_;
    std::istringstream in_;
    std::ostringstream out_, err_;
    std::unique_ptr<UserSession> session_;
    std::unique_ptr<Upgrade> result_;
    bool colour_ = false;
};

// The vendor commands the drive received, as feature words (code << 8 | sub), in order.
std::vector<std::uint16_t> vendor_features(const lab::LabDrive& d) {
    std::vector<std::uint16_t> out;
    for (const auto& e : d.nvme_log())
        if (e.opcode >= 0xF0 && e.opcode <= 0xF2)
            out.push_back(static_cast<std::uint16_t>(e.cdw[2] >> 16));
    return out;
}
constexpr std::uint16_t SAVE_PEC = 0x6200, FORMAT_KEEP = 0x0401, MARK = 0x7C00;

INSTANTIATE_TEST_SUITE_P(Systems, UpgradeLab, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Windows" : "Linux"; });

TEST_P(UpgradeLab, NativePlainPathWritesTheVersionFirstAndAsksForARestart) {
    load("nvme");
    upgrade({});
    EXPECT_EQ(clock_->main_waits, (std::vector<double>{12, 10, 1}));
    expect_progress_steps(12);
    EXPECT_TRUE(result_->reboot());
    EXPECT_FALSE(result_->finish());
    EXPECT_EQ(product_version(), "P2.0.0");
    EXPECT_NE(out().find("Current Product Version:P1.0.2        Upgrade Product Version:P2.0.0"),
              std::string::npos);
    EXPECT_NE(out().find("Progress: until about "), std::string::npos);
    EXPECT_NE(out().find("[#########################-------------------------] 50/100"),
              std::string::npos);
    EXPECT_NE(out().find("100/100\nUpgrade succeeded!Please restart your computer.\n"),
              std::string::npos)
        << out();
    // The image waits for the restart: committed, not yet running.
    EXPECT_TRUE(fw().state().pending);
    EXPECT_EQ(fw().state().pending_version, "N1FW0200");
}

TEST_P(UpgradeLab, VersionWrittenBeforeAFailedDownloadIsWrittenBack) {
    // The drive refuses the third download segment: it must not go on claiming the version
    // written before the download, which it does not run.
    load("nvme-refuses-segment");
    upgrade({});
    EXPECT_TRUE(result_->error());
    EXPECT_EQ(product_version(), "P1.0.2");
    const auto& log = drive().nvme_log();
    std::vector<std::string> version_writes;
    for (const auto& e : log)
        if (e.opcode == 0xF1 && (e.cdw[2] >> 16) == 0x0600)
            version_writes.emplace_back(e.data.begin(), e.data.begin() + 6);
    EXPECT_EQ(version_writes, (std::vector<std::string>{"P2.0.0", "P1.0.2"}));
    // Linux reports the drive's refusal; Windows's firmware download control fails with a
    // platform error (ERROR_IO_DEVICE).
    const std::string kind = windows() ? "report_driver_error" : "report_device_error";
    const std::string message =
        windows() ? "Drive report error(code: 1117)" : "Device report error(code: -2)";
    EXPECT_NE(out().find("\nUpgrade failed(" + message + ")!\n"), std::string::npos) << out();
    EXPECT_EQ(out().find("Upgrade succeeded"), std::string::npos);
    EXPECT_TRUE(clock_->main_waits.empty());
    const std::string record = error_txt();
    EXPECT_NE(record.find("kind: " + kind), std::string::npos) << record;
    EXPECT_NE(record.find("message: " + message), std::string::npos);
    EXPECT_NE(record.find("where: firmware download"), std::string::npos);
    EXPECT_NE(record.find("product version P2.0.0 was written before the download; P1.0.2 "
                          "written back"),
              std::string::npos)
        << record;
    EXPECT_FALSE(fw().state().pending);
}

TEST_P(UpgradeLab, BridgeDriveComesBackUnderAnotherName) {
    load("asm236x-moves", keeps_table);
    upgrade({});
    // 12 s after the download, 5 s after the bridge reset, one search round of 5 s (the drive
    // is back on the second rescan), 1 s at the end.
    EXPECT_EQ(clock_->main_waits, (std::vector<double>{12, 5, 5, 1}));
    expect_progress_steps(12);
    EXPECT_TRUE(result_->finish());
    EXPECT_EQ(result_->disk_name(), windows() ? "\\\\.\\PHYSICALDRIVE2" : "/dev/sdc");
    EXPECT_EQ(fw().state().firmware_version, "N1FW0200");
    // Written after the drive came back, through a session on the new name.
    EXPECT_EQ(product_version(), "P2.0.0");
    EXPECT_NE(out().find("100/100\nUpgrade succeeded!\n"), std::string::npos)
        << out() << error_txt();
}

TEST_P(UpgradeLab, EmptyProductVersionIsWrittenNowhere) {
    load("asm236x-moves", keeps_table);
    Bundle b;
    b.product_version = "";
    upgrade(b);
    EXPECT_TRUE(result_->finish());
    EXPECT_EQ(fw().state().firmware_version, "N1FW0200");
    EXPECT_EQ(product_version(), "P1.0.2");
}

// A bridge that does not take its reset leaves the old firmware running: nothing is restored
// against it and no new version is claimed; the journal stays, and once the drive has been
// powered again a rerun finishes the upgrade without downloading again.
TEST_P(UpgradeLab, BridgeResetFailingLeavesTheUpgradeToARerun) {
    load("asm236x-reset-fails");
    upgrade({});
    // The driver repeats the reset 45 times, 2 s apart; then no 5 s wait and the drive, never
    // reset, answers at once under its old name.
    std::vector<double> expected{12};
    expected.insert(expected.end(), 44, 2.0);
    EXPECT_EQ(clock_->main_waits, expected);
    EXPECT_TRUE(result_->error());
    EXPECT_NE(out().find("Upgrade failed(Tool report error(the bridge did not reset the drive, "
                         "which still runs firmware "),
              std::string::npos)
        << out();
    EXPECT_NE(out().find(": disconnect the drive and connect it again, then run upgrade again to "
                         "finish the upgrade))!"),
              std::string::npos);
    EXPECT_EQ(out().find("Upgrade succeeded"), std::string::npos);
    EXPECT_EQ(product_version(), "P1.0.2");
    EXPECT_TRUE(journal_kept());

    power_cycle();
    const auto segments_before = drive().counters().nvme_by_opcode[0x11];
    upgrade({});
    EXPECT_NE(out().find("An unfinished upgrade of this drive to product version P2.0.0 is "
                         "resumed"),
              std::string::npos)
        << out();
    EXPECT_NE(out().find("Upgrade succeeded!\n"), std::string::npos) << out();
    EXPECT_EQ(drive().counters().nvme_by_opcode[0x11], segments_before);
    EXPECT_EQ(fw().state().firmware_version, "N1FW0200");
    EXPECT_EQ(product_version(), "P2.0.0");
    EXPECT_FALSE(journal_kept());
}

// A drive that never comes back cannot be checked: the run ends failed, not "succeeded", and
// the rerun after the restart finishes it.
TEST_P(UpgradeLab, DriveThatNeverComesBackIsFinishedByTheRerun) {
    load("asm236x-never-returns");
    upgrade({});
    std::vector<double> expected{12, 5};
    expected.insert(expected.end(), 10, 5.0);
    EXPECT_EQ(clock_->main_waits, expected);
    EXPECT_TRUE(result_->error());
    EXPECT_NE(out().find("Upgrade failed(Tool report error(the drive did not come back after the "
                         "download: connect it again or restart the computer, then run upgrade "
                         "again to finish the upgrade))!"),
              std::string::npos)
        << out();
    EXPECT_EQ(out().find("Upgrade succeeded"), std::string::npos);
    EXPECT_EQ(product_version(), "P1.0.2");

    power_cycle();
    upgrade({});
    EXPECT_NE(out().find("Upgrade succeeded!\n"), std::string::npos) << out();
    EXPECT_EQ(product_version(), "P2.0.0");
    EXPECT_FALSE(journal_kept());
}

// A 1,000-block bridge drive whose new firmware starts from the factory bad-block table.
void thousand_blocks(lab::Scenario& s) {
    for (lab::DriveSpec& d : s.drives) {
        if (d.id != "drive") continue;
        d.firmware->geometry.block_number = 1000;
        d.firmware->grown_bad_blocks = {{0, 1, 17}, {3, 0, 41}, {5, 1, 60}};
        d.firmware->generated_grown_bad_blocks.reset();
    }
}

TEST_P(UpgradeLab, ExtendedPathKeepingTheTableMarksTheLostBlocksAgain) {
    load("asm236x-moves", thousand_blocks);
    Bundle b;
    b.rules = nlohmann::ordered_json::parse(R"([{"from": "N1FW0000", "to": "N1FW0199"}])");
    upgrade(b);
    // floor(35 x 1000 / 1000) + 10 + 40 = 85 s after the download, on the bar too.
    EXPECT_EQ(clock_->main_waits, (std::vector<double>{85, 5, 5, 1}));
    expect_progress_steps(85);
    EXPECT_TRUE(result_->finish());
    EXPECT_NE(out().find("There is compatibility problem"), std::string::npos);
    EXPECT_EQ(out().find("The BBT will be cleared."), std::string::npos);
    EXPECT_EQ(fw().state().formats, 1u);
    // Dies in descending order, flush on the last mark only.
    const auto& marks = fw().marks();
    ASSERT_EQ(marks.size(), 3u);
    EXPECT_EQ(marks[0].block, (lab::BadBlock{5, 1, 60}));
    EXPECT_EQ(marks[1].block, (lab::BadBlock{3, 0, 41}));
    EXPECT_EQ(marks[2].block, (lab::BadBlock{0, 1, 17}));
    EXPECT_FALSE(marks[0].flush);
    EXPECT_FALSE(marks[1].flush);
    EXPECT_TRUE(marks[2].flush);
    EXPECT_EQ(fw().state().unflushed, 0u);
    EXPECT_EQ(product_version(), "P2.0.0");
}

TEST_P(UpgradeLab, ExtendedPathClearingTheTableMarksNothing) {
    load("asm236x-moves", thousand_blocks);
    Bundle b;
    b.rules = nlohmann::ordered_json::parse(
        R"([{"from": "N1FW0000", "to": "N1FW0199"}, {"from": "00000000", "to": "FFFFFFFF"}])");
    upgrade(b);
    EXPECT_NE(out().find(std::string(UPGRADE_COMPATIBILITY_WARNING) + "The BBT will be cleared.\n"),
              std::string::npos);
    EXPECT_TRUE(result_->finish());
    EXPECT_TRUE(fw().marks().empty());
    EXPECT_TRUE(fw().state().grown_bad_blocks.empty());
}

// The new firmware of this native drive starts from the factory table: the run ends with the
// restart, and the rerun after it gives the drive back every grown block.
TEST_P(UpgradeLab, ExtendedPathOnNativeNvmeIsFinishedAfterTheRestart) {
    load("nvme", [](lab::Scenario& s) {
        lab::DriveSpec& d = s.drives[1];
        d.firmware->grown_bad_blocks = {{0, 1, 17}, {3, 0, 41}, {5, 1, 60}};
        d.firmware->generated_grown_bad_blocks.reset();
        d.firmware->activation_drops_grown_bad_blocks = true;
    });
    const std::vector<std::uint16_t> pec_before = fw().state().pec;
    Bundle b;
    b.rules = nlohmann::ordered_json::parse(R"([{"from": "N1FW0000", "to": "N1FW0199"}])");
    upgrade(b);
    // 2,048 blocks: floor(71.68) + 10 + 40 = 121 s; then the restart waits.
    EXPECT_EQ(clock_->main_waits, (std::vector<double>{121, 10, 1}));
    expect_progress_steps(121);
    EXPECT_TRUE(result_->reboot());
    EXPECT_EQ(fw().state().formats, 1u);
    EXPECT_TRUE(fw().marks().empty());
    EXPECT_EQ(product_version(), "P2.0.0");
    EXPECT_NE(out().find("Upgrade succeeded!Please restart your computer.\n" +
                         std::string(UPGRADE_RUN_AGAIN) + "\n"),
              std::string::npos)
        << out();
    EXPECT_TRUE(journal_kept());

    // The restart: the new firmware runs, without the grown blocks.
    power_cycle();
    ASSERT_EQ(fw().state().firmware_version, "N1FW0200");
    ASSERT_TRUE(fw().state().grown_bad_blocks.empty());
    upgrade(b);
    EXPECT_NE(out().find("Upgrade succeeded!\n"), std::string::npos) << out();
    EXPECT_EQ(out().find("Please check the fw information"), std::string::npos) << out();
    EXPECT_EQ(fw().state().formats, 1u);
    EXPECT_EQ(fw().state().grown_bad_blocks,
              (std::vector<lab::BadBlock>{{5, 1, 60}, {3, 0, 41}, {0, 1, 17}}));
    EXPECT_EQ(fw().state().unflushed, 0u);
    for (std::size_t i = 0; i < pec_before.size(); ++i)
        ASSERT_GE(fw().state().pec[i], pec_before[i]) << "block " << i;
    EXPECT_FALSE(journal_kept());
}

// A download cut short leaves part of an image in a native drive, which then refuses the first
// segment of the next one (Overlapping Range). The rerun resets the controller and downloads
// again where the system can (Linux); on Windows it stops and asks for a restart, after which
// the rerun finishes. The product version written back after a failure is always the one the
// drive had before the upgrade, never one an earlier run wrote.
TEST_P(UpgradeLab, ARerunAfterADownloadCutShortFinishesIt) {
    load("nvme", [](lab::Scenario& s) {
        lab::FaultMatch segment;
        segment.nvme_opcode = 0x11;
        s.drives[1].faults.push_back(lab::platform_error_fault(segment, 1, 10));
    });
    upgrade({});
    ASSERT_TRUE(result_->error()) << out();
    EXPECT_FALSE(fw().state().pending);
    // As a run killed after its version write leaves the drive.
    drive().state().identity.firmware_rev = "P2.0.0";

    upgrade({});
    EXPECT_NE(out().find("An unfinished upgrade of this drive"), std::string::npos) << out();
    if (windows()) {
        EXPECT_NE(out().find("it may hold part of an image from an earlier run: restart the "
                             "computer, then run upgrade again"),
                  std::string::npos)
            << out();
        EXPECT_EQ(product_version(), "P1.0.2");
        EXPECT_NE(error_txt().find("P1.0.2 written back"), std::string::npos) << error_txt();
        power_cycle(false);
        upgrade({});
    }
    EXPECT_TRUE(result_->reboot()) << out();
    EXPECT_EQ(fw().state().pending_version, "N1FW0200");
    EXPECT_EQ(product_version(), "P2.0.0");
    EXPECT_FALSE(journal_kept());
}

// "Succeeded" only once the drive shows the upgrade complete: a plain upgrade whose firmware
// came back without the grown blocks fails by name, and the rerun gives them back.
TEST_P(UpgradeLab, ALostTableIsAFailureThatTheRerunMends) {
    load("asm236x-moves", thousand_blocks);
    upgrade({});
    EXPECT_TRUE(result_->error());
    EXPECT_NE(out().find("Upgrade failed(Tool report error(the upgrade is not complete: the "
                         "drive lacks 3 of the "),
              std::string::npos)
        << out();
    EXPECT_EQ(out().find("Upgrade succeeded"), std::string::npos);
    EXPECT_NE(error_txt().find("where: check"), std::string::npos);
    EXPECT_TRUE(journal_kept());
    out_.str("");
    upgrade({});
    EXPECT_NE(out().find("Upgrade succeeded!\n"), std::string::npos) << out();
    EXPECT_EQ(fw().state().grown_bad_blocks.size(), 3u);
    EXPECT_FALSE(journal_kept());
}

// The journal is written before the drive is touched: an upgrade that formats is not started
// without one; a plain one goes on, warned.
TEST_P(UpgradeLab, AJournalThatCannotBeWrittenStopsTheExtendedPathBeforeTheDrive) {
    for (const bool extended : {true, false}) {
        SCOPED_TRACE(extended ? "extended" : "plain");
        load("nvme");
        std::filesystem::remove_all(journal_folder());
        std::ofstream(journal_folder()) << "a file where the folder should be";
        out_.str("");
        Bundle b;
        if (extended)
            b.rules = nlohmann::ordered_json::parse(R"([{"from": "N1FW0000", "to": "N1FW0199"}])");
        upgrade(b);
        EXPECT_NE(out().find("The upgrade journal cannot be written ("), std::string::npos)
            << out();
        EXPECT_EQ(downloaded(), !extended);
        EXPECT_EQ(fw().state().formats, 0u);
        EXPECT_EQ(product_version(), extended ? "P1.0.2" : "P2.0.0");
        std::filesystem::remove(journal_folder());
    }
}

// An unfinished upgrade to another image is finished first: nothing is sent for the new one.
TEST_P(UpgradeLab, AnUnfinishedUpgradeToAnotherImageIsNotOverwritten) {
    // A download that failed half-way leaves the journal.
    load("nvme", [](lab::Scenario& s) {
        lab::FaultMatch segment;
        segment.nvme_opcode = 0x11;
        s.drives[1].faults.push_back(lab::platform_error_fault(segment, 1, 10));
    });
    upgrade({});
    ASSERT_TRUE(result_->error());
    out_.str("");
    const auto segments = drive().counters().nvme_by_opcode[0x11];
    Bundle other;
    other.product_version = "P3.0.0";
    other.image_version = "N1FW0300";
    upgrade(other);
    EXPECT_NE(out().find("The unfinished upgrade of this drive to product version P2.0.0 (record "
                         "\"N1C1T001\" of "),
              std::string::npos)
        << out();
    EXPECT_EQ(out().find("Please check the fw information"), std::string::npos);
    EXPECT_EQ(drive().counters().nvme_by_opcode[0x11], segments);
    EXPECT_TRUE(journal_kept());
}

TEST_P(UpgradeLab, AnswersAndMissingRecord) {
    struct Case {
        const char* answer;
        bool board_matches;
        const char* expected_line;  // nullptr: none
        bool downloads;
    };
    const Case cases[] = {
        {"no\n", true, nullptr, false},
        {"  No \n", true, nullptr, false},
        {"y\n", true, "invalid command\n", false},
        {"YES \n", true, "Upgrade succeeded!", true},
        {"yes\n", false,
         "Upgrade file not found, please put the upgrade files under the \"fwb\" folder.\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        load("asm236x-moves", keeps_table);
        out_.str("");
        Bundle b;
        if (!c.board_matches) b.board = "OTHERBRD";
        upgrade(b, c.answer);
        if (c.expected_line) {
            EXPECT_NE(out().find(c.expected_line), std::string::npos) << out();
        }
        EXPECT_EQ(downloaded(), c.downloads);
        EXPECT_EQ(out().find("Progress:") != std::string::npos, c.downloads);
        if (!c.board_matches) {
            EXPECT_EQ(out().find("Current Product Version"), std::string::npos);
        }
    }
}

TEST_P(UpgradeLab, ClosedStandardInputEndsThePreparationWithAnError) {
    load("nvme");
    EXPECT_THROW(upgrade({}, ""), report_tool_error);
    EXPECT_FALSE(downloaded());
}

TEST_P(UpgradeLab, ExtendedPathSavesTheCountsBeforeTheFormatAndTheyLiveOn) {
    load("asm236x-moves", thousand_blocks);
    const std::vector<std::uint16_t> before = fw().state().pec;
    Bundle b;
    b.rules = nlohmann::ordered_json::parse(R"([{"from": "N1FW0000", "to": "N1FW0199"}])");
    upgrade(b);
    ASSERT_TRUE(result_->finish()) << out();
    const auto features = vendor_features(drive());
    const auto save = std::find(features.begin(), features.end(), SAVE_PEC);
    const auto format = std::find(features.begin(), features.end(), FORMAT_KEEP);
    ASSERT_NE(save, features.end());
    ASSERT_NE(format, features.end());
    EXPECT_LT(save, format);
    // The format erased every block once; the saved counts went on from where they were.
    ASSERT_EQ(fw().state().pec.size(), before.size());
    for (std::size_t i = 0; i < before.size(); ++i)
        ASSERT_EQ(fw().state().pec[i], before[i] + 1) << "block " << i;
}

// The sessions the workflow opens after the download lock the drive when they end; the first
// session's unlock ended with the drive's reset. So when the program ends (without destroying
// the first session), no lock is left to send.
TEST_P(UpgradeLab, NoLockIsLeftToSendAtExit) {
    for (const bool extended : {false, true}) {
        SCOPED_TRACE(extended ? "extended path" : "plain path");
        load("asm236x-moves", [&](lab::Scenario& s) {
            thousand_blocks(s);
            if (!extended) keeps_table(s);
        });
        Bundle b;
        if (extended)
            b.rules = nlohmann::ordered_json::parse(R"([{"from": "N1FW0000", "to": "N1FW0199"}])");
        upgrade(b);
        ASSERT_TRUE(result_->finish()) << out();
        EXPECT_FALSE(fw().unlocked());
    }
}

TEST_P(UpgradeLab, MessagesInTheirColours) {
    const std::string Y = Console::BRIGHT_YELLOW, R = Console::BRIGHT_RED, END = Console::RESET;
    const std::string keep_rule = R"([{"from": "N1FW0000", "to": "N1FW0199"}])";
    const std::string clear_rules =
        R"([{"from": "N1FW0000", "to": "N1FW0199"}, {"from": "00000000", "to": "FFFFFFFF"}])";
    struct Case {
        const char* scenario;
        std::string rules;
        std::string board;
        std::string answer;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"asm236x-moves",
         clear_rules,
         "",
         "yes\n",
         {Y + UPGRADE_COMPATIBILITY_WARNING + UPGRADE_BBT_CLEARED + END + "\nCurrent",
          "100/100\nUpgrade succeeded!\n"}},
        {"nvme",
         "",
         "",
         "yes\n",
         {"\n" + R + "Upgrade succeeded!Please restart your computer." + END}},
        {"nvme-refuses-segment", "", "", "yes\n", {"\n" + R + "Upgrade failed("}},
        {"nvme", "", "OTHERBRD", "yes\n", {R + UPGRADE_NOT_FOUND_MESSAGE + END + "\n"}},
        {"nvme",
         keep_rule,
         "",
         "y\n",
         {Y + UPGRADE_COMPATIBILITY_WARNING + END + "\n", ": invalid command\n"}},
    };
    colour_ = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario + (" " + c.answer));
        load(c.scenario, thousand_blocks);
        out_.str("");
        Bundle b;
        b.board = c.board;
        if (!c.rules.empty()) b.rules = nlohmann::ordered_json::parse(c.rules);
        upgrade(b, c.answer);
        for (const std::string& e : c.expected)
            EXPECT_NE(out().find(e), std::string::npos) << e << "\n---\n" << out();
    }
}

// The drive's own refusals on the extended path stop it where they happen: behind the bridge
// a refused command is no longer taken for done.
TEST_P(UpgradeLab, ARefusedCountSaveStopsTheExtendedPathBeforeTheFormat) {
    load("asm236x-moves", [](lab::Scenario& s) {
        thousand_blocks(s);
        lab::FaultMatch save;
        save.vendor_feature = SAVE_PEC;
        s.drives[1].faults.push_back(lab::refused_fault(save));
    });
    Bundle b;
    b.rules = nlohmann::ordered_json::parse(R"([{"from": "N1FW0000", "to": "N1FW0199"}])");
    upgrade(b);
    EXPECT_TRUE(result_->error());
    EXPECT_EQ(fw().state().formats, 0u);
    EXPECT_FALSE(downloaded());
    EXPECT_NE(out().find("/100\nUpgrade failed(Device report error(code: -2))!\n"),
              std::string::npos)
        << out();
    EXPECT_NE(error_txt().find("where: P/E table save"), std::string::npos);
}

// A failure line follows the bar on the next line, with no blank line between.
TEST_P(UpgradeLab, AFailureLineLeavesNoBlankLineBehindTheBar) {
    load("nvme-refuses-segment");
    upgrade({});
    ASSERT_TRUE(result_->error());
    EXPECT_NE(out().find("/100\nUpgrade failed("), std::string::npos) << out();
    EXPECT_EQ(out().find("\n\nUpgrade failed("), std::string::npos) << out();
    // Nor after it: the bar was closed before the failure line.
    ASSERT_GE(out().size(), 3u);
    EXPECT_EQ(out().substr(out().size() - 3), ")!\n") << out();
}

TEST_P(UpgradeLab, RecordsThatCannotBeUsedAreRefusedBeforeAnythingIsSent) {
    struct Case {
        const char* name;
        std::function<nlohmann::ordered_json(nlohmann::ordered_json)> records;  // from the good one
        const char* message;
    };
    const Case cases[] = {
        {"an empty image",
         [](nlohmann::ordered_json r) {
             r["file binary"] = "";
             return nlohmann::ordered_json::array({r});
         },
         ": record 1 (\"N1C1T001\") holds an empty image"},
        // The newest record lacks its image: the older one is not offered in its place.
        {"the newest record lacks a field",
         [](nlohmann::ordered_json r) {
             nlohmann::ordered_json older = r;
             older["product version"] = "P1.5.0";
             r.erase("file binary");
             return nlohmann::ordered_json::array({older, r});
         },
         ": record 2 (\"N1C1T001\") has no text \"file binary\""},
        {"an image that is not base64",
         [](nlohmann::ordered_json r) {
             r["file binary"] = "QUJDQ";
             return nlohmann::ordered_json::array({r});
         },
         ": record 1 (\"N1C1T001\"): \"file binary\" is not valid base64"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        load("nvme");
        const nlohmann::ordered_json records = c.records(record_of({}));
        try {
            upgrade_records(records);
            ADD_FAILURE() << "the upgrade went on";
        } catch (const report_tool_error& e) {
            // The bundle named by its path in the system's own form.
            const std::string where = (std::filesystem::path("fwb") / "one.fwb").string();
            EXPECT_NE(std::string(e.what()).find(where + c.message), std::string::npos) << e.what();
        }
        EXPECT_EQ(out().find("Progress:"), std::string::npos);
        // Nothing was written: neither the product version nor an image segment.
        const auto features = vendor_features(drive());
        EXPECT_EQ(std::count(features.begin(), features.end(), 0x0600), 0);
        EXPECT_EQ(drive().counters().nvme_by_opcode[0x11], 0u);
        EXPECT_FALSE(downloaded());
        EXPECT_EQ(product_version(), "P1.0.2");
    }
}

// Only the rules the workflow uses are read: a malformed third rule stops nothing.
TEST_P(UpgradeLab, AMalformedRuleThatIsNotUsedStopsNothing) {
    load("asm236x-moves", thousand_blocks);
    Bundle b;
    b.rules = nlohmann::ordered_json::parse(
        R"([{"from": "N1FW0000", "to": "N1FW0199"}, {"from": "", "to": ""}, {"to": 5}])");
    upgrade(b);
    EXPECT_TRUE(result_->finish()) << out();
    EXPECT_EQ(fw().marks().size(), 3u);
}

// A block count past what a drive can have would hold the download, and Ctrl-C, for years
// after the format: refused during the preparation.
TEST_P(UpgradeLab, ABlockCountNoDriveHasIsRefusedBeforeAnythingIsSent) {
    load("asm236x-moves", [](lab::Scenario& s) {
        thousand_blocks(s);
        s.drives[1].firmware->patches.push_back(
            {0xE1, 0, std::nullopt, 12, {0xFF, 0xFF, 0xFF, 0xFF}});
    });
    Bundle b;
    b.rules = nlohmann::ordered_json::parse(R"([{"from": "N1FW0000", "to": "N1FW0199"}])");
    EXPECT_THROW(upgrade(b), report_tool_error);
    const auto features = vendor_features(drive());
    EXPECT_EQ(std::count(features.begin(), features.end(), SAVE_PEC), 0);
    EXPECT_EQ(fw().state().formats, 0u);
    EXPECT_TRUE(clock_->main_waits.empty());
}

// Every block of a restore is checked before the first mark: one that the mark cannot address
// fails the restore by name, and nothing is marked.
TEST_P(UpgradeLab, ARestoreWithABlockTheMarkCannotAddressMarksNothing) {
    load("asm236x-moves", [](lab::Scenario& s) {
        thousand_blocks(s);
        s.drives[1].firmware->grown_bad_blocks = {{0, 1, 17}, {300, 0, 5}};
    });
    Bundle b;
    b.rules = nlohmann::ordered_json::parse(R"([{"from": "N1FW0000", "to": "N1FW0199"}])");
    upgrade(b);
    EXPECT_TRUE(result_->error());
    EXPECT_TRUE(fw().marks().empty());
    EXPECT_NE(out().find("Upgrade failed(Tool report error(bad block (die 300, plane 0, block 5)"),
              std::string::npos)
        << out();
    EXPECT_NE(error_txt().find("where: bad block table check"), std::string::npos);
}

}  // namespace
}  // namespace ssd::test
