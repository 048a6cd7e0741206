#pragma once
// A SCSI/ATA translation layer in front of an ATA drive: libata on Linux, the port driver on
// Windows, the SAT firmware of a USB-SATA bridge or of a SAS host adapter. It answers INQUIRY
// and turns ATA PASS-THROUGH (12) and (16) into the drive's task file, and the drive's answer
// into a SCSI status and sense data in the layout of the layer that translates.
#include <optional>
#include <string>

#include "lab/devices/ata_device.hpp"
#include "lab/devices/scsi_target.hpp"

namespace ssd::lab {

class SatTranslator : public ScsiTarget {
  public:
    // `own` is the sense layout of a translator in the device (a bridge or an adapter); nullopt
    // when the host translates, so that each request answers in the host's layout.
    SatTranslator(AtaDevice& drive, std::optional<SatSense> own, std::string vendor,
                  std::string product, std::string revision, FaultSet& faults, WireLog& log);

    RequestInfo describe(CBuf cdb, CBuf data) const override;

  protected:
    ScsiResult execute(CBuf cdb, DataDir dir, Buf data) override;

  private:
    AtaDevice& drive_;
    std::optional<SatSense> own_;
    std::string vendor_, product_, revision_;
};

// The task file, the protocol flags and the transfer of one ATA PASS-THROUGH command block.
struct SatCommand {
    AtaTaskFile tf;
    std::uint8_t protocol = 0;
    bool ck_cond = false;
    bool from_device = false;  // T_DIR
    std::uint32_t length = 0;  // bytes the command moves
};

// nullopt for a block that is no ATA PASS-THROUGH or asks for what this layer does not do.
std::optional<SatCommand> decode_sat(CBuf cdb);

}  // namespace ssd::lab
