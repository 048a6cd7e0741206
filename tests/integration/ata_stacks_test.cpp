// The ATA command set end to end over each way the tool reaches an ATA drive: SAT over SG_IO
// on a libata disk (both kernels' sense layouts) and behind a USB-SATA bridge, SAT over
// IOCTL_SCSI_PASS_THROUGH_DIRECT, and IOCTL_ATA_PASS_THROUGH_DIRECT on an IDE disk. Each test
// checks what the tool returned and what the drive received.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/settings.hpp"
#include "disk/calls/call_records.hpp"
#include "disk/disk_base.hpp"
#include "disk/standard/ata_base.hpp"
#include "lab/tree_paths.hpp"
#include "tests/integration/lab_stack.hpp"
#include "tests/support/bytes.hpp"

namespace ssd::test {
namespace {

// Needs 48 bits, more than a 28-bit LBA holds, so every vendor command must go out in the extended
// form; VendorReadWriteAndControl checks that `ext` is set.
constexpr std::uint64_t kLba = 0x123456789ABC;

// One way of reaching the drive. Tests branch only on `windows`, `attach`, `sat()` and
// `cypress()`; `bus` is the tool's expected bus type.
struct AtaStack {
    const char* name;
    bool windows;
    lab::Attach attach;
    lab::SatSense libata;   // the Linux kernel's fixed-format layout
    const char* interface;  // win32_DiskDrive InterfaceType; "" by attach
    int adapter_bus = -1;   // STORAGE_ADAPTER_DESCRIPTOR bus type; -1 by attach
    const char* bus;        // what the tool makes of it
    // A SAT stack wraps ATA in SCSI command blocks. LinuxPataOnPiix has attach ide but bus "SATA",
    // so it counts as SAT. WindowsIde has bus "IDE" and goes over the ATA control, and the Cypress
    // stacks are left out by attach.
    bool sat() const { return std::string(bus) != "IDE" && !cypress(); }
    bool cypress() const { return attach == lab::Attach::cypress; }
};

// Every test runs once for each entry. The name doubles as the test suffix, so each name must stay
// unique.
const AtaStack kAtaStacks[] = {
    {"LinuxSata61", false, lab::Attach::sata, lab::SatSense::libata_6_1, "", -1, "SATA"},
    {"LinuxSata612", false, lab::Attach::sata, lab::SatSense::libata_6_12, "", -1, "SATA"},
    {"LinuxPataOnPiix", false, lab::Attach::ide, lab::SatSense::libata_6_12, "", -1, "SATA"},
    {"LinuxUsbBridge", false, lab::Attach::usb, lab::SatSense::libata_6_12, "", -1, "USB"},
    {"LinuxSasAdapter", false, lab::Attach::scsi, lab::SatSense::libata_6_12, "", -1, "SCSI"},
    // A SATA disk behind a chipset RAID driver reports its interface as SCSI.
    {"WindowsSat", true, lab::Attach::sata, lab::SatSense::libata_6_12, "SCSI", 8, "SATA"},
    {"WindowsUsbBridge", true, lab::Attach::usb, lab::SatSense::libata_6_12, "", -1, "USB"},
    {"WindowsSasAdapter", true, lab::Attach::scsi, lab::SatSense::libata_6_12, "", -1, "SCSI"},
    {"WindowsIde", true, lab::Attach::ide, lab::SatSense::libata_6_12, "", -1, "IDE"},
    // The Cypress bridge that the tool drives itself: libusb over usbfs, and the CyUSB driver.
    {"LinuxCypress", false, lab::Attach::cypress, lab::SatSense::libata_6_12, "", -1, "CYPRESS"},
    {"WindowsCypress", true, lab::Attach::cypress, lab::SatSense::libata_6_12, "", -1, "CYPRESS"},
};

// Lets gtest print a failing parameter by its name instead of its bytes.
std::ostream& operator<<(std::ostream& os, const AtaStack& s) {
    return os << s.name;
}

// The password the tests expect in the SECURITY command data after SetUp loads lab/lab.keys. It
// must stay in step with that file.
Bytes erase_password() {
    return from_hex("7546eb9266be0ed8fbe5ff7fcd035c62572f23554840ba3acc3d61165a6bc3d7");
}

// One drive named "drive" on the stack's attach. The vendor table answers opcode 0x28/0x01 at kLba
// with pattern(4096, 3), and accepts 0x29/0x00 and 0x2A/0x00. The 48-bit value in the 0x2A entry
// comes back in the task file read by VendorReadWriteAndControl.
lab::Scenario scenario_for(const AtaStack& stack) {
    lab::DriveSpec d;
    d.id = "drive";
    d.attach = stack.attach;
    d.windows_names.interface_type = stack.interface;
    d.windows_names.adapter_bus_type = stack.adapter_bus;
    lab::AtaSpec a;
    a.serial = "LABSATA12345";
    a.model = "LAB SATA SSD 1TB";
    a.firmware_rev = "SBFM61.2";
    a.sectors = 1000215216;
    a.erase_time = 10;  // 20 minutes
    a.vendor_table = {
        {0x28, 0x01, kLba, pattern(4096, 3)},
        {0x29, 0x00, std::nullopt, {}},
        {0x2A, 0x00, std::nullopt, {}, 0x50, 0, 0xA1B2C3D4E5F6},
    };
    d.ata = a;
    lab::Scenario s;
    s.libata_sense = stack.libata;
    s.drives.push_back(d);
    return s;
}

// Members are built in declaration order, before SetUp. The lab must exist before the platform,
// the drive and `ata` refer into it, and `disk` opens last through the lab platform. Reordering
// the declarations would bind references to unbuilt members.
class AtaStacks : public ::testing::TestWithParam<AtaStack> {
  protected:
    void SetUp() override {
        set_key_settings(
            KeySettings::load_file(std::string(ssd::tree::source_dir()) + "/lab/lab.keys"));
    }
    // Clears the process-wide key settings so later suites do not inherit the lab keys.
    void TearDown() override { set_key_settings(std::nullopt); }

    const AtaStack& stack = GetParam();
    lab::Lab lab{scenario_for(stack)};
    LabPlatform platform{lab, stack.windows};
    lab::LabDrive& drive = lab.drive("drive");
    lab::AtaDevice& ata = *drive.ata();
    DiskBase disk{device_name(drive, stack.windows)};

    // Every ATA command the drive saw, in arrival order, whatever carried it.
    const std::vector<lab::AtaLogEntry>& received() const { return drive.wire().ata; }
    // The path the commands took: SAT command blocks, or none at all on the ATA control.
    void expect_carrier(std::size_t commands) const {
        // On a SAT stack each ATA command arrives as exactly one command block, so the block log
        // must match `commands`. On IDE and Cypress no block is logged.
        EXPECT_EQ(drive.cdb_log().size(), stack.sat() ? commands : 0u);
    }
};

TEST_P(AtaStacks, BindsTheAtaCommandSetForItsBus) {
    EXPECT_EQ(disk.driver.bus_type, stack.bus);
    EXPECT_NE(dynamic_cast<AtaBase*>(disk.disk.get()), nullptr);
    // Rounds up to whole 512-byte blocks: 513 bytes is two blocks, 1024.
    EXPECT_EQ(disk.disk->aligned(513), 1024u);
}

// Expects exactly two commands, IDENTIFY DEVICE and then SMART READ DATA. The SMART command
// carries the standard 0x4F/0xC2 signature in LBA mid/high, hence lba 0xC24F00.
TEST_P(AtaStacks, IdentifyAndSmart) {
    const Record id = disk.read_identify();
    EXPECT_EQ(id.at(std::string("serial number")).as_text(), "LABSATA12345");
    EXPECT_EQ(id.at(std::string("model name")).as_text(), "LAB SATA SSD 1TB");
    EXPECT_EQ(id.at(std::string("product version")).as_text(), "SBFM61.2");
    EXPECT_EQ(id.at(std::string("CAPACITY")).as_text(), "512");
    EXPECT_EQ(id.at(std::string("transfer mode")).as_text(), "Sata3.0|Sata3.0");
    EXPECT_EQ(id.at(std::string("NCQ")).as_text(), "Y");
    EXPECT_EQ(id.at(std::string("security_status")).as_int().to_i64(), 1);

    const Bytes smart = disk.read_smart();
    EXPECT_EQ(smart, ata.smart_sector());

    ASSERT_EQ(received().size(), 2u);
    const auto& i = received()[0];
    EXPECT_EQ(i.command, 0xEC);
    EXPECT_EQ(i.count, 1);
    EXPECT_EQ(i.device, 0);
    EXPECT_EQ(i.dir, lab::DataDir::from_device);
    EXPECT_FALSE(i.ext);
    const auto& s = received()[1];
    EXPECT_EQ(s.command, 0xB0);
    EXPECT_EQ(s.feature, 0xD0);
    EXPECT_EQ(s.lba, 0xC24F00u);
    EXPECT_EQ(s.device, 0xA0);
    EXPECT_EQ(s.count, 1);
    expect_carrier(2);
}

TEST_P(AtaStacks, SetFeatures) {
    // Covers LinuxSata61, LinuxSata612 and LinuxPataOnPiix, which all sit behind libata. Only
    // subcommand 3 is refused, so the follow-up with 2 must reach the drive as the only logged
    // command.
    if (!stack.windows && (stack.attach == lab::Attach::sata || stack.attach == lab::Attach::ide)) {
        // libata refuses to pass SET TRANSFER MODE through: INVALID FIELD IN CDB, and the
        // drive never sees it.
        EXPECT_EQ(outcome_of([&] { disk.set_features(3); }), (Outcome{Kind::device, -1}));
        EXPECT_TRUE(received().empty());
        disk.set_features(2);  // enable write cache passes
        ASSERT_EQ(received().size(), 1u);
        EXPECT_EQ(received()[0].feature, 2);
        return;
    }
    disk.set_features(3);
    ASSERT_EQ(received().size(), 1u);
    EXPECT_EQ(received()[0].command, 0xEF);
    EXPECT_EQ(received()[0].feature, 3);
    EXPECT_EQ(received()[0].count, 0);
    EXPECT_EQ(received()[0].device, 0xE0);
    EXPECT_EQ(received()[0].dir, lab::DataDir::none);
    EXPECT_EQ(ata.features_set(), std::vector<std::uint16_t>{3});
}

// The tool sends, in order, SECURITY SET PASSWORD, IDENTIFY (to read the erase time), SECURITY
// ERASE PREPARE and SECURITY ERASE UNIT. Both password blocks are 512 bytes with the password from
// byte 2 on.
TEST_P(AtaStacks, SecurityEraseWithTheSettingsPasswordAndTheDrivesOwnTime) {
    EXPECT_EQ(disk.secure_erase(), 0);
    std::vector<int> commands;
    for (const auto& e : received())
        commands.push_back(e.command);
    EXPECT_EQ(commands, (std::vector<int>{0xF1, 0xEC, 0xF3, 0xF4}));
    const Bytes pw = erase_password();
    const auto& set = received()[0];
    ASSERT_EQ(set.data.size(), 512u);
    EXPECT_EQ(set.data[0] & 1, 0);  // the user password
    EXPECT_TRUE(std::equal(pw.begin(), pw.end(), set.data.begin() + 2));
    const auto& erase = received()[3];
    ASSERT_EQ(erase.data.size(), 512u);
    EXPECT_EQ(erase.data[0] & 3, 0);  // user password, normal erase
    EXPECT_TRUE(std::equal(pw.begin(), pw.end(), erase.data.begin() + 2));
    // Word 89 says 20 minutes; the tool waits half as long again. (Behind the Cypress bridge
    // the wait is the host's own bulk time-out, which cypress_stacks_test checks.)
    if (!stack.cypress()) {
        EXPECT_EQ(erase.timeout_ms, 1800u * 1000);
        // The ERASE PREPARE wait is a fixed 16 seconds, unlike the erase's own.
        EXPECT_EQ(received()[2].timeout_ms, 16u * 1000);
    }
    // A completed erase also leaves security disabled, as the drive's state shows.
    EXPECT_EQ(ata.erases(), 1u);
    EXPECT_FALSE(ata.security_enabled());
}

// An ata_status fault on ERASE UNIT alone is taken as the drive refusing it (device, -2). The tool
// must then send a fifth command, SECURITY DISABLE PASSWORD, with the same password, leaving
// security off and no erase counted.
TEST_P(AtaStacks, AFailedEraseClearsThePasswordAgain) {
    lab::FaultMatch m;
    m.ata_command = 0xF4;
    lab::Fault f;
    f.kind = lab::FaultKind::ata_status;
    f.match = m;
    drive.faults().add(f);
    EXPECT_EQ(outcome_of([&] { disk.secure_erase(); }), (Outcome{Kind::device, -2}));
    ASSERT_EQ(received().size(), 5u);
    EXPECT_EQ(received()[4].command, 0xF6);
    EXPECT_EQ(received()[4].status, 0x50);
    const Bytes pw = erase_password();
    EXPECT_TRUE(std::equal(pw.begin(), pw.end(), received()[4].data.begin() + 2));
    EXPECT_FALSE(ata.security_enabled());
    EXPECT_EQ(ata.erases(), 0u);
}

// Images go out as DOWNLOAD MICROCODE mode 3 in chunks of at most 128 blocks, each with its block
// offset. For example, 200000 bytes pad to 391 blocks and split at offsets 0, 128 and 256 (128
// each) and 384 (7).
TEST_P(AtaStacks, FirmwareDownloadInChunksWithBlockOffsets) {
    struct Case {
        std::size_t size;
        std::vector<lab::AtaDownloadSegment> segments;
    };
    const Case cases[] = {
        {512, {{0, 1}}},
        {65536, {{0, 128}}},
        {65537, {{0, 128}, {128, 1}}},
        {200000, {{0, 128}, {128, 128}, {256, 128}, {384, 7}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        // A fresh lab per size keeps each case's segment list and download buffer apart from the
        // others and from the fixture's drive.
        lab::Lab fresh{scenario_for(stack)};
        LabPlatform on{fresh, stack.windows};
        lab::LabDrive& d = fresh.drive("drive");
        DiskBase target{device_name(d, stack.windows)};
        const Bytes image = pattern(c.size, 11);
        target.download_microcode(image);
        EXPECT_EQ(d.ata()->segments(), c.segments);
        Bytes padded = image;
        // The last partial block is zero-filled, e.g. 200000 becomes 200192 bytes (391 × 512).
        padded.resize((c.size + 511) / 512 * 512, 0);
        EXPECT_EQ(d.ata()->download(), padded);
        for (const auto& e : d.wire().ata) {
            EXPECT_EQ(e.command, 0x92);
            EXPECT_EQ(e.feature, 3);
            EXPECT_EQ(e.device & 0xF0, 0xE0);
            EXPECT_FALSE(e.ext);
            EXPECT_EQ(e.dir, lab::DataDir::to_device);
        }
    }
    // An empty image, or one past what the block offset can address, sends nothing.
    for (const std::size_t size : {std::size_t{0}, AtaBase::MAX_IMAGE_BYTES + 1}) {
        // Both sizes fail in the tool before any command, so the fixture drive's log stays empty
        // across the two.
        EXPECT_EQ(outcome_of([&] { disk.download_microcode(Bytes(size, 1)); }).kind, Kind::tool);
        EXPECT_TRUE(received().empty());
    }
}

// Feature packs opcode and subfeature as high and low byte (0x28, 0x01 → 0x2801). Count is in
// 512-byte blocks: 4096 bytes is 8 and 1024 is 2; the control command moves no data.
TEST_P(AtaStacks, VendorReadWriteAndControl) {
    Bytes data(4096);
    disk.read_vendor(0x28, 0x01, kLba, data);
    EXPECT_EQ(data, pattern(4096, 3));

    const Bytes sent = pattern(1024, 5);
    Bytes out = sent;
    disk.write_vendor(0x29, 0x00, kLba, out);

    // Zeroed so every register checked below comes from the drive's reply. Value 0xA1B2C3D4E5F6
    // splits low byte first: lbal 0xF6, lbam 0xE5, lbah 0xD4, then the previous LBA bytes 0xC3,
    // 0xB2 and 0xA1.
    ATA_TASKFILE tf{};
    disk.ctrl_vendor(0x2A, 0x00, kLba, &tf);
    EXPECT_EQ(tf.lbal, 0xF6);
    EXPECT_EQ(tf.lbam, 0xE5);
    EXPECT_EQ(tf.lbah, 0xD4);
    EXPECT_EQ(tf.prelbal, 0xC3);
    EXPECT_EQ(tf.prelbam, 0xB2);
    EXPECT_EQ(tf.prelbah, 0xA1);
    EXPECT_EQ(tf.device, 0xE0);

    ASSERT_EQ(received().size(), 3u);
    const std::uint16_t features[] = {0x2801, 0x2900, 0x2A00};
    const std::uint16_t counts[] = {8, 2, 0};
    const lab::DataDir dirs[] = {lab::DataDir::from_device, lab::DataDir::to_device,
                                 lab::DataDir::none};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const auto& e = received()[i];
        EXPECT_EQ(e.command, 0xFF);
        EXPECT_EQ(e.feature, features[i]);
        EXPECT_EQ(e.count, counts[i]);
        EXPECT_EQ(e.lba, kLba);
        EXPECT_EQ(e.device, 0xE0);
        EXPECT_TRUE(e.ext);
        EXPECT_EQ(e.dir, dirs[i]);
    }
    EXPECT_EQ(received()[1].data, sent);
    expect_carrier(3);
}

// Each fault is built from `refused`, so all but the platform error match only the vendor opcode
// 0xFF. The platform error matches any command and carries both systems' error codes. Each outcome
// column is what one kind of stack returns.
TEST_P(AtaStacks, HowEachFailureReachesTheCaller) {
    struct Case {
        const char* what;
        lab::Fault fault;
        Outcome linux_sat, windows_sat, windows_ata;
    };
    lab::FaultMatch vendor;
    vendor.ata_command = 0xFF;
    lab::Fault refused;
    refused.kind = lab::FaultKind::ata_status;
    refused.match = vendor;
    lab::Fault error = refused;
    error.ata_status = 0x41;  // ERR without seek complete
    lab::Fault fault_bit = refused;
    fault_bit.ata_status = 0x60;  // device fault
    lab::Fault short_read = refused;
    short_read.kind = lab::FaultKind::short_transfer;
    short_read.short_bytes = 2048;
    lab::Fault platform = refused;
    platform.kind = lab::FaultKind::platform_error;
    platform.match = {};
    platform.linux_errno = 5;
    platform.windows_error = 1117;
    lab::Fault check = platform;
    check.kind = lab::FaultKind::check_condition;
    check.sense_key = 0x05;
    const Case cases[] = {
        {"refused", refused, {Kind::device, -2}, {Kind::device, -2}, {Kind::device, -2}},
        {"error", error, {Kind::device, -1}, {Kind::device, -1}, {Kind::device, -1}},
        {"device fault", fault_bit, {Kind::device, -1}, {Kind::device, -1}, {Kind::device, -1}},
        {"short read", short_read, {Kind::device, -1}, {Kind::device, -1}, {Kind::device, -1}},
        {"platform error", platform, {Kind::driver, 5}, {Kind::driver, 1117}, {Kind::driver, 1117}},
        {"check condition", check, {Kind::device, -1}, {Kind::device, -1}, {}},
    };
    for (const auto& c : cases) {
        // A check condition exists only for a SCSI command block, so IDE and Cypress stacks skip
        // it. That is why the empty windows_ata outcome is never compared.
        if (!stack.sat() && c.fault.kind == lab::FaultKind::check_condition) continue;
        // The bridge's own failures are a table of their own (cypress_stacks_test).
        if (stack.cypress() && c.fault.kind == lab::FaultKind::platform_error) continue;
        SCOPED_TRACE(c.what);
        lab::Lab fresh{scenario_for(stack)};
        LabPlatform on{fresh, stack.windows};
        lab::LabDrive& d = fresh.drive("drive");
        DiskBase target{device_name(d, stack.windows)};
        d.faults().add(c.fault);
        Bytes data(4096);
        // Cypress stacks use the Linux SAT column even on Windows. Other stacks pick by system,
        // then by whether SAT carries the command.
        const Outcome want = stack.cypress()  ? c.linux_sat
                             : !stack.windows ? c.linux_sat
                             : stack.sat()    ? c.windows_sat
                                              : c.windows_ata;
        EXPECT_EQ(outcome_of([&] { target.read_vendor(0x28, 0x01, kLba, data); }), want);
    }
}

// Opcode 0x77 is not in the vendor table. For a read and a control alike, the drive's answer
// reaches the caller as a refusal, the same (device, -2) as an ata_status fault.
TEST_P(AtaStacks, AnUnknownVendorCommandIsTheDrivesRefusal) {
    Bytes data(512);
    EXPECT_EQ(outcome_of([&] { disk.read_vendor(0x77, 0x00, 0, data); }),
              (Outcome{Kind::device, -2}));
    ATA_TASKFILE tf{};
    EXPECT_EQ(outcome_of([&] { disk.ctrl_vendor(0x77, 0x01, 0, &tf); }),
              (Outcome{Kind::device, -2}));
}

// Names instances after the stack, e.g. Lab/AtaStacks.IdentifyAndSmart/WindowsIde.
INSTANTIATE_TEST_SUITE_P(Lab, AtaStacks, ::testing::ValuesIn(kAtaStacks),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ssd::test
