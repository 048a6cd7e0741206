#pragma once
// The minimal vendor firmware: reads are answered from a table keyed by (code, sub-command,
// lba); writes and controls are accepted unless the table names a status for them. Every
// vendor command is recorded in arrival order so that a test can check what the drive got.
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "lab/firmware/vendor_firmware.hpp"
#include "lab/scenario.hpp"

namespace ssd::lab {

class TableFirmware : public VendorFirmware {
  public:
    enum class Kind { read, write, control };
    struct Received {
        Kind kind;
        VendorCommand cmd;
        Bytes data;  // what a write carried
        std::uint16_t status = 0;
    };

    explicit TableFirmware(std::vector<VendorReply> table = {},
                           std::uint16_t unknown_read_status = 0x4002);

    // Adds an answer, or replaces the one with the same key.
    void set_reply(VendorReply reply);

    std::uint16_t read(DriveState& drive, const VendorCommand& cmd, Buf data) override;
    std::uint16_t write(DriveState& drive, const VendorCommand& cmd, CBuf data) override;
    std::uint16_t control(DriveState& drive, const VendorCommand& cmd) override;

    const std::vector<Received>& received() const { return received_; }
    void clear_received() { received_.clear(); }
    // Reads keep no data in the record; switch recording off entirely for benchmarks.
    bool recording = true;

  private:
    const VendorReply* find(const VendorCommand& cmd) const;
    void record(Kind kind, const VendorCommand& cmd, CBuf data, std::uint16_t status);

    std::vector<VendorReply> replies_;
    std::unordered_map<std::uint64_t, std::size_t> exact_;    // (code, sub, lba) -> reply
    std::unordered_map<std::uint16_t, std::size_t> any_lba_;  // (code, sub) -> reply
    std::uint16_t unknown_read_status_;
    std::vector<Received> received_;
};

}  // namespace ssd::lab
