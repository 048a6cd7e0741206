// How drive, bridge and platform failures reach the tool through the real transports: which
// error kind a vendor read ends in, how often it was tried and how long the tool waited.
#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "disk/calls/disk_cmd.hpp"
#include "disk/disk_base.hpp"
#include "tests/integration/lab_stack.hpp"
#include "tests/support/bytes.hpp"

namespace ssd::test {
namespace {

constexpr std::uint64_t kFaultLba = 0x123456789ABC;

const Stack& linux_native = kStacks[0];
const Stack& linux_bridge = kStacks[1];
const Stack& windows_native = kStacks[2];
const Stack& windows_bridge = kStacks[3];

lab::FaultMatch vendor_read() {
    lab::FaultMatch m;
    m.nvme_opcode = 0xF2;
    return m;
}

lab::FaultMatch bridge_step(std::uint8_t step) {
    lab::FaultMatch m;
    m.bridge_step = step;
    return m;
}

struct FaultCase {
    std::string name;
    Stack stack;
    lab::Fault fault;
    Outcome outcome;
    std::uint64_t platform_errors;  // requests the kernel failed
    std::size_t waits;              // pauses of 2 s between tries
    bool data_arrives;              // the drive executed the read and its data reached the tool
};

std::ostream& operator<<(std::ostream& os, const FaultCase& c) {
    return os << c.name;
}

std::vector<FaultCase> fault_cases() {
    std::vector<FaultCase> cases;
    for (const Stack* s : {&linux_bridge, &windows_bridge}) {
        const std::string os = s->windows ? "Windows" : "Linux";
        const std::int64_t io_code = s->windows ? 1117 : 5;  // ERROR_IO_DEVICE, EIO
        // Completion bytes 14, 15 = 0x0D, 0x80: status 0x4006 with the phase bit.
        cases.push_back({os + "BridgeEncrypterStatus",
                         *s,
                         lab::status_fault(0x4006, vendor_read()),
                         {Kind::encrypter, 16390},
                         0,
                         0,
                         false});
        cases.push_back({os + "BridgeEncrypterStatus4606",
                         *s,
                         lab::status_fault(0x4606, vendor_read()),
                         {Kind::encrypter, 17926},
                         0,
                         0,
                         false});
        // Completion bytes 0x05, 0x00: status 0x0002, not one the encrypter raises: the drive
        // refused the command, as the native transport reports it.
        cases.push_back({os + "BridgeOtherStatusIsARefusal",
                         *s,
                         lab::status_fault(0x0002, vendor_read()),
                         {Kind::device, -2},
                         0,
                         0,
                         false});
        cases.push_back({os + "BridgeInvalidFieldIsARefusal",
                         *s,
                         lab::refused_fault(vendor_read()),
                         {Kind::device, -2},
                         0,
                         0,
                         false});
        cases.push_back({os + "BridgePlatformErrorTried45Times",
                         *s,
                         lab::platform_error_fault(bridge_step(0x80), /*times=*/0),
                         {Kind::io, io_code},
                         45,
                         44,
                         false});
        cases.push_back({os + "BridgePlatformErrorThenSuccess",
                         *s,
                         lab::platform_error_fault(bridge_step(0x81), /*times=*/3),
                         {},
                         3,
                         3,
                         true});
        cases.push_back(
            {os + "BridgeMissingCompletion", *s, lab::missing_completion_fault(), {}, 1, 0, true});
    }
    // A transfer that times out under the bridge: the host status, not an errno, tells.
    lab::Fault timeout = lab::platform_error_fault(bridge_step(0x81), /*times=*/0);
    timeout.linux_host_status = 0x03;  // DID_TIME_OUT
    cases.push_back({"LinuxBridgeHostTimeoutTried45Times",
                     linux_bridge,
                     timeout,
                     {Kind::io, ETIMEDOUT},
                     45,
                     44,
                     false});
    cases.push_back({"LinuxNativeEncrypterStatus",
                     linux_native,
                     lab::status_fault(0x4020, vendor_read()),
                     {Kind::encrypter, 16416},
                     0,
                     0,
                     false});
    cases.push_back({"LinuxNativeRefused",
                     linux_native,
                     lab::status_fault(0x4001, vendor_read()),
                     {Kind::device, -2},
                     0,
                     0,
                     false});
    cases.push_back({"LinuxNativeInvalidField",
                     linux_native,
                     lab::refused_fault(vendor_read()),
                     {Kind::device, -2},
                     0,
                     0,
                     false});
    cases.push_back({"LinuxNativePlatformErrorNotRetried",
                     linux_native,
                     lab::platform_error_fault(vendor_read(), /*times=*/0),
                     {Kind::driver, 5},
                     1,
                     0,
                     false});
    // The Windows storage stack reports any drive status as a protocol error (return status 2)
    // with the status in its error code word: the transport carries the encrypter statuses
    // through and turns any other status into the drive's refusal.
    cases.push_back({"WindowsNativeEncrypterStatus",
                     windows_native,
                     lab::status_fault(0x4020, vendor_read()),
                     {Kind::encrypter, 16416},
                     0,
                     0,
                     false});
    cases.push_back({"WindowsNativeRefused",
                     windows_native,
                     lab::refused_fault(vendor_read()),
                     {Kind::device, -2},
                     0,
                     0,
                     false});
    cases.push_back({"WindowsNativePlatformErrorNotRetried",
                     windows_native,
                     lab::platform_error_fault(vendor_read(), /*times=*/0),
                     {Kind::driver, 1117},
                     1,
                     0,
                     false});
    return cases;
}

class StackFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(StackFaults, VendorReadEndsAsTheTransportsDefine) {
    const FaultCase& c = GetParam();
    lab::Scenario s;
    lab::DriveSpec d;
    d.id = "drive";
    d.attach = c.stack.attach;
    d.vendor_table.push_back({0xE0, 0x01, kFaultLba, pattern(4096), 0});
    d.faults.push_back(c.fault);
    s.drives.push_back(d);
    lab::Lab lab(s);
    LabPlatform platform(lab, c.stack.windows);
    lab::LabDrive& drive = lab.drive("drive");
    DiskBase disk(device_name(drive, c.stack.windows));

    Bytes buf(4096, 0);
    EXPECT_EQ(outcome_of([&] { disk.read_vendor(0xE0, 0x01, kFaultLba, buf); }), c.outcome);
    EXPECT_EQ(drive.counters().platform_errors, c.platform_errors);
    EXPECT_EQ(platform.clock.waits(), std::vector<double>(c.waits, 2.0));
    EXPECT_EQ(buf, c.data_arrives ? pattern(4096) : Bytes(4096, 0));
    // A failure at the kernel never reached the drive; every other try ran the command once.
    const bool reached = c.fault.kind != lab::FaultKind::platform_error || c.data_arrives;
    EXPECT_EQ(drive.counters().nvme_by_opcode[0xF2], reached ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Faults, StackFaults, ::testing::ValuesIn(fault_cases()),
                         [](const ::testing::TestParamInfo<FaultCase>& info) {
                             return info.param.name;
                         });

// A bridge completion that reports an encrypter status fails a write and a control as well,
// and a drive that returns no completion at all does not fail them.
TEST(StackFaultsOnBridge, EveryTunnelledDirection) {
    for (const Stack* stack : {&linux_bridge, &windows_bridge}) {
        SCOPED_TRACE(stack->name);
        lab::Scenario s;
        lab::DriveSpec d;
        d.id = "drive";
        d.attach = stack->attach;
        lab::FaultMatch write;
        write.nvme_opcode = 0xF1;
        lab::FaultMatch control;
        control.nvme_opcode = 0xF0;
        d.faults = {lab::status_fault(0x4020, write), lab::status_fault(0x4006, control),
                    lab::missing_completion_fault(/*times=*/2, /*after=*/2)};
        s.drives.push_back(d);
        lab::Lab lab(s);
        LabPlatform platform(lab, stack->windows);
        DiskBase disk(device_name(lab.drive("drive"), stack->windows));
        Bytes data = pattern(4096);
        EXPECT_EQ(outcome_of([&] { disk.write_vendor(0xE1, 0, 0, data); }),
                  (Outcome{Kind::encrypter, 16416}));
        EXPECT_EQ(outcome_of([&] { disk.ctrl_vendor(0xE3, 0, 0); }),
                  (Outcome{Kind::encrypter, 16390}));
        // The next two completions are lost: both commands still count as done.
        EXPECT_EQ(outcome_of([&] { disk.write_vendor(0xE1, 0, 0, data); }), Outcome{});
        EXPECT_EQ(outcome_of([&] { disk.ctrl_vendor(0xE3, 0, 0); }), Outcome{});
        const auto& fw = lab.drive("drive").table_firmware()->received();
        ASSERT_EQ(fw.size(), 2u);  // the two refused commands never reached the firmware
        EXPECT_EQ(fw[0].data, data);
        EXPECT_TRUE(platform.clock.waits().empty());
    }
}

// A call that the bridge transport cannot carry (a command the bridge does not know, a buffer
// shorter than the transfer) can never succeed: it fails at once as a tool error, where a
// platform error would be repeated for 88 s.
TEST(StackFaultsOnBridge, ACallTheTransportCannotCarryFailsAtOnce) {
    for (const Stack* stack : {&linux_bridge, &windows_bridge}) {
        SCOPED_TRACE(stack->name);
        lab::Scenario s;
        lab::DriveSpec d;
        d.id = "drive";
        d.attach = stack->attach;
        s.drives.push_back(d);
        lab::Lab lab(s);
        LabPlatform platform(lab, stack->windows);
        DiskBase disk(device_name(lab.drive("drive"), stack->windows));
        Bytes small(512, 0);
        EXPECT_THROW(disk.driver.pass_through(99, 0xF2, 0, small, disk_cmd::NVME_FLAGS_DATA_IN),
                     report_tool_error);
        EXPECT_THROW(disk.driver.pass_through(6, 0, 0, small, disk_cmd::NVME_FLAGS_DATA_IN),
                     report_tool_error);
        EXPECT_TRUE(platform.clock.waits().empty());
        EXPECT_EQ(lab.drive("drive").counters().platform_errors, 0u);
    }
}

}  // namespace
}  // namespace ssd::test
