#pragma once
// The drive firmware behind the NVMe vendor opcodes. The controller decodes the admin
// command (0xF2 read, 0xF1 write, 0xF0 control) and hands the firmware the vendor command:
// code and sub-command from CDW12 bits 31:16, the 48-bit lba from CDW12 bits 15:0 and
// CDW13, the length from CDW10 (dwords). Every call returns the NVMe status of the
// completion (0 for success; the 15-bit status field otherwise).
#include <cstdint>

#include "core/bytes.hpp"
#include "lab/devices/drive_state.hpp"

namespace ssd::lab {

struct VendorCommand {
    std::uint8_t code = 0;
    std::uint8_t sub = 0;
    std::uint64_t lba = 0;     // 48 bits
    std::uint32_t length = 0;  // bytes: CDW10 times 4
    std::uint16_t feature() const { return static_cast<std::uint16_t>(code << 8 | sub); }
};

class VendorFirmware {
  public:
    virtual ~VendorFirmware() = default;
    // `data` is the drive-side transfer of exactly cmd.length bytes (it may be the host's own
    // memory); the firmware fills every byte of it when it succeeds.
    virtual std::uint16_t read(DriveState& drive, const VendorCommand& cmd, Buf data) = 0;
    // `data` is what the host sent, cmd.length bytes.
    virtual std::uint16_t write(DriveState& drive, const VendorCommand& cmd, CBuf data) = 0;
    virtual std::uint16_t control(DriveState& drive, const VendorCommand& cmd) = 0;
    // The controller has a whole image for `slot` under commit `action` (0 to 3); the
    // firmware accepts it (0) or names the status to refuse it with.
    virtual std::uint16_t commit(DriveState& drive, CBuf image, unsigned slot, unsigned action) {
        (void)drive, (void)image, (void)slot, (void)action;
        return 0;
    }
    // The controller was reset; a committed image has just been activated when `activated`.
    virtual void reset(DriveState& drive, bool activated) { (void)drive, (void)activated; }
};

}  // namespace ssd::lab
