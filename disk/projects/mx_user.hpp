#pragma once
// MxUser: the vendor session of a SATA-family drive running its user firmware, on every bus
// but NVME and ASM236X (SAT, direct ATA, the Cypress bridge). Building it unlocks the drive's
// vendor command set (a 512-byte challenge answered under AES-256-ECB) and reads the drive's
// identity; destroying it locks the command set again unless the drive was rebooted in
// between. A firmware download does not end the lock duty: the drive keeps the old firmware
// running until it restarts.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/value.hpp"
#include "disk/calls/call_records.hpp"
#include "disk/disk_base.hpp"
#include "disk/projects/session.hpp"
#include "disk/standard/device_records.hpp"

namespace ssd {

// Firmware-version rule: true when "M2" occurs within the first four characters, or when the
// third character from the end is "2", "3" or "G". Firmware that satisfies it formats with a
// file deletion and reports its ECC and die tables in its diagnostic text report. A version
// shorter than three characters without "M2" cannot be judged: report_tool_error.
bool uses_diag_report(const std::string& firmware_version);

// The ECC table from the diagnostic report text: ECC counts die by die, then UNECC counts.
// Missing or misplaced markers, a row with too few columns or a column that is not a decimal
// number fail (report_tool_error); nothing is returned in part.
std::vector<std::uint64_t> report_unecc_table(std::string_view report);
// The die table from the diagnostic report text, with the same failures; a channel, chip
// enable or LUN above 255 does not fit the table's 8-bit fields and fails as well.
std::vector<DIE_INFO> report_die_table(std::string_view report);

class MxUser : public UserSession {
  public:
    // Unlocks and reads the identity. A failed unlock sends no lock; any failure after the
    // unlock sends the lock once (its own failure ignored) before it reaches the caller.
    explicit MxUser(std::unique_ptr<DiskBase> base);
    // Sends the lock when _need_release is set; never throws.
    ~MxUser() override;
    MxUser(const MxUser&) = delete;
    MxUser& operator=(const MxUser&) = delete;

    DiskBase& base() override { return *base_; }

    // Handshake and lock.
    void unlock_vendor();
    void lock_vendor();

    // Identity and information.
    std::string read_firmware_version() override;
    // "mcu version", "bootloader", "fw version type", "loader version type"; each read guarded
    // on its own, so this never fails.
    Record read_device_info() override;
    // ATA_USER_DEVICE_INFO (the first 1024 bytes of the shared layout; the rest stays zero),
    // with a plane number of 0 read as 2.
    USER_DEVICE_INFO read_device_configuration_info() override;
    Record read_build_info() override;

    // Diagnostic readers.
    Record read_factory_bbt() override;
    Record read_total_bbt() override;
    Record read_internal_smart() override;
    // {"psid": text, "msid": text}; each empty when its own read or decoding fails.
    Record read_sid();
    std::vector<std::uint16_t> read_pec_table() override;
    std::vector<std::uint64_t> read_unecc_table() override;
    std::vector<DIE_INFO> read_die_table() override;
    Record read_event_log() override;
    std::optional<std::string> read_panic_log() override;
    // "good", "warning", "bad" or "unknown".
    std::string health_conditon();

    // Maintenance commands.
    void download_microcode(CBuf image, const ChunkSent& sent = {}) override;
    // Only printable ASCII that fits the field is taken (report_tool_error before anything is
    // sent otherwise): the drive stores the field as byte-swapped 16-bit words.
    void write_identify(const std::string& target, const std::string& text) override;
    // The upgrade's format: low_level_format(keep, false).
    void low_level_format(bool keep = false) override;
    void low_level_format(bool keep, bool final);
    void mark_bad_block(std::uint64_t die, std::uint64_t plane, std::uint64_t block,
                        bool flush) override;
    void check_bad_block(std::uint64_t die, std::uint64_t plane,
                         std::uint64_t block) const override;
    void save_pec_table() override;
    void reboot() override;
    void delete_file(const std::string& name);
    void set_sata1(std::int64_t speed);
    void clean_smart();
    // The facade's security erase: 0, or -1 when the drive's security state did not allow it.
    int secure_erase();

  private:
    void read_vendor(int cmd, int subcmd, std::uint64_t lba, Buf data) {
        base_->read_vendor(cmd, subcmd, lba, data);
    }
    void write_vendor(int cmd, int subcmd, std::uint64_t lba, Buf data) {
        base_->write_vendor(cmd, subcmd, lba, data);
    }
    void ctrl_vendor(int cmd, int subcmd, std::uint64_t lba, ATA_TASKFILE* taskfile = nullptr) {
        base_->ctrl_vendor(cmd, subcmd, lba, taskfile);
    }
    std::size_t aligned(std::size_t size) const { return base_->disk->aligned(size); }
    std::string swap_word(Buf data) const { return base_->disk->swap_word(data); }
    Record read_bbt(int subcmd);
    void read_identity();
    std::string read_diag_report();

    std::unique_ptr<DiskBase> base_;
    bool _need_release = false;
};

}  // namespace ssd
