#pragma once
// The records that every layer's calls carry, below the platform: the ATA task file, the
// 64-byte NVMe command, the encrypter's statuses, the call flags of both call shapes, and the
// packing of the NVMe-family vendor command and the commit's status rule, which the native
// transports and the bridge's tunnel share.
#include <cstddef>
#include <cstdint>

namespace ssd {

// Flags of the ATA-shaped call.
namespace disk_cmd {
inline constexpr int ATA_FLAGS_DATA_IN = 0x02;
inline constexpr int ATA_FLAGS_DATA_OUT = 0x04;
inline constexpr int ATA_FLAGS_48BIT_COMMAND = 0x08;
inline constexpr int ATA_FLAGS_USE_DMA = 0x10;

// Flags of the NVMe-shaped call.
inline constexpr int NVME_FLAGS_DATA_NONE = 0;
inline constexpr int NVME_FLAGS_DATA_IN = 2;
inline constexpr int NVME_FLAGS_DATA_OUT = 4;
inline constexpr int NVME_FLAGS_NAMESPACE_IDENTIFY = 8;
}  // namespace disk_cmd

// NVMe completion statuses that the encrypter raises.
inline constexpr int ENCRYPTER_STATUSES[] = {16390, 16416, 17926};

// The ATA registers as they stand after a command. The direct ATA transport fills every field;
// the SCSI/SAT and Cypress transports fill `device` and the six LBA bytes and leave `feature`,
// `scnt` and `command` 0. It never travels to the drive.
struct ATA_TASKFILE {
    std::uint16_t feature = 0;  // error/feature register pair, previous byte high
    std::uint16_t scnt = 0;     // sector count pair, previous byte high
    std::uint8_t command = 0;   // status/command register
    std::uint8_t device = 0;
    std::uint8_t lbal = 0;     // LBA bits 7:0
    std::uint8_t lbam = 0;     // LBA bits 15:8
    std::uint8_t lbah = 0;     // LBA bits 23:16
    std::uint8_t prelbal = 0;  // LBA bits 31:24
    std::uint8_t prelbam = 0;  // LBA bits 39:32
    std::uint8_t prelbah = 0;  // LBA bits 47:40
};

static_assert(offsetof(ATA_TASKFILE, feature) == 0);
static_assert(offsetof(ATA_TASKFILE, scnt) == 2);
static_assert(offsetof(ATA_TASKFILE, command) == 4);
static_assert(offsetof(ATA_TASKFILE, device) == 5);
static_assert(offsetof(ATA_TASKFILE, lbal) == 6);
static_assert(offsetof(ATA_TASKFILE, lbam) == 7);
static_assert(offsetof(ATA_TASKFILE, lbah) == 8);
static_assert(offsetof(ATA_TASKFILE, prelbal) == 9);
static_assert(offsetof(ATA_TASKFILE, prelbam) == 10);
static_assert(offsetof(ATA_TASKFILE, prelbah) == 11);
static_assert(sizeof(ATA_TASKFILE) == 12);

// NVME_COMMAND: the 64-byte NVMe submission queue entry (Common Command Format),
// little-endian. The ASM236X tunnel sends it as is.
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

// CDW12 and CDW13 of an NVMe-family vendor command: the 16-bit feature word in the high half
// of CDW12, LBA bits 47:32 in its low half, LBA bits 31:0 in CDW13.
struct VendorDwords {
    std::uint32_t cdw12 = 0;
    std::uint32_t cdw13 = 0;
};
constexpr VendorDwords vendor_dwords(int feature, std::uint64_t lba) {
    return {(static_cast<std::uint32_t>(feature & 0xFFFF) << 16) |
                static_cast<std::uint32_t>((lba >> 32) & 0xFFFF),
            static_cast<std::uint32_t>(lba & 0xFFFFFFFF)};
}

// A firmware commit whose status (type and code, bits 10:0) says that the new image is in
// place and waits for a reset to run: Firmware Activation Requires Conventional Reset, NVM
// Subsystem Reset, or Controller Level Reset.
constexpr bool commit_waits_for_reset(int status) {
    const int type_and_code = status & 0x7FF;
    return type_and_code == 0x10B || type_and_code == 0x110 || type_and_code == 0x111;
}

}  // namespace ssd
