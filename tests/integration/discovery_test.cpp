// Device discovery through the real device modules over the lab: the Linux module reading
// the lab's sysfs, the Windows module asking the lab's storage stack and WMI. One drive of
// each kind, and the system disk.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "disk/disk_base.hpp"
#include "disk/disk_driver.hpp"
#include "tests/integration/lab_stack.hpp"

namespace ssd::test {
namespace {

lab::Scenario one_of_each() {
    lab::Scenario s;
    auto add = [&](const char* id, lab::Attach attach, bool system = false) {
        lab::DriveSpec d;
        d.id = id;
        d.attach = attach;
        d.system_disk = system;
        s.drives.push_back(d);
    };
    // Listed out of naming order: the system disk takes the first names wherever it stands.
    add("nvme", lab::Attach::nvme);
    add("bridge", lab::Attach::asm236x);
    add("usb", lab::Attach::usb);
    add("sata", lab::Attach::sata);
    add("system", lab::Attach::sata, true);
    return s;
}

struct Expected {
    const char* id;
    const char* linux_name;
    const char* linux_bus;
    int windows_disk;
    // Windows asks WMI first: a disk it lists on the IDE interface (as it lists SATA disks)
    // takes the ATA transport.
    const char* windows_bus;
};

const Expected kDrives[] = {
    {"system", "/dev/sda", "SATA", 0, "IDE"},        {"nvme", "/dev/nvme0", "NVME", 1, "NVME"},
    {"bridge", "/dev/sdb", "ASM236X", 2, "ASM236X"}, {"usb", "/dev/sdc", "USB", 3, "USB"},
    {"sata", "/dev/sdd", "SATA", 4, "IDE"},
};

class Discovery : public ::testing::Test {
  protected:
    lab::Lab lab{one_of_each()};

    // The bus type as the transport driver asks for it: by name, with an open handle.
    std::optional<std::string> bus_with_handle(const std::string& name) {
        DeviceModule& m = *platform().device;
        const Handle h = m.open_device(name);
        EXPECT_GE(h, 0) << name;
        auto bus = m.query_bus_type(name, h);
        m.close_device(h);
        return bus;
    }
};

TEST_F(Discovery, Linux) {
    LabPlatform use(lab, false);
    DeviceModule& m = *platform().device;
    for (const auto& e : kDrives) {
        SCOPED_TRACE(e.id);
        const lab::LabDrive& d = lab.drive(e.id);
        EXPECT_EQ(d.placement().node, e.linux_name);
        EXPECT_EQ(bus_with_handle(e.linux_name), e.linux_bus);
        EXPECT_EQ(m.query_bus_type(e.linux_name, std::nullopt), e.linux_bus);
        // The other names of the same device identify alike.
        if (d.spec().attach == lab::Attach::nvme) {
            EXPECT_EQ(bus_with_handle(std::string(e.linux_name) + "n1"), e.linux_bus);
        } else {
            const std::string sg = "/dev/sg" + std::to_string(d.placement().sg_index);
            EXPECT_EQ(bus_with_handle(sg), e.linux_bus);
        }
    }
    EXPECT_EQ(list_disks(),
              (std::vector<std::string>{"/dev/nvme0", "/dev/sdb", "/dev/sdc", "/dev/sdd"}));
    EXPECT_EQ(get_disk_drive_number(), "/dev/sda");
    EXPECT_EQ(list_ports(), std::vector<std::string>{"/dev/sdb"});
    EXPECT_EQ(get_main_board_id(), "LABBOARD0001");

    // The NVMe controller's port is its PCI address, and a rescan of that port reaches it.
    const std::string pci = lab.drive("nvme").placement().pci_address;
    EXPECT_EQ(pci, "0000:01:00.0");
    DiskBase nvme("/dev/nvme0");
    EXPECT_EQ(nvme.get_port_name(), pci);
    EXPECT_EQ(scan_device(*nvme.get_port_name()), 0);
    EXPECT_EQ(lab.drive("nvme").counters().rescans, 1u);
    EXPECT_EQ(lab.drive("bridge").counters().rescans, 0u);
    DiskBase bridge("/dev/sdb");
    EXPECT_EQ(bridge.get_port_name(), std::nullopt);
}

TEST_F(Discovery, Windows) {
    LabPlatform use(lab, true);
    DeviceModule& m = *platform().device;
    for (const auto& e : kDrives) {
        SCOPED_TRACE(e.id);
        const std::string name = "\\\\.\\PHYSICALDRIVE" + std::to_string(e.windows_disk);
        EXPECT_EQ(lab.drive(e.id).placement().disk, e.windows_disk);
        EXPECT_EQ(bus_with_handle(name), e.windows_bus);
    }
    // Without a handle, a disk that neither its name nor WMI identifies has no answer.
    EXPECT_EQ(m.query_bus_type("\\\\.\\PHYSICALDRIVE1", std::nullopt), std::nullopt);
    EXPECT_EQ(m.query_bus_type("\\\\.\\PHYSICALDRIVE2", std::nullopt), "ASM236X");

    EXPECT_EQ(list_disks(),
              (std::vector<std::string>{"\\\\.\\PHYSICALDRIVE1", "\\\\.\\PHYSICALDRIVE2",
                                        "\\\\.\\PHYSICALDRIVE3", "\\\\.\\PHYSICALDRIVE4"}));
    EXPECT_EQ(get_disk_drive_number(), "\\\\.\\PHYSICALDRIVE0");
    EXPECT_EQ(get_main_board_id(), "LABBOARD0001");

    // The bridge's disk interface path: it names the bridge, and opens the same drive.
    const auto ports = list_ports();
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(ports[0].rfind("\\\\?\\", 0), 0u);
    EXPECT_NE(ports[0].find("ORVAN"), std::string::npos);
    EXPECT_EQ(m.query_bus_type(ports[0], std::nullopt), "ASM236X");
    DiskBase by_port(ports[0]);
    by_port.read_smart();
    EXPECT_EQ(lab.drive("bridge").counters().nvme_by_opcode[0x02], 1u);

    // Windows keeps no port table: the NVMe disk has no port name.
    DiskBase nvme("\\\\.\\PHYSICALDRIVE1");
    EXPECT_EQ(nvme.driver.bus_type, "NVME");
    EXPECT_EQ(nvme.get_port_name(), std::nullopt);
}

}  // namespace
}  // namespace ssd::test
