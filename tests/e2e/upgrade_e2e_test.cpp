// `upgrade` end to end: the built ssdlab program on the lab's drives with a bundle made by
// `ssdfile fwb pack`, the answer on standard input; what the user saw, `error.txt`, and what
// a following `analysis` on the same saved drive reports. First the NVMe family's built-in
// drives, then the e2e drive of either family on the stacks it leaves after a download; what
// only the SATA family does is in sata_upgrade_e2e_test.cpp.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "lab/tree_paths.hpp"
#include "tests/e2e/upgrade_support.hpp"

namespace ssd::e2e {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

struct System {
    const char* os;
    const char* native;  // the drive's device argument on native NVMe
    const char* bridge;  // behind the bridge
    const char* moved;   // behind the bridge, after coming back under another name
};
const System kSystems[] = {{"linux", "/dev/nvme0", "/dev/sdb", "/dev/sdc"},
                           {"windows", "1", "1", "2"}};

class UpgradeE2e : public ::testing::TestWithParam<System> {
  protected:
    test::ProgramResult upgrade(const std::string& scenario, const std::string& device,
                                const std::string& answer = "yes\n") {
        return ssdlab_on_saved(dir.path(), {"--scenario", scenario}, GetParam().os, device,
                               "upgrade", answer);
    }
    Record analysis(const std::string& scenario, const std::string& device) {
        return saved_drive_report(dir.path(), {"--scenario", scenario}, GetParam().os, device);
    }
    // The drive's firmware version: its eight letters (the lab's drives report two bytes of
    // the next field after them).
    static std::string firmware_version(const Record& doc) {
        return info_of(doc, "info").at(std::string("firmware version")).as_text().substr(0, 8);
    }

    WorkDir dir;
};

INSTANTIATE_TEST_SUITE_P(Systems, UpgradeE2e, ::testing::ValuesIn(kSystems),
                         [](const auto& info) { return std::string(info.param.os); });

TEST_P(UpgradeE2e, NativePlainPathEndsAskingForARestart) {
    pack(dir.path(), NVME_BOARD);
    const auto r = upgrade("nvme", GetParam().native);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind("Current Product Version:P1.0.2        Upgrade Product Version:P2.0.0\n" +
                              PROMPT + "\rProgress: until about ",
                          0),
              0u)
        << r.out;
    EXPECT_NE(r.out.find("100/100\nUpgrade succeeded!Please restart your computer.\n"),
              std::string::npos)
        << r.out;
    // Written before the download; the new image runs once the computer has restarted (the
    // lab restarts from the saved state).
    const Record doc = analysis("nvme", GetParam().native);
    EXPECT_EQ(info_of(doc, "info").at(std::string("product version")).as_text(), "P2.0.0");
    EXPECT_EQ(firmware_version(doc), "N1FW0200");
    EXPECT_FALSE(fs::exists(dir.path() / "error.txt"));
}

TEST_P(UpgradeE2e, AnswersAndMissingBundle) {
    struct Case {
        const char* answer;
        const char* board;
        std::string tail;  // what the output ends with
        bool upgraded;
    };
    const Case cases[] = {
        {"no\n", BRIDGE_BOARD.c_str(), PROMPT, false},
        {"y\n", BRIDGE_BOARD.c_str(), PROMPT + "invalid command\n", false},
        {"YES \n", BRIDGE_BOARD.c_str(), "Upgrade succeeded!\n", true},
        {"yes\n", "OTHERBRD",
         "Upgrade file not found, please put the upgrade files under the \"fwb\" folder.\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        dir.renew();
        // The drive's new firmware starts from the factory table: the bundle says so.
        pack(dir.path(), c.board, json::array({{{"from", "N1FW0000"}, {"to", "N1FW0199"}}}));
        const auto r = upgrade("asm236x-moves", GetParam().bridge, c.answer);
        EXPECT_EQ(r.status, 0) << r.err;
        ASSERT_GE(r.out.size(), c.tail.size()) << r.out;
        EXPECT_EQ(r.out.substr(r.out.size() - c.tail.size()), c.tail) << r.out;
        const Record doc =
            analysis("asm236x-moves", c.upgraded ? GetParam().moved : GetParam().bridge);
        EXPECT_EQ(firmware_version(doc), c.upgraded ? "N1FW0200" : "N1FW0102");
    }
    // No answer at all: the preparation fails.
    pack(dir.path(), BRIDGE_BOARD);
    const auto r = upgrade("asm236x-moves", GetParam().bridge, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("standard input is closed"), std::string::npos) << r.err;
}

TEST_P(UpgradeE2e, RefusedSegmentFailsWithARecordInErrorTxt) {
    pack(dir.path(), NVME_BOARD);
    const auto r = upgrade("nvme-refuses-segment", GetParam().native);
    ASSERT_EQ(r.status, 0) << r.err;
    // Linux reports the drive's refusal; Windows's firmware download control fails with a
    // platform error.
    const bool windows = std::string(GetParam().os) == "windows";
    const std::string kind = windows ? "report_driver_error" : "report_device_error";
    const std::string message =
        windows ? "Drive report error(code: 1117)" : "Device report error(code: -2)";
    EXPECT_NE(r.out.find("\nUpgrade failed(" + message + ")!\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Upgrade succeeded"), std::string::npos);
    const std::string record = file_text(dir.path() / "error.txt");
    EXPECT_NE(record.find("kind: " + kind), std::string::npos) << record;
    EXPECT_NE(record.find("message: " + message), std::string::npos);
    EXPECT_NE(record.find("where: firmware download"), std::string::npos);
    // No key of the lab's key file reaches the record.
    std::ifstream keys(std::string(ssd::tree::source_dir()) + "/lab/lab.keys");
    for (std::string line; std::getline(keys, line);) {
        const auto eq = line.find('=');
        if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
        std::string value = line.substr(eq + 1);
        value.erase(0, value.find_first_not_of(' '));
        if (value.size() >= 16) {
            EXPECT_EQ(record.find(value.substr(0, 16)), std::string::npos);
        }
    }
    // A second failure adds a record; the first stays.
    upgrade("nvme-refuses-segment", GetParam().native);
    const std::string both = file_text(dir.path() / "error.txt");
    EXPECT_EQ(both.rfind(record, 0), 0u);
    EXPECT_GT(both.size(), record.size());
}

// A bundle's product version holding escape sequences cannot move the cursor or erase the
// data-loss warning at the confirmation: it is shown escaped, and the drive is given the
// exact text.
TEST_P(UpgradeE2e, TextFromTheBundleIsShownEscapedAndWrittenExactly) {
    const std::string version = "P\x1b[A\x1b[K";  // cursor up, erase the line
    pack(dir.path(), NVME_BOARD, nullptr, version);
    const auto r = upgrade("nvme", GetParam().native);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Upgrade Product Version:P\\x1b[A\\x1b[K\n"), std::string::npos) << r.out;
    // The bar redraws its own line with a carriage return; nothing else is a control character.
    for (char c : r.out)
        EXPECT_TRUE(c == '\n' || c == '\r' || static_cast<unsigned char>(c) >= 0x20) << r.out;
    const Record doc = analysis("nvme", GetParam().native);
    EXPECT_EQ(info_of(doc, "info").at(std::string("product version")).as_text(), version);
}

// An answer is read up to a bound: "yes" followed by an endless run of blanks is no answer.
TEST_P(UpgradeE2e, AnOverlongAnswerIsInvalid) {
    pack(dir.path(), BRIDGE_BOARD);
    const auto r = upgrade("asm236x-moves", GetParam().bridge, "yes" + std::string(100000, ' '));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(r.out.size() - std::strlen("invalid command\n")), "invalid command\n")
        << r.out;
    EXPECT_EQ(firmware_version(analysis("asm236x-moves", GetParam().bridge)), "N1FW0102");
}

// A bundle that cannot be read is skipped, and the error stream says which and why; a failure
// record that error.txt cannot take is shown on the error stream instead of being lost.
TEST_P(UpgradeE2e, SkippedBundlesAndUnwritableRecordsAreTold) {
    pack(dir.path(), NVME_BOARD);
    std::ofstream(dir.path() / "fwb" / "short.fwb", std::ios::binary) << std::string(1000, 'x');
    fs::create_directories(dir.path() / "error.txt");
    const auto r = upgrade("nvme-refuses-segment", GetParam().native);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("bundle skipped: " + (fs::path("fwb") / "short.fwb").string() +
                         ": its length of 1000 bytes is not a multiple of 16"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("could not be written to error.txt"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("upgrade failed\n  kind: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\n  where: firmware download"), std::string::npos) << r.err;
}

// ---- The e2e drive of either family ----

class FamilyUpgradeE2e : public DriveUpgrade {};

INSTANTIATE_TEST_SUITE_P(Nvme, FamilyUpgradeE2e, ::testing::ValuesIn(NVME_UPGRADE_STACKS),
                         upgrade_stack_name);
INSTANTIATE_TEST_SUITE_P(Sata, FamilyUpgradeE2e, ::testing::ValuesIn(SATA_UPGRADE_STACKS),
                         upgrade_stack_name);

// A drive that does not come back cannot be checked: the run fails and keeps its journal, and
// the rerun once the drive is back (the lab restarts from the saved state) finishes the
// upgrade without downloading again: the new firmware's lost grown blocks are marked again and
// the product version written.
TEST_P(FamilyUpgradeE2e, DriveThatNeverComesBackIsFinishedByTheRerun) {
    drive.relocation = {{"returns", "never"}};
    const Record kept = expected_bbt(drive).at(std::string("new")).as_record();
    pack_bundle();
    const auto r = upgrade();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Upgrade failed(Tool report error(the drive did not come back after the "
                         "download"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("Upgrade succeeded"), std::string::npos) << r.out;
    ASSERT_FALSE(fs::is_empty(dir.path() / "upgrade-journal"));

    // Back after the restart: where it was, but a Cypress bridge enumerates again under the
    // next USB address on Linux.
    const std::string back = drive.attach == "cypress" && GetParam().os == std::string("linux")
                                 ? GetParam().after
                                 : GetParam().device;
    const auto again = upgrade_on(back);
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out.rfind("An unfinished upgrade of this drive to product version P2.0.0 is "
                              "resumed",
                              0),
              0u)
        << again.out;
    EXPECT_NE(again.out.find("Upgrade succeeded!\n"), std::string::npos) << again.out;
    EXPECT_TRUE(fs::is_empty(dir.path() / "upgrade-journal"));
    const Record doc = analysis(back);
    EXPECT_EQ(text(doc, "product version"), "P2.0.0");
    EXPECT_EQ(text(doc, "firmware version"), new_firmware());
    EXPECT_EQ(info_of(doc, "bbt").at(std::string("new")).as_record(), kept);
}

TEST_P(FamilyUpgradeE2e, ExtendedPathRestoresTheBadBlocksOnlyWhenTheTableIsKept) {
    // Kept, the grown blocks that are not factory blocks come back (marked die by die
    // downwards): the new blocks of the analysis before the upgrade. Cleared, none does.
    const Record kept = expected_bbt(drive).at(std::string("new")).as_record();
    ASSERT_FALSE(kept.empty());
    const json every_version = {{"from", "00000000"}, {"to", "FFFFFFFF"}};
    struct Case {
        const char* name;
        json rules;
        bool cleared;
    };
    const Case cases[] = {
        {"kept", json::array({range_holding_the_drive()}), false},
        {"cleared", json::array({range_holding_the_drive(), every_version}), true},
        // Empty bounds are no bounds: the first range holds every version.
        {"cleared, no bounds", json::array({json{{"from", ""}, {"to", ""}}, every_version}), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dir.renew();
        pack_bundle(c.rules);
        const auto r = upgrade();
        ASSERT_EQ(r.status, 0) << r.err;
        // One line: the clear-table notice follows the warning directly.
        const std::string warning =
            "There is compatibility problem with the target firmware, upgrading will cause data "
            "loss, it is strongly recommended that backup all important files before performing "
            "this upgrade.";
        EXPECT_NE(r.out.find(c.cleared ? warning + "The BBT will be cleared.\n"
                                       : warning + "\nCurrent Product Version"),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("Upgrade succeeded!\n"), std::string::npos) << r.out;
        const Record doc = analysis(GetParam().after);
        EXPECT_EQ(info_of(doc, "bbt").at(std::string("new")).as_record(),
                  c.cleared ? Record{} : kept);
        EXPECT_EQ(text(doc, "product version"), "P2.0.0");
        EXPECT_EQ(text(doc, "firmware version"), new_firmware());
    }
}

// The drive comes back on the second rescan under another name, where the version is written
// (and, on the extended path, the bad blocks restored) through a new session.
TEST_P(FamilyUpgradeE2e, DriveFoundAgainUnderAnotherName) {
    if (drive.attach == "cypress")
        drive.relocation = {
            {"returns", "after_rescans"}, {"rescans", 2}, {"linux_node", "/dev/bus/usb/002/003"}};
    else
        drive.relocation = {{"returns", "after_rescans"},
                            {"rescans", 2},
                            {"linux_node", "/dev/sdc"},
                            {"windows_disk", 2}};
    const Record kept = expected_bbt(drive).at(std::string("new")).as_record();
    for (const bool extended : {false, true}) {
        SCOPED_TRACE(extended ? "extended" : "plain");
        dir.renew();
        // The plain path's bundle declares the new firmware compatible: it keeps the table.
        drive.activation_drops_grown_bad_blocks = extended;
        pack_bundle(extended ? json::array({range_holding_the_drive()}) : json(nullptr));
        const auto r = upgrade();
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("100/100\nUpgrade succeeded!\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("restart"), std::string::npos) << r.out;
        const Record doc = analysis(GetParam().moved);
        EXPECT_EQ(text(doc, "product version"), "P2.0.0");
        EXPECT_EQ(text(doc, "firmware version"), new_firmware());
        EXPECT_EQ(info_of(doc, "bbt").at(std::string("new")).as_record(), kept);
    }
}

}  // namespace
}  // namespace ssd::e2e
