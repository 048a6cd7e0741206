#pragma once
// The Cypress USB-to-ATA bridge, written once over the USB pipe primitive. Each ATA command
// is a Bulk-Only Transport exchange whose command block is the bridge's ATA command block
// (ATACB): the command block wrapper out, the data in or out, the command status wrapper in,
// then a second exchange that reads the drive's registers back. Vendor requests on endpoint 0
// reset the bridge, read its identifier and ask whether a drive is attached.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "disk/platform/platform.hpp"
#include "disk/platform/usb_pipe.hpp"

namespace ssd {

namespace cypress {

inline constexpr std::uint8_t BULK_OUT = 0x02;
inline constexpr std::uint8_t BULK_IN = 0x86;
// A bulk transfer that has not finished by then fails the command.
inline constexpr unsigned BULK_TIMEOUT_MS = 15000;
// The bridge's pause between the command block and the data phase.
inline constexpr double COMMAND_PAUSE_S = 0.1;

inline constexpr std::uint32_t CBW_SIGNATURE = 0x43425355;  // "USBC"
inline constexpr std::uint32_t CSW_SIGNATURE = 0x53425355;  // "USBS"
inline constexpr std::uint32_t CBW_TAG = 0xFFFFFFFF;
inline constexpr std::size_t CBW_LENGTH = 31;
inline constexpr std::size_t CSW_LENGTH = 13;
inline constexpr std::size_t REGISTER_BLOCK_LENGTH = 12;

using CommandBlock = std::array<std::uint8_t, 16>;
using Cbw = std::array<std::uint8_t, CBW_LENGTH>;

// The drive's registers as the register read returns them (SATA_READ_FILE).
struct SATA_READ_FILE {
    std::uint8_t AltStatus = 0;
    std::uint8_t DeviceHead = 0;
    std::uint8_t Error = 0;
    std::uint8_t SecCnt_M = 0;
    std::uint8_t LBALow_M = 0;
    std::uint8_t LBAMid_M = 0;
    std::uint8_t LBAHigh_M = 0;
    std::uint8_t SecCnt = 0;
    std::uint8_t LBALow = 0;
    std::uint8_t LBAMid = 0;
    std::uint8_t LBAHigh = 0;
    std::uint8_t Status = 0;
};
static_assert(sizeof(SATA_READ_FILE) == REGISTER_BLOCK_LENGTH);

// The 31-byte command block wrapper.
Cbw command_block_wrapper(std::uint32_t transfer_length, bool data_in, const CommandBlock& block);
// The ATACB of one ATA command, in the 28-bit or the 48-bit form as `flag` says.
CommandBlock ata_command_block(int cmd, int feature, int devhead, std::uint64_t lba,
                               std::uint16_t count, int flag);
// The command block that reads the registers back after a command with `flag`.
CommandBlock register_read_block(std::uint8_t select, int flag);
// True when the command block wrapper is followed at once by the data phase: the firmware
// download and the vendor reboot and low-level format keep the bridge busy for longer than
// the pause would help.
bool skips_command_pause(int cmd, int feature);
// The drive-status mapping: 0x50 → 0, 0x51 → -2, 0x7F → -3, 0x80 → -4, else -1.
int status_result(std::uint8_t status);

}  // namespace cypress

class CypressTransport : public AtaTransport {
  public:
    explicit CypressTransport(std::shared_ptr<UsbPipe> pipe);
    // 0; -1 the bridge reported failure (CSW status, signature or tag), the register read
    // failed or the drive ended with an unlisted status; -2 status 0x51; -3 status 0x7F; -4
    // status 0x80 or a bulk transfer that did not finish in time (both pipes are then aborted
    // and the bridge soft-reset); or the platform's positive error number. A buffer whose
    // sector count does not fit the command is refused before anything is sent.
    int pass_through(Handle handle, int cmd, int feature, int devhead, std::uint64_t lba, Buf buf,
                     int flag, ATA_TASKFILE* taskfile, unsigned timeout_s) override;

  private:
    std::shared_ptr<UsbPipe> pipe_;
};

class CypressControls : public DeviceControls {
  public:
    explicit CypressControls(std::shared_ptr<UsbPipe> pipe);
    // Holds the bridge's processor in reset, then lets it run: the first failure, else 0.
    std::optional<int> reset(const std::string& name) override;
    // Byte 0 of the bridge's identifier request; nullopt when the request failed.
    std::optional<std::string> get_uid(const std::string& name) override;
    bool is_disk_connected(const std::string& name) override;
    std::optional<std::string> get_disk_name(const std::string& name) override { return name; }

  private:
    std::shared_ptr<UsbPipe> pipe_;
};

}  // namespace ssd
