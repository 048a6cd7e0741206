/*
 * Runs DiskDriver against a fake platform and an instant clock, so no real device is opened and no
 * wait takes time. Opening and closing the handle are checked, and so is how each bus turns a
 * pass-through result into an error kind. It also covers the ASM236X retry loop, reading the
 * bridge's completion status, forwarding the ATA task file, port names and the module-level
 * functions. A test registers a device by name with add, builds a driver on that name, and then
 * inspects what the fake recorded: calls, closed handles and waits.
 */
#include "disk/disk_driver.hpp"

#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "tests/support/fake_platform.hpp"

namespace ssd {
namespace {

class DiskDriverTest : public ::testing::Test {
  protected:
    // Members are built in declaration order, so fake and instant must come before the overrides
    // that take them; every DiskDriver built during a test then reaches the fake modules and the
    // instant clock.
    test::FakePlatform fake;
    PlatformOverride use{fake.modules};
    InstantClock instant;
    ClockOverride use_clock{instant};

    void add(const std::string& name, std::optional<std::string> bus) {
        // Map assignment replaces any earlier entry with the same name, which lets a loop reuse
        // "d" with a different bus each time.
        fake.devices[name] = test::FakeDevice{std::move(bus), 0};
    }
};

// The name was never added, so the fake's open fails with code 2; the driver must raise that as a
// driver error carrying the same positive code in its message.
TEST_F(DiskDriverTest, OpenFailureIsDriverErrorWithPositiveNumber) {
    try {
        DiskDriver d("/dev/missing");
        FAIL() << "opened a missing device";
    } catch (const report_driver_error& e) {
        EXPECT_EQ(e.code, 2);
        EXPECT_STREQ(e.what(), "Drive report error(code: 2)");
    }
}

// The bus check comes after the open: one closed handle shows the constructor released what it
// opened before throwing, and no calls shows nothing was sent.
TEST_F(DiskDriverTest, UnsupportedBusIsToolErrorAndClosesHandle) {
    add("d", "OTHERS");
    try {
        DiskDriver d("d");
        FAIL();
    } catch (const report_tool_error& e) {
        EXPECT_STREQ(e.what(), "Tool report error(unsupported driver(OTHERS))");
    }
    EXPECT_EQ(fake.closed.size(), 1u);
    EXPECT_TRUE(fake.calls.empty());
}

// Leaving the scope runs the destructor, which must close the handle exactly once.
TEST_F(DiskDriverTest, HandleClosedOnRelease) {
    add("d", "NVME");
    { DiskDriver d("d"); }
    EXPECT_EQ(fake.closed.size(), 1u);
}

// 0 is a valid handle (a file descriptor the process got first); only a negative one is none.
TEST_F(DiskDriverTest, HandleZeroClosedOnRelease) {
    add("d", "NVME");
    fake.next_handle = 0;
    {
        DiskDriver d("d");
        ASSERT_EQ(d.handle(), 0);
    }
    // The closed list holds exactly handle 0, once.
    EXPECT_EQ(fake.closed, std::vector<Handle>{0});
}

// Negative results are device errors on every bus shown. On NVME the three listed positive codes
// are encrypter errors, and other positive results are driver errors.
TEST_F(DiskDriverTest, ResultsBecomeErrorKindsPerBus) {
    struct Case {
        const char* bus;
        int result;
        const char* message;
    };
    const Case cases[] = {
        {"NVME", -2, "Device report error(code: -2)"},
        {"NVME", 16416, "Encrypter report error(code: 16416)"},
        {"NVME", 17926, "Encrypter report error(code: 17926)"},
        {"NVME", 16390, "Encrypter report error(code: 16390)"},
        {"NVME", 5, "Drive report error(code: 5)"},
        {"SATA", 5, "Drive report error(code: 5)"},
        {"SATA", -1, "Device report error(code: -1)"},
        {"ASM236X", -3, "Device report error(code: -3)"},
    };
    // Each case builds a fresh driver, and results are scripted only after construction, so the
    // single scripted result belongs to the pass-through call.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.bus) + " " + std::to_string(c.result));
        add("d", c.bus);
        DiskDriver d("d");
        fake.results = {c.result};
        try {
            // is_nvme_shape picks the overload: the five-argument NVME form, or the ATA form that
            // also takes a device/head byte.
            if (d.is_nvme_shape())
                d.pass_through(255, 0, 0, {}, 0);
            else
                d.pass_through(0xFF, 0, 0xE0, 0, {}, 0);
            FAIL() << "no error";
        } catch (const report_error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    // No waits at all: none of these results was retried, including the ASM236X device error.
    EXPECT_TRUE(instant.waits().empty());
}

// A result of 31 on ASM236X is retried until 45 calls have been made, with 2.0 seconds between
// them (44 waits), and then it surfaces as an IO error. 100 results are scripted so that the
// driver's own limit, not the script running out, ends the loop.
TEST_F(DiskDriverTest, Asm236xIoErrorRetried45TimesTwoSecondsApart) {
    add("d", "ASM236X");
    DiskDriver d("d");
    fake.results.assign(100, 31);
    try {
        d.pass_through(128, 0xF1, 0, {}, 4);
        FAIL();
    } catch (const report_io_error& e) {
        EXPECT_EQ(e.code, 31);
        EXPECT_STREQ(e.what(), "IO report error(code: 31)");
    }
    EXPECT_EQ(fake.calls.size(), 45u);
    EXPECT_EQ(instant.waits(), std::vector<double>(44, 2.0));
}

// Results 5, 5, 0: two failures, then success after 3 calls and 2 waits, and every retry passes
// the same 64-byte buffer.
TEST_F(DiskDriverTest, Asm236xRecoversWithinRetries) {
    add("d", "ASM236X");
    DiskDriver d("d");
    Bytes buf(64, 0x11);
    fake.results = {5, 5, 0};
    d.pass_through(128, 0xF1, 0, buf, 4);
    ASSERT_EQ(fake.calls.size(), 3u);
    for (const auto& c : fake.calls)
        EXPECT_EQ(c.buf_size, 64u);
    EXPECT_EQ(instant.waits().size(), 2u);
}

// A device error on ASM236X and a driver error on SATA each end after one call: 2 calls in all and
// no waits.
TEST_F(DiskDriverTest, NoRetryForDeviceErrorOrOtherBus) {
    add("a", "ASM236X");
    add("s", "SATA");
    {
        DiskDriver d("a");
        fake.results = {-2};
        EXPECT_THROW(d.pass_through(128, 0xF1, 0, {}, 4), report_device_error);
    }
    {
        DiskDriver d("s");
        fake.results = {7};
        EXPECT_THROW(d.pass_through(0xFF, 0, 0xE0, 0, {}, 0), report_driver_error);
    }
    EXPECT_EQ(fake.calls.size(), 2u);
    EXPECT_TRUE(instant.waits().empty());
}

// The fake writes bytes 14 and 15 into the completion buffer. The driver reads them as a status
// that overrides whatever the transport returned, and it raises an encrypter error, a device
// error, or nothing.
TEST_F(DiskDriverTest, Asm236xCompletionStatusReplacesTransportResult) {
    add("d", "ASM236X");
    DiskDriver d("d");
    struct Case {
        std::uint8_t b14, b15;
        int transport;
        int encrypter;  // an encrypter error with this code
        int device;     // else a device error with this code; 0: success
    };
    const Case cases[] = {
        {0x0D, 0x80, 0, 16390, 0},  // status 0x4006
        {0x40, 0x80, 0, 16416, 0},  // 0x4020
        {0x0C, 0x8C, 0, 17926, 0},  // 0x4606
        {0x05, 0x00, 0, 0, -2},     // 0x0002: the drive refused the command
        {0x03, 0x80, 0, 0, -2},     // 0x4001: a refused opcode
        {0x01, 0x00, 0, 0, 0},      // the phase bit alone: done
        {0x00, 0x00, 19, 0, 0},     // transport failure discarded: no status, done
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "bytes " << int(c.b14) << ", " << int(c.b15));
        // Called for each fake call with the caller's buffer, standing in for the bridge's answer
        // to the completion read.
        fake.on_call = [&](const test::FakeCall&, Buf b) {
            b[14] = c.b14;
            b[15] = c.b15;
        };
        // In the last case the transport reports 19, yet the zero status bytes count as done.
        fake.results = {c.transport};
        // A fresh zeroed buffer per case keeps the status bytes from the previous case out.
        Bytes completion(16, 0);
        try {
            d.pass_through(130, 0xF2, 0, completion, 2);
            // This line is reached only when nothing was thrown, so both expected codes must be
            // zero.
            EXPECT_EQ(c.encrypter + c.device, 0) << "the completion counted as done";
        } catch (const report_encrypter_error& e) {
            EXPECT_EQ(e.code, c.encrypter);
        } catch (const report_device_error& e) {
            EXPECT_EQ(e.code, c.device);
        }
    }
    // A status is the drive's answer: never repeated.
    EXPECT_EQ(fake.calls.size(), std::size(cases));
    EXPECT_TRUE(instant.waits().empty());
}

// The same status bytes on an NVME bus are ignored. The size guard keeps the callback from writing
// past a buffer smaller than 16 bytes.
TEST_F(DiskDriverTest, CompletionRuleOnlyOnBridge) {
    add("d", "NVME");
    DiskDriver d("d");
    fake.on_call = [](const test::FakeCall&, Buf b) {
        if (b.size() >= 16) b[14] = 0x0D, b[15] = 0x80;
    };
    fake.results = {0};
    Bytes completion(16, 0);
    EXPECT_NO_THROW(d.pass_through(130, 0, 0, completion, 2));
}

// An IDE bus uses the ATA form. The first call passes no task file. The second passes a non-null
// pointer that the test never reads through; it checks only that a task file was forwarded with
// its device/head byte and feature.
TEST_F(DiskDriverTest, AtaShapePassesTaskFileOrNone) {
    add("d", "IDE");
    DiskDriver d("d");
    d.pass_through(0xEC, 0, 0xA0, 0, {}, 2);
    d.pass_through(0xFF, 0x1234, 0xE0, 7, {}, 0, reinterpret_cast<ATA_TASKFILE*>(&fake));
    ASSERT_EQ(fake.calls.size(), 2u);
    EXPECT_FALSE(fake.calls[0].taskfile);
    EXPECT_TRUE(fake.calls[1].taskfile);
    EXPECT_EQ(fake.calls[1].devhead, 0xE0);
    EXPECT_EQ(fake.calls[1].feature, 0x1234);
}

// An NVME driver answers with the fake's "port-of-" plus the given name, or its own name by
// default; a SATA driver has no port name.
TEST_F(DiskDriverTest, PortNameOnlyOnNvme) {
    add("n", "NVME");
    add("s", "SATA");
    DiskDriver n("n"), s("s");
    EXPECT_EQ(n.get_port_name(), "port-of-n");
    EXPECT_EQ(n.get_port_name("other"), "port-of-other");
    EXPECT_EQ(s.get_port_name(), std::nullopt);
}

// Each module function hands back what the fake holds: scan_device returns 0 and counts one scan,
// list_disks returns the disk list, get_disk_drive_number returns the system disk, and
// remove_device returns nullopt.
TEST_F(DiskDriverTest, ModuleFunctionsForward) {
    fake.disks = {"/dev/sdb", "/dev/nvme0"};
    fake.system_disk = "/dev/sda";
    EXPECT_EQ(scan_device(), 0);
    EXPECT_EQ(fake.scans, 1);
    EXPECT_EQ(list_disks(), fake.disks);
    EXPECT_EQ(get_disk_drive_number(), "/dev/sda");
    EXPECT_EQ(remove_device(), std::nullopt);
}

}  // namespace
}  // namespace ssd
