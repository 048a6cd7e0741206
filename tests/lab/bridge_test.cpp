// The ASM236X bridge behind the lab Linux kernel, driven with hand-built SG_IO requests.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "tests/lab/lab_fixture.hpp"

namespace ssd::lab {
namespace {

using test::sg;

// Each test gets a fresh lab built from the standard scenario, with /dev/sdb already opened; the
// members are set up in declaration order, so `lab` must stay first because `k`, `drive` and `fd`
// are all taken from it.
class Bridge : public ::testing::Test {
  protected:
    Lab lab{test::standard_scenario()};
    std::shared_ptr<linux_kernel::Kernel> k = lab.linux_kernel();
    LabDrive& drive = lab.drive("bridge");
    int fd = k->open("/dev/sdb", O_RDWR);

    // Steps 0x80 and 0x81 of a vendor read of `buf`; returns the 0x81 outcome.
    test::SgOutcome read_steps(Buf buf, std::uint8_t code = 0xE0, std::uint8_t sub = 0x01,
                               std::uint64_t lba = test::kLba) {
        // For code E0, sub 01, `kLba` and a 4096-byte buffer, the drive logs cdw10 1024, cdw12
        // 0xE0011234 and cdw13 0x56789ABC, as the first test checks.
        const auto v = test::vendor_cdw(code, sub, lba, buf.size());
        // The six values fill cdw10 to cdw15 in order, so cdw11, cdw14 and cdw15 stay zero.
        auto cmd = test::sqe(0xF2, 0, {v.cdw10, 0, v.cdw12, v.cdw13, 0, 0});
        // Step 0x80 sends the 64-byte command record; the test counts these 64 bytes as
        // `bytes_to_drive`.
        const auto s1 = sg(*k, fd, test::tunnel_command_cdb(1), SG_DXFER_TO_DEV, cmd);
        EXPECT_EQ(s1.ret, 0);
        EXPECT_EQ(s1.hdr.status, 0);
        // Step 0x81 moves exactly `buf.size()` bytes, which must match the length packed into
        // cdw10 by `vendor_cdw`.
        return sg(*k, fd, test::tunnel_data_cdb(1, static_cast<std::uint32_t>(buf.size())),
                  SG_DXFER_FROM_DEV, buf);
    }
    // Step 0x82 fetches the 16-byte completion; the drive's status only arrives here, not in the
    // 0x81 outcome.
    test::SgOutcome completion(std::array<std::uint8_t, 16>& cqe) {
        return sg(*k, fd, test::tunnel_completion_cdb(1), SG_DXFER_FROM_DEV, cqe);
    }
};

TEST_F(Bridge, VendorReadThroughTheThreeStepTunnel) {
    ASSERT_GE(fd, 3);
    Bytes buf(4096);
    const auto s2 = read_steps(buf);
    ASSERT_EQ(s2.ret, 0);
    EXPECT_EQ(s2.hdr.status, 0);
    EXPECT_EQ(s2.hdr.resid, 0);
    EXPECT_EQ(buf, test::pattern(4096));
    std::array<std::uint8_t, 16> cqe{};
    const auto s3 = completion(cqe);
    ASSERT_EQ(s3.ret, 0);
    EXPECT_EQ(cqe[14], 0x01);  // phase 1, status 0
    EXPECT_EQ(cqe[15], 0x00);

    ASSERT_EQ(drive.nvme_log().size(), 1u);
    const auto& e = drive.nvme_log()[0];
    EXPECT_EQ(e.via, Via::bridge);
    EXPECT_EQ(e.opcode, 0xF2);
    EXPECT_EQ(e.cdw10(), 1024u);
    EXPECT_EQ(e.cdw12(), 0xE0011234u);
    EXPECT_EQ(e.cdw13(), 0x56789ABCu);
    ASSERT_EQ(drive.cdb_log().size(), 3u);
    EXPECT_EQ(drive.cdb_log()[1].cdb[2], 0x81);
    EXPECT_EQ(drive.cdb_log()[1].dir, DataDir::from_device);
    EXPECT_EQ(drive.cdb_log()[1].moved, 4096u);
    const auto& c = drive.counters();
    EXPECT_EQ(c.bridge_by_step[0x80], 1u);
    EXPECT_EQ(c.bridge_by_step[0x81], 1u);
    EXPECT_EQ(c.bridge_by_step[0x82], 1u);
    EXPECT_EQ(c.cdb_by_opcode[0xEB], 2u);
    EXPECT_EQ(c.bytes_to_drive, 64u);
    // The drive sent the 4096 data bytes plus the 16-byte completion.
    EXPECT_EQ(c.bytes_from_drive, 4096u + 16u);
}

TEST_F(Bridge, DriveStatusArrivesInTheCompletion) {
    Bytes buf(4096);
    read_steps(buf, 0xE0, 0x01, 5);  // no table entry: Invalid Field in Command
    std::array<std::uint8_t, 16> cqe{};
    ASSERT_EQ(completion(cqe).ret, 0);
    // The completion's status word holds the status shifted left by one with the phase bit in bit
    // 0: 0x4002 << 1 | 1 = 0x8005.
    EXPECT_EQ(get_le<std::uint16_t>(cqe, 14), 0x4002 << 1 | 1);
    // The completion is given once.
    const auto again = completion(cqe);
    // Asking a second time is a CHECK CONDITION with ILLEGAL REQUEST, because the completion was
    // already consumed.
    EXPECT_EQ(again.hdr.status, 2);
    EXPECT_EQ(again.sense[2], 0x05);
    EXPECT_EQ(again.sense[12], 0x2C);  // command sequence error
}

TEST_F(Bridge, IdentifyAndHealthThroughE6) {
    Bytes id(4096);
    const auto r = sg(*k, fd, {0xE6, 0x06, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                      SG_DXFER_FROM_DEV, id);
    ASSERT_EQ(r.ret, 0);
    EXPECT_EQ(r.hdr.status, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(id.data()) + 4, 12), "LABBRIDGE001");
    Bytes ns(4096);
    // Byte 2 selects the namespace identify, which the drive logs with nsid 1 and cdw10 0.
    sg(*k, fd, {0xE6, 0x06, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, SG_DXFER_FROM_DEV, ns);
    EXPECT_EQ(get_le<std::uint64_t>(ns, 0), 1953525168u);
    Bytes log(4096);
    // Bytes 6 and 7 (0x03FF) and the log id in byte 3 (0x02) become cdw10 0x03FF0002.
    sg(*k, fd, {0xE6, 0x02, 0x00, 0x02, 0, 0, 0x03, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0},
       SG_DXFER_FROM_DEV, log);
    EXPECT_EQ(log[0], 0x04);
    ASSERT_EQ(drive.nvme_log().size(), 3u);
    EXPECT_EQ(drive.nvme_log()[1].nsid, 1u);
    EXPECT_EQ(drive.nvme_log()[1].cdw10(), 0u);
    EXPECT_EQ(drive.nvme_log()[2].cdw10(), 0x03FF0002u);
}

TEST_F(Bridge, ControlsAndTheConnectedStatus) {
    auto status48 = [&] {
        Bytes page(4096, 0xCC);
        // Byte 48 of this page reads 1 while the drive is connected and 0 after a power down or
        // power off.
        const auto r = sg(*k, fd, {0xEB, 0x5A, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x40, 0, 0},
                          SG_DXFER_FROM_DEV, page);
        EXPECT_EQ(r.hdr.status, 0);
        return page[48];
    };
    EXPECT_EQ(status48(), 1);
    auto control = [&](std::uint8_t op, std::uint8_t arg) {
        return sg(*k, fd, {0xEA, 0x5A, op, arg, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, SG_DXFER_NONE,
                  {});
    };
    EXPECT_EQ(control(0x00, 0).hdr.status, 0);  // power down
    EXPECT_EQ(status48(), 0);
    // A powered-down drive takes no tunnelled command.
    auto cmd = test::sqe(0xF0, 0, {});
    // Sense key 02 is NOT READY: the tunnel refuses until a relink or reset restores the link.
    EXPECT_EQ(sg(*k, fd, test::tunnel_command_cdb(0), SG_DXFER_TO_DEV, cmd).sense[2], 0x02);
    EXPECT_EQ(control(0x04, 0).hdr.status, 0);  // relink
    EXPECT_EQ(status48(), 1);
    EXPECT_EQ(control(0x01, 1).hdr.status, 0);  // power off
    EXPECT_EQ(status48(), 0);
    EXPECT_EQ(control(0x01, 0).hdr.status, 0);  // reset
    EXPECT_EQ(status48(), 1);
    // Both op 0x00 and op 0x01 with argument 1 count as power downs; only the reset also counts as
    // a controller reset.
    EXPECT_EQ(drive.bridge()->power_downs(), 2u);
    EXPECT_EQ(drive.bridge()->resets(), 1u);
    EXPECT_EQ(drive.bridge()->relinks(), 1u);
    EXPECT_EQ(drive.counters().controller_resets, 1u);
}

TEST_F(Bridge, UnknownCdbIsCheckConditionAndRecorded) {
    Bytes buf(512);
    // The all-zero CDB of a command outside the bridge table, and READ(10).
    for (std::vector<std::uint8_t> cdb :
         {std::vector<std::uint8_t>(16, 0),
          std::vector<std::uint8_t>{0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}}) {
        const auto r = sg(*k, fd, cdb, SG_DXFER_FROM_DEV, buf);
        ASSERT_EQ(r.ret, 0);
        EXPECT_EQ(r.hdr.status, 2);
        // `masked_status` is the SCSI status shifted right by one, so CHECK CONDITION (2) shows as
        // 1; `driver_status` 0x08 marks that sense data was returned.
        EXPECT_EQ(r.hdr.masked_status, 1);
        EXPECT_EQ(r.hdr.driver_status, 0x08);
        EXPECT_EQ(r.hdr.sb_len_wr, 18);
        // Nothing moved, so the whole 512-byte request is residual.
        EXPECT_EQ(r.hdr.resid, 512);
        EXPECT_EQ(r.sense[0], 0x70);
        EXPECT_EQ(r.sense[2], 0x05);
        EXPECT_EQ(r.sense[12], 0x20);
    }
    EXPECT_EQ(drive.counters().unknown_cdbs, 2u);
    // Unknown CDBs are still logged in order, so the second entry is the READ(10).
    EXPECT_EQ(drive.cdb_log()[1].cdb[0], 0x28);
    // A malformed tunnel step: the wrong length code in byte 13.
    auto cdb = test::tunnel_command_cdb(1);
    cdb[13] = 0x20;
    auto cmd = test::sqe(0xF2, 0, {});
    // ASC 24 (invalid field in CDB) rather than 20: the opcode is known, and only its length field
    // is rejected.
    EXPECT_EQ(sg(*k, fd, cdb, SG_DXFER_TO_DEV, cmd).sense[12], 0x24);
}

TEST_F(Bridge, SgIoSetUpErrors) {
    Bytes buf(16);
    // Builds a valid completion request and applies a single edit, so each check isolates one
    // header fault in the kernel's SG_IO validation.
    auto bad = [&](auto edit) {
        test::SgOutcome o;
        std::vector<std::uint8_t> cdb = test::tunnel_completion_cdb(1);
        o.hdr.interface_id = 'S';
        o.hdr.dxfer_direction = SG_DXFER_FROM_DEV;
        o.hdr.cmd_len = 16;
        o.hdr.cmdp = cdb.data();
        o.hdr.dxferp = buf.data();
        o.hdr.dxfer_len = 16;
        edit(o.hdr);
        return k->sg_io(fd, o.hdr);
    };
    EXPECT_EQ(bad([](sg_io_hdr& h) { h.interface_id = 'Q'; }), -EINVAL);
    EXPECT_EQ(bad([](sg_io_hdr& h) { h.cmd_len = 17; }), -EINVAL);
    // A no-transfer direction with a buffer and a non-zero length is rejected as inconsistent.
    EXPECT_EQ(bad([](sg_io_hdr& h) { h.dxfer_direction = SG_DXFER_NONE; }), -EINVAL);
    EXPECT_EQ(bad([](sg_io_hdr& h) { h.dxferp = nullptr; }), -EFAULT);
    const int sg1 = k->open("/dev/sg1", O_RDWR);
    ASSERT_GE(sg1, 3);
    sg_io_hdr h{};
    h.interface_id = 'Q';
    // An sg node with an interface id other than 'S' gets ENOSYS instead of the EINVAL that
    // /dev/sdb returns.
    EXPECT_EQ(k->sg_io(sg1, h), -ENOSYS);  // the sg driver's answer
    EXPECT_EQ(drive.counters().cdbs, 0u);  // none reached the bridge
}

}  // namespace
}  // namespace ssd::lab
