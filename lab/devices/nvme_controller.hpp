#pragma once
// An NVMe controller as its admin queue sees commands: Identify (controller, namespace 1),
// Get Log Page (health, firmware slots), Firmware Image Download and Commit, and the vendor
// opcodes 0xF0-0xF2, which it hands to the drive firmware. Any other opcode ends with
// Invalid Command Opcode. Every command is counted and logged on the drive's wire log.
#include <array>
#include <cstdint>
#include <memory>

#include "core/bytes.hpp"
#include "lab/devices/drive_state.hpp"
#include "lab/faults.hpp"
#include "lab/firmware/vendor_firmware.hpp"
#include "lab/wire_log.hpp"

namespace ssd::lab {

struct NvmeCommand {
    std::uint8_t opcode = 0;
    std::uint32_t nsid = 0;
    std::array<std::uint32_t, 6> cdw{};  // CDW10 .. CDW15
    std::uint32_t timeout_ms = 0;
};

struct NvmeCompletion {
    std::uint32_t result = 0;  // dword 0
    std::uint16_t status = 0;  // the 15-bit status field
    std::uint32_t moved = 0;   // data bytes that moved
};

class NvmeController {
  public:
    // The largest image a download may build.
    static constexpr std::uint64_t kMaxImage = 64u << 20;

    NvmeController(DriveState& state, FaultSet& faults, WireLog& log, std::uint32_t max_transfer,
                   std::unique_ptr<VendorFirmware> firmware);

    // Executes one admin command. `data` is the host memory set up for the command's data:
    // the drive reads it for a to-device opcode and writes it for a from-device opcode,
    // never past its end.
    NvmeCompletion execute(const NvmeCommand& cmd, Buf data, Via via);

    // A controller reset (the sysfs reset_controller, the bridge's reset): counted, then
    // restart().
    void reset();
    // The controller starts again: the download not yet committed is discarded, a committed
    // image becomes the running one, and the firmware restarts.
    void restart();

    VendorFirmware& firmware() { return *firmware_; }
    void set_firmware(std::unique_ptr<VendorFirmware> firmware) { firmware_ = std::move(firmware); }

  private:
    void hold(const Fault& fault);
    NvmeCompletion run(const NvmeCommand& cmd, Buf data);
    NvmeCompletion identify(const NvmeCommand& cmd, Buf data);
    NvmeCompletion get_log_page(const NvmeCommand& cmd, Buf data);
    NvmeCompletion firmware_download(const NvmeCommand& cmd, Buf data);
    NvmeCompletion firmware_commit(const NvmeCommand& cmd);
    NvmeCompletion vendor(const NvmeCommand& cmd, Buf data);
    // Copies the page to the host, no more than `want` bytes and no more than the host holds.
    NvmeCompletion send_page(std::size_t page_size, std::size_t offset, std::uint64_t want,
                             Buf data);

    DriveState& state_;
    FaultSet& faults_;
    WireLog& log_;
    std::uint32_t max_transfer_;
    std::unique_ptr<VendorFirmware> firmware_;
    std::array<std::uint8_t, 4096> page_{};
    Bytes scratch_;  // drive-side buffer when the host offered less than a command asks
};

}  // namespace ssd::lab
