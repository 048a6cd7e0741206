#include "tests/lab/lab_fixture.hpp"

#include <algorithm>
#include <cstring>

namespace ssd::lab::test {

Scenario standard_scenario() {
    Scenario s;
    DriveSpec system;
    system.id = "system";
    system.attach = Attach::sata;
    system.system_disk = true;
    s.drives.push_back(system);

    DriveSpec nvme;
    nvme.id = "nvme";
    nvme.identity.serial = "LABNVME0001";
    nvme.identity.model = "LAB NVMe 1TB";
    nvme.identity.firmware_rev = "EXAB1.0";
    nvme.identity.oacs = 0x0046;
    nvme.ns.nsze = 1953525168;
    nvme.smart.critical_warning = 0x04;
    nvme.smart.temperature = 318;
    nvme.smart.data_units_written = (static_cast<unsigned __int128>(5) << 64) | 7;
    nvme.vendor_table.push_back({0xE0, 0x01, kLba, pattern(4096), 0});
    s.drives.push_back(nvme);

    DriveSpec bridged = nvme;
    bridged.id = "bridge";
    bridged.attach = Attach::asm236x;
    bridged.identity.serial = "LABBRIDGE001";
    s.drives.push_back(bridged);

    DriveSpec usb;
    usb.id = "usb";
    usb.attach = Attach::usb;
    s.drives.push_back(usb);
    return s;
}

VendorCdw vendor_cdw(std::uint8_t code, std::uint8_t sub, std::uint64_t lba, std::size_t bytes) {
    return VendorCdw{static_cast<std::uint32_t>(bytes / 4),
                     std::uint32_t{code} << 24 | std::uint32_t{sub} << 16 |
                         static_cast<std::uint32_t>((lba >> 32) & 0xFFFF),
                     static_cast<std::uint32_t>(lba)};
}

int admin(linux_kernel::Kernel& k, int fd, std::uint8_t opcode, std::uint32_t nsid,
          std::array<std::uint32_t, 6> cdw, Buf data, std::uint32_t* result) {
    nvme_admin_cmd c{};
    c.opcode = opcode;
    c.nsid = nsid;
    c.addr = reinterpret_cast<std::uintptr_t>(data.data());
    c.data_len = static_cast<std::uint32_t>(data.size());
    c.cdw10 = cdw[0];
    c.cdw11 = cdw[1];
    c.cdw12 = cdw[2];
    c.cdw13 = cdw[3];
    c.cdw14 = cdw[4];
    c.cdw15 = cdw[5];
    c.timeout_ms = 10000;
    c.result = 0xDEADBEEF;
    const int r = k.nvme_admin(fd, c);
    if (result) *result = c.result;
    return r;
}

SgOutcome sg(linux_kernel::Kernel& k, int fd, std::vector<std::uint8_t> cdb, int direction,
             Buf data) {
    SgOutcome o;
    o.hdr.interface_id = 'S';
    o.hdr.dxfer_direction = direction;
    o.hdr.cmd_len = static_cast<unsigned char>(cdb.size());
    o.hdr.cmdp = cdb.data();
    o.hdr.dxferp = data.data();
    o.hdr.dxfer_len = static_cast<unsigned>(data.size());
    o.hdr.sbp = o.sense.data();
    o.hdr.mx_sb_len = static_cast<unsigned char>(o.sense.size());
    o.hdr.timeout = 16000;
    o.ret = k.sg_io(fd, o.hdr);
    o.hdr.cmdp = nullptr;
    o.hdr.sbp = nullptr;
    return o;
}

std::vector<std::uint8_t> tunnel_command_cdb(std::uint8_t dir) {
    std::vector<std::uint8_t> c(16, 0);
    c[0] = 0xEA, c[1] = 0x5A, c[2] = 0x80, c[4] = dir, c[13] = 0x40;
    return c;
}

std::vector<std::uint8_t> tunnel_data_cdb(std::uint8_t dir, std::uint32_t size) {
    std::vector<std::uint8_t> c(16, 0);
    c[0] = dir == 2 ? 0xEA : 0xEB, c[1] = 0x5A, c[2] = 0x81, c[4] = dir;
    c[10] = static_cast<std::uint8_t>(size >> 24), c[11] = static_cast<std::uint8_t>(size >> 16);
    c[12] = static_cast<std::uint8_t>(size >> 8), c[13] = static_cast<std::uint8_t>(size);
    return c;
}

std::vector<std::uint8_t> tunnel_completion_cdb(std::uint8_t dir) {
    std::vector<std::uint8_t> c(16, 0);
    c[0] = 0xEB, c[1] = 0x5A, c[2] = 0x82, c[4] = dir, c[13] = 0x10;
    return c;
}

std::array<std::uint8_t, 64> sqe(std::uint8_t opcode, std::uint32_t nsid,
                                 std::array<std::uint32_t, 6> cdw) {
    std::array<std::uint8_t, 64> e{};
    e[0] = opcode;
    put_le<std::uint32_t>(e, 4, nsid);
    for (std::size_t i = 0; i < 6; ++i)
        put_le<std::uint32_t>(e, 40 + 4 * i, cdw[i]);
    return e;
}

Bytes sptd(const std::vector<std::uint8_t>& cdb, std::uint8_t data_in, Buf data) {
    Bytes r(96, 0);
    put_le<std::uint16_t>(r, 0, 56);  // Length
    r[4] = 1;                         // TargetId
    r[6] = static_cast<std::uint8_t>(cdb.size());
    r[7] = 32;  // SenseInfoLength
    r[8] = data_in;
    put_le<std::uint32_t>(r, 12, static_cast<std::uint32_t>(data.size()));
    put_le<std::uint32_t>(r, 16, 16);  // TimeOutValue
    put_le<std::uint64_t>(r, 24, reinterpret_cast<std::uintptr_t>(data.data()));
    put_le<std::uint32_t>(r, 32, 60);  // SenseInfoOffset
    std::copy(cdb.begin(), cdb.end(), r.begin() + 36);
    return r;
}

}  // namespace ssd::lab::test
