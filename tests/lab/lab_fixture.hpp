#pragma once
// Hand-built kernel requests for driving the lab kernels directly, as a program would through
// the real kernel: nvme_admin_cmd, sg_io_hdr with a CDB, and the Windows records.
#include <array>
#include <cstdint>
#include <vector>

#include "core/bytes.hpp"
#include "lab/lab.hpp"
#include "tests/support/bytes.hpp"

namespace ssd::lab::test {

// A SATA system disk (/dev/sda, disk 0), a native NVMe drive (/dev/nvme0, disk 1), a drive
// behind the ASM236X bridge (/dev/sdb, disk 2) and a plain USB disk (/dev/sdc, disk 3). Both
// NVMe drives answer the vendor read (0xE0, 0x01, lba 0x123456789ABC) with `pattern(4096)`.
Scenario standard_scenario();
using ssd::test::pattern;

inline constexpr std::uint64_t kLba = 0x123456789ABC;

// The vendor command as the drive firmware expects it: CDW10 dwords, CDW12 feature and lba
// bits 47:32, CDW13 lba bits 31:0.
struct VendorCdw {
    std::uint32_t cdw10, cdw12, cdw13;
};
VendorCdw vendor_cdw(std::uint8_t code, std::uint8_t sub, std::uint64_t lba, std::size_t bytes);

// One NVME_IOCTL_ADMIN_CMD; returns the ioctl's result.
int admin(linux_kernel::Kernel& k, int fd, std::uint8_t opcode, std::uint32_t nsid,
          std::array<std::uint32_t, 6> cdw, Buf data, std::uint32_t* result = nullptr);

struct SgOutcome {
    int ret = 0;
    sg_io_hdr hdr{};
    std::array<std::uint8_t, 32> sense{};
};
// One SG_IO with `cdb` and `direction` (SG_DXFER_*).
SgOutcome sg(linux_kernel::Kernel& k, int fd, std::vector<std::uint8_t> cdb, int direction,
             Buf data);

// The three bridge tunnel CDBs for a command whose direction code is `dir` (0 none, 1 from
// the drive, 2 to the drive) and whose data is `size` bytes.
std::vector<std::uint8_t> tunnel_command_cdb(std::uint8_t dir);
std::vector<std::uint8_t> tunnel_data_cdb(std::uint8_t dir, std::uint32_t size);
std::vector<std::uint8_t> tunnel_completion_cdb(std::uint8_t dir);

// The 64-byte submission queue entry.
std::array<std::uint8_t, 64> sqe(std::uint8_t opcode, std::uint32_t nsid,
                                 std::array<std::uint32_t, 6> cdw);

// The x64 SCSI_PASS_THROUGH_DIRECT with its filler and 32-byte sense area (96 bytes).
Bytes sptd(const std::vector<std::uint8_t>& cdb, std::uint8_t data_in, Buf data);

}  // namespace ssd::lab::test
