// The Cypress bridge end to end on both systems: the tool's transport over libusb and usbfs on
// Linux and over the CyUSB controls on Windows, against the lab's bridge. What each of the
// bridge's own failures becomes for the caller, a transfer that never finishes, and the
// kernel driver and overlapped requests handed back as they were.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/settings.hpp"
#include "disk/calls/call_records.hpp"
#include "disk/disk_base.hpp"
#include "lab/tree_paths.hpp"
#include "tests/integration/lab_stack.hpp"
#include "tests/support/bytes.hpp"

namespace ssd::test {
namespace {

constexpr std::uint64_t kCypressLba = 0x123456789ABC;

struct System {
    const char* name;
    bool windows;
    int gone_error;  // the platform's number for a device that left the bus
};

const System kSystems[] = {{"Linux", false, 19}, {"Windows", true, 1167}};

std::ostream& operator<<(std::ostream& os, const System& s) {
    return os << s.name;
}

lab::Scenario scenario() {
    lab::DriveSpec d;
    d.id = "drive";
    d.attach = lab::Attach::cypress;
    lab::AtaSpec a;
    a.serial = "LABCYPRESS01";
    a.model = "LAB SATA SSD 1TB";
    a.firmware_rev = "SBFM61.2";
    a.sectors = 1000215216;
    a.erase_time = 10;  // 20 minutes
    a.vendor_table = {{0x28, 0x01, kCypressLba, pattern(4096, 3)}};
    d.ata = a;
    lab::Scenario s;
    s.drives.push_back(d);
    return s;
}

class CypressStacks : public ::testing::TestWithParam<System> {
  protected:
    void SetUp() override {
        set_key_settings(
            KeySettings::load_file(std::string(ssd::tree::source_dir()) + "/lab/lab.keys"));
    }
    void TearDown() override { set_key_settings(std::nullopt); }

    const System& system = GetParam();
    lab::Lab lab{scenario()};
    LabPlatform platform{lab, system.windows};
    lab::LabDrive& drive = lab.drive("drive");
    const lab::WireCounters& counters() { return drive.wire().counters; }

    Outcome vendor_read(DiskBase& disk) {
        Bytes data(4096);
        return outcome_of([&] { disk.read_vendor(0x28, 0x01, kCypressLba, data); });
    }
};

TEST_P(CypressStacks, EachFailureOfTheBridgeReachesTheCallerAsItsKind) {
    lab::FaultMatch vendor;
    vendor.ata_command = 0xFF;
    const struct {
        const char* what;
        lab::Fault fault;
        Outcome want;
    } cases[] = {
        {"status wrapper reports failure",
         lab::usb_fault(lab::FaultKind::csw_status, lab::UsbPhase::csw, vendor),
         {Kind::device, -1}},
        {"status wrapper with a wrong signature",
         lab::usb_fault(lab::FaultKind::csw_signature, lab::UsbPhase::csw, vendor),
         {Kind::device, -1}},
        {"status wrapper with a wrong tag",
         lab::usb_fault(lab::FaultKind::csw_tag, lab::UsbPhase::csw, vendor),
         {Kind::device, -1}},
        {"failed register read", lab::failed_register_read_fault(vendor), {Kind::device, -1}},
        {"status 0x7F", lab::register_status_fault(0x7F, vendor), {Kind::device, -3}},
        {"status 0x80", lab::register_status_fault(0x80, vendor), {Kind::device, -4}},
        {"bridge left the bus",
         lab::usb_fault(lab::FaultKind::usb_gone, lab::UsbPhase::cbw, vendor),
         {Kind::driver, system.gone_error}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        lab::Lab fresh{scenario()};
        LabPlatform on{fresh, system.windows};
        lab::LabDrive& d = fresh.drive("drive");
        DiskBase target{device_name(d, system.windows)};
        d.faults().add(c.fault);
        EXPECT_EQ(vendor_read(target), c.want);
    }
}

TEST_P(CypressStacks, ATransferThatNeverFinishesEndsIn15SecondsAndTheNextCommandWorks) {
    DiskBase disk{device_name(drive, system.windows)};
    lab::FaultMatch vendor;
    vendor.ata_command = 0xFF;
    drive.faults().add(
        lab::usb_fault(lab::FaultKind::usb_no_answer, lab::UsbPhase::data_in, vendor));
    platform.clock.clear();
    EXPECT_EQ(vendor_read(disk), (Outcome{Kind::device, -4}));
    // The only wait besides the bridge's pause is the transfer's own time-out.
    EXPECT_EQ(platform.clock.waits(), (std::vector<double>{0.1, 15.0}));
    EXPECT_EQ(counters().bridge_soft_resets, 1u);
    EXPECT_EQ(counters().usb_requests_hung, 0u);

    Bytes data(4096);
    EXPECT_EQ(outcome_of([&] { disk.read_vendor(0x28, 0x01, kCypressLba, data); }), Outcome{});
    EXPECT_EQ(data, pattern(4096, 3));
    // The request the driver held was cancelled and waited for before its buffer was freed.
    EXPECT_EQ(counters().usb_requests_abandoned, 0u);
}

TEST_P(CypressStacks, ALongCommandWaitsAsLongAsTheCommandSetAsks) {
    DiskBase disk{device_name(drive, system.windows)};
    // The erase's status wrapper never comes: the tool waits the erase's own time, not 15 s.
    lab::FaultMatch erase;
    erase.ata_command = 0xF4;
    drive.faults().add(lab::usb_fault(lab::FaultKind::usb_no_answer, lab::UsbPhase::csw, erase));
    platform.clock.clear();
    EXPECT_EQ(outcome_of([&] { disk.secure_erase(); }).kind, Kind::device);
    const auto waits = platform.clock.waits();
    EXPECT_NE(std::find(waits.begin(), waits.end(), 1800.0), waits.end());
}

TEST_P(CypressStacks, TheHandleGivesTheBridgeBackAsItFoundIt) {
    {
        DiskBase disk{device_name(drive, system.windows)};
        EXPECT_EQ(disk.driver.bus_type, "CYPRESS");
        // The upgrade holds a second handle on the drive it is working on.
        {
            DiskBase second{device_name(drive, system.windows)};
            second.read_identify();
        }
        disk.read_identify();
    }
    if (!system.windows) {
        // usb-storage held the interface; it has it again once the tool is done.
        EXPECT_EQ(counters().usb_driver_detaches, 1u);
        EXPECT_EQ(counters().usb_driver_attaches, 1u);
    }
    EXPECT_EQ(counters().usb_requests_hung, 0u);
    EXPECT_EQ(counters().usb_requests_abandoned, 0u);
}

INSTANTIATE_TEST_SUITE_P(Lab, CypressStacks, ::testing::ValuesIn(kSystems),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ssd::test
