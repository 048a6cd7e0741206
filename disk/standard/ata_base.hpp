#pragma once
// The ATA command set, for drives reached with ATA commands: buses SCSI, USB and SATA (ATA
// PASS-THROUGH inside SCSI commands), IDE (the platform's direct ATA pass-through) and CYPRESS.
// It turns identify, SMART, SET FEATURES, security erase, firmware download and the SATA
// family's vendor commands into ATA-shaped calls of the transport driver.
#include <cstddef>
#include <cstdint>
#include <string>

#include "disk/calls/call_records.hpp"
#include "disk/command_set.hpp"
#include "disk/disk_driver.hpp"
#include "disk/standard/ata_records.hpp"

namespace ssd {

class AtaBase : public CommandSet {
  public:
    static constexpr std::size_t SECTOR = 512;
    // Firmware goes in chunks of this size (128 sectors per command).
    static constexpr std::size_t DOWNLOAD_CHUNK = 65536;
    // DOWNLOAD MICROCODE carries a chunk's block offset in LBA bits 23:8, so the image must end
    // within 65536 blocks (32 MiB).
    static constexpr std::size_t MAX_IMAGE_BYTES = std::size_t{0x10000} * SECTOR;
    // The time-out of SECURITY ERASE UNIT when IDENTIFY word 89 gives no time, or its largest.
    static constexpr unsigned ERASE_TIMEOUT_UNREPORTED_S = 12 * 3600;

    // Keeps a reference to `driver`, which must outlive the command set.
    explicit AtaBase(DiskDriver& driver) : driver_(driver) {}

    // The smallest multiple of 512 not below `size`.
    std::size_t aligned(std::size_t size) const override;
    // Swaps the bytes of every 16-bit pair of `data` in place, decodes strict UTF-8 and strips
    // spaces and NULs from both ends.
    std::string swap_word(Buf data) const override;

    // Keys "serial number", "product version", "model name", "CAPACITY", "UDMA MODE", "LBA48",
    // "NCQ", "TRIM", "SMART", "TCG", "transfer mode", "security_status".
    Record read_identify() override;
    // The 512-byte ATA_SMART_ATTRI_DATA_STRUCT.
    Bytes read_smart() override;
    void set_features(int feature) override;

    // 0 when the erase was issued, -1 when the security state after setting the temporary
    // password is not "supported and enabled" (nothing more is sent). A failure after the
    // password was set clears it again (SECURITY DISABLE PASSWORD) before it propagates, so
    // the drive does not come up locked.
    int secure_erase() override;
    // The low two bits of the security status word read after setting the password.
    int security_set_password();
    void security_erase_prapare();
    void security_erase_uint();

    // An empty image, or one that ends past what the download's block offset can address, is
    // refused (report_tool_error) before anything is sent.
    void download_microcode(CBuf image, const ChunkSent& sent = {}) override;

    void read_vendor(int cmd, int subcmd, std::uint64_t lba, Buf data) override;
    void write_vendor(int cmd, int subcmd, std::uint64_t lba, Buf data) override;
    void ctrl_vendor(int cmd, int subcmd, std::uint64_t lba,
                     ATA_TASKFILE* taskfile = nullptr) override;

    // The time-out for SECURITY ERASE UNIT from IDENTIFY word 89 (the drive's estimate of a
    // normal erase), with a margin.
    static unsigned erase_timeout_s(std::uint16_t word_89);

  protected:
    const char* set_name() const override { return "ATA"; }

  private:
    ATA_IDENTIFY_DATA identify_data();
    Record identify_record(ATA_IDENTIFY_DATA id) const;
    void security_disable_password();
    void password_command(int cmd, int erase_mode, unsigned timeout_s);

    DiskDriver& driver_;
    // Word 89 of the identify read after the password was set.
    std::uint16_t erase_time_word_ = 0;
};

}  // namespace ssd
