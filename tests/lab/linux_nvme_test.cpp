// The lab Linux kernel's NVMe admin ioctl, driven with hand-built nvme_admin_cmd records.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "lab/devices/nvme_status.hpp"
#include "tests/lab/lab_fixture.hpp"

namespace ssd::lab {
namespace {

using test::admin;

std::string text(CBuf b, std::size_t at, std::size_t n) {
    return std::string(reinterpret_cast<const char*>(b.data()) + at, n);
}

class LinuxNvme : public ::testing::Test {
  protected:
    Lab lab{test::standard_scenario()};
    std::shared_ptr<linux_kernel::Kernel> k = lab.linux_kernel();
    LabDrive& drive = lab.drive("nvme");
    int fd = k->open("/dev/nvme0", O_RDWR);
};

TEST_F(LinuxNvme, IdentifyControllerAndNamespace) {
    ASSERT_GE(fd, 3);
    Bytes id(4096, 0xCC);
    std::uint32_t result = 0;
    ASSERT_EQ(admin(*k, fd, 0x06, 0, {1, 0, 0, 0, 0, 0}, id, &result), 0);
    EXPECT_EQ(result, 0u);  // dword 0 written back
    EXPECT_EQ(text(id, 4, 20), "LABNVME0001         ");
    EXPECT_EQ(text(id, 24, 40), "LAB NVMe 1TB" + std::string(28, ' '));
    EXPECT_EQ(text(id, 64, 8), "EXAB1.0 ");
    EXPECT_EQ(get_le<std::uint16_t>(id, 256), 0x0046);  // OACS
    EXPECT_EQ(id[4095], 0);

    Bytes ns(4096);
    ASSERT_EQ(admin(*k, fd, 0x06, 1, {0, 0, 0, 0, 0, 0}, ns), 0);
    EXPECT_EQ(get_le<std::uint64_t>(ns, 0), 1953525168u);
    EXPECT_EQ((get_le<std::uint32_t>(ns, 128) >> 16) & 0xFF, 9u);  // LBADS of format 0
    // Namespace 2 does not exist; CNS 0x10 is not supported.
    EXPECT_EQ(admin(*k, fd, 0x06, 2, {0, 0, 0, 0, 0, 0}, ns), nvme_status::invalid_namespace);
    EXPECT_EQ(admin(*k, fd, 0x06, 0, {0x10, 0, 0, 0, 0, 0}, ns), nvme_status::invalid_field);

    ASSERT_EQ(drive.nvme_log().size(), 4u);
    const auto& e = drive.nvme_log()[0];
    EXPECT_EQ(e.via, Via::linux_native);
    EXPECT_EQ(e.opcode, 0x06);
    EXPECT_EQ(e.cdw10(), 1u);
    EXPECT_EQ(e.moved, 4096u);
    EXPECT_EQ(e.timeout_ms, 10000u);
    EXPECT_EQ(drive.counters().nvme_by_opcode[0x06], 4u);
    EXPECT_EQ(drive.counters().bytes_from_drive, 8192u);
}

TEST_F(LinuxNvme, HealthLogCarries128BitCountersAndWarnings) {
    Bytes log(4096, 0xCC);
    // Get Log Page 02h, NUMDL = 1023 (4096 bytes, zero-based), all namespaces.
    ASSERT_EQ(admin(*k, fd, 0x02, 0xFFFFFFFF, {0x03FF0002, 0, 0, 0, 0, 0}, log), 0);
    EXPECT_EQ(log[0], 0x04);
    EXPECT_EQ(get_le<std::uint16_t>(log, 1), 318);
    EXPECT_EQ(log[3], 100);
    EXPECT_EQ(get_le<std::uint64_t>(log, 48), 7u);  // data units written, low half
    EXPECT_EQ(get_le<std::uint64_t>(log, 56), 5u);  // high half
    EXPECT_EQ(log[600], 0);  // past the 512-byte page the drive returns zeros
    // An unknown log page.
    EXPECT_EQ(admin(*k, fd, 0x02, 0, {0x007F00C0, 0, 0, 0, 0, 0}, log),
              nvme_status::invalid_log_page);
}

TEST_F(LinuxNvme, VendorReadIsAnsweredFromTheTable) {
    Bytes buf(4096);
    const auto v = test::vendor_cdw(0xE0, 0x01, test::kLba, buf.size());
    EXPECT_EQ(v.cdw12, 0xE0011234u);
    EXPECT_EQ(v.cdw13, 0x56789ABCu);
    ASSERT_EQ(admin(*k, fd, 0xF2, 0, {v.cdw10, 0, v.cdw12, v.cdw13, 0, 0}, buf), 0);
    EXPECT_EQ(buf, test::pattern(4096));

    // Another lba has no table entry: the firmware refuses, nothing moves.
    Bytes other(4096, 0xCC);
    const auto w = test::vendor_cdw(0xE0, 0x01, 5, other.size());
    EXPECT_EQ(admin(*k, fd, 0xF2, 0, {w.cdw10, 0, w.cdw12, w.cdw13, 0, 0}, other),
              nvme_status::invalid_field);

    // An answer for any lba, shorter than the read: the rest of the transfer is zeros.
    drive.table_firmware()->set_reply({0xE0, 0x02, std::nullopt, test::pattern(100, 4), 0});
    Bytes any(4096, 0xCC);
    const auto a = test::vendor_cdw(0xE0, 0x02, 77, any.size());
    ASSERT_EQ(admin(*k, fd, 0xF2, 0, {a.cdw10, 0, a.cdw12, a.cdw13, 0, 0}, any), 0);
    Bytes expected = test::pattern(100, 4);
    expected.resize(4096, 0);
    EXPECT_EQ(any, expected);

    const auto* fw = drive.table_firmware();
    ASSERT_NE(fw, nullptr);
    ASSERT_EQ(fw->received().size(), 3u);
    EXPECT_EQ(fw->received()[0].cmd.code, 0xE0);
    EXPECT_EQ(fw->received()[0].cmd.sub, 0x01);
    EXPECT_EQ(fw->received()[0].cmd.lba, test::kLba);
    EXPECT_EQ(fw->received()[0].cmd.length, 4096u);
    EXPECT_EQ(drive.nvme_log()[1].moved, 0u);
}

TEST_F(LinuxNvme, VendorWritesAndControlsAreRecordedInOrder) {
    Bytes data = test::pattern(512, 9);
    const auto w = test::vendor_cdw(0xE1, 0x02, 7, data.size());
    ASSERT_EQ(admin(*k, fd, 0xF1, 0, {w.cdw10, 0, w.cdw12, w.cdw13, 0, 0}, data), 0);
    const auto c = test::vendor_cdw(0xE3, 0x00, 0, 0);
    ASSERT_EQ(admin(*k, fd, 0xF0, 0, {0, 0, c.cdw12, c.cdw13, 0, 0}, {}), 0);

    const auto& got = drive.table_firmware()->received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].kind, TableFirmware::Kind::write);
    EXPECT_EQ(got[0].cmd.feature(), 0xE102);
    EXPECT_EQ(got[0].data, data);
    EXPECT_EQ(got[1].kind, TableFirmware::Kind::control);
    EXPECT_EQ(got[1].cmd.feature(), 0xE300);
    EXPECT_EQ(drive.nvme_log()[0].data, data);
    EXPECT_EQ(drive.counters().bytes_to_drive, 512u);
}

TEST_F(LinuxNvme, DriveMovesNoMoreThanTheHostOffered) {
    // CDW10 asks for 4096 bytes, the host set up 100: the drive fills what fits.
    Bytes small(100, 0xCC);
    const auto v = test::vendor_cdw(0xE0, 0x01, test::kLba, 4096);
    ASSERT_EQ(admin(*k, fd, 0xF2, 0, {v.cdw10, 0, v.cdw12, v.cdw13, 0, 0}, small), 0);
    const Bytes full = test::pattern(4096);
    EXPECT_EQ(small, Bytes(full.begin(), full.begin() + 100));
    EXPECT_EQ(drive.nvme_log().back().moved, 100u);
    // A Firmware Image Download that claims more than the host buffer is refused.
    EXPECT_EQ(admin(*k, fd, 0x11, 0, {1023, 0, 0, 0, 0, 0}, small), nvme_status::invalid_field);
}

TEST_F(LinuxNvme, InvalidOpcodeAnswers4001) {
    for (std::uint8_t op : {0x80, 0xF3, 0x0C}) {
        Bytes buf(4096);
        EXPECT_EQ(admin(*k, fd, op, 0, {}, buf), 0x4001) << int(op);
    }
}

TEST_F(LinuxNvme, KernelConventionsForBadRequests) {
    nvme_admin_cmd c{};
    c.opcode = 0x06;
    c.flags = 1;
    EXPECT_EQ(k->nvme_admin(fd, c), -EINVAL);
    c.flags = 0;
    c.data_len = 4096;  // no address
    EXPECT_EQ(k->nvme_admin(fd, c), -EFAULT);
    EXPECT_EQ(k->nvme_admin(99, c), -EBADF);
    EXPECT_EQ(k->open("/dev/nvme7", O_RDWR), -ENOENT);

    // The admin ioctl works on the namespace node too, and not on a SCSI disk; SG_IO not on
    // an NVMe node.
    const int ns = k->open("/dev/nvme0n1", O_RDWR);
    Bytes id(4096);
    EXPECT_EQ(admin(*k, ns, 0x06, 0, {1, 0, 0, 0, 0, 0}, id), 0);
    const int sda = k->open("/dev/sda", O_RDWR);
    EXPECT_EQ(admin(*k, sda, 0x06, 0, {1, 0, 0, 0, 0, 0}, id), -ENOTTY);
    EXPECT_EQ(test::sg(*k, ns, {0x12, 0, 0, 0, 36, 0}, SG_DXFER_FROM_DEV, Buf(id).first(36)).ret,
              -ENOTTY);
    EXPECT_EQ(k->close(sda), 0);
    EXPECT_EQ(k->close(sda), -EBADF);
}

TEST_F(LinuxNvme, FirmwareDownloadStoresSegmentsAndCommitChecksThem) {
    const Bytes image = test::pattern(8192, 3);
    // Segments out of order: the second 4 KiB first.
    Bytes seg1(image.begin() + 4096, image.end()), seg0(image.begin(), image.begin() + 4096);
    ASSERT_EQ(admin(*k, fd, 0x11, 0, {1023, 1024, 0, 0, 0, 0}, seg1), 0);
    // Overlapping an earlier segment.
    EXPECT_EQ(admin(*k, fd, 0x11, 0, {1023, 1000, 0, 0, 0, 0}, seg0),
              nvme_status::overlapping_range);
    // Commit with a hole at the start of the image.
    EXPECT_EQ(admin(*k, fd, 0x10, 0, {0x08, 0, 0, 0, 0, 0}, {}),
              nvme_status::invalid_firmware_image);
    ASSERT_EQ(admin(*k, fd, 0x11, 0, {1023, 0, 0, 0, 0, 0}, seg0), 0);
    // Slot 1 with commit action 1: replace and activate at the next reset.
    ASSERT_EQ(admin(*k, fd, 0x10, 0, {0x09, 0, 0, 0, 0, 0}, {}), 0);

    auto& st = drive.state();
    ASSERT_EQ(st.commits.size(), 2u);
    EXPECT_EQ(st.commits[1].image, image);
    ASSERT_EQ(st.commits[1].segments.size(), 2u);
    EXPECT_EQ(st.commits[1].segments[0].offset, 4096u);
    EXPECT_EQ(st.commits[1].slot, 1u);
    EXPECT_EQ(st.commits[1].action, 1u);
    EXPECT_TRUE(st.segments.empty());
    ASSERT_TRUE(st.pending_image);
    // The controller reset through sysfs activates it.
    EXPECT_EQ(k->write_file("/sys/class/nvme/nvme0/reset_controller", "1"), 0);
    EXPECT_EQ(st.running_image, image);
    EXPECT_EQ(drive.counters().controller_resets, 1u);
    // A slot the controller does not have.
    EXPECT_EQ(admin(*k, fd, 0x10, 0, {0x0A, 0, 0, 0, 0, 0}, {}),
              nvme_status::invalid_firmware_slot);
}

}  // namespace
}  // namespace ssd::lab
