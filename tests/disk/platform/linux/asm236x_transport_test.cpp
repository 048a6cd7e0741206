/*
 * Runs the Linux ASM236X transport and its device controls against a fake kernel. It checks the
 * SG_IO header each pass-through builds, the calls refused before reaching the kernel, how a
 * transfer's outcome maps to an errno, the four-second wait after reset and power-down, the
 * connected check, and the uid taken from the USB port. The fixture opens /dev/sdc before each
 * test. on_sg lets a test fill the data buffer and status fields the way the kernel would, and
 * sg_calls records each call. Results are errno values: 0 for success, positive for failure.
 */
#include "disk/platform/linux/asm236x_transport.hpp"
#include "disk/calls/errors.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "core/clock.hpp"
#include "tests/disk/platform/linux/linux_machine.hpp"

namespace ssd::linux_platform {
namespace {

using Cdb = std::vector<std::uint8_t>;

// k and t both use m.kernel, and fd is opened through k, so m must be declared first; members are
// built in declaration order.
class LinuxAsm236xTest : public ::testing::Test {
  protected:
    test::LinuxMachine m;
    test::FakeKernel& k = *m.kernel;
    LinuxAsm236xTransport t{m.kernel};
    const int fd = k.open("/dev/sdc", O_RDWR);
    InstantClock instant;
    ClockOverride use_clock{instant};

    // Answers the completion read (CDB EB 5A 82) with status bytes 14 and 15.
    void complete_with(std::uint8_t b14, std::uint8_t b15) {
        k.on_sg = [b14, b15](sg_io_hdr& h) {
            if (h.cmdp[0] == 0xEB && h.cmdp[2] == 0x82 && h.dxfer_len >= 16) {
                auto* p = static_cast<std::uint8_t*>(h.dxferp);
                p[14] = b14;
                p[15] = b15;
            }
            return 0;
        };
    }
};

// Each case makes one SG_IO call with interface 'S', the CDB padded to 16 bytes (6 for inquiry),
// the direction and length for the code, a 16000 ms timeout, a 32-byte sense buffer, no iovec and
// no flags. A tunnel command goes to the device even when its feature asks to read.
TEST_F(LinuxAsm236xTest, SendsTheBridgeCommandBlocks) {
    struct Case {
        const char* what;
        int cmd, feature;
        std::size_t size;
        int flag;
        Cdb cdb;
        int direction;
        unsigned dxfer_len;
    };
    const Case cases[] = {
        {"health log",
         2,
         0,
         4096,
         2,
         {0xE6, 2, 0, 2, 0, 0, 3, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0},
         SG_DXFER_FROM_DEV,
         4096},
        {"identify namespace",
         6,
         0,
         4096,
         8,
         {0xE6, 6, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         SG_DXFER_FROM_DEV,
         4096},
        {"identify controller",
         6,
         0,
         4096,
         2,
         {0xE6, 6, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         SG_DXFER_FROM_DEV,
         4096},
        {"tunnel command, write",
         128,
         0xF1,
         64,
         4,
         {0xEA, 0x5A, 0x80, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0x40, 0, 0},
         SG_DXFER_TO_DEV,
         64},
        {"tunnel command, read",
         128,
         0xF2,
         64,
         4,
         {0xEA, 0x5A, 0x80, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0x40, 0, 0},
         SG_DXFER_TO_DEV,
         64},
        {"tunnel data out",
         129,
         0xF1,
         4096,
         4,
         {0xEA, 0x5A, 0x81, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0},
         SG_DXFER_TO_DEV,
         4096},
        {"tunnel data in",
         129,
         0xF2,
         4096,
         2,
         {0xEB, 0x5A, 0x81, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0},
         SG_DXFER_FROM_DEV,
         4096},
        {"tunnel no data",
         129,
         0xF0,
         0,
         0,
         {0xEB, 0x5A, 0x81, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         SG_DXFER_NONE,
         0},
        {"tunnel completion, read",
         130,
         0xF2,
         16,
         2,
         {0xEB, 0x5A, 0x82, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0},
         SG_DXFER_FROM_DEV,
         16},
        {"tunnel completion, control",
         130,
         0xF0,
         16,
         2,
         {0xEB, 0x5A, 0x82, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0},
         SG_DXFER_FROM_DEV,
         16},
        {"bridge reset",
         1,
         0,
         0,
         4,
         {0xEA, 0x5A, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         SG_DXFER_NONE,
         0},
        {"inquiry", 18, 0, 38, 2, {0x12, 0, 0, 0, 0x26, 0}, SG_DXFER_FROM_DEV, 38},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        k.sg_calls.clear();
        Bytes buf(c.size);
        EXPECT_EQ(t.pass_through(fd, c.cmd, c.feature, 0x1234, buf, c.flag), 0);
        ASSERT_EQ(k.sg_calls.size(), 1u);
        const auto& call = k.sg_calls[0];
        EXPECT_EQ(call.fd, fd);
        EXPECT_EQ(call.hdr.interface_id, 'S');
        EXPECT_EQ(call.cdb, c.cdb);
        EXPECT_EQ(call.hdr.dxfer_direction, c.direction);
        EXPECT_EQ(call.hdr.dxfer_len, c.dxfer_len);
        // The kernel gets the caller's own buffer, not a copy; with no data the pointer is null.
        EXPECT_EQ(call.hdr.dxferp, c.dxfer_len ? buf.data() : nullptr);
        EXPECT_EQ(call.hdr.timeout, 16000u);
        EXPECT_EQ(call.hdr.mx_sb_len, 32);
        EXPECT_NE(call.hdr.sbp, nullptr);
        EXPECT_EQ(call.hdr.iovec_count, 0);
        EXPECT_EQ(call.hdr.flags, 0u);
    }
}

// A call the bridge cannot carry is the program's mistake: a tool error, which the driver
// never repeats, and nothing reaches the kernel.
TEST_F(LinuxAsm236xTest, RefusesWhatItCannotSendSafely) {
    struct Case {
        const char* what;
        int cmd;
        std::size_t size;
        int flag;
    };
    const Case cases[] = {
        {"health log into 512 bytes", 2, 512, 2},
        {"identify without a buffer", 6, 0, 8},
        {"completion into 8 bytes", 130, 8, 2},
        {"tunnel command of 32 bytes", 128, 32, 4},
        {"inquiry without a buffer", 18, 0, 2},
        {"sector read", 37, 512, 2},
        {"unknown code", 99, 512, 2},
    };
    // Buffers too small for the code (health log under 4096, completion under 16, a 32-byte tunnel
    // command, none for identify or inquiry) and codes outside the table all throw.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes buf(c.size);
        EXPECT_THROW(t.pass_through(fd, c.cmd, 0xF2, 0, buf, c.flag), report_tool_error);
    }
    Bytes buf(4096);
    // A negative descriptor is not thrown on: it returns EBADF, and none of these calls reached
    // the kernel.
    EXPECT_EQ(t.pass_through(-5, 2, 0, 0, buf, 2), EBADF);
    EXPECT_TRUE(k.sg_calls.empty());
}

// A failed ioctl returns its errno. Otherwise only the host and driver status are judged: a CHECK
// CONDITION with driver 0x08 and sense still counts as success, host 0x03 or driver 0x06 give
// ETIMEDOUT, and host 0x07 or 0x01, or driver 0x0C, give EIO.
TEST_F(LinuxAsm236xTest, JudgesTheTransferNotTheScsiStatus) {
    struct Case {
        const char* what;
        int ioctl_result;
        unsigned char status;
        unsigned short host, driver;
        int result;
    };
    const Case cases[] = {
        {"ioctl fails", -ENODEV, 0, 0, 0, ENODEV},
        {"good", 0, 0, 0, 0, 0},
        // CHECK CONDITION with sense, as a real usb-storage disk answered an unknown opcode:
        // the bridge transport does not judge it.
        {"check condition", 0, 0x02, 0, 0x08, 0},
        {"host time-out", 0, 0, 0x03, 0, ETIMEDOUT},
        {"driver time-out", 0, 0, 0, 0x06, ETIMEDOUT},
        {"host error", 0, 0, 0x07, 0, EIO},
        {"device gone", 0, 0, 0x01, 0, EIO},
        {"driver error with sense", 0, 0x02, 0, 0x0C, EIO},
    };
    // The 18-byte sense buffer has 14 given bytes and the rest zero. It is copied only when the
    // status is nonzero, with sb_len_wr set to its length.
    const std::uint8_t sense[18] = {0x70, 0, 0x05, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0x20, 0};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        k.on_sg = [&](sg_io_hdr& h) {
            h.status = c.status;
            h.masked_status = c.status >> 1;
            h.host_status = c.host;
            h.driver_status = c.driver;
            if (c.status) {
                std::copy(std::begin(sense), std::end(sense), h.sbp);
                h.sb_len_wr = sizeof(sense);
            }
            return c.ioctl_result;
        };
        Bytes buf(4096);
        EXPECT_EQ(t.pass_through(fd, 2, 0, 0, buf, 2), c.result);
    }
}

TEST_F(LinuxAsm236xTest, ResetAndPowerDownWaitFourSecondsWhateverTheOutcome) {
    LinuxAsm236xControls c{m.kernel};
    EXPECT_EQ(c.reset("/dev/sdc"), 0);
    ASSERT_EQ(k.sg_calls.size(), 1u);
    EXPECT_EQ(k.sg_calls[0].cdb, (Cdb{0xEA, 0x5A, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(k.sg_calls[0].hdr.dxfer_direction, SG_DXFER_NONE);
    EXPECT_EQ(k.closed, std::vector<int>{k.sg_calls[0].fd});
    EXPECT_EQ(instant.waits(), std::vector<double>{4.0});

    EXPECT_EQ(c.power_down("/dev/sdc"), 0);
    ASSERT_EQ(k.sg_calls.size(), 2u);
    EXPECT_EQ(k.sg_calls[1].cdb, (Cdb{0xEA, 0x5A, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

    // A failed ioctl and a failed open are each returned as errno, and each is still followed by a
    // 4-second wait. The open failure sends nothing, so there are only three SG calls for four
    // waits.
    k.sg_results = {-EIO};
    EXPECT_EQ(c.reset("/dev/sdc"), EIO);
    k.open_errors["/dev/sdc"] = EACCES;
    EXPECT_EQ(c.power_down("/dev/sdc"), EACCES);
    EXPECT_EQ(k.sg_calls.size(), 3u);
    EXPECT_EQ(instant.waits(), (std::vector<double>{4.0, 4.0, 4.0, 4.0}));
}

// The status read moves 4096 bytes in, and byte 48 decides: 1 is connected, 0 is not. A failed
// ioctl reads as not connected even with byte 48 set.
TEST_F(LinuxAsm236xTest, DiskConnectedReadsByte48OfTheStatus) {
    LinuxAsm236xControls c{m.kernel};
    std::uint8_t attached = 1;
    k.on_sg = [&](sg_io_hdr& h) {
        if (h.dxfer_len == 4096) static_cast<std::uint8_t*>(h.dxferp)[48] = attached;
        return 0;
    };
    EXPECT_TRUE(c.is_disk_connected("/dev/sdc"));
    ASSERT_EQ(k.sg_calls.size(), 1u);
    EXPECT_EQ(k.sg_calls[0].cdb, (Cdb{0xEB, 0x5A, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x40, 0, 0}));
    EXPECT_EQ(k.sg_calls[0].hdr.dxfer_direction, SG_DXFER_FROM_DEV);
    attached = 0;
    EXPECT_FALSE(c.is_disk_connected("/dev/sdc"));
    attached = 1;
    k.on_sg = [&](sg_io_hdr& h) {
        static_cast<std::uint8_t*>(h.dxferp)[48] = 1;
        return -EIO;
    };
    EXPECT_FALSE(c.is_disk_connected("/dev/sdc"));
    EXPECT_FALSE(c.is_disk_connected("/dev/sdq"));
    // Four checks close only three descriptors, so the /dev/sdq check closed nothing.
    EXPECT_EQ(k.closed.size(), 3u);
}

// The uid is the USB port the fake kernel places the device on: "2-2" for sdc, "2-4" for sg4, none
// for sda or an unknown path. The disk name is the path itself, and neither needs an SG call.
TEST_F(LinuxAsm236xTest, UidIsTheUsbPortAndDiskNameTheNameItself) {
    LinuxAsm236xControls c{m.kernel};
    EXPECT_EQ(c.get_uid("/dev/sdc"), "2-2");
    EXPECT_EQ(c.get_uid("/dev/sg4"), "2-4");
    EXPECT_EQ(c.get_uid("/dev/sda"), std::nullopt);
    EXPECT_EQ(c.get_uid("/dev/nowhere"), std::nullopt);
    EXPECT_EQ(c.get_disk_name("/dev/sdc"), "/dev/sdc");
    EXPECT_TRUE(k.sg_calls.empty());
}

}  // namespace
}  // namespace ssd::linux_platform
