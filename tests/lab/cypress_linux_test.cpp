// The Cypress bridge on the lab's Linux kernel: a USB device on bus 2 reached through usbfs
// under libusb's conventions, the storage driver that holds it until the host detaches it,
// time-outs, and the new address it comes back under after a firmware download.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "core/clock.hpp"
#include "core/lab_firmware_image.hpp"
#include "lab/scenario_json.hpp"
#include "tests/lab/cypress_host.hpp"
#include "tests/lab/lab_fixture.hpp"

namespace ssd::lab {
namespace {

using test::atacb28;
using test::kIn;
using test::kOut;

// libusb's error codes as the lab's kernel returns them: busy, not found, no device and time-out.
constexpr int kBusy = -6;
constexpr int kNotFound = -5;
constexpr int kNoDevice = -4;
constexpr int kTimeout = -7;

// IDENTIFY DEVICE as a 28-bit ATA command block: command 0xEC, feature 0, count 1, lba 0, device
// 0. It is in PIO form because dma keeps its default of false.
test::Block linux_identify_block() {
    return atacb28(0xEC, 0, 1, 0, 0);
}

// Whether the kernel now lists a device on bus 2 at `address`. The tests use it to see the bridge
// drop out and come back at another address.
bool listed(linux_kernel::Kernel& k, int address) {
    for (const auto& d : k.usb_devices())
        if (d.bus == 2 && d.address == address) return true;
    return false;
}

// The bridge shows up only as a USB device: one usbfs node, vendor 0x04B4, and no disk of its own.
TEST(CypressLinux, TheBridgeIsAUsbDeviceOnBus2WithAUsbfsNodeAndNoDisk) {
    Lab lab(load_builtin_scenario("cypress"));
    auto k = lab.linux_kernel();
    const auto devices = k->usb_devices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].bus, 2);
    EXPECT_EQ(devices[0].address, 2);
    EXPECT_EQ(devices[0].vendor_id, 0x04B4);
    EXPECT_EQ(devices[0].product_id, 0x6830);
    // The node follows usbfs's /dev/bus/usb/BBB/AAA form, so bus 2 and address 2 give 002/002. Its
    // minor number is (2 - 1) * 128 + 2 - 1 = 129.
    EXPECT_EQ(lab.drive("drive").placement().node, "/dev/bus/usb/002/002");
    // The usbfs node as lsusb names it: char 189, (bus - 1) * 128 + address - 1.
    EXPECT_EQ(k->device_number("/dev/bus/usb/002/002"), (std::pair<unsigned, unsigned>{189, 129}));
    const int fd = k->open("/dev/bus/usb/002/002", O_RDWR);
    EXPECT_GE(fd, 3);
    // SG_IO on the usbfs node fails with -ENOTTY. The node is a USB character device, not a SCSI
    // generic one.
    sg_io_hdr hdr{};
    EXPECT_EQ(k->sg_io(fd, hdr), -ENOTTY);
    // sysfs names the device by its port path 2-1. idVendor is lowercase hex and devnum is the
    // address, each ending in a newline.
    EXPECT_EQ(k->read_file("/sys/bus/usb/devices/2-1/idVendor"), "04b4\n");
    EXPECT_EQ(k->read_file("/sys/bus/usb/devices/2-1/devnum"), "2\n");
    EXPECT_EQ(k->read_file("/sys/bus/usb/devices/2-1/busnum"), "2\n");
    // The kernel's storage driver would show a disk; the tool drives the bridge itself.
    EXPECT_EQ(k->list_dir("/sys/block"), std::vector<std::string>{"sda"});
    // usb_open matches on both bus and address. A right bus with the wrong address gives null, and
    // so does the wrong bus with the right address.
    EXPECT_EQ(k->usb_open(2, 3), nullptr);
    EXPECT_EQ(k->usb_open(1, 2), nullptr);
    EXPECT_NE(k->usb_open(2, 2), nullptr);

    // A scenario may give other ids and a fixed address.
    Scenario s = load_builtin_scenario("cypress");
    // Index 1 is the bridge drive in this scenario. The address comes from the node's last
    // component, so 017 gives address 17.
    s.drives[1].usb.vendor_id = 0x04B4;
    s.drives[1].usb.product_id = 0x6831;
    s.drives[1].linux_names.node = "/dev/bus/usb/002/017";
    Lab other(s);
    const auto d = other.linux_kernel()->usb_devices();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].address, 17);
    EXPECT_EQ(d[0].product_id, 0x6831);
}

// The storage driver is bound on a fresh enumeration and blocks interface 0 until a host detaches
// it.
TEST(CypressLinux, TheStorageDriverHoldsTheInterfaceUntilTheHostDetachesIt) {
    Lab lab(load_builtin_scenario("cypress"));
    LabDrive& drive = lab.drive("drive");
    auto k = lab.linux_kernel();
    auto dev = k->usb_open(2, 2);
    ASSERT_TRUE(dev);
    Bytes w = test::cbw(1, 512, true, linux_identify_block());
    // While the storage driver is bound, bulk, claim and clear-halt all answer busy. Attach
    // answers busy too, because a driver is already attached.
    EXPECT_EQ(dev->bulk_transfer(kOut, w, 1000), kBusy);
    EXPECT_EQ(dev->claim_interface(0), kBusy);
    EXPECT_EQ(dev->clear_halt(kIn), kBusy);
    EXPECT_EQ(dev->attach_kernel_driver(0), kBusy);  // it is attached
    // Requests to the device itself pass whoever holds the interface.
    Bytes uid(2);
    // The vendor read 0xC0/0xAA with wValue 2 returns its 2 bytes even while the driver is bound.
    // No bulk transfer is counted for it.
    EXPECT_EQ(dev->control_transfer(0xC0, 0xAA, 2, 0, uid, 1000), 2);
    EXPECT_EQ(drive.counters().usb_bulk_out, 0u);

    // Only interface 0 has a driver. Detaching from interface 1 gives not found, and so does a
    // second detach from interface 0.
    EXPECT_EQ(dev->detach_kernel_driver(1), kNotFound);
    EXPECT_EQ(dev->detach_kernel_driver(0), 0);
    EXPECT_EQ(dev->detach_kernel_driver(0), kNotFound);       // no driver left to detach
    // Detaching is not enough. The interface must also be claimed before bulk transfers pass, or
    // they answer not found.
    EXPECT_EQ(dev->bulk_transfer(kOut, w, 1000), kNotFound);  // not claimed
    EXPECT_EQ(dev->claim_interface(0), 0);
    // A second handle to the same device can neither claim the interface nor use it while the
    // first handle holds the claim.
    auto other = k->usb_open(2, 2);
    EXPECT_EQ(other->claim_interface(0), kBusy);
    EXPECT_EQ(other->bulk_transfer(kOut, w, 1000), kBusy);
    // Endpoint 0x04 is not one of the bridge's endpoints, which are kOut 0x02 and kIn 0x86.
    EXPECT_EQ(dev->bulk_transfer(0x04, w, 1000), kNotFound);  // no such endpoint

    // This is the full bulk-only exchange: the 31-byte wrapper goes out, then 512 data bytes and
    // the 13-byte status wrapper come in. Byte 12 of the status wrapper is the status, and 0 means
    // success.
    EXPECT_EQ(dev->bulk_transfer(kOut, w, 1000), 31);
    Bytes data(512);
    EXPECT_EQ(dev->bulk_transfer(kIn, data, 1000), 512);
    Bytes csw(13);
    EXPECT_EQ(dev->bulk_transfer(kIn, csw, 1000), 13);
    EXPECT_EQ(csw[12], 0);

    // Attach needs the claim released first. A second release gives not found, and once the driver
    // is back, bulk answers busy again.
    EXPECT_EQ(dev->attach_kernel_driver(0), kBusy);  // the program holds the interface
    EXPECT_EQ(dev->release_interface(0), 0);
    EXPECT_EQ(dev->release_interface(0), kNotFound);
    EXPECT_EQ(dev->attach_kernel_driver(0), 0);
    EXPECT_EQ(dev->bulk_transfer(kOut, w, 1000), kBusy);
    // The counters count only detaches and attaches that succeeded, so each is at one here.
    EXPECT_EQ(drive.counters().usb_driver_detaches, 1u);
    EXPECT_EQ(drive.counters().usb_driver_attaches, 1u);

    // Closing a handle releases its claim but gives no driver back.
    {
        // This handle detaches and claims, then is destroyed at the closing brace.
        auto h = k->usb_open(2, 2);
        EXPECT_EQ(h->detach_kernel_driver(0), 0);
        EXPECT_EQ(h->claim_interface(0), 0);
    }
    // After the handle is gone, no driver is bound and `other` can claim. Detaches reach 2 while
    // attaches stay at 1.
    EXPECT_FALSE(drive.usb_host().driver_bound);
    EXPECT_EQ(other->claim_interface(0), 0);
    EXPECT_EQ(drive.counters().usb_driver_detaches, 2u);
    EXPECT_EQ(drive.counters().usb_driver_attaches, 1u);
}

// A timed-out transfer moves nothing, and a transfer never moves more bytes than its host buffer
// holds.
TEST(CypressLinux, ATimeOutCostsTheHostsClockAndNoTransferWritesPastItsBuffer) {
    // The instant clock records waits instead of sleeping, so the 2500 ms time-out shows up as 2.5
    // seconds in waits().
    InstantClock clock;
    ClockOverride use(clock);
    Scenario s = load_builtin_scenario("cypress");
    // The bridge does not answer the data-in phase of the first exchange.
    s.drives[1].faults.push_back(usb_fault(FaultKind::usb_no_answer, UsbPhase::data_in));
    Lab lab(s);
    auto k = lab.linux_kernel();
    auto dev = k->usb_open(2, 2);
    ASSERT_EQ(dev->detach_kernel_driver(0), 0);
    ASSERT_EQ(dev->claim_interface(0), 0);
    Bytes w = test::cbw(1, 512, true, linux_identify_block());
    ASSERT_EQ(dev->bulk_transfer(kOut, w, 1000), 31);
    Bytes data(512, 0xEE);
    // The timed-out read leaves every one of the 512 bytes at 0xEE.
    EXPECT_EQ(dev->bulk_transfer(kIn, data, 2500), kTimeout);
    EXPECT_EQ(clock.waits(), std::vector<double>{2.5});
    EXPECT_EQ(data, Bytes(512, 0xEE));
    EXPECT_EQ(lab.drive("drive").counters().usb_timeouts, 1u);
    // The expired transfer counts as a time-out. It does not count as hung, because it had a
    // finite time-out.
    EXPECT_EQ(lab.drive("drive").counters().usb_requests_hung, 0u);

    // The host's buffer bounds what moves: a 100-byte window of a larger buffer.
    Bytes big(600, 0xEE);
    // After the time-out, the data phase answers. A 100-byte window takes the first 100 of the 512
    // bytes, and the 500 bytes past the window stay 0xEE. The next read of 412 takes the rest,
    // since 100 + 412 = 512.
    EXPECT_EQ(dev->bulk_transfer(kIn, Buf(big.data(), 100), 1000), 100);
    EXPECT_EQ(std::count(big.begin() + 100, big.end(), 0xEE), 500);
    // libusb without a time-out would wait for ever; the lab says so.
    Bytes rest(412);
    ASSERT_EQ(dev->bulk_transfer(kIn, rest, 1000), 412);
    Bytes csw(13);
    ASSERT_EQ(dev->bulk_transfer(kIn, csw, 1000), 13);
    Bytes nothing(13);
    // A time-out of 0 is libusb's unlimited wait. With nothing queued, the lab answers time-out
    // and counts a hung request instead of blocking.
    EXPECT_EQ(dev->bulk_transfer(kIn, nothing, 0), kTimeout);  // nothing is queued
    EXPECT_EQ(lab.drive("drive").counters().usb_requests_hung, 1u);
}

TEST(CypressLinux, AGoneBridgeAnswersNoDevice) {
    Scenario s = load_builtin_scenario("cypress");
    // The bridge vanishes at the wrapper phase of the first exchange.
    s.drives[1].faults.push_back(usb_fault(FaultKind::usb_gone, UsbPhase::cbw));
    Lab lab(s);
    auto dev = lab.linux_kernel()->usb_open(2, 2);
    ASSERT_EQ(dev->detach_kernel_driver(0), 0);
    ASSERT_EQ(dev->claim_interface(0), 0);
    Bytes w = test::cbw(1, 0, false, linux_identify_block());
    // Once the bridge is gone, every call on the open handle answers no device, and the device
    // leaves the kernel's list.
    EXPECT_EQ(dev->bulk_transfer(kOut, w, 1000), kNoDevice);
    Bytes uid(2);
    EXPECT_EQ(dev->control_transfer(0xC0, 0xAA, 2, 0, uid, 1000), kNoDevice);
    EXPECT_EQ(dev->clear_halt(kIn), kNoDevice);
    EXPECT_EQ(dev->release_interface(0), kNoDevice);
    EXPECT_EQ(dev->attach_kernel_driver(0), kNoDevice);
    EXPECT_FALSE(listed(*lab.linux_kernel(), 2));
}

TEST(CypressLinux, AfterTheDownloadTheBridgeComesBackUnderANewAddress) {
    // In this scenario the bridge re-enumerates after a firmware download.
    Lab lab(load_builtin_scenario("cypress-moves"));
    LabDrive& d = lab.drive("drive");
    auto k = lab.linux_kernel();
    // linux_host detaches the storage driver and claims interface 0 at address 2.
    auto host = test::linux_host(lab, 2);
    ASSERT_TRUE(host);
    // There are three grown bad blocks before the download. After the drive returns they are
    // empty.
    ASSERT_EQ(d.sata_firmware()->state().grown_bad_blocks.size(), 3u);
    // The exchange of the last segment, register read included, completes first.
    ASSERT_TRUE(test::download(*host, lab_image::make("S1FW0110", test::pattern(100000))));
    // The drive leaves as soon as the download completes, already running the new version. The old
    // handle then answers gone.
    EXPECT_FALSE(d.present());
    EXPECT_EQ(d.sata_firmware()->state().firmware_version, "S1FW0110");
    EXPECT_TRUE(k->usb_devices().empty());
    Bytes w = test::cbw(1, 512, true, linux_identify_block());
    EXPECT_EQ(host->bulk(kOut, w).kind, test::Xfer::gone);

    // A SCSI host rescan has to be written twice here. The first leaves the drive absent, and the
    // second brings it back at address 3.
    EXPECT_EQ(k->write_file("/sys/class/scsi_host/host0/scan", "- - -"), 0);
    EXPECT_FALSE(d.present());
    EXPECT_EQ(k->write_file("/sys/class/scsi_host/host0/scan", "- - -"), 0);
    ASSERT_TRUE(d.present());
    EXPECT_EQ(d.placement().node, "/dev/bus/usb/002/003");
    EXPECT_FALSE(listed(*k, 2));
    EXPECT_TRUE(listed(*k, 3));
    EXPECT_EQ(k->usb_open(2, 2), nullptr);
    // The port path 2-1 stays the same. Only devnum changes, to 3.
    EXPECT_EQ(k->read_file("/sys/bus/usb/devices/2-1/devnum"), "3\n");
    EXPECT_TRUE(d.sata_firmware()->state().grown_bad_blocks.empty());
    // A fresh enumeration: the storage driver holds it again (the host detaches it anew).
    auto again = test::linux_host(lab, 3);
    ASSERT_TRUE(again);
    EXPECT_EQ(d.counters().usb_driver_detaches, 2u);
    EXPECT_EQ(test::identify(*again), d.ata()->identify_sector());
    EXPECT_TRUE(test::unlock(*again));
}

TEST(CypressLinux, ARelocationMayNameTheAddress) {
    Scenario s = load_builtin_scenario("cypress-moves");
    // The relocation names the address the bridge returns under: 042 gives address 42.
    s.drives[1].relocation.linux_node = "/dev/bus/usb/002/042";
    Lab lab(s);
    auto host = test::linux_host(lab, 2);
    ASSERT_TRUE(test::download(*host, lab_image::make("S1FW0110", test::pattern(1000))));
    auto k = lab.linux_kernel();
    k->write_file("/sys/class/scsi_host/host0/scan", "- - -");
    k->write_file("/sys/class/scsi_host/host0/scan", "- - -");
    EXPECT_TRUE(listed(*k, 42));

    // A relocation node that is not a usbfs path makes the Lab constructor throw.
    s.drives[1].relocation.linux_node = "/dev/sdc";
    EXPECT_THROW(Lab bad(s), std::invalid_argument);
}

TEST(CypressLinux, TheSavedStateKeepsTheNewAddressAndTheFirmware) {
    const auto dir = std::filesystem::path(::testing::TempDir()) / "ssdlab-cypress";
    std::filesystem::create_directories(dir);
    const auto state = dir / "state.json";
    // Any leftover state file is removed, so the first Lab starts from the scenario alone.
    std::filesystem::remove(state);
    const Scenario s = load_builtin_scenario("cypress-moves");
    {
        // A Lab built with a state path loads that state when the file exists.
        Lab lab(s, state);
        auto host = test::linux_host(lab, 2);
        ASSERT_TRUE(test::download(*host, lab_image::make("S1FW0111", test::pattern(1000))));
        // Saved while the bridge is away: where it comes back.
        lab.save_state(state);
    }
    {
        Lab lab(s, state);
        LabDrive& d = lab.drive("drive");
        // The state was saved while the bridge was away, yet it loads with the drive present at
        // address 3 and running the new firmware. The PnP id does not change.
        EXPECT_TRUE(d.present());
        EXPECT_EQ(d.placement().node, "/dev/bus/usb/002/003");
        EXPECT_EQ(d.sata_firmware()->state().firmware_version, "S1FW0111");
        EXPECT_EQ(d.placement().pnp_device_id, "USB\\VID_04B4&PID_6830\\LABCY0000000002");
        auto host = test::linux_host(lab, 3);
        ASSERT_TRUE(host);
        EXPECT_TRUE(test::unlock(*host));
        lab.save_state(state);
    }
    // A third load, from the state saved while the bridge was present, still finds address 3.
    Lab lab(s, state);
    EXPECT_EQ(lab.drive("drive").placement().node, "/dev/bus/usb/002/003");
}

}  // namespace
}  // namespace ssd::lab
