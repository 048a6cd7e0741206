#pragma once
// The SCSI transport of the ATA call shape: each ATA command travels inside a SCSI/ATA
// Translation ATA PASS-THROUGH command block over the platform's SCSI pass-through primitive,
// and the drive's registers come back in the sense data. Written once for every platform;
// bound for the buses SCSI, USB and SATA.
#include <cstdint>
#include <memory>
#include <optional>

#include "disk/platform/platform.hpp"
#include "disk/platform/scsi_pass_through.hpp"

namespace ssd {

// The sector count of a buffer of `size` bytes (whole 512-byte blocks), or nullopt when the
// count does not fit the command's count field: 8 bits for a 28-bit command (a count of 0
// would mean 256 to the drive but no data to the translation layer), 16 bits for a 48-bit one.
std::optional<std::uint16_t> ata_sector_count(std::size_t size, int flag);

// The ATA PASS-THROUGH (12) or (16) request for one ATA call; `count` is the sector count.
ScsiRequest sat_request(int cmd, int feature, int devhead, std::uint64_t lba, std::uint16_t count,
                        int flag);

class SatTransport : public AtaTransport {
  public:
    explicit SatTransport(std::shared_ptr<ScsiPassThrough> scsi);
    // 0, -1 or -2 as the sense says (ata_sense.hpp), or the platform's error number. A buffer
    // whose sector count does not fit the command is refused with the platform's invalid-
    // parameter error before anything is sent. A data-in command that moved fewer bytes than
    // asked is a failure (-1): the rest of the buffer is not the drive's data.
    int pass_through(Handle handle, int cmd, int feature, int devhead, std::uint64_t lba, Buf buf,
                     int flag, ATA_TASKFILE* taskfile, unsigned timeout_s) override;

  private:
    std::shared_ptr<ScsiPassThrough> scsi_;
};

}  // namespace ssd
