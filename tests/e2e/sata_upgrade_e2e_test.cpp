// `upgrade` of a SATA-family drive end to end, on every stack that reaches one: what only this
// family does (the tests of the e2e drive of either family are in upgrade_e2e_test.cpp).
#include <gtest/gtest.h>

#include "tests/e2e/upgrade_support.hpp"

namespace ssd::e2e {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

class SataUpgradeE2e : public DriveUpgrade {};

INSTANTIATE_TEST_SUITE_P(Stacks, SataUpgradeE2e, ::testing::ValuesIn(SATA_UPGRADE_STACKS),
                         upgrade_stack_name);

// The plain path writes the version through a new session. This drive's new firmware starts
// from the factory table although the bundle declares it compatible: the run says the upgrade
// is not complete, and the rerun marks the lost blocks again.
TEST_P(SataUpgradeE2e, PlainPathWritesTheVersionThroughANewSession) {
    const Record kept = expected_bbt(drive).at(std::string("new")).as_record();
    pack_bundle();
    const auto r = upgrade();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(
        r.out.rfind(
            "Current Product Version:SP1.0.2        Upgrade Product Version:P2.0.0\n" + PROMPT, 0),
        0u)
        << r.out;
    EXPECT_NE(r.out.find("Upgrade failed(Tool report error(the upgrade is not complete: the "
                         "drive lacks "),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("Upgrade succeeded"), std::string::npos) << r.out;
    EXPECT_NE(file_text(dir.path() / "error.txt").find("where: check"), std::string::npos);
    const auto again = upgrade_on(GetParam().after);
    EXPECT_NE(again.out.find("Upgrade succeeded!\n"), std::string::npos) << again.out;
    EXPECT_EQ(again.out.find("restart"), std::string::npos) << again.out;
    const Record doc = analysis(GetParam().after);
    EXPECT_EQ(text(doc, "product version"), "P2.0.0");
    EXPECT_EQ(text(doc, "firmware version"), new_firmware());
    EXPECT_EQ(info_of(doc, "bbt").at(std::string("new")).as_record(), kept);
}

TEST_P(SataUpgradeE2e, RefusedDownloadChunkFailsWithARecordInErrorTxt) {
    drive.faults = json::array(
        {{{"kind", "ata_status"}, {"match", {{"ata_command", 0x92}}}, {"after", 2}, {"times", 0}}});
    pack_bundle();
    const auto r = upgrade();
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string message = "Device report error(code: -2)";
    EXPECT_NE(r.out.find("\nUpgrade failed(" + message + ")!\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Upgrade succeeded"), std::string::npos);
    const std::string record = file_text(dir.path() / "error.txt");
    EXPECT_NE(record.find("kind: report_device_error"), std::string::npos) << record;
    EXPECT_NE(record.find("where: firmware download"), std::string::npos) << record;
    // The old firmware still runs, and keeps its version.
    const Record doc = analysis(GetParam().device);
    EXPECT_EQ(text(doc, "firmware version"), "S1FW0102");
}

}  // namespace
}  // namespace ssd::e2e
