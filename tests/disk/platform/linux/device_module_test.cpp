/*
 * Tests LinuxDeviceModule against a fake kernel laid out by LinuxMachine. It covers bus
 * classification of device nodes, finding the disk that holds the root file system, listing disks
 * and bridge ports, rescan writes, the board serial, power-supply state and opening and closing
 * handles. Each test gets a fresh machine from the fixture, edits its files, links and nodes
 * through FakeKernel, and then checks results or the writes the kernel recorded. A last group
 * checks the free functions that format and parse usbfs node names.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

#include "disk/calls/errors.hpp"
#include "disk/platform/linux/linux_platform.hpp"
#include "tests/disk/platform/linux/linux_machine.hpp"

namespace ssd::linux_platform {
namespace {

class LinuxDeviceModuleTest : public ::testing::Test {
  protected:
    test::LinuxMachine m;
    test::FakeKernel& k = *m.kernel;
    // dev holds the same kernel pointer that k aliases, so every file, link or node a test changes
    // through k is seen by the module's next call.
    LinuxDeviceModule dev{m.kernel};

    // Every whole disk the fixture machine holds, with controllers first and each group in the
    // kernel's numbering order; list_disks is compared against this list or against it minus the
    // system disk.
    const std::vector<std::string> all_disks = {"/dev/nvme0", "/dev/nvme10", "/dev/sda",
                                                "/dev/sdb",   "/dev/sdc",    "/dev/sdd",
                                                "/dev/sde",   "/dev/sdf",    "/dev/sdg"};

    // Returns a copy of all_disks without the given path; a path that is not in the list leaves
    // the copy whole.
    std::vector<std::string> all_but(const std::string& system) const {
        std::vector<std::string> out;
        for (const auto& d : all_disks)
            if (d != system) out.push_back(d);
        return out;
    }
};

TEST_F(LinuxDeviceModuleTest, ClassifiesEachKindOfDevice) {
    struct Case {
        const char* name;
        std::optional<std::string> bus;
    };
    // Partitions, a bare name without /dev, a node that does not exist and /dev/null all lack a
    // bus. An sg node takes the bus of the disk it belongs to, and the by-id link takes the bus of
    // sdc, which it points at. sdg stays SATA through its libata host driver even though its model
    // text names the bridge.
    const Case cases[] = {
        {"/dev/nvme0", "NVME"},
        {"/dev/nvme0n1", "NVME"},
        {"/dev/sda", "SATA"},  // AHCI: ata1 in the path
        {"/dev/sg0", "SATA"},  // its SCSI generic node
        {"/dev/sdg", "SATA"},  // libata host driver, no ataN in the path; "ORVAN" model
        {"/dev/sdb", "USB"},   // usb-storage behind 46f4:0001
        {"/dev/sg1", "USB"},
        {"/dev/sdc", "ASM236X"},  // 174c:2362
        {"/dev/sg2", "ASM236X"},
        {"/dev/sde", "ASM236X"},  // 174c:2364
        {"/dev/sdd", "ASM236X"},  // model names the bridge
        {"/dev/disk/by-id/usb-ASMT_2362_0000-0:0", "ASM236X"},
        {"/dev/sdf", "SCSI"},  // SAS host
        {"/dev/nvme0n1p2", std::nullopt},
        {"/dev/sda1", std::nullopt},
        {"/dev/null", std::nullopt},
        {"/dev/sdz", std::nullopt},
        {"sda", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without a handle, a path that no rule classifies gives no value at all.
        EXPECT_EQ(dev.query_bus_type(c.name, std::nullopt), c.bus);
        // With an open handle, a device that no rule classifies is "Unknown".
        EXPECT_EQ(dev.query_bus_type(c.name, 3), c.bus ? *c.bus : "Unknown");
    }
}

TEST_F(LinuxDeviceModuleTest, AtaPortIsKnownByItsPathWithoutTheHostDriver) {
    // host0 carries the ahci driver; with that host removed, only the ata1 component of sda's
    // device path can mark it SATA.
    k.remove("/sys/class/scsi_host/host0");
    EXPECT_EQ(dev.query_bus_type("/dev/sda", std::nullopt), "SATA");
}

TEST_F(LinuxDeviceModuleTest, NodeWithoutSysDevEntryIsFoundByNameOnlyWithItsNumbers) {
    // 8:16 is sdb's device number; with its /sys/dev entry gone, the lookup has to find the node
    // by name and still confirm that its numbers match.
    k.remove("/sys/dev/block/8:16");
    EXPECT_EQ(dev.query_bus_type("/dev/sdb", std::nullopt), "USB");
    // A node called sdb whose numbers are not sdb's is not taken for it.
    k.node("/dev/sdb", 8, 200);
    EXPECT_EQ(dev.query_bus_type("/dev/sdb", std::nullopt), std::nullopt);
}

TEST_F(LinuxDeviceModuleTest, ListDisksLeavesOutTheDiskUnderTheRoot) {
    // A multipath namespace: it sits under its subsystem, its path names the controller.
    const std::string ns = "/sys/devices/virtual/nvme-subsystem/nvme-subsys1/nvme1n1";
    // Adds controller nvme1 with a namespace under a virtual subsystem, so /dev/nvme1 becomes one
    // more whole disk.
    m.sys.nvme_controller("nvme1", "0000:00:06.0", 1);
    m.sys.nvme_namespace("/sys/devices/virtual/nvme-subsystem/nvme-subsys1", "nvme1n1", 10);
    m.sys.partition(ns, "nvme1n1p1", 259, 11);
    const std::string path = "pci0000:00/0000:00:06.0/nvme/nvme1/nvme1c1n1";
    k.dir("/sys/devices/" + path);
    // The multipath link is the only tie from the namespace under the virtual subsystem to its
    // controller's PCI path, which is how a root on nvme1n1p1 resolves to /dev/nvme1.
    k.link(ns + "/multipath/nvme1c1n1", "../../../../../" + path);
    // LVM: dm-0 over a partition of sdb.
    const std::string dm = "/sys/devices/virtual/block/dm-0";
    k.file(dm + "/dev", "253:0\n");
    // dm-0's only slave is sdb2, so a root on the mapper device resolves through that partition to
    // sdb.
    k.link(dm + "/slaves/sdb2",
           "../../../../pci0000:00/0000:00:04.0/usb2/2-1/2-1:1.0/host6/"
           "target6:0:0/6:0:0:0/block/sdb/sdb2");
    k.link("/sys/dev/block/253:0", "../../devices/virtual/block/dm-0");
    k.link("/sys/class/block/dm-0", "../../devices/virtual/block/dm-0");
    k.node("/dev/dm-0", 253, 0);
    k.link("/dev/mapper/vg-root", "../dm-0");

    std::vector<std::string> disks = all_disks;
    // Index 1 puts nvme1 right after nvme0, keeping the kernel's numbering order that list_disks
    // follows.
    disks.insert(disks.begin() + 1, "/dev/nvme1");
    const auto without = [&](const std::string& s) {
        auto d = disks;
        d.erase(std::find(d.begin(), d.end(), s));
        return d;
    };

    struct Case {
        const char* what;
        std::string root;  // mountinfo line of "/"
        std::string system;
    };
    // The btrfs cases carry anonymous device numbers (0:33, 0:40) that match no block device, so
    // the system disk has to come from the mount source field instead.
    const Case cases[] = {
        {"ext4 on a partition of sda", "28 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw",
         "/dev/sda"},
        {"btrfs on nvme0n1p2 (anonymous device number)",
         "28 1 0:33 /@ / rw,relatime shared:1 - btrfs /dev/nvme0n1p2 rw,subvol=/@", "/dev/nvme0"},
        {"whole namespace, no partition", "28 1 259:0 / / rw - xfs /dev/nvme0n1 rw", "/dev/nvme0"},
        {"multipath namespace", "28 1 259:11 / / rw - ext4 /dev/nvme1n1p1 rw", "/dev/nvme1"},
        {"LVM over sdb2", "28 1 253:0 / / rw - ext4 /dev/mapper/vg-root rw", "/dev/sdb"},
        {"LVM, known by its source only", "28 1 0:40 / / rw - btrfs /dev/mapper/vg-root rw",
         "/dev/sdb"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case rewrites mountinfo with its own root line between a /proc line and a /dev
        // line, so no case leaks into the next.
        m.mountinfo(c.root);
        EXPECT_EQ(dev.list_disks(), without(c.system));
        // get_disk_drive_number must name the same disk that list_disks left out.
        EXPECT_EQ(dev.get_disk_drive_number(), c.system);
    }
}

TEST_F(LinuxDeviceModuleTest, RootFromProcMountsWhenMountinfoIsMissing) {
    // This test writes no mountinfo, so the root comes from /proc/mounts, where the line mounted
    // on / names /dev/sda2.
    k.file("/proc/mounts", "proc /proc proc rw 0 0\n/dev/sda2 / ext4 rw,relatime 0 0\n");
    EXPECT_EQ(dev.list_disks(), all_but("/dev/sda"));
    EXPECT_EQ(dev.get_disk_drive_number(), "/dev/sda");
}

TEST_F(LinuxDeviceModuleTest, RootOnNoDiskExcludesNothing) {
    // Overlay, NFS or an initramfs: no disk holds the root, so none is the system disk. The
    // list names controllers first, each group in the kernel's numbering order.
    for (const char* root :
         {"28 1 0:50 / / rw - overlay overlay rw,lowerdir=/l",
          "28 1 0:51 / / rw - nfs4 server:/export rw", "28 1 0:2 / / rw - rootfs rootfs rw"}) {
        // Each root has an anonymous device number and a source that is not a device node, so no
        // disk matches.
        SCOPED_TRACE(root);
        m.mountinfo(root);
        EXPECT_EQ(dev.list_disks(), all_disks);
        EXPECT_THROW(dev.get_disk_drive_number(), report_tool_error);
    }
    // With mountinfo removed and no /proc/mounts written, the root cannot be found at all, and the
    // list still stays whole.
    k.remove("/proc/self/mountinfo");
    EXPECT_EQ(dev.list_disks(), all_disks);
}

TEST_F(LinuxDeviceModuleTest, ListPortsNamesTheBridgeDisks) {
    // Only the disks classified ASM236X count as ports; their sg nodes and the by-id link are not
    // listed.
    EXPECT_EQ(dev.list_ports(), (std::vector<std::string>{"/dev/sdc", "/dev/sdd", "/dev/sde"}));
}

TEST_F(LinuxDeviceModuleTest, ScanDevice) {
    using W = std::vector<std::pair<std::string, std::string>>;
    const std::string pci_rescan = "/sys/bus/pci/rescan";

    // "*": every controller's namespace rescan and every SCSI host's scan.
    EXPECT_EQ(dev.scan_device(), 0);
    EXPECT_EQ(std::count_if(k.writes.begin(), k.writes.end(),
                            [](auto& w) { return w.first.ends_with("/rescan_controller"); }),
              2);
    EXPECT_EQ(
        std::count_if(k.writes.begin(), k.writes.end(),
                      [](auto& w) { return w.first.ends_with("/scan") && w.second == "- - -"; }),
        7);
    EXPECT_EQ(std::count(k.writes.begin(), k.writes.end(), W::value_type{pci_rescan, "1"}), 0);

    // The port of nvme0 rescans that controller alone.
    k.writes.clear();
    // 0000:00:02.0 is nvme0's PCI address, so only that controller's rescan is written.
    EXPECT_EQ(dev.scan_device("0000:00:02.0"), 0);
    EXPECT_EQ(k.writes, (W{{m.nvme0 + "/rescan_controller", "1"}}));

    // A controller that left the bus: the PCI bus is rescanned.
    k.writes.clear();
    // No controller sits at 0000:00:09.0, so a PCI address that matches nothing falls back to a
    // rescan of the whole bus.
    EXPECT_EQ(dev.scan_device("0000:00:09.0"), 0);
    EXPECT_EQ(k.writes, (W{{pci_rescan, "1"}}));

    // One SCSI host by name.
    k.writes.clear();
    EXPECT_EQ(dev.scan_device("host7"), 0);
    ASSERT_EQ(k.writes.size(), 1u);
    EXPECT_TRUE(k.writes[0].first.ends_with("/host7/scsi_host/host7/scan"));

    // A port that is nothing known, and a refused write.
    k.writes.clear();
    // A name that is neither a PCI address nor a SCSI host writes nothing and fails.
    EXPECT_EQ(dev.scan_device("nowhere"), -1);
    EXPECT_TRUE(k.writes.empty());
    // write_errors fails writes per path; a refused PCI rescan, or one refused controller during a
    // full scan, turns the result into -1.
    k.write_errors[pci_rescan] = EACCES;
    EXPECT_EQ(dev.scan_device("0000:00:09.0"), -1);
    k.write_errors[m.nvme0 + "/rescan_controller"] = EACCES;
    EXPECT_EQ(dev.scan_device(), -1);
}

TEST_F(LinuxDeviceModuleTest, RemoveDeviceDoesNothing) {
    EXPECT_EQ(dev.remove_device(), -1);
    EXPECT_TRUE(k.writes.empty());
}

TEST_F(LinuxDeviceModuleTest, MainBoardSerialIsTrimmedAndItsAbsenceAnError) {
    // The fixture's file holds the serial with spaces before and after it and a trailing newline,
    // all of which are stripped.
    EXPECT_EQ(dev.get_main_board_id(), "BSN-12345");
    k.remove("/sys/class/dmi/id/board_serial");
    EXPECT_THROW(dev.get_main_board_id(), report_tool_error);
}

TEST_F(LinuxDeviceModuleTest, BatteryPowerFromThePowerSupplies) {
    struct Supply {
        const char* name;
        const char* type;
        const char* key;
        const char* value;
    };
    struct Case {
        const char* name;
        std::vector<Supply> supplies;
        std::optional<bool> expected;
    };
    // An online Mains or USB supply means not on battery even while a battery discharges. With
    // mains offline and the battery discharging the answer is true, a Full battery without mains
    // gives false, and no supplies at all give no answer.
    const Case cases[] = {
        {"a desktop without supplies", {}, std::nullopt},
        {"a laptop on mains",
         {{"AC", "Mains", "online", "1"}, {"BAT0", "Battery", "status", "Charging"}},
         false},
        {"a laptop unplugged",
         {{"AC", "Mains", "online", "0"}, {"BAT0", "Battery", "status", "Discharging"}},
         true},
        {"a full battery, no mains", {{"BAT0", "Battery", "status", "Full"}}, false},
        {"USB-C power",
         {{"ucsi-source-psy-1", "USB", "online", "1"},
          {"BAT1", "Battery", "status", "Discharging"}},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const Supply& s : c.supplies) {
            const std::string dir = std::string("/sys/class/power_supply/") + s.name;
            k.file(dir + "/type", std::string(s.type) + "\n");
            k.file(dir + "/" + s.key, std::string(s.value) + "\n");
        }
        EXPECT_EQ(dev.on_battery_power(), c.expected);
        // Each case removes its files so that the next case starts from a machine with no power
        // supplies.
        for (const Supply& s : c.supplies) {
            const std::string dir = std::string("/sys/class/power_supply/") + s.name;
            k.remove(dir + "/type");
            k.remove(dir + "/" + s.key);
        }
    }
}

TEST_F(LinuxDeviceModuleTest, OpenAndCloseGoThroughTheKernel) {
    const Handle h = dev.open_device("/dev/nvme0");
    ASSERT_GT(h, 0);
    EXPECT_EQ(dev.close_device(h), 0);
    // A second close of the same handle fails with -1, and opening a node that does not exist
    // returns the negated errno instead of a handle.
    EXPECT_EQ(dev.close_device(h), -1);
    EXPECT_EQ(dev.open_device("/dev/nvme7"), -ENOENT);
}

}  // namespace
}  // namespace ssd::linux_platform

namespace ssd::linux_platform {
namespace {

// usbfs_name pads bus and address to three digits. Parsing accepts only that exact shape with both
// numbers in range, so unpadded, signed or non-digit fields, a trailing slash, zero and addresses
// over 127 are rejected.
TEST(UsbfsNames, OnlyTheNodesLsusbShowsAreUsbNames) {
    EXPECT_EQ(usbfs_name({2, 5}), "/dev/bus/usb/002/005");
    const struct {
        const char* name;
        std::optional<std::pair<int, int>> address;
    } cases[] = {
        {"/dev/bus/usb/002/005", std::pair{2, 5}},
        {"/dev/bus/usb/001/127", std::pair{1, 127}},
        {"/dev/bus/usb/001/128", std::nullopt},  // addresses end at 127
        {"/dev/bus/usb/000/005", std::nullopt},
        {"/dev/bus/usb/002/000", std::nullopt},
        {"/dev/bus/usb/2/5", std::nullopt},
        {"/dev/bus/usb/002/00x", std::nullopt},
        {"/dev/bus/usb/002/005/", std::nullopt},
        {"/dev/bus/usb/+02/005", std::nullopt},
        {"/dev/sdb", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto a = parse_usbfs_name(c.name);
        ASSERT_EQ(a.has_value(), c.address.has_value());
        if (a) {
            EXPECT_EQ(a->bus, c.address->first);
            EXPECT_EQ(a->address, c.address->second);
        }
    }
}

}  // namespace
}  // namespace ssd::linux_platform
