#pragma once
// The drive's own encoders of the NVMe data structures it returns: Identify Controller
// (CNS 01h), Identify Namespace (CNS 00h), the SMART / Health Information log (02h) and the
// Firmware Slot Information log (03h). Scenario patches are laid over each record last.
#include <cstddef>

#include "core/bytes.hpp"
#include "lab/devices/drive_state.hpp"

namespace ssd::lab {

inline constexpr std::size_t kIdentifySize = 4096;
inline constexpr std::size_t kLogPageSize = 512;

// Each writes the whole record into `out`, which must hold the record size; patches that
// reach past the record throw std::out_of_range (the lab checks them when it is built).
void build_identify_controller(const NvmeIdentity& id, Buf out);
void build_identify_namespace(const NamespaceSpec& ns, Buf out);
void build_smart_log(const SmartSpec& smart, Buf out);
void build_firmware_slot_log(const DriveState& state, Buf out);

// The field as the drive stores it: `text` cut or padded with `pad` to `width` bytes.
std::string padded_field(const std::string& text, std::size_t width, char pad);

}  // namespace ssd::lab
