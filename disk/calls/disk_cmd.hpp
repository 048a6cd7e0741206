#pragma once
// The catalogue of command codes: ATA opcodes, the tool's own NVMe command codes and the
// vendor command codes of both drive families. The call flags sit with the call records.
// The record layouts live in disk/standard/.
#include <cstdint>

#include "disk/calls/call_records.hpp"

namespace ssd::disk_cmd {

// ATA opcodes.
inline constexpr int ATA_DOWNLOAD_MICROCODE = 0x92;
inline constexpr int ATA_READ_SMART = 0xB0;
inline constexpr int ATA_IDENTIFY_DEVICE = 0xEC;
inline constexpr int ATA_SET_FEATURES = 0xEF;
inline constexpr int ATA_SECURITY_SET_PASSWORD = 0xF1;
inline constexpr int ATA_SECURE_ERASE_PREPARE = 0xF3;
inline constexpr int ATA_SECURE_ERASE_UNIT = 0xF4;
inline constexpr int ATA_SECURITY_DISABLE_PASSWORD = 0xF6;
inline constexpr int ATA_VENDOR_COMMAND = 0xFF;

// The tool's NVMe command codes (the command argument of the NVMe-shaped call).
inline constexpr int NVME_SMART = 2;
inline constexpr int NVME_ADMIN_IDENTIFY = 6;
inline constexpr int NVME_DOWNLOAD_MICROCODE_END = 0x10;
inline constexpr int NVME_DOWNLOAD_MICROCODE = 0x11;
inline constexpr int NVME_READ_DMA_EXT = 0x25;
inline constexpr int NVME_WRITE_DMA_EXT = 0x35;
inline constexpr int NVME_VENDOR_COMMAND = 0xFF;

// Codes that only the ASM236X bridge transport carries.
inline constexpr int NVME_BRIDGE_POWER_DOWN = 0;
inline constexpr int NVME_BRIDGE_RESET = 1;
inline constexpr int NVME_BRIDGE_RELINK = 4;
inline constexpr int NVME_BRIDGE_INQUIRY = 18;  // the SCSI INQUIRY data of the bridge
inline constexpr int NVME_BRIDGE_STATUS = 90;   // the bridge's 64-byte status
inline constexpr int NVME_BRIDGE_SEND_COMMAND = 128;
inline constexpr int NVME_BRIDGE_DATA = 129;
inline constexpr int NVME_BRIDGE_COMPLETION = 130;

// NVMe vendor admin opcodes, by direction.
inline constexpr int NVME_VENDOR_OPCODE_CONTROL = 0xF0;
inline constexpr int NVME_VENDOR_OPCODE_WRITE = 0xF1;
inline constexpr int NVME_VENDOR_OPCODE_READ = 0xF2;

// SATA-family vendor codes (ATA opcode 0xFF).
inline constexpr int ATA_VU_INTERNEL_VERSION = 0x01;
inline constexpr int ATA_VU_BURN_FIRMWARE = 0x02;
inline constexpr int ATA_VU_REBOOT = 0x03;
inline constexpr int ATA_VU_DELETE_FILE = 0x04;
inline constexpr int ATA_VU_SET_DEVICE_INFO = 0x07;
inline constexpr int ATA_VU_LOW_LEVEL_FORMAT = 0x09;
inline constexpr int ATA_VU_TEST_CONFIG = 0x10;
inline constexpr int ATA_VU_TEST_DETAILS = 0x11;
inline constexpr int ATA_VU_TEST_CONTROL = 0x12;
inline constexpr int ATA_VU_PANIC_INFO = 0x13;
inline constexpr int ATA_VU_BUILD_INFO = 0x14;
inline constexpr int ATA_VU_GET_BBT = 0x23;
inline constexpr int ATA_VU_READ_MEM = 0x24;
inline constexpr int ATA_VU_GET_PEC_ADDR = 0x28;
inline constexpr int ATA_VU_GET_DEVICE_CONFIGURATION_INFO = 0x2C;
inline constexpr int ATA_VU_CLEAN_SMART = 0x2D;
inline constexpr int ATA_VU_PLAIN_TEXT_VERFIY = 0x2E;
inline constexpr int ATA_VU_CIPHER_TEXT_VERIFY = 0x2F;
inline constexpr int ATA_VU_SAVE_PEC_TABLE = 0x39;
inline constexpr int ATA_VU_HEALTH_CONDITION = 0x40;
inline constexpr int ATA_VU_MARK_BAD_BLOCK = 0x41;
inline constexpr int ATA_VU_UNECC_TABLE = 0x46;
inline constexpr int ATA_VU_EVENT_LOG = 0x51;
inline constexpr int ATA_VU_INTERNAL_SMART = 0x52;
inline constexpr int ATA_VU_SET_SPEED = 0x59;
inline constexpr int ATA_VU_SID = 0x5C;

// NVMe-family vendor codes (admin opcodes 0xF0 to 0xF2).
inline constexpr int NVME_VU_REBOOT = 0x03;
inline constexpr int NVME_VU_LOW_LEVEL_FORMAT = 0x04;
inline constexpr int NVME_VU_SET_DEVICE_INFO = 0x06;
inline constexpr int NVME_VU_GET_DEVICE_INFO = 0x07;
inline constexpr int NVME_VU_READ_MEM = 0x08;
inline constexpr int NVME_VU_GET_PEC_ADDR = 0x09;
inline constexpr int NVME_VU_EVENT_LOG = 0x0A;
inline constexpr int NVME_VU_PLAIN_TEXT_VERFIY = 0x0B;
inline constexpr int NVME_VU_CIPHER_TEXT_VERIFY = 0x0C;
inline constexpr int NVME_VU_INTERNAL_SMART = 0x0D;
inline constexpr int NVME_VU_PANIC_INFO = 0x0E;
inline constexpr int NVME_VU_BUILD_INFO = 0x0F;
inline constexpr int NVME_VU_TEST_CONFIG = 0x10;
inline constexpr int NVME_VU_TEST_DETAILS = 0x11;  // as read or write
inline constexpr int NVME_VU_CLEAN_SMART = 0x11;   // as control
inline constexpr int NVME_VU_TEST_CONTROL = 0x12;
inline constexpr int NVME_VU_DELETE_FILE = 0x20;
inline constexpr int NVME_VU_SET_GPIO_VALUE = 0x28;
inline constexpr int NVME_VU_BURN_OPAL = 0x29;
inline constexpr int NVME_VU_SET_TCG_STATUS = 0x2B;
inline constexpr int NVME_VU_SID = 0x2C;
inline constexpr int NVME_VU_SET_POWER_LEVEL = 0x33;
inline constexpr int NVME_VU_GET_POWER_LEVEL = 0x34;
inline constexpr int NVME_VU_GET_VPD_INFO = 0x3C;
inline constexpr int NVME_VU_DELETE_CUSTOMIZATION_FEATURE = 0x3F;
inline constexpr int NVME_VU_SAVE_PEC_TABLE = 0x62;
inline constexpr int NVME_VU_HEALTH_CONDITION = 0x63;
inline constexpr int NVME_VU_MARK_BAD_BLOCK = 0x7C;
inline constexpr int NVME_VU_GET_FTL_CONFIGURATION_INFO = 0x86;
inline constexpr int NVME_VU_GET_BBT = 0xE0;
inline constexpr int NVME_VU_GET_DEVICE_CONFIGURATION_INFO = 0xE1;
// The read-only-mode pair has no code of its own in the drive's published set; these two
// values are unused by every other NVMe-family code above. Both are control commands with
// LBA 0: SET carries the mode as its sub-command, GET (the status query) sub-command 0.
inline constexpr int NVME_VU_SET_READ_ONLY_MODE = 0x3D;
inline constexpr int NVME_VU_GET_READ_ONLY_MODE = 0x3E;

// Windows storage control codes and flags.
inline constexpr std::uint32_t IOCTL_STORAGE_QUERY_PROPERTY = 0x2D1400;
inline constexpr std::uint32_t IOCTL_STORAGE_PROTOCOL_COMMAND = 0x2DD3C0;
inline constexpr std::uint32_t IOCTL_STORAGE_FIRMWARE_DOWNLOAD = 0x2DDC04;
inline constexpr std::uint32_t IOCTL_STORAGE_FIRMWARE_ACTIVATE = 0x2DDC08;
inline constexpr std::uint32_t IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS = 0x560000;
inline constexpr std::uint32_t IOCTL_SCSI_PASS_THROUGH_DIRECT = 0x4D014;
inline constexpr std::uint32_t IOCTL_ATA_PASS_THROUGH_DIRECT = 0x4D030;
inline constexpr std::uint32_t ProtocolTypeNvme = 3;
inline constexpr std::uint32_t STORAGE_PROTOCOL_STRUCTURE_VERSION = 1;
inline constexpr std::uint32_t STORAGE_PROTOCOL_SPECIFIC_NVME_ADMIN_COMMAND = 1;
inline constexpr std::uint32_t STORAGE_PROTOCOL_COMMAND_FLAG_ADAPTER_REQUEST = 0x80000000;
inline constexpr std::uint32_t STORAGE_HW_FIRMWARE_REQUEST_FLAG_CONTROLLER = 1;
inline constexpr std::uint32_t STORAGE_HW_FIRMWARE_REQUEST_FLAG_LAST_SEGMENT = 2;

// The 16-bit vendor feature word: code in the high byte, each cut to 8 bits.
constexpr int vendor_feature(int code, int subcmd) {
    return ((code & 0xFF) << 8) | (subcmd & 0xFF);
}

}  // namespace ssd::disk_cmd
