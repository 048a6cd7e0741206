#pragma once
// The SCSI face of a drive: what stands behind /dev/sdX and /dev/sgN on Linux and answers
// IOCTL_SCSI_PASS_THROUGH_DIRECT on Windows. The kernel hands it the CDB, the direction
// the host set up and the host buffer; it answers with a SCSI status, sense data and the
// count of bytes that moved. submit() applies the drive's check-condition faults, counts
// and logs; each target implements execute().
#include <array>
#include <cstdint>

#include <optional>

#include "core/bytes.hpp"
#include "lab/faults.hpp"
#include "lab/wire_log.hpp"

namespace ssd::lab {

namespace scsi {
inline constexpr std::uint8_t good = 0x00;
inline constexpr std::uint8_t check_condition = 0x02;
inline constexpr std::uint8_t not_ready = 0x02;        // sense key
inline constexpr std::uint8_t illegal_request = 0x05;  // sense key
inline constexpr std::uint8_t aborted_command = 0x0B;  // sense key
}  // namespace scsi

struct ScsiResult {
    std::uint8_t status = scsi::good;
    std::uint32_t moved = 0;
    bool to_device = false;                // which way the moved bytes went
    std::array<std::uint8_t, 32> sense{};  // fixed or descriptor format
    std::uint8_t sense_len = 0;
    bool unknown = false;  // the target does not know the command

    static ScsiResult good(std::uint32_t moved, bool to_device = false);
    static ScsiResult check(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq);
};

class ScsiTarget {
  public:
    ScsiTarget(FaultSet& faults, WireLog& log) : faults_(faults), log_(log) {}
    virtual ~ScsiTarget() = default;

    // `host_sat` is how the host's own SCSI/ATA translation answers, where the host translates
    // (libata on Linux, the port driver on Windows); a target that translates itself ignores it.
    ScsiResult submit(CBuf cdb, DataDir dir, Buf data, std::uint32_t timeout_ms,
                      std::optional<SatSense> host_sat = std::nullopt);
    // What a fault can match on for this request.
    virtual RequestInfo describe(CBuf cdb, CBuf data) const;

  protected:
    virtual ScsiResult execute(CBuf cdb, DataDir dir, Buf data) = 0;
    // The sense key, ASC and ASCQ of a result, in either format.
    static void sense_fields(const ScsiResult& r, std::uint8_t& key, std::uint8_t& asc,
                             std::uint8_t& ascq);

    // Set for the request under way.
    std::optional<SatSense> host_sat_;
    std::uint32_t timeout_ms_ = 0;

    // The standard INQUIRY answer (36 bytes) for `vendor`, `product`, `revision`.
    static ScsiResult inquiry(CBuf cdb, Buf data, const std::string& vendor,
                              const std::string& product, const std::string& revision);

    FaultSet& faults_;
    WireLog& log_;
};

// A disk that knows INQUIRY alone: every other CDB ends in CHECK CONDITION, ILLEGAL REQUEST,
// INVALID COMMAND OPERATION CODE, as a disk without an ATA translation answers ATA
// pass-through.
class PlainScsiDisk : public ScsiTarget {
  public:
    PlainScsiDisk(std::string vendor, std::string product, std::string revision, FaultSet& faults,
                  WireLog& log);

  protected:
    ScsiResult execute(CBuf cdb, DataDir dir, Buf data) override;

  private:
    std::string vendor_, product_, revision_;
};

}  // namespace ssd::lab
