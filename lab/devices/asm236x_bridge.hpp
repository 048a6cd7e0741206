#pragma once
// The ASM236X USB-to-NVMe bridge as the host's SCSI layer sees it. It answers INQUIRY,
// forwards 0xE6 (identify, health log) to the drive, takes the 0xEA/0xEB 0x5A controls
// (0x00 power down, 0x01 reset or power off, 0x04 relink, 0x02 status read) and carries
// any admin command through the three-step tunnel: 0x80 takes the 64-byte submission entry,
// 0x81 moves its data (size big-endian in CDB bytes 10..13, direction in byte 4) and runs
// it, 0x82 returns the 16-byte completion entry (status and phase in bytes 14..15). A CDB it
// does not know ends in CHECK CONDITION.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "lab/devices/nvme_controller.hpp"
#include "lab/devices/scsi_target.hpp"
#include "lab/scenario.hpp"

namespace ssd::lab {

class Asm236xBridge : public ScsiTarget {
  public:
    Asm236xBridge(ScsiIdentity identity, NvmeController& nvme, std::uint32_t max_transfer,
                  FaultSet& faults, WireLog& log);

    RequestInfo describe(CBuf cdb, CBuf data) const override;

    // Whether the bridge powers and links the drive (the status page's byte 48).
    bool drive_connected() const { return connected_; }
    // The control requests the bridge took, for tests.
    unsigned power_downs() const { return power_downs_; }
    unsigned resets() const { return resets_; }
    unsigned relinks() const { return relinks_; }

  protected:
    ScsiResult execute(CBuf cdb, DataDir dir, Buf data) override;

  private:
    struct Staged {
        NvmeCommand cmd;
        std::uint16_t cid = 0;
        std::uint8_t direction = 0;  // CDB byte 4 of step 0x80
    };

    ScsiResult forward_e6(CBuf cdb, DataDir dir, Buf data);
    ScsiResult control(CBuf cdb, DataDir dir, Buf data);
    ScsiResult read_status(Buf data);
    ScsiResult take_command(CBuf cdb, DataDir dir, Buf data);
    ScsiResult move_data(CBuf cdb, DataDir dir, Buf data);
    ScsiResult give_completion(CBuf cdb, DataDir dir, Buf data);

    ScsiIdentity identity_;
    NvmeController& nvme_;
    std::uint32_t max_transfer_;
    bool connected_ = true;
    std::optional<Staged> staged_;
    std::optional<std::array<std::uint8_t, 16>> completion_;
    // The command whose completion waits, for fault matching on step 0x82.
    std::uint8_t completed_opcode_ = 0;
    std::uint32_t completed_cdw12_ = 0;
    std::uint16_t sq_head_ = 0;
    unsigned power_downs_ = 0, resets_ = 0, relinks_ = 0;
    Bytes scratch_;
};

}  // namespace ssd::lab
