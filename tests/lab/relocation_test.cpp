// Drives leaving the bus after a firmware activation or a reboot, and coming back (or not) as
// their scenario says, seen through both lab kernels with hand-built requests.
#include <gtest/gtest.h>

#include <cerrno>

#include "core/lab_firmware_image.hpp"
#include "lab/scenario_json.hpp"
#include "tests/lab/lab_fixture.hpp"
#include "tests/lab/vendor_client.hpp"

namespace ssd::lab {
namespace {

using test::sg;

const std::vector<std::uint8_t> kBridgeReset = {0xEA, 0x5A, 0x01, 0, 0, 0, 0, 0,
                                                0,    0,    0,    0, 0, 0, 0, 0};
const std::vector<std::uint8_t> kIdentifyE6 = {0xE6, 0x06, 0x00, 0x01, 0, 0, 0, 0,
                                               0,    0,    0,    0,    0, 0, 0, 0};

// Keeps only the /sys/block entries whose names start with "sd" and sorts them, so the tests can
// compare the disk list against a fixed vector whatever order the directory listing gives.
std::vector<std::string> sd_disks(linux_kernel::Kernel& k) {
    std::vector<std::string> out;
    for (const auto& b : k.list_dir("/sys/block"))
        if (b.rfind("sd", 0) == 0) out.push_back(b);
    std::sort(out.begin(), out.end());
    return out;
}

// A committed image is activated by the bridge reset, which drops the drive from the bus together
// with its USB device. The drive returns only on the scenario's second rescan, and under a new
// node name rather than its old one.
TEST(Relocation, HotPlugDriveComesBackUnderAnotherNameOnTheKthRescan) {
    Lab lab(load_builtin_scenario("asm236x-moves"));
    auto k = lab.linux_kernel();
    LabDrive& d = lab.drive("drive");
    const int fd = k->open("/dev/sdb", O_RDWR);
    ASSERT_GE(fd, 3);
    ASSERT_EQ(d.family_firmware()->state().grown_bad_blocks.size(), 3u);
    test::tunnel_download(*k, fd, lab_image::make("N1FW0200", test::pattern(9000)));
    // The download only commits the image, so the drive stays on the bus until something resets
    // it.
    EXPECT_TRUE(d.present());  // committed, waiting for a reset

    EXPECT_EQ(sg(*k, fd, kBridgeReset, SG_DXFER_NONE, {}).hdr.status, 0);
    EXPECT_FALSE(d.present());
    EXPECT_EQ(d.family_firmware()->state().firmware_version, "N1FW0200");
    // The activation empties the three grown entries asserted above.
    EXPECT_TRUE(d.family_firmware()->state().grown_bad_blocks.empty());  // factory table only
    EXPECT_EQ(k->open("/dev/sdb", O_RDWR), -ENOENT);
    Bytes inquiry(36);
    // The descriptor opened before the reset outlives the device, but every request on it fails
    // with -ENODEV.
    EXPECT_EQ(sg(*k, fd, {0x12, 0, 0, 0, 36, 0}, SG_DXFER_FROM_DEV, inquiry).ret, -ENODEV);
    EXPECT_EQ(sd_disks(*k), std::vector<std::string>{"sda"});
    EXPECT_TRUE(k->usb_devices().empty());

    // The scenario brings it back on the second rescan.
    EXPECT_EQ(k->write_file("/sys/class/scsi_host/host0/scan", "- - -"), 0);
    EXPECT_FALSE(d.present());
    // The second rescan is the one the scenario names, so the drive comes back here.
    EXPECT_EQ(k->write_file("/sys/class/scsi_host/host0/scan", "- - -"), 0);
    ASSERT_TRUE(d.present());
    EXPECT_EQ(d.placement().node, "/dev/sdc");
    EXPECT_EQ(sd_disks(*k), (std::vector<std::string>{"sda", "sdc"}));
    // The old name is not reused, even though "sdb" is free.
    EXPECT_EQ(k->open("/dev/sdb", O_RDWR), -ENOENT);
    // The old handle stays dead; a new one on the new name reaches the drive.
    EXPECT_EQ(sg(*k, fd, {0x12, 0, 0, 0, 36, 0}, SG_DXFER_FROM_DEV, inquiry).ret, -ENODEV);
    const int fd2 = k->open("/dev/sdc", O_RDWR);
    ASSERT_GE(fd2, 3);
    Bytes id(4096);
    EXPECT_EQ(sg(*k, fd2, kIdentifyE6, SG_DXFER_FROM_DEV, id).hdr.status, 0);
    // Bytes 4 to 21 of the identify data hold the serial, which proves that fd2 reaches the same
    // drive.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(id.data()) + 4, 18), "N1LAB0000000000002");
    // A new SCSI host behind the same USB device.
    EXPECT_TRUE(k->read_file("/sys/block/sdc/device/vendor"));
    EXPECT_EQ(k->usb_devices().size(), 1u);
    EXPECT_NE(k->real_path("/sys/block/sdc"), std::nullopt);
}

// The same departure seen from Windows: the reset goes through SCSI pass-through on the Windows
// side. After two device reenumerations the disk comes back as PHYSICALDRIVE2, and PHYSICALDRIVE1
// can no longer be opened.
TEST(Relocation, WindowsSeesTheDriveAsAnotherDiskAfterReenumerations) {
    Lab lab(load_builtin_scenario("asm236x-moves"));
    auto io = lab.windows_io();
    auto services = lab.windows_services();
    LabDrive& d = lab.drive("drive");
    // Commit an image through the Linux side (the drive is the same), reset through Windows.
    {
        auto k = lab.linux_kernel();
        const int fd = k->open("/dev/sdb", O_RDWR);
        test::tunnel_download(*k, fd, lab_image::make("N1FW0201", test::pattern(100)));
    }
    const Handle h = io->open_device("\\\\.\\PHYSICALDRIVE1");
    ASSERT_GT(h, 0);
    // The same reset command is wrapped in a pass-through record, and the reply is written back
    // into that record.
    Bytes rec = test::sptd(kBridgeReset, 2 /* unspecified */, {});
    ASSERT_EQ(io->ioctl(h, 0x4D014, rec, Buf(rec)), 0);
    EXPECT_EQ(rec[2], 0);  // SCSI status GOOD
    EXPECT_FALSE(d.present());

    auto disks = [&] {
        std::vector<std::string> names;
        const auto rows = services->wmi_query("win32_DiskDrive");
        for (const auto& row : rows.value())
            names.push_back(row.at("Name"));
        return names;
    };
    EXPECT_EQ(disks(), std::vector<std::string>{"\\\\.\\PHYSICALDRIVE0"});
    // The handle opened before the departure stays open, but its requests fail with
    // ERROR_DEVICE_NOT_CONNECTED.
    EXPECT_EQ(io->ioctl(h, 0x4D014, rec, Buf(rec)), 1167);  // ERROR_DEVICE_NOT_CONNECTED
    EXPECT_EQ(services->reenumerate_devices(), 0);
    EXPECT_FALSE(d.present());
    EXPECT_EQ(services->reenumerate_devices(), 0);
    ASSERT_TRUE(d.present());
    EXPECT_EQ(disks(),
              (std::vector<std::string>{"\\\\.\\PHYSICALDRIVE0", "\\\\.\\PHYSICALDRIVE2"}));
    EXPECT_EQ(io->open_device("\\\\.\\PHYSICALDRIVE1"), -2);  // ERROR_FILE_NOT_FOUND
    EXPECT_GT(io->open_device("\\\\.\\PHYSICALDRIVE2"), 0);
    EXPECT_EQ(d.family_firmware()->state().firmware_version, "N1FW0201");
}

// A native NVMe drive rebooted by a vendor command leaves the bus, and no number of PCI rescans
// brings it back. A new Lab built from the saved state finds it present again and locked.
TEST(Relocation, NativeDriveStaysAwayAfterARebootUntilTheLabRestarts) {
    const auto dir = std::filesystem::path(::testing::TempDir()) / "ssdlab-native";
    std::filesystem::create_directories(dir);
    const auto state = dir / "state.json";
    // Removing the file first stops this run from starting with a state left by an earlier run.
    std::filesystem::remove(state);
    const Scenario s = load_builtin_scenario("nvme");
    {
        Lab lab(s, state);
        test::VendorClient c(lab);
        ASSERT_EQ(c.unlock(), 0);
        ASSERT_EQ(c.control(0x03, 0, 0), 0);  // reboot: the command completes first
        EXPECT_FALSE(lab.drive("drive").present());
        auto k = lab.linux_kernel();
        EXPECT_EQ(k->open("/dev/nvme0", O_RDWR), -ENOENT);
        EXPECT_TRUE(k->list_dir("/sys/class/nvme").empty());
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(k->write_file("/sys/bus/pci/rescan", "1"), 0);
        EXPECT_FALSE(lab.drive("drive").present());
        // The counter proves that all five rescans reached the kernel, so the drive's absence is
        // not down to rescans being ignored.
        EXPECT_EQ(lab.counters().linux_rescans, 5u);
        // The restarted Lab below reads this file, so the save must come before this scope ends.
        lab.save_state(state);
    }
    Lab restarted(s, state);
    EXPECT_TRUE(restarted.drive("drive").present());
    test::VendorClient c(restarted);
    EXPECT_GE(c.fd(), 3);
    EXPECT_FALSE(restarted.drive("drive").family_firmware()->unlocked());
    EXPECT_EQ(c.unlock(), 0);
}

// The reset still removes the drive, and twenty rescans never bring it back.
TEST(Relocation, ADriveThatNeverReturnsIgnoresRescans) {
    Lab lab(load_builtin_scenario("asm236x-never-returns"));
    auto k = lab.linux_kernel();
    const int fd = k->open("/dev/sdb", O_RDWR);
    test::tunnel_download(*k, fd, test::pattern(4096));
    EXPECT_EQ(sg(*k, fd, kBridgeReset, SG_DXFER_NONE, {}).hdr.status, 0);
    for (int i = 0; i < 20; ++i)
        k->write_file("/sys/class/scsi_host/host0/scan", "- - -");
    EXPECT_FALSE(lab.drive("drive").present());
    EXPECT_EQ(k->open("/dev/sdb", O_RDWR), -ENOENT);
    // An image without the lab header kept the version.
    EXPECT_EQ(lab.drive("drive").family_firmware()->state().firmware_version, "N1FW0102");
}

// Without a committed image the same reset leaves the drive on the bus under its old name.
TEST(Relocation, ABridgeResetWithoutACommitKeepsTheDrive) {
    Lab lab(load_builtin_scenario("asm236x"));
    auto k = lab.linux_kernel();
    const int fd = k->open("/dev/sdb", O_RDWR);
    EXPECT_EQ(sg(*k, fd, kBridgeReset, SG_DXFER_NONE, {}).hdr.status, 0);
    EXPECT_TRUE(lab.drive("drive").present());
    EXPECT_GE(k->open("/dev/sdb", O_RDWR), 3);
}

// Each scenario is checked in its own scope with its own Lab, and SCOPED_TRACE labels any failure
// with the scenario's name.
TEST(Relocation, UpgradeFaultScenarios) {
    {
        SCOPED_TRACE("asm236x-reset-fails");
        Lab lab(load_builtin_scenario("asm236x-reset-fails"));
        auto k = lab.linux_kernel();
        const int fd = k->open("/dev/sdb", O_RDWR);
        test::tunnel_download(*k, fd, lab_image::make("N1FW0200", {}));
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(sg(*k, fd, kBridgeReset, SG_DXFER_NONE, {}).ret, -EIO);
        EXPECT_TRUE(lab.drive("drive").present());
        EXPECT_TRUE(lab.drive("drive").family_firmware()->state().pending);
    }
    {
        SCOPED_TRACE("nvme-refuses-segment");
        Lab lab(load_builtin_scenario("nvme-refuses-segment"));
        auto k = lab.linux_kernel();
        const int fd = k->open("/dev/nvme0", O_RDWR);
        Bytes page(4096, 1);
        // Each segment is 4096 bytes. Its offset, given in dwords in the second word, steps by
        // 1024 dwords per segment. Only the third segment is refused with the scenario's status,
        // and the fourth is accepted again.
        for (std::uint32_t i = 0; i < 4; ++i)
            EXPECT_EQ(test::admin(*k, fd, 0x11, 0, {1023, i * 1024, 0, 0, 0, 0}, page),
                      i == 2 ? 0x4002 : 0)
                << "segment " << i;
    }
}

}  // namespace
}  // namespace ssd::lab
