#pragma once
// Records the drive firmware returns for the vendor device reads: device configuration,
// versions, security identifiers, bad blocks, build information, device information, FTL
// configuration; and the die-table entry the sessions build themselves.
// Multi-byte fields are little-endian and naturally aligned, so none of these is packed; the
// size of a record is the transfer length of the command that carries it.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/bytes.hpp"
#include "core/text.hpp"

namespace ssd {

// Device configuration of the NVMe family (one 4096-byte page). The SATA family's
// ATA_USER_DEVICE_INFO below is the first 1024 bytes of the same layout; the two are spelled
// out separately so that both keep plain field access and standard layout.
struct USER_DEVICE_INFO {
    std::uint32_t channel_number = 0;
    std::uint32_t ce_number = 0;  // chip enables per channel
    std::uint32_t lun_number = 0;
    std::uint32_t block_number = 0;  // entries of the per-block P/E-count table
    std::uint32_t page_number = 0;
    std::uint32_t page_size = 0;
    std::uint32_t spare_page_size = 0;
    std::uint32_t bit_per_cell = 0;
    std::uint32_t total_raw_size = 0;
    std::uint32_t flash_id[5] = {};
    std::uint32_t max_pec_count = 0;
    std::uint8_t config_id[8] = {};  // text; NUL-terminated only when shorter than 8
    std::uint32_t max_rated_pec = 0;
    std::uint32_t au_size = 0;
    std::uint32_t raid_config = 0;
    std::uint32_t die_number = 0;  // entries of the die table
    std::uint32_t plane_number = 0;
    std::uint8_t padding[936] = {};
    std::uint8_t recv[3072] = {};
};

struct ATA_USER_DEVICE_INFO {
    std::uint32_t channel_number = 0;
    std::uint32_t ce_number = 0;
    std::uint32_t lun_number = 0;
    std::uint32_t block_number = 0;
    std::uint32_t page_number = 0;
    std::uint32_t page_size = 0;
    std::uint32_t spare_page_size = 0;
    std::uint32_t bit_per_cell = 0;
    std::uint32_t total_raw_size = 0;
    std::uint32_t flash_id[5] = {};
    std::uint32_t max_pec_count = 0;
    std::uint8_t config_id[8] = {};
    std::uint32_t max_rated_pec = 0;
    std::uint32_t au_size = 0;
    std::uint32_t raid_config = 0;
    std::uint32_t die_number = 0;
    std::uint32_t plane_number = 0;  // the SATA session reads 0 as 2
    std::uint8_t padding[936] = {};
};

// One list of offsets for both device configuration records, so they cannot drift apart.
#define SSD_DEVICE_CONFIGURATION_LAYOUT(T)             \
    static_assert(offsetof(T, channel_number) == 0);   \
    static_assert(offsetof(T, ce_number) == 4);        \
    static_assert(offsetof(T, lun_number) == 8);       \
    static_assert(offsetof(T, block_number) == 12);    \
    static_assert(offsetof(T, page_number) == 16);     \
    static_assert(offsetof(T, page_size) == 20);       \
    static_assert(offsetof(T, spare_page_size) == 24); \
    static_assert(offsetof(T, bit_per_cell) == 28);    \
    static_assert(offsetof(T, total_raw_size) == 32);  \
    static_assert(offsetof(T, flash_id) == 36);        \
    static_assert(offsetof(T, max_pec_count) == 56);   \
    static_assert(offsetof(T, config_id) == 60);       \
    static_assert(offsetof(T, max_rated_pec) == 68);   \
    static_assert(offsetof(T, au_size) == 72);         \
    static_assert(offsetof(T, raid_config) == 76);     \
    static_assert(offsetof(T, die_number) == 80);      \
    static_assert(offsetof(T, plane_number) == 84);    \
    static_assert(offsetof(T, padding) == 88)
SSD_DEVICE_CONFIGURATION_LAYOUT(USER_DEVICE_INFO);
SSD_DEVICE_CONFIGURATION_LAYOUT(ATA_USER_DEVICE_INFO);
#undef SSD_DEVICE_CONFIGURATION_LAYOUT
static_assert(offsetof(USER_DEVICE_INFO, recv) == 1024);
static_assert(sizeof(USER_DEVICE_INFO) == 4096);
static_assert(sizeof(ATA_USER_DEVICE_INFO) == 1024);

// The board configuration identifier's bytes: up to the first NUL, or all 8 when the drive
// filled the field (then there is no terminator to stop a C-string read).
template <typename DeviceInfo>
CBuf config_id_bytes(const DeviceInfo& info) {
    const CBuf field(info.config_id, sizeof(info.config_id));
    for (std::size_t i = 0; i < field.size(); ++i)
        if (field[i] == 0) return field.first(i);
    return field;
}

// The board configuration as the workflows name it: the identifier's bytes decoded as UTF-8
// with undecodable bytes dropped, every carriage return replaced by "M".
template <typename DeviceInfo>
std::string board_config_text(const DeviceInfo& info) {
    std::string board = utf8_lossy(config_id_bytes(info));
    std::replace(board.begin(), board.end(), '\r', 'M');
    return board;
}

// Answer to NVME_VU_GET_DEVICE_INFO, sub-command 3.
struct NVME_DEVICE_INFO {
    std::uint8_t FwVersion[8] = {};   // text
    std::uint8_t MCUVersion[8] = {};  // raw bytes
    std::uint8_t SupportOrNot = 0;    // TCG OPAL support
    std::uint8_t LinkSpeed = 0;
    std::uint8_t LinkWidth = 0;
    std::uint8_t FwVersionType = 0;  // 1 debug, 2 release
    std::uint8_t LoaderVersionType = 0;
    std::uint8_t rsvd2[3] = {};
    std::uint16_t PCI_VendorId = 0;
    std::uint16_t PCI_DeviceId = 0;
    std::uint16_t PCI_SubSys_VendorId = 0;
    std::uint16_t PCI_SubSys_DeviceId = 0;
    std::uint32_t bootloader_major = 0;  // 16 or more: no bootloader version
    std::uint32_t bootloader_minor = 0;
    std::uint32_t bootloader_build = 0;
    std::uint8_t CFX_Reader_MCU_version[8] = {};  // text
    std::uint8_t rsvd3[4044] = {};
};

static_assert(offsetof(NVME_DEVICE_INFO, FwVersion) == 0);
static_assert(offsetof(NVME_DEVICE_INFO, MCUVersion) == 8);
static_assert(offsetof(NVME_DEVICE_INFO, SupportOrNot) == 16);
static_assert(offsetof(NVME_DEVICE_INFO, LinkSpeed) == 17);
static_assert(offsetof(NVME_DEVICE_INFO, LinkWidth) == 18);
static_assert(offsetof(NVME_DEVICE_INFO, FwVersionType) == 19);
static_assert(offsetof(NVME_DEVICE_INFO, LoaderVersionType) == 20);
static_assert(offsetof(NVME_DEVICE_INFO, rsvd2) == 21);
static_assert(offsetof(NVME_DEVICE_INFO, PCI_VendorId) == 24);
static_assert(offsetof(NVME_DEVICE_INFO, PCI_DeviceId) == 26);
static_assert(offsetof(NVME_DEVICE_INFO, PCI_SubSys_VendorId) == 28);
static_assert(offsetof(NVME_DEVICE_INFO, PCI_SubSys_DeviceId) == 30);
static_assert(offsetof(NVME_DEVICE_INFO, bootloader_major) == 32);
static_assert(offsetof(NVME_DEVICE_INFO, bootloader_minor) == 36);
static_assert(offsetof(NVME_DEVICE_INFO, bootloader_build) == 40);
static_assert(offsetof(NVME_DEVICE_INFO, CFX_Reader_MCU_version) == 44);
static_assert(offsetof(NVME_DEVICE_INFO, rsvd3) == 52);
static_assert(sizeof(NVME_DEVICE_INFO) == 4096);

// Answer to NVME_VU_GET_FTL_CONFIGURATION_INFO. Reserved2 holds the map band pool's block ids
// and, directly after them, the cache band pool's, as 32-bit little-endian words.
struct NVME_FTL_CONFIGURATION_INFO {
    std::uint32_t FTLMajorVersion = 0;
    std::uint32_t FTLMinorVersion = 0;
    std::uint32_t MapBandBlockCount = 0;
    std::uint32_t CacheBandBlockCount = 0;
    std::uint32_t IsSLCCacheEnabled = 0;
    std::uint32_t TotalRowBlockCount = 0;
    std::uint32_t GoodBlockThreshold = 0;
    std::uint32_t ExtendedGoodBlockThreshold = 0;
    std::uint32_t ExtendedRowBlockStartId = 0;
    std::uint32_t PerformanceGuarantee = 0;
    std::uint8_t Reserved1[984] = {};
    std::uint8_t Reserved2[3072] = {};
};

static_assert(offsetof(NVME_FTL_CONFIGURATION_INFO, FTLMajorVersion) == 0);
static_assert(offsetof(NVME_FTL_CONFIGURATION_INFO, FTLMinorVersion) == 4);
static_assert(offsetof(NVME_FTL_CONFIGURATION_INFO, MapBandBlockCount) == 8);
static_assert(offsetof(NVME_FTL_CONFIGURATION_INFO, CacheBandBlockCount) == 12);
static_assert(offsetof(NVME_FTL_CONFIGURATION_INFO, IsSLCCacheEnabled) == 16);
static_assert(offsetof(NVME_FTL_CONFIGURATION_INFO, TotalRowBlockCount) == 20);
static_assert(offsetof(NVME_FTL_CONFIGURATION_INFO, GoodBlockThreshold) == 24);
static_assert(offsetof(NVME_FTL_CONFIGURATION_INFO, ExtendedGoodBlockThreshold) == 28);
static_assert(offsetof(NVME_FTL_CONFIGURATION_INFO, ExtendedRowBlockStartId) == 32);
static_assert(offsetof(NVME_FTL_CONFIGURATION_INFO, PerformanceGuarantee) == 36);
static_assert(offsetof(NVME_FTL_CONFIGURATION_INFO, Reserved1) == 40);
static_assert(offsetof(NVME_FTL_CONFIGURATION_INFO, Reserved2) == 1024);
static_assert(sizeof(NVME_FTL_CONFIGURATION_INFO) == 4096);

struct FtlBlockPools {
    std::vector<std::uint32_t> map_band;
    std::vector<std::uint32_t> cache_band;
};

// The two block pools of an FTL configuration. Throws bounds_error when the two counts
// together exceed the 768 ids the area holds (the counts are summed without wrapping).
FtlBlockPools ftl_block_pools(const NVME_FTL_CONFIGURATION_INFO& info);

// Header at the start of the 4096-byte build-information page.
struct NVME_DRIVE_INFO_T {
    std::uint32_t magicNumber = 0;
    std::uint32_t headerSize = 0;  // offset of the build text in the page
    std::uint32_t headerVersion = 0;
    std::uint32_t payloadSize = 0;  // length of the build text
    std::uint32_t drType = 0;
    std::uint32_t rsvd1 = 0;
    std::uint32_t rsvd2 = 0;
    std::uint32_t rsvd3 = 0;
};

static_assert(offsetof(NVME_DRIVE_INFO_T, magicNumber) == 0);
static_assert(offsetof(NVME_DRIVE_INFO_T, headerSize) == 4);
static_assert(offsetof(NVME_DRIVE_INFO_T, headerVersion) == 8);
static_assert(offsetof(NVME_DRIVE_INFO_T, payloadSize) == 12);
static_assert(offsetof(NVME_DRIVE_INFO_T, drType) == 16);
static_assert(offsetof(NVME_DRIVE_INFO_T, rsvd1) == 20);
static_assert(offsetof(NVME_DRIVE_INFO_T, rsvd2) == 24);
static_assert(offsetof(NVME_DRIVE_INFO_T, rsvd3) == 28);
static_assert(sizeof(NVME_DRIVE_INFO_T) == 32);

// Answer to ATA_VU_INTERNEL_VERSION, sub-command 5. Only the low 4 bits of major and minor
// count.
struct MCU_VERSION {
    std::uint8_t major = 0;
    std::uint8_t minor = 0;
    std::uint8_t FW_type = 0;
    std::uint8_t reserved[509] = {};
};

static_assert(offsetof(MCU_VERSION, major) == 0);
static_assert(offsetof(MCU_VERSION, minor) == 1);
static_assert(offsetof(MCU_VERSION, FW_type) == 2);
static_assert(offsetof(MCU_VERSION, reserved) == 3);
static_assert(sizeof(MCU_VERSION) == 512);

// Answer to ATA_VU_INTERNEL_VERSION, sub-command 6.
struct BOOTLOADER_VERSION {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t build = 0;
    std::uint8_t reserved[500] = {};
};

static_assert(offsetof(BOOTLOADER_VERSION, major) == 0);
static_assert(offsetof(BOOTLOADER_VERSION, minor) == 4);
static_assert(offsetof(BOOTLOADER_VERSION, build) == 8);
static_assert(offsetof(BOOTLOADER_VERSION, reserved) == 12);
static_assert(sizeof(BOOTLOADER_VERSION) == 512);

// Answer to ATA_VU_INTERNEL_VERSION, sub-command 7. 1 debug build, 2 release build.
struct VERSION_TYPE {
    std::uint8_t fw_version_type = 0;
    std::uint8_t loader_version_type = 0;
    std::uint8_t reserved[510] = {};
};

static_assert(offsetof(VERSION_TYPE, fw_version_type) == 0);
static_assert(offsetof(VERSION_TYPE, loader_version_type) == 1);
static_assert(offsetof(VERSION_TYPE, reserved) == 2);
static_assert(sizeof(VERSION_TYPE) == 512);

// Answer to NVME_VU_SID and ATA_VU_SID: sub-command 0 the PSID, 1 the MSID. Both families
// read it as 512 bytes.
struct SID_INFO {
    std::uint8_t sid[32] = {};  // UTF-8 text, NUL-padded
    std::uint8_t reserved[480] = {};
};

static_assert(offsetof(SID_INFO, sid) == 0);
static_assert(offsetof(SID_INFO, reserved) == 32);
static_assert(sizeof(SID_INFO) == 512);

// One entry of a bad-block table.
struct BAD_BLOCK_INFO {
    std::uint32_t rsvd = 0;
    std::uint32_t die = 0;
    std::uint32_t plane = 0;
    std::uint32_t block = 0;
};

static_assert(offsetof(BAD_BLOCK_INFO, rsvd) == 0);
static_assert(offsetof(BAD_BLOCK_INFO, die) == 4);
static_assert(offsetof(BAD_BLOCK_INFO, plane) == 8);
static_assert(offsetof(BAD_BLOCK_INFO, block) == 12);
static_assert(sizeof(BAD_BLOCK_INFO) == 16);

// NVME_VU_GET_BBT and ATA_VU_GET_BBT always move a whole table of 4096 entries.
inline constexpr std::size_t BAD_BLOCK_TABLE_ENTRIES = 4096;
using BAD_BLOCK_TABLE = std::array<BAD_BLOCK_INFO, BAD_BLOCK_TABLE_ENTRIES>;
static_assert(sizeof(BAD_BLOCK_TABLE) == 65536);

// One entry of the die table; built by the sessions, never sent to the drive.
struct DIE_INFO {
    std::uint8_t chn = 0;
    std::uint8_t dev = 0;  // chip enable
    std::uint8_t lun = 0;
    std::uint8_t rsvd = 0;
};

static_assert(offsetof(DIE_INFO, chn) == 0);
static_assert(offsetof(DIE_INFO, dev) == 1);
static_assert(offsetof(DIE_INFO, lun) == 2);
static_assert(offsetof(DIE_INFO, rsvd) == 3);
static_assert(sizeof(DIE_INFO) == 4);

}  // namespace ssd
