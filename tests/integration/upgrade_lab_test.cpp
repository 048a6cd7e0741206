// The upgrade workflow against the lab's drives through the whole stack, with an instant
// clock: the waits of both tasks, what reached the drive, where the drive was found again and
// what the user was told.
#include <gtest/gtest.h>

#include <algorithm>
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
#include "core/settings.hpp"
#include "disk/disk_user.hpp"
#include "lab/firmware/nvme_family_firmware.hpp"
#include "lab/firmware_image_format.hpp"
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

class UpgradeLab : public ::testing::TestWithParam<bool> {
  protected:
    void load(const std::string& scenario, const std::function<void(lab::Scenario&)>& change = {}) {
        lab::Scenario s = lab::load_builtin_scenario(scenario);
        if (change) change(s);
        release();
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

    bool windows() const { return GetParam(); }
    lab::LabDrive& drive() { return lab_->drive("drive"); }
    lab::NvmeFamilyFirmware& fw() { return *drive().family_firmware(); }
    std::string name() { return device_name(drive(), windows()); }

    // Runs the workflow on the drive with one bundle and `answer` on standard input.
    void upgrade(const Bundle& b, const std::string& answer = "yes\n") {
        nlohmann::ordered_json record =
            fw_record(b.board.empty() ? fw().spec().geometry.config_id : b.board, b.product_version,
                      "F1", base64_encode(lab_image::make(b.image_version, kPayload)));
        if (!b.rules.is_null()) record["incompatilble files"] = b.rules;
        write_enciphered(folder_ / "fwb/one.fwb",
                         bundle_json("0.0.1", nlohmann::ordered_json::array({record})).dump(),
                         lab_fwb_key());
        const GatherResult gathered = gather_firmware_records(folder_ / "fwb", lab_fwb_key());
        ASSERT_FALSE(gathered.failure) << *gathered.failure;

        session_ = DiskUser(name());
        in_.str(answer);
        Console console(in_, out_, err_, false);
        result_ = std::make_unique<Upgrade>(*session_, gathered.records, name(), console,
                                            UpgradeOptions{folder_.path()});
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
};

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
    EXPECT_NE(out().find("Progress: [##"), std::string::npos);
    EXPECT_NE(out().find("100/100\nUpgrade succeeded!Please restart your computer.\n"),
              std::string::npos)
        << out();
    // The image waits for the restart: committed, not yet running.
    EXPECT_TRUE(fw().state().pending);
    EXPECT_EQ(fw().state().pending_version, "N1FW0200");
}

TEST_P(UpgradeLab, VersionIsWrittenBeforeTheDownloadOnNativeNvme) {
    // The drive refuses the third download segment: the version written before it stays.
    load("nvme-refuses-segment");
    upgrade({});
    EXPECT_TRUE(result_->error());
    EXPECT_EQ(product_version(), "P2.0.0");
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
    EXPECT_FALSE(fw().state().pending);
}

TEST_P(UpgradeLab, BridgeDriveComesBackUnderAnotherName) {
    load("asm236x-moves");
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
    EXPECT_NE(out().find("100/100\nUpgrade succeeded!\n"), std::string::npos) << out();
}

TEST_P(UpgradeLab, EmptyProductVersionIsWrittenNowhere) {
    load("asm236x-moves");
    Bundle b;
    b.product_version = "";
    upgrade(b);
    EXPECT_TRUE(result_->finish());
    EXPECT_EQ(fw().state().firmware_version, "N1FW0200");
    EXPECT_EQ(product_version(), "P1.0.2");
}

TEST_P(UpgradeLab, BridgeResetFailingWithAPlatformErrorIsPassedOver) {
    load("asm236x-reset-fails");
    upgrade({});
    // The driver repeats the reset 45 times, 2 s apart; then no 5 s wait and the drive, never
    // reset, answers at once under its old name.
    std::vector<double> expected{12};
    expected.insert(expected.end(), 44, 2.0);
    expected.push_back(1);
    EXPECT_EQ(clock_->main_waits, expected);
    EXPECT_TRUE(result_->finish());
    EXPECT_EQ(result_->disk_name(), name());
    EXPECT_EQ(product_version(), "P2.0.0");
}

TEST_P(UpgradeLab, DriveThatNeverComesBackAsksForARestart) {
    load("asm236x-never-returns");
    upgrade({});
    std::vector<double> expected{12, 5};
    expected.insert(expected.end(), 10, 5.0);
    expected.push_back(1);
    EXPECT_EQ(clock_->main_waits, expected);
    EXPECT_TRUE(result_->reboot());
    EXPECT_NE(out().find("Upgrade succeeded!Please restart your computer."), std::string::npos);
    EXPECT_EQ(product_version(), "P1.0.2");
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
    EXPECT_NE(
        out().find(std::string(UPGRADE_COMPATIBILITY_WARNING) + "\nThe BBT will be cleared.\n"),
        std::string::npos);
    EXPECT_TRUE(result_->finish());
    EXPECT_TRUE(fw().marks().empty());
    EXPECT_TRUE(fw().state().grown_bad_blocks.empty());
}

TEST_P(UpgradeLab, ExtendedPathOnNativeNvme) {
    load("nvme");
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
        load("asm236x-moves");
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

}  // namespace
}  // namespace ssd::test
