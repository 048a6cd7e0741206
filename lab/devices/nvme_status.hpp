#pragma once
// NVMe completion status values as the drive reports them: the 15-bit status field
// (Do Not Retry bit 14, More bit 13, Status Code Type bits 10:8, Status Code bits 7:0).
#include <cstdint>

namespace ssd::lab::nvme_status {

inline constexpr std::uint16_t success = 0;
inline constexpr std::uint16_t dnr = 0x4000;
inline constexpr std::uint16_t invalid_opcode = 0x4001;
inline constexpr std::uint16_t invalid_field = 0x4002;
inline constexpr std::uint16_t invalid_namespace = 0x400B;
inline constexpr std::uint16_t invalid_firmware_slot = 0x4106;
inline constexpr std::uint16_t invalid_firmware_image = 0x4107;
inline constexpr std::uint16_t invalid_log_page = 0x4109;
inline constexpr std::uint16_t overlapping_range = 0x4114;

}  // namespace ssd::lab::nvme_status
