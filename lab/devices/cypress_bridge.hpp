#pragma once
// The Cypress USB-to-ATA bridge from the device's side of the USB. It is a Bulk-Only Transport
// mass-storage function (bulk out 0x02, bulk in 0x86) whose command blocks are Cypress's ATA
// command blocks (ATACB):
//   - a 31-byte command block wrapper (CBW: signature 0x43425355, tag, data transfer length,
//     flags bit 7 for data from the device, LUN 0, command block length 1..16, the block) on
//     bulk out; a malformed one halts both bulk endpoints until the host clears them and
//     resets the bridge;
//   - the ATACB: byte 0 0x24; byte 1 0x24 the 28-bit form (action select 0x38, or 0x78 for
//     DMA; register select 0xFE; feature, count, LBA 7:0, 15:8, 23:16, device, command in
//     bytes 6 to 12), 0x28 the 48-bit form (byte 2 0x80..0x83: bit 0 set unless data comes
//     from the drive, bit 1 DMA; feature 15:8, count 15:8, count 7:0, LBA 31:24, 7:0, 39:32,
//     15:8, 47:40, 23:16, command, feature 7:0, device in bytes 3 to 14), or 0x25 the register
//     read (byte 3 0x39, byte 4 1 for the 48-bit registers), which queues the 12 register
//     bytes of the last command ahead of its status whatever length its CBW announces;
//   - the data phase, of exactly the CBW's length: data from the drive zero-padded to it;
//   - a 13-byte command status wrapper (CSW: signature 0x53425355, the CBW's tag, residue,
//     status 0 when the bridge delivered the command, whatever the drive answered, 1 when it
//     could not: an unknown or malformed command block).
// Control requests: 0xC0/0xAA with wValue 1 soft reset (back to waiting for a CBW), 2 the
// bridge's identifier (byte 0), 8 whether a drive is attached (byte 1 == 1); 0x40/0xA0 at
// 0xE600 with data byte 1 then 0 holds the bridge's processor in reset and lets it run again
// (a restart); other 0xA0 writes go to its memory and are ignored.
// Written from the bridge's side: it never uses the tool's encoders.
#include <cstdint>
#include <deque>
#include <optional>

#include "lab/devices/ata_device.hpp"
#include "lab/devices/usb_function.hpp"
#include "lab/faults.hpp"
#include "lab/wire_log.hpp"

namespace ssd::lab {

class CypressBridge : public UsbFunction {
  public:
    static constexpr std::uint8_t kBulkOut = 0x02;
    static constexpr std::uint8_t kBulkIn = 0x86;

    // `drive_leaves` is the flag the drive's firmware raises when the drive drops off the bus
    // (an activation, a reboot); the bridge passes it on to `leave_bus`, the one the lab
    // watches, once the host has finished the exchange (the register read that follows the
    // command, or the next request), so the command that caused it completes first.
    CypressBridge(AtaDevice& drive, UsbIds ids, std::uint8_t uid, FaultSet& faults, WireLog& log,
                  bool& drive_leaves, bool& leave_bus);

    UsbIds ids() const override { return ids_; }
    UsbReply bulk_out(std::uint8_t endpoint, CBuf data) override;
    std::size_t pending_in(std::uint8_t endpoint) const override;
    UsbReply bulk_in(std::uint8_t endpoint, Buf data) override;
    UsbReply control(const UsbSetupPacket& setup, Buf data) override;
    void clear_halt(std::uint8_t endpoint) override;

    static bool has_endpoint(std::uint8_t endpoint) {
        return endpoint == kBulkOut || endpoint == kBulkIn;
    }

    // The host moved on (a rescan): a departure the drive asked for happens now.
    void end_exchange();
    // Power: the bridge starts afresh (waiting for a CBW, no halts, nothing queued).
    void power_on();

    // State, for the kernels and tests.
    bool gone() const { return gone_; }
    bool held_in_reset() const { return held_; }
    bool halted(std::uint8_t endpoint) const {
        return endpoint == kBulkOut ? halted_out_ : endpoint == kBulkIn && halted_in_;
    }
    // Waiting for a command block wrapper, with nothing queued for the host.
    bool idle() const { return stage_ == Stage::command && in_.empty() && !needs_reset_; }
    // The registers of the last command the drive ran.
    const AtaOutcome& last_registers() const { return last_; }

  private:
    enum class Stage { command, data_out, responding };
    struct Command {
        std::uint32_t tag = 0;
        std::uint32_t length = 0;  // the CBW's data transfer length
        bool data_in = false;      // CBW flags bit 7
        bool register_read = false;
        bool valid = false;  // an ATACB the bridge can deliver
        bool ext_registers = false;
        AtaTaskFile tf;
        RequestInfo info;  // the ATA command and vendor feature, for faults
    };
    // What the bridge has queued for the host on bulk in, one transfer's worth each.
    struct InMessage {
        UsbPhase phase = UsbPhase::csw;
        Bytes bytes;
        std::size_t given = 0;
    };

    UsbReply take_cbw(CBuf data);
    UsbReply take_data(CBuf data);
    void decode(CBuf block, Command& c) const;
    void run_command(CBuf out_data);
    void queue_registers();
    void queue_csw(UsbPhase phase, std::uint32_t residue, std::uint8_t status);
    // The faults that end a transfer early: gone, no answer, halt. Null when none hits.
    std::optional<UsbReply> transfer_fault(UsbPhase phase, const RequestInfo& about,
                                           std::uint8_t endpoint);
    RequestInfo info(UsbPhase phase, const RequestInfo& about) const;
    void restart();
    void depart();
    UsbReply reply(UsbLogEntry::Kind kind, std::uint8_t endpoint, std::size_t length, UsbReply r,
                   std::optional<UsbPhase> phase = std::nullopt, CBuf data = {},
                   const UsbSetupPacket* setup = nullptr);

    AtaDevice& drive_;
    UsbIds ids_;
    std::uint8_t uid_;
    FaultSet& faults_;
    WireLog& log_;
    bool& drive_leaves_;
    bool& leave_bus_;

    Stage stage_ = Stage::command;
    Command cmd_;
    Bytes out_data_;
    std::deque<InMessage> in_;
    AtaOutcome last_;
    RequestInfo last_info_;
    bool halted_out_ = false, halted_in_ = false;
    bool needs_reset_ = false;  // after a malformed CBW, until the soft reset
    bool held_ = false;
    bool gone_ = false;
};

}  // namespace ssd::lab
