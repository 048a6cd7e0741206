#pragma once
// An ATA drive as its host interface sees it: a task file in (command, feature, count, LBA,
// device), data moved through the host's buffer, registers and status out. It answers
// IDENTIFY DEVICE, SMART READ DATA, SET FEATURES, DOWNLOAD MICROCODE with offsets, the security
// commands and vendor command 0xFF, from the SATA-family firmware when the drive runs it and
// from its table otherwise; every other command is aborted.
// Written from the drive's side: it lays out its own sectors and never uses the tool's records.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/bytes.hpp"
#include "lab/faults.hpp"
#include "lab/firmware/sata_family_firmware.hpp"
#include "lab/scenario.hpp"
#include "lab/wire_log.hpp"

namespace ssd::lab {

namespace ata {
inline constexpr std::uint8_t status_done = 0x50;     // DRDY, DSC
inline constexpr std::uint8_t status_aborted = 0x51;  // DRDY, DSC, ERR
inline constexpr std::uint8_t error_abrt = 0x04;
}  // namespace ata

// The registers as the host wrote them.
struct AtaTaskFile {
    std::uint8_t command = 0;
    std::uint16_t feature = 0;
    std::uint16_t count = 0;
    std::uint64_t lba = 0;  // 48 bits; 28 for a 28-bit command (bits 27:24 from the device)
    std::uint8_t device = 0;
    bool ext = false;  // 48-bit command
};

// The registers as the drive left them, and the bytes that moved.
struct AtaOutcome {
    std::uint8_t status = ata::status_done;
    std::uint8_t error = 0;
    std::uint16_t count = 0;
    std::uint64_t lba = 0;
    std::uint8_t device = 0;
    std::uint32_t moved = 0;
    bool failed() const { return status & 0x21; }  // ERR or DF
};

// One DOWNLOAD MICROCODE segment the drive took: block offset and block count.
struct AtaDownloadSegment {
    std::uint32_t offset = 0;
    std::uint32_t blocks = 0;
    friend bool operator==(const AtaDownloadSegment&, const AtaDownloadSegment&) = default;
};

class AtaDevice {
  public:
    // `leave_bus` is the drive's flag that the lab watches to take it off the bus (see
    // DriveState); without one the device keeps its own.
    AtaDevice(AtaSpec spec, FaultSet& faults, WireLog& log, bool* leave_bus = nullptr);

    // `data` is the host's buffer for the command (to or from the drive as `dir` says); the
    // command's own count says how much of it moves. `timeout_ms` is what the host allowed.
    AtaOutcome execute(const AtaTaskFile& tf, DataDir dir, Buf data, std::uint32_t timeout_ms);
    // What a fault can match on.
    static RequestInfo describe(const AtaTaskFile& tf);

    const AtaSpec& spec() const { return spec_; }
    // The IDENTIFY strings as they stand now (the firmware may have changed them).
    AtaIdentity& identity() { return identity_; }
    const AtaIdentity& identity() const { return identity_; }
    // The SATA-family firmware, or null when the drive answers from its vendor table.
    SataFamilyFirmware* firmware() { return firmware_.get(); }
    // The identify and SMART sectors as the drive builds them now.
    Bytes identify_sector() const;
    Bytes smart_sector() const;

    // Security state (word 128).
    bool security_enabled() const { return password_.has_value(); }
    bool security_locked() const { return locked_; }
    unsigned erases() const { return erases_; }
    // The image the downloads built, in block offsets, and the segments as they came.
    const Bytes& download() const { return download_; }
    const std::vector<AtaDownloadSegment>& segments() const { return segments_; }
    // Sub-commands of every SET FEATURES, in order.
    const std::vector<std::uint16_t>& features_set() const { return features_; }

    // A hard reset or a power-on (LabDrive::start): a DOWNLOAD MICROCODE not yet whole and a
    // prepared erase are discarded, the firmware restarts (losing the marks not flushed when
    // `power_lost`).
    void restart(bool power_lost);

  private:
    AtaOutcome run(const AtaTaskFile& tf, DataDir dir, Buf data);
    AtaOutcome vendor(const AtaTaskFile& tf, DataDir dir, Buf data);
    AtaOutcome family_vendor(const AtaTaskFile& tf, DataDir dir, Buf data);
    AtaOutcome download_microcode(const AtaTaskFile& tf, CBuf data);
    AtaOutcome security(const AtaTaskFile& tf, CBuf data);
    std::uint16_t security_word() const;

    AtaSpec spec_;
    AtaIdentity identity_;
    std::unique_ptr<SataFamilyFirmware> firmware_;
    bool own_leave_bus_ = false;
    bool* leave_bus_;
    FaultSet& faults_;
    WireLog& log_;
    std::optional<Bytes> password_;
    bool locked_ = false;
    bool erase_prepared_ = false;
    unsigned password_attempts_ = 0;
    unsigned erases_ = 0;
    Bytes download_;
    std::vector<AtaDownloadSegment> segments_;
    std::vector<std::uint16_t> features_;
};

}  // namespace ssd::lab
