/*
 * Exercises WinDeviceModule against a RecordingIo and a FakeServices. It covers naming a disk's
 * bus from its path, its WMI disk record or the adapter descriptor's bus byte; rescans and opens;
 * finding the system disk through the system volume's extents and leaving it out of the disk list;
 * and the USB port list, board serial and port-number parsing. Each test queues answers and
 * results on the fakes, which hand them out front first, one per control, then checks the module's
 * return and the exact controls, opens and queries it made.
 */
#include "disk/platform/windows/device_module.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "disk/calls/errors.hpp"
#include "disk/platform/windows/discovery_rules.hpp"
#include "tests/disk/platform/windows/recording_io.hpp"

namespace ssd::windows {
namespace {

// Any value works here; tests only check that the adapter control is issued on the handle passed
// in.
constexpr Handle H = 5;
constexpr std::uint32_t QUERY_PROPERTY = 0x2D1400;
constexpr std::uint32_t VOLUME_DISK_EXTENTS_CODE = 0x560000;
const std::string DRIVE0 = "\\\\.\\PHYSICALDRIVE0";
const std::string DRIVE1 = "\\\\.\\PHYSICALDRIVE1";
const std::string DRIVE2 = "\\\\.\\PHYSICALDRIVE2";

// An adapter descriptor answer whose bus type byte (offset 24) is `type`.
test::Answer adapter(std::uint8_t type) {
    // RecordingIo copies these bytes at offset 24 of the 32-byte output, so only the bus byte is
    // scripted and the rest keeps what the module wrote before the control.
    return {24, {type}};
}

class WinDeviceModuleTest : public ::testing::Test {
  protected:
    std::shared_ptr<test::RecordingIo> io = std::make_shared<test::RecordingIo>();
    std::shared_ptr<test::FakeServices> services = std::make_shared<test::FakeServices>();
    // The module shares both fakes with the fixture, so each test can read back what they
    // recorded.
    WinDeviceModule device{io, services};

    // Replaces the whole disk list under the class name the module queries, spelled as the query
    // log below expects.
    void disks(std::vector<WmiObject> objects) { services->wmi["win32_DiskDrive"] = objects; }
    // The system volume C: on disk `n`.
    void system_disk(std::uint32_t n) {
        // The system drive comes from the environment, and its volume opens as handle 40.
        services->env["SystemDrive"] = "C:";
        io->devices["\\\\.\\C:"] = 40;
        // Extents record: a count of 1 at offset 0 and the disk number at offset 8, so
        // system_disk(3) leads to \\.\PHYSICALDRIVE3. The answer is queued, so it goes to
        // whichever control is issued next.
        Bytes extents(32, 0);
        put_le<std::uint32_t>(extents, 0, 1);
        put_le<std::uint32_t>(extents, 8, n);
        io->answers.push_back({0, extents});
    }
};

// ---- bus identification ----

TEST_F(WinDeviceModuleTest, CypressPathIsKnownByItsNameAlone) {
    // The \\?\USB#VID_04B4 prefix alone names the Cypress bus; the lower-case path misses it,
    // matches no WMI disk and has no handle for the adapter, so it yields nullopt.
    EXPECT_EQ(device.query_bus_type("\\\\?\\USB#VID_04B4&PID_1234#5#{ae18aa60}", H), "CYPRESS");
    EXPECT_EQ(device.query_bus_type("\\\\?\\usb#vid", std::nullopt), std::nullopt);  // exact case
    EXPECT_EQ(services->queries.size(), 1u);  // only the lower-case name went on to WMI
    EXPECT_TRUE(io->calls.empty());
}

TEST_F(WinDeviceModuleTest, BridgeNameIsKnownBeforeWmiIsAsked) {
    // An ASM236X product in a path, or PROD_ORVAN in a USB storage name, is settled from the
    // string before WMI or the adapter is tried.
    EXPECT_EQ(device.query_bus_type("\\\\?\\scsi#disk&ven_asmt&prod_ASM236X#1", H), "ASM236X");
    EXPECT_EQ(device.query_bus_type("USBSTOR\\PROD_ORVAN12", H), "ASM236X");
    EXPECT_TRUE(services->queries.empty());
    EXPECT_TRUE(io->calls.empty());
}

TEST_F(WinDeviceModuleTest, WmiInterfaceAndModelOverrideTheAdapter) {
    // DRIVE0: interface IDE wins over a model naming NVMe. DRIVE1: the ORVAN model gives ASM236X.
    // DRIVE2: SCSI with an NVMe model settles nothing, so the adapter's byte 17 decides.
    disks({{{"Name", DRIVE0}, {"InterfaceType", "IDE"}, {"Model", "Some NVMe disk"}},
           {{"Name", DRIVE1}, {"InterfaceType", "SCSI"}, {"Model", "ORVAN Bridge Disk"}},
           {{"Name", DRIVE2}, {"InterfaceType", "SCSI"}, {"Model", "Vendor NVMe"}}});
    io->answers = {adapter(17), adapter(17)};
    EXPECT_EQ(device.query_bus_type(DRIVE0, H), "IDE");
    EXPECT_EQ(device.query_bus_type(DRIVE1, H), "ASM236X");
    EXPECT_TRUE(io->calls.empty());
    // A matching disk that meets neither test leaves the answer to the adapter.
    EXPECT_EQ(device.query_bus_type(DRIVE2, H), "NVME");
    EXPECT_EQ(io->only_call().handle, H);
    // Every lookup asks WMI once, whether or not the adapter is needed afterwards.
    EXPECT_EQ(services->queries, (std::vector<std::string>(3, "win32_DiskDrive")));
}

TEST_F(WinDeviceModuleTest, WmiMatchesTheNameExactly) {
    // None of these matches DRIVE1: PHYSICALDRIVE10 only starts with it, the lower-case name
    // differs, and the record without a Name is skipped.
    disks({{{"Name", "\\\\.\\PHYSICALDRIVE10"}, {"InterfaceType", "IDE"}},
           {{"Name", "\\\\.\\physicaldrive1"}, {"InterfaceType", "IDE"}},
           {{"InterfaceType", "IDE"}}});
    EXPECT_EQ(device.query_bus_type(DRIVE1, std::nullopt), std::nullopt);
}

TEST_F(WinDeviceModuleTest, OrdinaryDiskWithoutHandleIsNothingAndFailedWmiDecidesNothing) {
    disks({{{"Name", DRIVE1}, {"InterfaceType", "SCSI"}, {"Model", "Vendor NVMe"}}});
    // A WMI record that decides nothing, with no handle for the adapter, leaves the bus unknown.
    EXPECT_EQ(device.query_bus_type(DRIVE1, std::nullopt), std::nullopt);
    services->wmi.clear();  // the query fails
    // When WMI fails, the module still asks the adapter, and byte 11 gives SATA.
    io->answers = {adapter(11)};
    EXPECT_EQ(device.query_bus_type(DRIVE1, H), "SATA");
}

struct AdapterCase {
    std::uint8_t byte;
    const char* bus;
};

class AdapterBusType : public WinDeviceModuleTest,
                       public ::testing::WithParamInterface<AdapterCase> {};

TEST_P(AdapterBusType, FromTheDescriptorByte) {
    io->answers = {adapter(GetParam().byte)};
    EXPECT_EQ(device.get_win_bus_type(H), GetParam().bus);
    const auto& call = io->only_call();
    EXPECT_EQ(call.code, QUERY_PROPERTY);
    // Query: adapter property (1), standard query (0), one byte of parameters, 12 bytes.
    EXPECT_EQ(call.input, (Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(call.output_size, 32u);
    EXPECT_FALSE(call.output_is_input);
}

// Bytes 8 and 11 both give SATA; 13, 0 and 255 fall outside the named cases and give OTHERS.
INSTANTIATE_TEST_SUITE_P(WinDiscovery, AdapterBusType,
                         ::testing::Values(AdapterCase{17, "NVME"}, AdapterCase{11, "SATA"},
                                           AdapterCase{8, "SATA"}, AdapterCase{1, "SCSI"},
                                           AdapterCase{9, "ISCSI"}, AdapterCase{3, "ATA"},
                                           AdapterCase{12, "SD"}, AdapterCase{7, "USB"},
                                           AdapterCase{13, "OTHERS"}, AdapterCase{0, "OTHERS"},
                                           AdapterCase{255, "OTHERS"}));

TEST_F(WinDeviceModuleTest, AdapterDescriptorSizeIsPresetAndAFailedQueryIsUnknown) {
    // on_ioctl runs after the answer is copied at offset 24, so offsets 0 and 4 still hold what
    // the module set before the control: 0 and the 32-byte size.
    io->on_ioctl = [](const test::IoctlCall&, std::optional<Buf> out) {
        ASSERT_TRUE(out.has_value());
        EXPECT_EQ(get_le<std::uint32_t>(*out, 4), 32u);
        EXPECT_EQ(get_le<std::uint32_t>(*out, 0), 0u);
    };
    io->answers = {adapter(17)};
    // A non-zero control result gives Unknown, even though bus byte 17 was written.
    io->results = {1};
    EXPECT_EQ(device.get_win_bus_type(H), "Unknown");
}

// ---- rescan, handles ----

TEST_F(WinDeviceModuleTest, RescanReenumeratesTheWholeTreeWhateverThePort) {
    // No port, a PCI-style address and "*" all reenumerate the whole tree. A non-zero result
    // becomes -1, and the counter shows one reenumeration per call.
    EXPECT_EQ(device.scan_device(), 0);
    EXPECT_EQ(device.scan_device("0000:03:00.0"), 0);
    services->reenumerate_result = 13;  // CR_NO_SUCH_DEVNODE
    EXPECT_EQ(device.scan_device("*"), -1);
    EXPECT_EQ(services->reenumerations, 3);
}

TEST_F(WinDeviceModuleTest, OpensAreSynchronousOrOverlapped) {
    io->devices[DRIVE1] = 44;
    // The two opens differ only in the overlapped flag the fake records; an unknown name returns
    // the fake's -2 unchanged.
    EXPECT_EQ(device.open_device(DRIVE1), 44);
    EXPECT_EQ(device.open_device_async(DRIVE1), 44);
    EXPECT_EQ(device.open_device(DRIVE2), -2);
    EXPECT_EQ(io->opened, (std::vector<std::pair<std::string, bool>>{
                              {DRIVE1, false}, {DRIVE1, true}, {DRIVE2, false}}));
    EXPECT_EQ(device.close_device(44), 0);
}

// ---- the system disk and the disk list ----

TEST_F(WinDeviceModuleTest, SystemDiskFromTheVolumeExtents) {
    system_disk(3);
    // The drive letter becomes the volume path \\.\C:, which is opened read-only rather than
    // through open_device.
    EXPECT_EQ(device.get_system_drive_letter(), "\\\\.\\C:");
    EXPECT_EQ(device.get_disk_drive_number(), "\\\\.\\PHYSICALDRIVE3");
    EXPECT_EQ(io->opened_read_only, std::vector<std::string>{"\\\\.\\C:"});
    EXPECT_TRUE(io->opened.empty());
    // The extents control sends no input and takes a 32-byte output; the volume handle is closed
    // afterwards.
    const auto& call = io->only_call();
    EXPECT_EQ(call.handle, 40);
    EXPECT_EQ(call.code, VOLUME_DISK_EXTENTS_CODE);
    EXPECT_TRUE(call.input.empty());
    EXPECT_EQ(call.output_size, 32u);
    EXPECT_EQ(io->closed, std::vector<Handle>{40});
}

TEST_F(WinDeviceModuleTest, SystemDiskFailuresCarryTheErrorNumber) {
    // Returns the code carried by system_disk_error, or 0 if nothing was thrown.
    auto code_of = [&] {
        try {
            device.get_disk_drive_number();
        } catch (const system_disk_error& e) {
            return e.code;
        }
        return 0;
    };
    EXPECT_EQ(code_of(), 203);  // SystemDrive not set
    services->env["SystemDrive"] = "C:";
    // The fake returns -5 for the open, and the error carries 5, its negation.
    io->devices["\\\\.\\C:"] = -5;
    EXPECT_EQ(code_of(), 5);  // open refused
    io->devices["\\\\.\\C:"] = 40;
    io->results = {234};  // a volume on several disks does not fit one extent
    EXPECT_EQ(code_of(), 234);
    // The volume handle is closed even when the extents control fails.
    EXPECT_EQ(io->closed, std::vector<Handle>{40});
    // No result or answer is queued now, so the control returns 0 while the record keeps an extent
    // count of 0, and the error carries 13.
    EXPECT_EQ(code_of(), 13);  // success without any extent names no disk
}

TEST_F(WinDeviceModuleTest, DiskListLeavesOutTheSystemDisk) {
    system_disk(1);
    // Disk 1 is the system disk and is dropped, the record without a Name is skipped, and the rest
    // keep the order WMI gave.
    disks({{{"Name", DRIVE2}}, {{"Name", DRIVE1}}, {{"Name", DRIVE0}}, {{"Model", "no name"}}});
    EXPECT_EQ(device.list_disks(), (std::vector<std::string>{DRIVE2, DRIVE0}));
}

TEST_F(WinDeviceModuleTest, DiskListHasEveryDiskWithoutASystemDiskAndNoneWithoutWmi) {
    disks({{{"Name", DRIVE2}}, {{"Name", DRIVE1}}});
    // SystemDrive is unset here, so nothing is excluded.
    EXPECT_EQ(device.list_disks(), (std::vector<std::string>{DRIVE2, DRIVE1}));
    system_disk(2);
    // A failed extents control also excludes nothing, rather than failing the list.
    io->results = {1};  // the extents control fails
    EXPECT_EQ(device.list_disks(), (std::vector<std::string>{DRIVE2, DRIVE1}));
    services->wmi.clear();
    EXPECT_TRUE(device.list_disks().empty());
}

// ---- ports, board, port numbers ----

TEST_F(WinDeviceModuleTest, PortListPathsByDeviceKind) {
    services->wmi["Win32_USBControllerDevice"] = std::vector<WmiObject>{
        {{"Name", "Cypress USB Card"}, {"DeviceID", "USB\\VID_04B4&PID_8613\\5&1A"}},
        {{"Name", "ORVAN USB Device"}, {"DeviceID", "USBSTOR\\DISK&VEN_ASMT&PROD_ORVAN2\\0001"}},
        {{"Name", "ASMT 2362 Disk"}, {"DeviceID", "USBSTOR\\DISK&VEN_ASMT\\0002"}},
        {{"Name", "USB Root Hub"}, {"DeviceID", "USB\\ROOT_HUB30\\4&1"}},
        {{"Name", "USB Card without id"}}};
    EXPECT_EQ(device.list_ports(),
              (std::vector<std::string>{
                  "\\\\?\\USB#VID_04B4&PID_8613#5&1A#{ae18aa60-7f6a-11d4-97dd-00010229b959}",
                  "\\\\?\\USBSTOR#DISK&VEN_ASMT&PROD_ORVAN2#0001#"
                  "{53f56307-b6bf-11d0-94f2-00a0c91efb8b}",
                  "\\\\?\\USBSTOR#DISK&VEN_ASMT#0002#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}"}));
    // A Cypress port identifies as the Cypress bus.
    EXPECT_EQ(device.query_bus_type(device.list_ports()[0], std::nullopt), "CYPRESS");
    services->wmi.clear();
    // A failed query lists no ports.
    EXPECT_TRUE(device.list_ports().empty());
}

TEST_F(WinDeviceModuleTest, MainBoardIdIsTheLastBoardTrimmed) {
    services->wmi["Win32_BaseBoard"] =
        std::vector<WmiObject>{{{"SerialNumber", "FIRST"}}, {{"SerialNumber", " \tPM1234 \r\n"}}};
    // The last board's serial counts, with spaces, tab, CR and LF trimmed from both ends.
    EXPECT_EQ(device.get_main_board_id(), "PM1234");
    services->wmi["Win32_BaseBoard"] = std::vector<WmiObject>{};
    // An empty board list and a failed query both throw report_tool_error.
    EXPECT_THROW(device.get_main_board_id(), report_tool_error);
    services->wmi.clear();
    EXPECT_THROW(device.get_main_board_id(), report_tool_error);
}

TEST(WinDiscoveryRules, UsbPortNumber) {
    struct Case {
        const char* name;
        std::optional<std::string> port;
    };
    // The result is the digits after PROD_ORVAN or VEN_ASMT, with PROD_ORVAN looked for first.
    // Digits stop at the first non-digit, a marker with no digits gives an empty string, and a
    // name with neither marker in exact case gives nullopt.
    const Case cases[] = {
        {"USBSTOR\\DISK&VEN_ASMT&PROD_ORVAN12\\0001", "12"},
        {"USBSTOR\\DISK&VEN_ASMT&PROD_\\0001", ""},  // VEN_ASMT with no digits after it
        {"USBSTOR\\DISK&VEN_ASMT2362&PROD_X", "2362"},
        {"PROD_ORVAN&VEN_ASMT7", ""},        // PROD_ORVAN first, even without digits
        {"PROD_ORVAN1x_PROD_ORVAN22", "1"},  // the first occurrence counts
        {"usbstor\\disk&ven_asmt&prod_orvan3", std::nullopt},  // case-sensitive
        {"\\\\.\\PHYSICALDRIVE1", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(get_usb_port_number(c.name), c.port) << c.name;
}

TEST_F(WinDeviceModuleTest, NothingToRemoveAndNoPortTable) {
    // Both calls return nullopt without any control, open, query or rescan.
    EXPECT_EQ(device.remove_device(), std::nullopt);
    EXPECT_EQ(device.get_match_table(), std::nullopt);
    EXPECT_TRUE(io->calls.empty());
    EXPECT_TRUE(io->opened.empty());
    EXPECT_TRUE(services->queries.empty());
    EXPECT_EQ(services->reenumerations, 0);
}

}  // namespace
}  // namespace ssd::windows
