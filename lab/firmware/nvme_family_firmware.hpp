#pragma once
// The NVMe-family drive firmware, written from the drive's side of the vendor protocol.
//
// Unlock: a read of 0x0B hands out a fresh random 4096-byte challenge; a 16384-byte write of
// 0x0C at lba 3 unlocks the vendor command set when its first 4096 bytes are the XTS-AES-256
// encryption of that challenge under the drive's handshake key and tweak (each challenge
// answers one response); a write of 0x0C at lba 0 locks again. While locked every other vendor
// command is refused with Invalid Field in Command (0x4002), which the tool's transports
// report as a drive refusal.
//
// Service images: boot, loader and diag accept a few vendor commands without an unlock and
// refuse every other one (the lock probe too, which tells them from user firmware).
//   boot:   SET_DEVICE_INFO 0x06 sub 0-2 (512 or 4096 bytes), BURN_OPAL 0x29, DELETE_FILE 0x20
//           sub 0 1 7 13, LOW_LEVEL_FORMAT 0x04, REBOOT 0x03, GET_DEVICE_INFO 0x07 sub 11
//   loader: LOW_LEVEL_FORMAT, PANIC_INFO 0x0E (reads of whole 512-byte sectors), GET_DEVICE_INFO
//           sub 11, BURN_OPAL, REBOOT
//   diag:   TEST_DETAILS 0x11 write sub 1 (a 512-byte request), read sub 2 (DIAG_INFO), REBOOT
// An OPAL burn comes in 16384-byte chunks at lba = 512-byte units before the chunk: a chunk at
// lba 0 begins a new image, any other must continue the open one exactly. The virgin image
// refuses every vendor command. Firmware Image Download and Commit work in every mode.
//
// State: identity strings live in the controller's DriveState (Identify reports them); the
// rest is here: firmware version and a committed image's version, bad-block tables, P/E
// counts in drive memory, the event log, the panic image, build text, FTL configuration,
// VPD, health, power level, SMART, switches. Maintenance commands change it.
//
// Relocation: after an activation (a reset that follows a commit) or a vendor reboot the
// firmware asks to leave the bus (DriveState::leave_bus); the lab then applies the drive's
// relocation rules.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lab/firmware/drive_model.hpp"
#include "lab/firmware/handshake.hpp"
#include "lab/firmware/nvme_firmware_scenario.hpp"
#include "lab/firmware/service_records.hpp"
#include "lab/firmware/vendor_firmware.hpp"

namespace ssd::lab {

// What the NVMe-family firmware keeps beyond what both families keep, and so what a saved lab
// state keeps.
struct NvmeFirmwareState : DriveModelState {
    // A committed image that runs after the next reset; its version when it was a lab image.
    bool pending = false;
    std::optional<std::string> pending_version;

    std::uint16_t device_id = 0;
    std::uint16_t subsystem_device_id = 0;
    Bytes ieee_oui, wwn, nguid;  // empty until written
    std::uint8_t tcg_support = 0;
    bool ieee1667 = false;
    std::uint8_t power_level = 0;
    std::optional<std::uint32_t> gpio_status;
    std::uint8_t read_only_mode = 0;
    bool customization_deleted = false;
};

class NvmeFamilyFirmware : public VendorFirmware {
  public:
    // Builds the working state, generating the tables the firmware description asks for;
    // std::invalid_argument when the description does not fit (a table past its record...).
    explicit NvmeFamilyFirmware(NvmeFirmwareSpec spec);

    std::uint16_t read(DriveState& drive, const VendorCommand& cmd, Buf data) override;
    std::uint16_t write(DriveState& drive, const VendorCommand& cmd, CBuf data) override;
    std::uint16_t control(DriveState& drive, const VendorCommand& cmd) override;
    std::uint16_t commit(DriveState& drive, CBuf image, unsigned slot, unsigned action) override;
    void reset(DriveState& drive, bool activated) override;

    // The firmware starts again (LabDrive::start): relocked, an open OPAL burn ended, a
    // committed image activated; the marks not flushed are lost when `power_lost`.
    void restart(DriveState& drive, bool power_lost);
    // The power goes now. A committed image still being saved is lost, and the drive will
    // start in its loader, which can take a firmware back.
    void power_cut(DriveState& drive);

    const NvmeFirmwareSpec& spec() const { return spec_; }
    const NvmeFirmwareState& state() const { return state_; }
    // Replaces the changeable state (a saved lab state); std::invalid_argument when it does
    // not fit the drive (a P/E table of another size).
    void restore(NvmeFirmwareState state);

    bool unlocked() const { return model_.unlocked(); }
    const FirmwareStats& stats() const { return model_.stats(); }
    const std::vector<MarkRecord>& marks() const { return model_.marks(); }
    // Keys other than the lab's (tests); by default they are read at the first response.
    void set_keys(HandshakeKeys keys) { keys_ = std::move(keys); }

  private:
    using Status = std::uint16_t;
    Status unlock_request(const VendorCommand& cmd, CBuf data);
    Status serve_read(DriveState& drive, const VendorCommand& cmd, Buf out);
    Status set_device_info(DriveState& drive, const VendorCommand& cmd, CBuf data);
    Status service_read(const VendorCommand& cmd, Buf out);
    Status service_write(DriveState& drive, const VendorCommand& cmd, CBuf data);
    Status service_control(DriveState& drive, const VendorCommand& cmd);
    Status burn_opal(const VendorCommand& cmd, CBuf data);
    Status panic_read(const VendorCommand& cmd, Buf out) const;
    void reboot(DriveState& drive);
    void activate(DriveState& drive);

    NvmeFirmwareSpec spec_;
    NvmeFirmwareState state_;
    DriveModel model_;
    Bytes event_log_;         // the whole log as the drive keeps it
    bool opal_open_ = false;  // the last burn takes more chunks
    std::string build_text_;
    std::optional<HandshakeKeys> keys_;
};

}  // namespace ssd::lab
