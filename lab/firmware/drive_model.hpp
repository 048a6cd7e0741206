#pragma once
// The drive both firmware families run on, written once: what the drive keeps (firmware
// version and activations, bad-block tables, P/E table, deleted files, what its service images
// took), its lock and challenge, and the transitions both families share: unlock and relock,
// activation, format, marks, saves, reboot and power loss. Each family's firmware is a thin
// layer over it that decodes its own commands and lays out its own records
// (nvme_family_firmware.hpp, sata_family_firmware.hpp).
//
// What survives what:
//   reset, reboot, leaving the bus: the lock closes and the challenge is spent; all else stays.
//   the host's boot (Lab::host_restart; the drive kept power): an NVMe controller reset or an
//     ATA hard reset. The lock closes and the challenge is spent, a committed NVMe image
//     activates, an NVMe download not yet committed and an ATA DOWNLOAD MICROCODE not yet whole
//     are discarded, an open burn ends. The marks not flushed stay.
//   power loss (a power_cut fault, a restart of the lab from a saved state): the same, and the
//     marks made since the last flush are lost.
// So what survives power loss: the firmware slots and the running image (a committed NVMe
// image runs from the next power-on), the identity (serial, model, product version), the
// bad-block tables as last flushed, the P/E table, the firmware mode, and the rest of
// DriveModelState and the families' states. What does not: the unlock and its challenge, an
// NVMe download not yet committed, an ATA DOWNLOAD MICROCODE not yet whole, an open burn, the
// marks not flushed. A saved lab state holds exactly what survives; LabDrive::start
// (lab/drive.cpp) is the one place that applies the list when a drive starts again.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/bytes.hpp"
#include "lab/firmware/drive_scenario.hpp"
#include "lab/firmware/service_records.hpp"

namespace ssd::lab {

// Everything the firmware of either family can change, and so what a saved lab state keeps.
struct DriveModelState {
    std::string firmware_version;
    unsigned activations = 0;

    std::vector<BadBlock> factory_bad_blocks;
    // Grown bad blocks; the last `unflushed` of them were marked without a flush since, and
    // are lost when the drive loses power.
    std::vector<BadBlock> grown_bad_blocks;
    std::size_t unflushed = 0;

    std::vector<std::uint16_t> pec;
    bool pec_saved = false;  // save_pec_table since the last format

    std::vector<std::uint8_t> deleted_files;  // sub-commands of delete_file, in order
    bool smart_cleared = false;
    unsigned formats = 0;

    // What the service images took.
    std::vector<Burn> burns;           // images in order (an NVMe OPAL burn may still grow)
    std::vector<Bytes> diag_requests;  // TEST_DETAILS self-test requests as received
    unsigned reboots = 0;              // vendor reboots in any mode

    // Set when the power went while the drive was saving a new image: it starts in this
    // service image (the one that can take a firmware back) until an image runs again, and
    // reports its model name; `user_model` keeps the user firmware's for then.
    std::optional<FirmwareMode> service_mode;
    std::string user_model;
    // SATA boot image: the version of the firmware image a burn stored, which the next reboot
    // runs while the drive is in `service_mode`.
    std::optional<std::string> burned_version;
    unsigned pin_reads = 0;  // pin-word reads
};

// A mark_bad_block as the drive unpacked it.
struct MarkRecord {
    BadBlock block;
    bool flush = false;
};

struct FirmwareStats {
    unsigned challenges = 0;
    unsigned unlocks = 0;
    unsigned refused_unlocks = 0;
    unsigned locks = 0;
    unsigned refused_while_locked = 0;
};

// Copies `record` to the front of `out` and zero-fills the rest: a reply of any length gets
// the record from its start.
void serve(Buf out, CBuf record);

class DriveModel {
  public:
    // Builds the tables the description asks for into `state`; std::invalid_argument when the
    // description does not fit (a table past its record, a version past its field...). `spec`
    // and `state` belong to the family firmware and outlive the model.
    DriveModel(const DriveModelSpec& spec, DriveModelState& state);
    DriveModel(const DriveModel&) = delete;
    DriveModel& operator=(const DriveModel&) = delete;

    DriveModelState& state() { return state_; }
    const DriveModelState& state() const { return state_; }
    // The scenario's mode, or the service image a power cut during an image save left.
    FirmwareMode mode() const { return state_.service_mode.value_or(spec_.mode); }
    // A boot, loader, MST or diagnostic image runs.
    bool in_service() const;

    // ---- the lock ----
    bool unlocked() const { return unlocked_; }
    // A fresh random challenge of `size` bytes (a multiple of 8) into `out`; it answers one
    // response.
    void challenge(std::size_t size, Buf out);
    // A response to the last challenge, which it spends: the vendor set opens when the response
    // is `size` bytes and begins with what `expected` makes of the challenge. An exception from
    // `expected` (no key to check with) refuses it.
    bool respond(CBuf data, std::size_t size,
                 const std::function<std::optional<Bytes>(CBuf challenge)>& expected);
    void lock();
    // A command of the vendor set: true while it is open; counted as refused otherwise.
    bool admit();
    const FirmwareStats& stats() const { return stats_; }

    // ---- transitions ----
    // The firmware restarts or the drive drops off the bus: the lock closes.
    void relock();
    // Relocks and asks to leave the bus (`leave_bus` is the drive's flag).
    void leave(bool& leave_bus);
    // A vendor reboot: counted, then the drive leaves the bus.
    void reboot(bool& leave_bus);
    // The firmware starts again (a host's boot, a power-on): relocked; when the drive lost
    // power, the marks made since the last flush are lost too.
    void restart(bool power_lost);
    // A new image starts running; `version` when it was a lab image that names one. The
    // grown bad blocks go with it when the description says so for the version that ran.
    // When the drive ran a service image because the power went during an image save, it
    // leaves it: the user firmware's model name is returned for the family to show again.
    std::optional<std::string> activate(const std::optional<std::string>& version);
    // Saving a new image takes the scenario's image_save_seconds of the lab clock from now.
    void begin_image_save();
    bool saving_image() const;
    // The power goes now: during an image save the drive will start in `service`, reporting
    // `service_model` in place of `model` (the family's identity field).
    void power_cut(FirmwareMode service, std::string& model, const char* service_model);
    // Whether activating an image over firmware `running` drops the grown bad blocks.
    bool activation_drops_table(const std::string& running) const;
    // The lba packs block (bits 0-15), die (16-23), plane (24-31) and the flush flag (bit 40).
    // False when the table is full.
    bool mark_bad_block(std::uint64_t lba);
    const std::vector<MarkRecord>& marks() const { return marks_; }
    // A format erases every block once; `keep` keeps the grown bad blocks. The P/E counts
    // survive it only when they were saved first; otherwise the drive starts counting again.
    void low_level_format(bool keep);
    // A saved state before it replaces the changeable state: std::invalid_argument when it
    // does not fit the drive (a P/E table of another size, tables past their record, a version
    // past its field); an unflushed count past the grown table is cut to it.
    void check_saved(DriveModelState& saved) const;

    // ---- records ----
    // The highest P/E count unless the description gives one.
    std::uint32_t max_pec() const;
    // The P/E table as drive memory holds it (16-bit counts, little-endian).
    Bytes pec_bytes() const;
    // The bad-block table: the factory entries, then (unless `factory_only`) the grown ones.
    Bytes bad_block_table(bool factory_only) const;
    // PANIC_INFO: sub-command 0 gives the image size in the first word, 1 the image from
    // sector `lba` on. False when there is no such sub-command, panic or sector.
    bool panic_read(std::uint8_t sub, std::uint64_t lba, Buf out) const;
    const Bytes& diag_record() const { return diag_record_; }
    // The internal SMART values the tables imply (with the family's lifetime totals when
    // `totals`), overlaid by the description's; clean_smart zeroes those.
    std::map<std::string, std::uint64_t> smart_values(bool totals) const;
    // The description's patches for a read reply of (code, sub, lba).
    void apply_patches(std::uint8_t code, std::uint8_t sub, std::uint64_t lba, Buf out) const;

  private:
    bool is_bad(const BadBlock& b) const;

    const DriveModelSpec& spec_;
    DriveModelState& state_;
    Bytes panic_image_;  // empty: no panic
    Bytes diag_record_;  // DIAG_INFO
    bool unlocked_ = false;
    std::optional<Bytes> challenge_;
    FirmwareStats stats_;
    std::vector<MarkRecord> marks_;
    std::optional<double> save_until_;  // lab clock
};

}  // namespace ssd::lab
