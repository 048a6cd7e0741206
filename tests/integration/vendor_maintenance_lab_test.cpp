// The NVMe-family session's maintenance commands against the lab's drive firmware over native
// NVMe on Linux: what the drive changed, checked on the drive's side, and the drive staying
// unlocked for the next command.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>

#include "core/settings.hpp"
#include "disk/projects/disk_user.hpp"
#include "disk/projects/ov_user.hpp"
#include "lab/scenario_json.hpp"
#include "lab/tree_paths.hpp"
#include "tests/integration/lab_stack.hpp"

namespace ssd::test {
namespace {

using lab::BadBlock;
using lab::NvmeFamilyFirmware;

class VendorMaintenanceLab : public ::testing::Test {
  protected:
    lab::Lab lab{lab::load_builtin_scenario("nvme")};
    lab::LabDrive& drive = lab.drive(1);
    LabPlatform platform{lab, false};
    std::unique_ptr<UserSession> session;

    void SetUp() override {
        set_key_settings(
            KeySettings::load_file(std::string(ssd::tree::source_dir()) + "/lab/lab.keys"));
        session = DiskUser(device_name(drive, false));
    }
    void TearDown() override {
        session.reset();
        set_key_settings(std::nullopt);
    }
    OvUser& ov() { return dynamic_cast<OvUser&>(*session); }
    NvmeFamilyFirmware& fw() { return *drive.family_firmware(); }
};

TEST_F(VendorMaintenanceLab, EachCommandChangesWhatTheDriveKeeps) {
    struct Case {
        const char* name;
        std::function<void(OvUser&)> command;
        std::function<void(const lab::DriveState&, const lab::NvmeFirmwareState&)> check;
    };
    // Identity texts reach the drive blank-padded to their field's length.
    const Case cases[] = {
        {"serial number", [](OvUser& s) { s.write_identify("serial number", "NEWSERIAL01"); },
         [](const auto& d, const auto&) { EXPECT_EQ(d.identity.serial, "NEWSERIAL01         "); }},
        {"model name", [](OvUser& s) { s.write_identify("model name", "LAB RENAMED"); },
         [](const auto& d, const auto&) {
             EXPECT_EQ(d.identity.model, "LAB RENAMED" + std::string(29, ' '));
         }},
        {"product version", [](OvUser& s) { s.write_identify("product version", "P9.9.9"); },
         [](const auto& d, const auto&) { EXPECT_EQ(d.identity.firmware_rev, "P9.9.9  "); }},
        {"vid", [](OvUser& s) { s.write_device_info("vid", "0x1D79"); },
         [](const auto& d, const auto&) { EXPECT_EQ(d.identity.vid, 0x1D79); }},
        {"did", [](OvUser& s) { s.write_device_info("did", " 2263 "); },
         [](const auto&, const auto& f) { EXPECT_EQ(f.device_id, 0x2263); }},
        {"wwn", [](OvUser& s) { s.write_device_info("wwn", "5000A1B2C3D4E5F6"); },
         [](const auto&, const auto& f) {
             EXPECT_EQ(f.wwn, (Bytes{0x50, 0x00, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6}));
             EXPECT_EQ(f.ieee_oui, (Bytes{0xA1, 0x00, 0x50}));
         }},
        {"format keeping grown bad blocks",
         [](OvUser& s) {
             s.mark_bad_block(0, 0, 30, true);
             s.low_level_format(true);
         },
         [](const auto&, const auto& f) {
             EXPECT_NE(std::find(f.grown_bad_blocks.begin(), f.grown_bad_blocks.end(),
                                 BadBlock{0, 0, 30}),
                       f.grown_bad_blocks.end());
         }},
        {"format", [](OvUser& s) { s.low_level_format(false); },
         [](const auto&, const auto& f) { EXPECT_TRUE(f.grown_bad_blocks.empty()); }},
        {"save P/E table", [](OvUser& s) { s.save_pec_table(); },
         [](const auto&, const auto& f) { EXPECT_TRUE(f.pec_saved); }},
        {"clean SMART", [](OvUser& s) { s.clean_smart(); },
         [](const auto&, const auto& f) { EXPECT_TRUE(f.smart_cleared); }},
        {"disable TCG", [](OvUser& s) { s.disable_tcg(); },
         [](const auto&, const auto& f) { EXPECT_EQ(f.tcg_support, 0); }},
        {"enable IEEE 1667", [](OvUser& s) { s.enable_ieee1667(); },
         [](const auto&, const auto& f) { EXPECT_TRUE(f.ieee1667); }},
        {"power level", [](OvUser& s) { s.set_power_level(3); },
         [](const auto&, const auto& f) { EXPECT_EQ(f.power_level, 3); }},
        {"GPIO", [](OvUser& s) { s.set_gpio_status(0x15); },
         [](const auto&, const auto& f) { EXPECT_EQ(f.gpio_status, 0x15u); }},
        {"read-only mode", [](OvUser& s) { s.read_only_setting(1); },
         [](const auto&, const auto& f) { EXPECT_EQ(f.read_only_mode, 1); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const unsigned unlocks = fw().stats().unlocks;
        c.command(ov());
        c.check(drive.state(), fw().state());
        EXPECT_TRUE(fw().unlocked());
        EXPECT_EQ(fw().stats().unlocks, unlocks);
        EXPECT_EQ(fw().stats().refused_while_locked, 0u);
    }
}

// Marks are kept in drive memory until one carries the flush.
TEST_F(VendorMaintenanceLab, MarkedBadBlocksStayUnflushedUntilAMarkCarriesTheFlush) {
    const auto grown_before = fw().state().grown_bad_blocks.size();
    ov().mark_bad_block(1, 0, 17, false);
    ov().mark_bad_block(0, 1, 18, true);
    ov().mark_bad_block(1, 1, 19, false);
    ASSERT_EQ(fw().marks().size(), 3u);
    EXPECT_EQ(fw().marks()[0].block, (BadBlock{1, 0, 17}));
    EXPECT_EQ(fw().marks()[1].block, (BadBlock{0, 1, 18}));
    EXPECT_EQ(fw().marks()[1].flush, true);
    EXPECT_EQ(fw().state().grown_bad_blocks.size(), grown_before + 3);
    EXPECT_EQ(fw().state().unflushed, 1u);
    // The session reads the new blocks back in its total table.
    const Record total = ov().read_total_bbt();
    EXPECT_FALSE(total.empty());
}

}  // namespace
}  // namespace ssd::test
