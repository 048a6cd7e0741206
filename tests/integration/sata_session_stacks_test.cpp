// The SATA family's sessions over each way the tool reaches such a drive, against the lab's
// SATA-family firmware: the unlock and the lock duty, a wrong key, answers that come back in
// the registers, a maintenance round trip, and the mode classification where the host lets
// the virgin probe through and where it does not.
#include <gtest/gtest.h>

#include "core/settings.hpp"
#include "disk/projects/disk_user.hpp"
#include "disk/projects/mx_msic.hpp"
#include "disk/projects/mx_user.hpp"
#include "lab/tree_paths.hpp"
#include "tests/integration/lab_stack.hpp"

namespace ssd::test {
namespace {

struct SataStack {
    const char* name;
    bool windows;
    lab::Attach attach;
    // Whether SET FEATURES 03h reaches the drive: libata keeps it to itself.
    bool probe_reaches_drive() const { return windows || attach == lab::Attach::usb; }
};

const SataStack kSataStacks[] = {
    {"LinuxSata", false, lab::Attach::sata},      {"LinuxPata", false, lab::Attach::ide},
    {"LinuxUsbBridge", false, lab::Attach::usb},  {"WindowsSat", true, lab::Attach::sata},
    {"WindowsUsbBridge", true, lab::Attach::usb}, {"WindowsIde", true, lab::Attach::ide},
};

std::ostream& operator<<(std::ostream& os, const SataStack& s) {
    return os << s.name;
}

lab::Scenario scenario_for(const SataStack& stack, lab::FirmwareMode mode) {
    lab::DriveSpec d;
    d.id = "drive";
    d.attach = stack.attach;
    lab::AtaSpec a;
    a.serial = "SATASTACK0001";
    a.model = mode == lab::FirmwareMode::user ? "LAB SATA FAMILY 1TB" : "Some Model";
    a.firmware_rev = "P1.2.3";
    lab::SataFirmwareSpec f;
    f.mode = mode;
    f.firmware_version = "S1FW0107";
    f.health = 1;
    f.build_text = "** stack/branch\n* Version: release\n* Compiling time: 2024-01-02 03:04:05\n";
    a.firmware = f;
    d.ata = a;
    lab::Scenario s;
    s.drives.push_back(d);
    return s;
}

class SataSessionStacks : public ::testing::TestWithParam<SataStack> {
  protected:
    void SetUp() override {
        set_key_settings(
            KeySettings::load_file(std::string(ssd::tree::source_dir()) + "/lab/lab.keys"));
    }
    void TearDown() override { set_key_settings(std::nullopt); }

    const SataStack& stack = GetParam();
    lab::Lab lab{scenario_for(stack, lab::FirmwareMode::user)};
    LabPlatform platform{lab, stack.windows};
    lab::LabDrive& drive = lab.drive("drive");
    lab::SataFamilyFirmware& firmware = *drive.sata_firmware();
    std::string name = device_name(drive, stack.windows);
};

INSTANTIATE_TEST_SUITE_P(Stacks, SataSessionStacks, ::testing::ValuesIn(kSataStacks),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(SataSessionStacks, SessionUnlocksReadsAndLocksOnce) {
    {
        auto s = DiskUser(name);
        ASSERT_NE(dynamic_cast<MxUser*>(s.get()), nullptr);
        EXPECT_TRUE(firmware.unlocked());
        EXPECT_EQ(s->serial_number, "SATASTACK0001");
        EXPECT_EQ(s->product_version, "P1.2.3");
        EXPECT_EQ(s->firmware_version, "S1FW0107");
        // Answers in the registers: the health byte and the build text's place in memory.
        auto& mx = dynamic_cast<MxUser&>(*s);
        EXPECT_EQ(mx.health_conditon(), "warning");
        EXPECT_EQ(mx.read_build_info().at(std::string("firmware branch")).as_text(),
                  "stack/branch");
        mx.write_identify("product version", "P9.8.7");
    }
    EXPECT_FALSE(firmware.unlocked());
    EXPECT_EQ(firmware.stats().unlocks, 1u);
    EXPECT_EQ(firmware.stats().locks, 1u);
    EXPECT_EQ(firmware.stats().refused_while_locked, 0u);
    EXPECT_EQ(DiskBase(name).read_identify().at(std::string("product version")).as_text(),
              "P9.8.7");
}

TEST_P(SataSessionStacks, WrongKeyFailsWithTheDeviceErrorAndSendsNoLock) {
    firmware.set_key(Secret(Bytes(32, 0x11)));
    EXPECT_EQ(outcome_of([&] { DiskUser(name); }), (Outcome{Kind::device, -2}));
    EXPECT_EQ(firmware.stats().refused_unlocks, 1u);
    EXPECT_EQ(firmware.stats().locks, 0u);
    EXPECT_FALSE(firmware.unlocked());
}

TEST_P(SataSessionStacks, ModeClassification) {
    // A drive running user firmware completes the probe where it reaches it.
    auto user = DiskVirgin(name);
    ASSERT_NE(dynamic_cast<MxVirgin*>(user.get()), nullptr);
    if (stack.probe_reaches_drive()) {
        EXPECT_EQ(user->disk_type(), "user");
    } else {
        EXPECT_EQ(outcome_of([&] { user->disk_type(); }), (Outcome{Kind::tool, 0}));
    }
    EXPECT_EQ(firmware.stats().unlocks, 0u);

    lab::Lab virgin_lab{scenario_for(stack, lab::FirmwareMode::virgin)};
    LabPlatform virgin_platform{virgin_lab, stack.windows};
    auto virgin = DiskVirgin(device_name(virgin_lab.drive("drive"), stack.windows));
    if (stack.probe_reaches_drive()) {
        EXPECT_EQ(virgin->disk_type(), "virgin");
    } else {
        // Never "virgin" on a guess: the error says the host kept the probe.
        try {
            virgin->disk_type();
            ADD_FAILURE() << "classified";
        } catch (const report_tool_error& e) {
            EXPECT_NE(std::string(e.what()).find("Linux libata"), std::string::npos) << e.what();
        }
    }
    // The virgin drive is never asked for identify data or vendor commands first.
    for (const auto& c : virgin_lab.drive("drive").wire().ata)
        EXPECT_NE(c.command, 0xFF);
}

}  // namespace
}  // namespace ssd::test
