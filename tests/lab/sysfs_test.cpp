// The lab kernel's sysfs, procfs and /dev, as the Linux device module reads them.
#include <gtest/gtest.h>

#include <cerrno>

#include "tests/lab/lab_fixture.hpp"

namespace ssd::lab {
namespace {

// Each test gets a fresh lab from the standard scenario and its Linux kernel, so counters such as
// rescans start at zero.
class Sysfs : public ::testing::Test {
  protected:
    Lab lab{test::standard_scenario()};
    std::shared_ptr<linux_kernel::Kernel> k = lab.linux_kernel();

    // The first directory above `path` that has an idVendor file, as a module finds the USB
    // device of a disk.
    std::optional<std::string> usb_parent(std::string path) {
        // Each pass cuts the last component: "/sys/devices/a/b" tries "/sys/devices/a",
        // "/sys/devices", "/sys" and "", and the loop stops once the path is at most one
        // character.
        while (path.size() > 1) {
            path = path.substr(0, path.rfind('/'));
            if (k->read_file(path + "/idVendor")) return path;
        }
        return std::nullopt;
    }
    std::string host_of(const std::string& device_dir) {
        const auto at = device_dir.rfind("/host");
        // For ".../host3/target3:0:0", the text from the 'h' after the last "/host" up to the next
        // '/' is "host3". With no later '/' it runs to the end.
        return device_dir.substr(at + 1, device_dir.find('/', at + 1) - at - 1);
    }
};

TEST_F(Sysfs, NvmeController) {
    EXPECT_EQ(k->list_dir("/sys/class/nvme"), std::vector<std::string>{"nvme0"});
    EXPECT_EQ(k->read_file("/sys/class/nvme/nvme0/address"), "0000:01:00.0\n");
    // Identity strings keep their space padding and end in a newline. The model's 41 bytes are a
    // 40-character field plus the newline.
    EXPECT_EQ(k->read_file("/sys/class/nvme/nvme0/serial"), "LABNVME0001         \n");
    EXPECT_EQ(k->read_file("/sys/class/nvme/nvme0/model")->size(), 41u);
    EXPECT_EQ(k->read_file("/sys/class/nvme/nvme0/firmware_rev"), "EXAB1.0 \n");
    EXPECT_EQ(k->read_file("/sys/class/nvme/nvme0/transport"), "pcie\n");
    EXPECT_EQ(k->real_path("/sys/block/nvme0n1/device"),
              "/sys/devices/pci0000:00/0000:01:00.0/nvme/nvme0");
    // The char device number must lead through /sys/dev/char/major:minor to the same controller
    // directory as the block device's link.
    const auto n = k->device_number("/dev/nvme0");
    ASSERT_TRUE(n);
    EXPECT_EQ(
        k->real_path("/sys/dev/char/" + std::to_string(n->first) + ":" + std::to_string(n->second)),
        "/sys/devices/pci0000:00/0000:01:00.0/nvme/nvme0");
    // rescan_controller is write-only; identity files are read-only.
    EXPECT_FALSE(k->read_file("/sys/class/nvme/nvme0/rescan_controller"));
    // Only this write reaches a controller, so exactly one rescan is counted, both on the drive
    // and in the lab's Linux counters. The refused writes to model and to nvme9 count nothing.
    EXPECT_EQ(k->write_file("/sys/class/nvme/nvme0/rescan_controller", "1"), 0);
    EXPECT_EQ(k->write_file("/sys/class/nvme/nvme0/model", "x"), -EACCES);
    EXPECT_EQ(k->write_file("/sys/class/nvme/nvme9/rescan_controller", "1"), -ENOENT);
    EXPECT_EQ(lab.drive("nvme").counters().rescans, 1u);
    EXPECT_EQ(lab.counters().linux_rescans, 1u);
}

TEST_F(Sysfs, ScsiDisksShowTheirBus) {
    struct Case {
        const char* disk;
        const char* proc_name;
        std::optional<std::string> usb_ids;  // idVendor:idProduct of the USB parent
        const char* model;
    };
    // The SATA disk has no USB parent and sits under ata1. The two USB disks differ by their host
    // driver and by their bridge's ids.
    const Case cases[] = {
        {"sda", "ahci\n", std::nullopt, "LAB SATA SSD    \n"},
        {"sdb", "uas\n", "174c:2362", "ORVAN12         \n"},
        {"sdc", "usb-storage\n", "abcd:1234", "USB DISK        \n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.disk);
        const std::string block = std::string("/sys/block/") + c.disk;
        const auto dev = k->real_path(block + "/device");
        ASSERT_TRUE(dev);
        EXPECT_EQ(k->read_file(block + "/device/model"), c.model);
        EXPECT_EQ(k->read_file("/sys/class/scsi_host/" + host_of(*dev) + "/proc_name"),
                  c.proc_name);
        const auto usb = usb_parent(*dev);
        if (!c.usb_ids) {
            EXPECT_FALSE(usb);
            EXPECT_NE(dev->find("/ata1/"), std::string::npos);
            continue;
        }
        ASSERT_TRUE(usb);
        auto strip = [](std::string s) { return s.substr(0, s.find('\n')); };
        EXPECT_EQ(strip(*k->read_file(*usb + "/idVendor")) + ":" +
                      strip(*k->read_file(*usb + "/idProduct")),
                  *c.usb_ids);
        EXPECT_EQ(k->list_dir(*dev + "/scsi_generic").size(), 1u);
    }
    // The scan of host1 is counted as a rescan of the bridge drive.
    EXPECT_EQ(k->write_file("/sys/class/scsi_host/host1/scan", "- - -"), 0);
    EXPECT_EQ(lab.drive("bridge").counters().rescans, 1u);
    const auto usb = k->usb_devices();
    ASSERT_EQ(usb.size(), 2u);
    EXPECT_EQ(usb[0].vendor_id, 0x174c);
}

TEST_F(Sysfs, RootFileSystemLivesOnTheSystemDisk) {
    const auto mountinfo = k->read_file("/proc/self/mountinfo");
    ASSERT_TRUE(mountinfo);
    const auto root = mountinfo->find(" / / ");
    ASSERT_NE(root, std::string::npos);
    // When the root mount is on the first line, rfind gives npos, and the +1 wraps it to 0.
    const auto line_start = mountinfo->rfind('\n', root) + 1;
    // Fields: id parent major:minor root mount-point ...
    std::string numbers = mountinfo->substr(line_start, root - line_start);
    // In "22 1 8:2 / / rw", the text before " / / " is "22 1 8:2", and its last field is the
    // device number.
    numbers = numbers.substr(numbers.rfind(' ') + 1);
    EXPECT_EQ(numbers, "8:2");
    EXPECT_EQ(k->device_number("/dev/sda2"), std::make_pair(8u, 2u));
    const auto part = k->real_path("/sys/dev/block/" + numbers);
    ASSERT_TRUE(part);
    // The partition's directory lies inside its disk's, so cutting one component gives the disk
    // directory. That directory's dev is 8:0, and /sys/block/sda resolves to it.
    const std::string disk_dir = part->substr(0, part->rfind('/'));
    EXPECT_EQ(k->read_file(disk_dir + "/dev"), "8:0\n");
    EXPECT_EQ(k->real_path("/sys/block/sda"), disk_dir);
    EXPECT_EQ(k->read_file("/sys/class/dmi/id/board_serial"), "LABBOARD0001\n");
}

}  // namespace
}  // namespace ssd::lab
