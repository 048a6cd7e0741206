/*
 * Tests LinuxNvmeTransport, which turns the tool's command codes into NVMe admin commands issued
 * through the fake kernel, and LinuxNvmeControls, which reaches the controller through sysfs. The
 * cases check every field of the single recorded admin command, the refused or skipped codes that
 * must issue none, the mapping of ioctl results to return values, and PCI port names.
 */
#include "disk/platform/linux/nvme_transport.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "tests/disk/platform/linux/linux_machine.hpp"

namespace ssd::linux_platform {
namespace {

class LinuxNvmeTransportTest : public ::testing::Test {
  protected:
    test::LinuxMachine m;
    test::FakeKernel& k = *m.kernel;
    LinuxNvmeTransport t{m.kernel};
    // The fd is opened on the fake kernel when the fixture is built, and the first test checks
    // that the recorded ioctl used it.
    const int fd = k.open("/dev/nvme0", O_RDWR);
};

TEST_F(LinuxNvmeTransportTest, CarriesEachCommandAsTheAdminCommandTheDriveExpects) {
    struct Case {
        const char* what;
        int cmd, feature;
        std::uint64_t lba;
        std::size_t size;
        int flag;
        std::uint8_t opcode;
        std::uint32_t nsid, cdw10, cdw11, cdw12, cdw13, data_len, timeout_ms;
    };
    // For a log read, cdw10 holds the dword count minus one above the log id: 4096 bytes give 1023
    // (0x3FF), hence 0x03FF0002, and 512 bytes give 0x007F0002. Vendor commands put bytes divided
    // by four in cdw10 (4098 gives 1024), the feature above lba bits 32 to 47 in cdw12 and lba
    // bits 0 to 31 in cdw13, so 0x5A01 and lba 0x123456789ABC give 0x5A011234 and 0x56789ABC. Flag
    // 2 or 6 gives 0xF2, 4 gives 0xF1 and 0 gives 0xF0.
    const Case cases[] = {
        {"health log", 2, 0, 2, 4096, 2, 0x02, 0xFFFFFFFF, 0x03FF0002, 0, 0, 0, 4096, 30000},
        {"health log, small buffer", 2, 0, 2, 512, 2, 0x02, 0xFFFFFFFF, 0x007F0002, 0, 0, 0, 512,
         30000},
        {"identify controller", 6, 0, 0, 4096, 2, 0x06, 0, 1, 0, 0, 0, 4096, 30000},
        {"identify, flag 10 is the controller", 6, 0, 0, 4096, 10, 0x06, 0, 1, 0, 0, 0, 4096,
         30000},
        {"identify namespace 1", 6, 0, 0, 4096, 8, 0x06, 1, 0, 0, 0, 0, 4096, 30000},
        {"firmware chunk 0", 17, 3, 0, 4096, 4, 0x11, 0, 1023, 0, 0, 0, 4096, 60000},
        {"firmware chunk at dword 1024", 17, 3, 0x40000, 4096, 4, 0x11, 0, 1023, 1024, 0, 0, 4096,
         60000},
        {"firmware commit", 16, 3, 0, 0, 0, 0x10, 0, 0x09, 0, 0, 0, 0, 120000},
        {"vendor read", 255, 0x5A01, 0x123456789ABC, 4096, 2, 0xF2, 0, 1024, 0, 0x5A011234,
         0x56789ABC, 4096, 10000},
        {"vendor read, both direction bits", 255, 0xE001, 0, 512, 6, 0xF2, 0, 128, 0, 0xE0010000, 0,
         512, 10000},
        {"vendor write of 4098 bytes", 255, 0x0611, 7, 4098, 4, 0xF1, 0, 1024, 0, 0x06110000, 7,
         4098, 10000},
        {"vendor control", 255, 0x0311, 5, 0, 0, 0xF0, 0, 0, 0, 0x03110000, 5, 0, 10000},
        {"vendor lba bits above 47 dropped", 255, 0x1234, 0xABCD123456789ABC, 0, 0, 0xF0, 0, 0, 0,
         0x12341234, 0x56789ABC, 0, 10000},
    };
    // Data from the drive lands in the caller's buffer.
    k.on_nvme = [](nvme_admin_cmd& c) {
        // Opcodes with bit 1 set move data from the drive; the fake fills that data with 0xA5 so
        // the test can see it land in buf.
        if ((c.opcode & 2) != 0 && c.data_len != 0)
            std::memset(reinterpret_cast<void*>(static_cast<std::uintptr_t>(c.addr)), 0xA5,
                        c.data_len);
        return 0;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        k.nvme_calls.clear();
        Bytes buf(c.size, 0);
        EXPECT_EQ(t.pass_through(fd, c.cmd, c.feature, c.lba, buf, c.flag), 0);
        ASSERT_EQ(k.nvme_calls.size(), 1u);
        const nvme_admin_cmd& a = k.nvme_calls[0].cmd;
        EXPECT_EQ(k.nvme_calls[0].fd, fd);
        EXPECT_EQ(a.opcode, c.opcode);
        EXPECT_EQ(a.flags, 0);
        EXPECT_EQ(a.nsid, c.nsid);
        EXPECT_EQ(a.cdw2, 0u);
        EXPECT_EQ(a.cdw3, 0u);
        EXPECT_EQ(a.metadata, 0u);
        EXPECT_EQ(a.metadata_len, 0u);
        EXPECT_EQ(a.cdw10, c.cdw10);
        EXPECT_EQ(a.cdw11, c.cdw11);
        EXPECT_EQ(a.cdw12, c.cdw12);
        EXPECT_EQ(a.cdw13, c.cdw13);
        EXPECT_EQ(a.cdw14, 0u);
        EXPECT_EQ(a.cdw15, 0u);
        EXPECT_EQ(a.data_len, c.data_len);
        // addr carries the buffer's address only when data_len is nonzero; otherwise it is zero.
        EXPECT_EQ(a.addr, c.data_len ? reinterpret_cast<std::uintptr_t>(buf.data()) : 0u);
        EXPECT_EQ(a.timeout_ms, c.timeout_ms);
        if ((c.opcode & 2) != 0) {
            EXPECT_TRUE(std::all_of(buf.begin(), buf.begin() + c.data_len,
                                    [](auto b) { return b == 0xA5; }));
        }
    }
}

TEST_F(LinuxNvmeTransportTest, RefusesOrSkipsWithoutReachingTheDrive) {
    struct Case {
        const char* what;
        int cmd;
        std::uint64_t lba;
        std::size_t size;
        int flag;
        int result;
    };
    // Identify needs a 4096-byte buffer, a log read needs some buffer, and a firmware chunk must
    // be 4096 bytes at an offset that fits in 32 bits; these fail with -1. Codes the transport
    // does not carry return 0 without issuing a command.
    const Case cases[] = {
        {"identify into 512 bytes", 6, 0, 512, 2, -1},
        {"identify without a buffer", 6, 0, 0, 8, -1},
        {"health log without a buffer", 2, 2, 0, 2, -1},
        {"firmware chunk of 4097 bytes", 17, 0, 4097, 4, -1},
        {"firmware chunk of 2048 bytes", 17, 0, 2048, 4, -1},
        {"firmware offset beyond 32 bits", 17, std::uint64_t{1} << 40, 4096, 4, -1},
        {"power down", 0, 0, 0, 4, 0},
        {"bridge reset", 1, 0, 0, 4, 0},
        {"relink", 4, 0, 0, 4, 0},
        {"sector read", 37, 0, 512, 2, 0},
        {"sector write", 53, 0, 512, 4, 0},
        {"unknown code", 99, 0, 512, 2, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes buf(c.size);
        EXPECT_EQ(t.pass_through(fd, c.cmd, 3, c.lba, buf, c.flag), c.result);
    }
    EXPECT_TRUE(k.nvme_calls.empty());
    Bytes id(4096);
    // A negative fd returns EBADF as a positive value, again without an ioctl.
    EXPECT_EQ(t.pass_through(-1, 6, 0, 0, id, 2), EBADF);
    EXPECT_TRUE(k.nvme_calls.empty());
}

TEST_F(LinuxNvmeTransportTest, MapsKernelResultsOntoTransportResults) {
    struct Case {
        int cmd;
        int ioctl_result;
        int result;
    };
    // Negative errnos come back as positive values. The encrypter statuses 0x4020, 0x4006 and
    // 0x4606 come back as their own value, and other statuses give -2. The reset statuses count as
    // success for a commit (16) but fail a download chunk (17).
    const Case cases[] = {
        {255, -ENOTTY, 25},  // not an NVMe device
        {255, -EINTR, 4},
        {255, 0, 0},
        {255, 0x4020, 16416},  // encrypter statuses, DNR included
        {255, 0x4006, 16390},
        {255, 0x4606, 17926},
        {255, 0x4001, -2},  // Invalid Command Opcode, as a drive without the vendor set answers
        {255, 0x4002, -2},
        {255, 0x0020, -2},  // the same code without DNR is not an encrypter status
        {255, 0x6020, -2},
        {16, 0x010B, 0},  // commit done, activation waits for a reset
        {16, 0x4110, 0},
        {16, 0x0111, 0},
        {16, 0x0106, -2},  // invalid firmware slot
        {16, 0x4001, -2},
        {16, 0x4020, 16416},
        {17, 0x010B, -2},  // the reset statuses mean success for a commit only
        {17, 0x4001, -2},
        {17, -EIO, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.cmd) + ": " + std::to_string(c.ioctl_result));
        k.nvme_results = {c.ioctl_result};
        // Only the firmware chunk needs a 4096-byte buffer and flag 4 to pass the size checks and
        // reach the ioctl.
        Bytes buf(c.cmd == 17 ? 4096 : 0);
        EXPECT_EQ(t.pass_through(fd, c.cmd, 3, 0, buf, c.cmd == 17 ? 4 : 0), c.result);
    }
}

TEST_F(LinuxNvmeTransportTest, PortNameIsTheControllersPciAddress) {
    // A namespace resolves to its controller's PCI address; a node that is not NVMe, or a
    // controller that does not exist, gives no name.
    EXPECT_EQ(t.get_port_name("/dev/nvme0"), "0000:00:02.0");
    EXPECT_EQ(t.get_port_name("/dev/nvme0n1"), "0000:00:02.0");
    EXPECT_EQ(t.get_port_name("/dev/nvme10"), "0000:00:07.0");
    EXPECT_EQ(t.get_port_name("/dev/sda"), std::nullopt);
    EXPECT_EQ(t.get_port_name("/dev/nvme5"), std::nullopt);
}

TEST_F(LinuxNvmeTransportTest, DeviceControlsAddressTheController) {
    LinuxNvmeControls c{m.kernel};
    // reset writes 1 to the reset_controller file of the controller behind the namespace; a
    // refused write returns its errno, and a node that is not NVMe returns ENODEV.
    EXPECT_EQ(c.reset("/dev/nvme0n1"), 0);
    EXPECT_EQ(k.writes, (decltype(k.writes){{m.nvme0 + "/reset_controller", "1"}}));
    k.write_errors[m.nvme0 + "/reset_controller"] = EBUSY;
    EXPECT_EQ(c.reset("/dev/nvme0"), EBUSY);
    EXPECT_EQ(c.reset("/dev/sda"), ENODEV);

    EXPECT_EQ(c.get_uid("/dev/nvme0n1"), "0000:00:02.0");
    EXPECT_EQ(c.get_uid("/dev/sdb"), std::nullopt);
    EXPECT_TRUE(c.has_disk_serial());
    EXPECT_EQ(c.get_disk_serial("/dev/nvme0n1"), "LABNVME0001");
    EXPECT_EQ(c.get_disk_serial("/dev/nvme10"), "S10NVME");
    EXPECT_EQ(c.get_disk_name("/dev/nvme0"), "/dev/nvme0");
    EXPECT_EQ(c.get_disk_name("/dev/sda"), std::nullopt);

    EXPECT_TRUE(c.is_disk_connected("/dev/nvme0"));
    // A controller whose state file reads resetting counts as disconnected, and so does one with
    // no sysfs entry.
    k.file(m.nvme0 + "/state", "resetting\n");
    EXPECT_FALSE(c.is_disk_connected("/dev/nvme0"));
    EXPECT_FALSE(c.is_disk_connected("/dev/nvme3"));
}

}  // namespace
}  // namespace ssd::linux_platform
