// `upgrade` of a SATA-family drive end to end, on every stack that reaches one: the built
// ssdlab program with a bundle made by `ssdfile fwb pack`, and what a following `analysis` of
// the same saved drive reports.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/e2e/upgrade_support.hpp"

namespace ssd::e2e {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

struct SataUpgradeStack {
    const char* os;
    const char* attach;
    const char* device;
    const char* moved;  // the name it comes back under when it moves
    // The name it comes back under after a download, unless the test moves it: a USB device
    // enumerates again under the next address.
    const char* after = device;
};
const SataUpgradeStack kSataUpgradeStacks[] = {
    {"linux", "sata", "/dev/sdb", "/dev/sdc"},
    {"linux", "usb", "/dev/sdb", "/dev/sdc"},
    {"windows", "sata", "1", "2"},
    {"windows", "ide", "1", "2"},
    // The Cypress bridge comes back under the next USB address; Windows keeps its path.
    {"linux", "cypress", CYPRESS_LINUX_NODE, "/dev/bus/usb/002/003", "/dev/bus/usb/002/003"},
    {"windows", "cypress", CYPRESS_WINDOWS_PATH, CYPRESS_WINDOWS_PATH},
};

const std::string BOARD = "S1E2ME01";  // the drive's configuration identifier, CR read as M
const std::string NEW_FIRMWARE = "S1FW0200";

std::string read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

class SataUpgradeE2e : public ::testing::TestWithParam<SataUpgradeStack> {
  protected:
    SataUpgradeE2e() : drive(GetParam().attach) {
        // The new firmware starts from the factory table, so only a restore brings the grown
        // bad blocks back.
        drive.activation_drops_grown_bad_blocks = true;
    }
    test::ProgramResult upgrade(const std::string& answer = "yes\n") {
        const fs::path scenario = write_scenario(dir.path(), drive);
        return ssdlab({"--scenario-file", scenario.string(), "--os", GetParam().os, "--state",
                       state(), GetParam().device, "upgrade"},
                      dir.path(), answer);
    }
    Record analysis(const std::string& device) {
        const auto r = ssdlab({"--scenario-file", (dir.path() / "scenario.json").string(),
                               "--state", state(), "--os", GetParam().os, device, "analysis"},
                              dir.path());
        EXPECT_EQ(r.status, 0) << r.err;
        const auto files = reports(dir.path());
        if (files.empty()) {
            ADD_FAILURE() << "no report: " << r.out;
            return {};
        }
        return read_back(files.front());
    }
    std::string state() const { return (dir.path() / "state.json").string(); }
    static const Record& info(const Record& doc, const char* section) {
        return doc.at(std::string(section)).as_record().at(std::string("info")).as_record();
    }
    static std::string text(const Record& doc, const char* key) {
        return info(doc, "info").at(std::string(key)).as_text();
    }
    void fresh_dir() { dir.renew(); }

    WorkDir dir;
    Drive drive;
};

INSTANTIATE_TEST_SUITE_P(Stacks, SataUpgradeE2e, ::testing::ValuesIn(kSataUpgradeStacks),
                         [](const auto& info) {
                             return std::string(info.param.os) + "_" + info.param.attach;
                         });

TEST_P(SataUpgradeE2e, PlainPathWritesTheVersionThroughANewSession) {
    pack(dir.path(), BOARD, nullptr, "P2.0.0", NEW_FIRMWARE);
    const auto r = upgrade();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(
        r.out.rfind(
            "Current Product Version:SP1.0.2        Upgrade Product Version:P2.0.0\n" + PROMPT, 0),
        0u)
        << r.out;
    EXPECT_NE(r.out.find("100/100\nUpgrade succeeded!\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("restart"), std::string::npos) << r.out;
    const Record doc = analysis(GetParam().after);
    EXPECT_EQ(text(doc, "product version"), "P2.0.0");
    EXPECT_EQ(text(doc, "firmware version"), NEW_FIRMWARE);
    // A plain upgrade neither formats nor restores: the grown bad blocks are gone with the old
    // firmware.
    EXPECT_EQ(info(doc, "bbt").at(std::string("new")).as_record(), Record{});
    EXPECT_FALSE(fs::exists(dir.path() / "error.txt"));
}

TEST_P(SataUpgradeE2e, ExtendedPathRestoresTheBadBlocksOnlyWhenTheTableIsKept) {
    // The grown blocks that are not factory blocks come back, marked die by die downwards.
    Drive restored = drive;
    restored.grown = {{1, 0, 4}, {0, 1, 9}};
    const Record kept = expected_bbt(restored).at(std::string("new")).as_record();
    struct Case {
        const char* name;
        json rules;
        bool cleared;
    };
    const Case cases[] = {
        {"kept", json::parse(R"([{"from": "S1FW0000", "to": "S1FW0199"}])"), false},
        {"cleared",
         json::parse(R"([{"from": "", "to": ""}, {"from": "00000000", "to": "FFFFFFFF"}])"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_dir();
        pack(dir.path(), BOARD, c.rules, "P2.0.0", NEW_FIRMWARE);
        const auto r = upgrade();
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(c.cleared ? "this upgrade.The BBT will be cleared.\n"
                                       : "this upgrade.\nCurrent Product Version"),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("Upgrade succeeded!\n"), std::string::npos) << r.out;
        const Record doc = analysis(GetParam().after);
        EXPECT_EQ(info(doc, "bbt").at(std::string("new")).as_record(), c.cleared ? Record{} : kept);
        EXPECT_EQ(text(doc, "product version"), "P2.0.0");
        EXPECT_EQ(text(doc, "firmware version"), NEW_FIRMWARE);
    }
}

TEST_P(SataUpgradeE2e, DriveFoundAgainUnderAnotherName) {
    if (drive.attach == "cypress")
        drive.relocation = {
            {"returns", "after_rescans"}, {"rescans", 2}, {"linux_node", "/dev/bus/usb/002/003"}};
    else
        drive.relocation = {{"returns", "after_rescans"},
                            {"rescans", 2},
                            {"linux_node", "/dev/sdc"},
                            {"windows_disk", 2}};
    pack(dir.path(), BOARD, json::parse(R"([{"from": "S1FW0000", "to": "S1FW0199"}])"), "P2.0.0",
         NEW_FIRMWARE);
    const auto r = upgrade();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("100/100\nUpgrade succeeded!\n"), std::string::npos) << r.out;
    const Record doc = analysis(GetParam().moved);
    EXPECT_EQ(text(doc, "product version"), "P2.0.0");
    EXPECT_EQ(text(doc, "firmware version"), NEW_FIRMWARE);
    EXPECT_FALSE(info(doc, "bbt").at(std::string("new")).as_record().empty());
}

TEST_P(SataUpgradeE2e, DriveThatNeverComesBackAsksForARestart) {
    drive.relocation = {{"returns", "never"}};
    pack(dir.path(), BOARD, nullptr, "P2.0.0", NEW_FIRMWARE);
    const auto r = upgrade();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("100/100\nUpgrade succeeded!Please restart your computer.\n"),
              std::string::npos)
        << r.out;
}

TEST_P(SataUpgradeE2e, RefusedDownloadChunkFailsWithARecordInErrorTxt) {
    drive.faults = json::array(
        {{{"kind", "ata_status"}, {"match", {{"ata_command", 0x92}}}, {"after", 2}, {"times", 0}}});
    pack(dir.path(), BOARD, nullptr, "P2.0.0", NEW_FIRMWARE);
    const auto r = upgrade();
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string message = "Device report error(code: -2)";
    EXPECT_NE(r.out.find("\nUpgrade failed(" + message + ")!\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Upgrade succeeded"), std::string::npos);
    const std::string record = read_file(dir.path() / "error.txt");
    EXPECT_NE(record.find("kind: report_device_error"), std::string::npos) << record;
    EXPECT_NE(record.find("where: firmware download"), std::string::npos) << record;
    // The old firmware still runs, and keeps its version.
    const Record doc = analysis(GetParam().device);
    EXPECT_EQ(text(doc, "firmware version"), "S1FW0102");
}

}  // namespace
}  // namespace ssd::e2e
