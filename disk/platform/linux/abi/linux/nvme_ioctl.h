#pragma once
// The Linux NVMe admin pass-through record and its ioctl number, for builds on a system
// without Linux's headers (the Windows build, where the lab plays a Linux kernel). The layout
// is the kernel's ABI; on Linux the kernel's own header is used instead.
#include <cstdint>

struct nvme_passthru_cmd {
    std::uint8_t opcode;
    std::uint8_t flags;
    std::uint16_t rsvd1;
    std::uint32_t nsid;
    std::uint32_t cdw2;
    std::uint32_t cdw3;
    std::uint64_t metadata;
    std::uint64_t addr;
    std::uint32_t metadata_len;
    std::uint32_t data_len;
    std::uint32_t cdw10;
    std::uint32_t cdw11;
    std::uint32_t cdw12;
    std::uint32_t cdw13;
    std::uint32_t cdw14;
    std::uint32_t cdw15;
    std::uint32_t timeout_ms;
    std::uint32_t result;
};
static_assert(sizeof(nvme_passthru_cmd) == 72, "the kernel's nvme_passthru_cmd is 72 bytes");

#define nvme_admin_cmd nvme_passthru_cmd
// _IOWR('N', 0x41, struct nvme_admin_cmd)
#define NVME_IOCTL_ADMIN_CMD 0xC0484E41u
