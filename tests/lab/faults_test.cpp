// Fault injection: platform errors on the n-th request, completion statuses, a lost bridge
// completion, refused commands.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "tests/lab/lab_fixture.hpp"

namespace ssd::lab {
namespace {

using test::admin;
using test::sg;

FaultMatch vendor_read() {
    FaultMatch m;
    m.nvme_opcode = 0xF2;
    return m;
}

Lab lab_with(const std::string& id, Fault f) {
    Scenario s = test::standard_scenario();
    for (auto& d : s.drives)
        if (d.id == id) d.faults.push_back(f);
    return Lab(s);
}

int native_read(linux_kernel::Kernel& k, int fd, Buf buf) {
    const auto v = test::vendor_cdw(0xE0, 0x01, test::kLba, buf.size());
    return admin(k, fd, 0xF2, 0, {v.cdw10, 0, v.cdw12, v.cdw13, 0, 0}, buf);
}

TEST(LabFaults, PlatformErrorOnTheNthRequestForNTimes) {
    Fault f = platform_error_fault(vendor_read(), /*times=*/2, /*after=*/1);
    f.linux_errno = EIO;
    Lab lab = lab_with("nvme", f);
    auto k = lab.linux_kernel();
    const int fd = k->open("/dev/nvme0", O_RDWR);
    Bytes buf(4096);
    Bytes id(4096);
    EXPECT_EQ(native_read(*k, fd, buf), 0);
    EXPECT_EQ(admin(*k, fd, 0x06, 0, {1, 0, 0, 0, 0, 0}, id), 0);  // not a match
    EXPECT_EQ(native_read(*k, fd, buf), -EIO);
    EXPECT_EQ(native_read(*k, fd, buf), -EIO);
    EXPECT_EQ(native_read(*k, fd, buf), 0);
    const auto& d = lab.drive("nvme");
    EXPECT_EQ(d.counters().platform_errors, 2u);
    EXPECT_EQ(d.counters().nvme_by_opcode[0xF2], 2u);  // the failed ones never reached it
    EXPECT_EQ(d.counters().requests, 5u);
}

TEST(LabFaults, OpenRefused) {
    FaultMatch m;
    m.open = true;
    Fault f = platform_error_fault(m);
    f.linux_errno = EACCES;
    f.windows_error = 5;
    Lab lab = lab_with("nvme", f);
    EXPECT_EQ(lab.linux_kernel()->open("/dev/nvme0", O_RDWR), -EACCES);
    EXPECT_GE(lab.linux_kernel()->open("/dev/nvme0", O_RDWR), 3);
    Lab lab2 = lab_with("nvme", f);
    EXPECT_EQ(lab2.windows_io()->open_device("\\\\.\\PHYSICALDRIVE1"), -5);
}

TEST(LabFaults, StatusInTheCompletionNativeAndBridged) {
    Fault f = status_fault(0x4006, vendor_read());
    Lab lab = lab_with("nvme", f);
    auto k = lab.linux_kernel();
    Bytes buf(4096, 0xCC);
    EXPECT_EQ(native_read(*k, k->open("/dev/nvme0", O_RDWR), buf), 0x4006);
    EXPECT_EQ(buf, Bytes(4096, 0xCC));  // not executed, nothing moved

    Lab bridged = lab_with("bridge", f);
    auto kb = bridged.linux_kernel();
    const int fd = kb->open("/dev/sdb", O_RDWR);
    const auto v = test::vendor_cdw(0xE0, 0x01, test::kLba, 4096);
    auto cmd = test::sqe(0xF2, 0, {v.cdw10, 0, v.cdw12, v.cdw13, 0, 0});
    EXPECT_EQ(sg(*kb, fd, test::tunnel_command_cdb(1), SG_DXFER_TO_DEV, cmd).hdr.status, 0);
    EXPECT_EQ(sg(*kb, fd, test::tunnel_data_cdb(1, 4096), SG_DXFER_FROM_DEV, buf).hdr.status, 0);
    std::array<std::uint8_t, 16> cqe{};
    sg(*kb, fd, test::tunnel_completion_cdb(1), SG_DXFER_FROM_DEV, cqe);
    EXPECT_EQ(cqe[14], 0x0D);
    EXPECT_EQ(cqe[15], 0x80);
    EXPECT_EQ(bridged.drive("bridge").nvme_log().at(0).status, 0x4006);
}

TEST(LabFaults, RefusedCommandByVendorFeature) {
    FaultMatch m;
    m.vendor_feature = 0xE001;
    Lab lab = lab_with("nvme", refused_fault(m, /*times=*/0));
    auto k = lab.linux_kernel();
    const int fd = k->open("/dev/nvme0", O_RDWR);
    Bytes buf(4096);
    EXPECT_EQ(native_read(*k, fd, buf), 0x4002);
    EXPECT_EQ(native_read(*k, fd, buf), 0x4002);  // every time
    const auto w = test::vendor_cdw(0xE1, 0x01, 0, 0);
    EXPECT_EQ(admin(*k, fd, 0xF0, 0, {0, 0, w.cdw12, w.cdw13, 0, 0}, {}), 0);
}

TEST(LabFaults, MissingBridgeCompletion) {
    Lab lab = lab_with("bridge", missing_completion_fault());
    auto k = lab.linux_kernel();
    const int fd = k->open("/dev/sdb", O_RDWR);
    auto run = [&](Buf buf, std::array<std::uint8_t, 16>& cqe) {
        const auto v = test::vendor_cdw(0xE0, 0x01, test::kLba, buf.size());
        auto cmd = test::sqe(0xF2, 0, {v.cdw10, 0, v.cdw12, v.cdw13, 0, 0});
        sg(*k, fd, test::tunnel_command_cdb(1), SG_DXFER_TO_DEV, cmd);
        sg(*k, fd, test::tunnel_data_cdb(1, static_cast<std::uint32_t>(buf.size())),
           SG_DXFER_FROM_DEV, buf);
        return sg(*k, fd, test::tunnel_completion_cdb(1), SG_DXFER_FROM_DEV, cqe).ret;
    };
    Bytes buf(4096);
    std::array<std::uint8_t, 16> cqe{};
    EXPECT_EQ(run(buf, cqe), -EIO);
    EXPECT_EQ(cqe, (std::array<std::uint8_t, 16>{}));
    EXPECT_EQ(buf, test::pattern(4096));  // the command itself ran
    EXPECT_EQ(run(buf, cqe), 0);          // once only
    EXPECT_EQ(cqe[14], 0x01);
    EXPECT_EQ(lab.drive("bridge").counters().bridge_by_step[0x82], 1u);
}

TEST(LabFaults, HostStatusInsteadOfAnErrno) {
    FaultMatch m;
    m.bridge_step = 0x81;
    Fault f = platform_error_fault(m);
    f.linux_host_status = 0x03;  // DID_TIME_OUT
    Lab lab = lab_with("bridge", f);
    auto k = lab.linux_kernel();
    const int fd = k->open("/dev/sdb", O_RDWR);
    Bytes buf(4096, 0xCC);
    const auto r = sg(*k, fd, test::tunnel_data_cdb(1, 4096), SG_DXFER_FROM_DEV, buf);
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(r.hdr.host_status, 0x03);
    EXPECT_EQ(r.hdr.resid, 4096);
    EXPECT_EQ(r.hdr.info & 1u, 1u);
}

TEST(LabFaults, CheckConditionOnACdb) {
    FaultMatch m;
    m.cdb_opcode = 0xE6;
    Fault f = platform_error_fault(m);
    f.kind = FaultKind::check_condition;
    f.sense_key = 0x04;
    f.asc = 0x44;
    Lab lab = lab_with("bridge", f);
    auto k = lab.linux_kernel();
    Bytes id(4096);
    const auto r =
        sg(*k, k->open("/dev/sg1", O_RDWR),
           {0xE6, 0x06, 0, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, SG_DXFER_FROM_DEV, id);
    EXPECT_EQ(r.hdr.status, 2);
    EXPECT_EQ(r.sense[2], 0x04);
    EXPECT_EQ(r.sense[12], 0x44);
    EXPECT_TRUE(lab.drive("bridge").nvme_log().empty());
}

}  // namespace
}  // namespace ssd::lab
