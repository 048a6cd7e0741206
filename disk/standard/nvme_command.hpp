#pragma once
// NVME_COMMAND: the 64-byte NVMe submission queue entry (Common Command Format),
// little-endian. The ASM236X tunnel sends it as is.
#include <cstddef>
#include <cstdint>

namespace ssd {

#pragma pack(push, 1)
struct NVME_COMMAND {
    // CDW0: opcode bits 7:0, fused bits 9:8, PSDT bit 15, command identifier bits 31:16.
    std::uint32_t CDW0 = 0;
    std::uint32_t NSID = 0;
    std::uint32_t Reserved0[2] = {0, 0};
    std::uint64_t MPTR = 0;
    std::uint64_t PRP1 = 0;
    std::uint64_t PRP2 = 0;
    std::uint32_t CDW10 = 0;
    std::uint32_t CDW11 = 0;
    std::uint32_t CDW12 = 0;
    std::uint32_t CDW13 = 0;
    std::uint32_t CDW14 = 0;
    std::uint32_t CDW15 = 0;
};
#pragma pack(pop)

static_assert(offsetof(NVME_COMMAND, CDW0) == 0);
static_assert(offsetof(NVME_COMMAND, NSID) == 4);
static_assert(offsetof(NVME_COMMAND, Reserved0) == 8);
static_assert(offsetof(NVME_COMMAND, MPTR) == 16);
static_assert(offsetof(NVME_COMMAND, PRP1) == 24);
static_assert(offsetof(NVME_COMMAND, PRP2) == 32);
static_assert(offsetof(NVME_COMMAND, CDW10) == 40);
static_assert(offsetof(NVME_COMMAND, CDW11) == 44);
static_assert(offsetof(NVME_COMMAND, CDW12) == 48);
static_assert(offsetof(NVME_COMMAND, CDW13) == 52);
static_assert(offsetof(NVME_COMMAND, CDW14) == 56);
static_assert(offsetof(NVME_COMMAND, CDW15) == 60);
static_assert(sizeof(NVME_COMMAND) == 64);

}  // namespace ssd
