#pragma once
// The SATA family's personalities for the images other than the user firmware: MxVirgin,
// which classifies the mode a drive is in, and MxBoot, MxDiag, MxTest and MxLoader for the
// boot image, the diagnostic image, the media self-test image and the loader. None of them
// unlocks anything or sends a lock.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "disk/disk_base.hpp"
#include "disk/projects/personality.hpp"

namespace ssd {

class MxVirgin : public VirginPersonality {
  public:
    explicit MxVirgin(std::unique_ptr<DiskBase> base) : base_(std::move(base)) {}
    DiskBase& base() override { return *base_; }
    const char* name() const override { return "MxVirgin"; }

    // "virgin" when the virgin probe says so (no identify is read), else
    // classify_by_identity().
    std::string disk_type() override;
    // The model-name prefix table in order, then the user-firmware probe, else "Unknown":
    // the classification without the virgin probe, for a host whose ATA translation keeps
    // the probe to itself.
    std::string classify_by_identity();

    // The user session's lock command: 512 zero bytes.
    void _lock_vendor();
    // True when the drive completes the lock command, false when it refuses it with the
    // device error of code -2; any other failure reaches the caller.
    bool _is_user_disk();
    // True when the drive refuses SET FEATURES 03h with the device error of code -2, false
    // when it completes it. A refusal that did not come from the drive (code -1: the host's
    // ATA translation kept the command, as Linux libata does) is virgin_probe_unreachable;
    // any other failure reaches the caller.
    bool _is_virgin_disk();

  private:
    std::unique_ptr<DiskBase> base_;
};

// What the SATA service personalities share: the facade, its vendor operations, the reboot
// and the file deletion table.
class MxService : public Personality {
  public:
    DiskBase& base() override { return *base_; }
    void reboot() override;

  protected:
    explicit MxService(std::unique_ptr<DiskBase> base) : base_(std::move(base)) {}
    void read_vendor(int cmd, int subcmd, std::uint64_t lba, Buf data) {
        base_->read_vendor(cmd, subcmd, lba, data);
    }
    void write_vendor(int cmd, int subcmd, std::uint64_t lba, Buf data) {
        base_->write_vendor(cmd, subcmd, lba, data);
    }
    void ctrl_vendor(int cmd, int subcmd, std::uint64_t lba) {
        base_->ctrl_vendor(cmd, subcmd, lba);
    }
    std::size_t aligned(std::size_t size) const { return base_->disk->aligned(size); }
    // "*": 7, then 13 with its failure ignored; "firmwares": 0, 1, then 9 with its failure
    // ignored when `firmware_tail` is set; other names send nothing.
    void delete_files(const std::string& name, bool firmware_tail);
    void format(bool keep);
    std::uint32_t pin_word(std::size_t index);

    std::unique_ptr<DiskBase> base_;
};

class MxBoot : public MxService {
  public:
    explicit MxBoot(std::unique_ptr<DiskBase> base) : MxService(std::move(base)) {}
    const char* name() const override { return "MxBoot"; }
    std::vector<std::string> operations() const override;

    // As the user session's: printable ASCII, byte-swapped words, 512 bytes.
    void write_identify(const std::string& target, const std::string& text) override;
    // Chunks of 65536 bytes with the type's sub-command; bit 26 of the LBA marks the last.
    void burn_firmware(CBuf image, const std::string& type,
                       const BurnProgress& progress = {}) override;
    void delete_file(const std::string& name) override { delete_files(name, true); }
    void low_level_format(bool keep = false) override { format(keep); }
    std::uint32_t check_virgin_pin() override { return pin_word(0); }
};

class MxDiag : public MxService {
  public:
    explicit MxDiag(std::unique_ptr<DiskBase> base) : MxService(std::move(base)) {}
    const char* name() const override { return "MxDiag"; }
    std::vector<std::string> operations() const override;

    void run_diag(const Record& setting) override;
    DIAG_INFO check_diag() override;
};

class MxTest : public MxService {
  public:
    explicit MxTest(std::unique_ptr<DiskBase> base) : MxService(std::move(base)) {}
    const char* name() const override { return "MxTest"; }
    std::vector<std::string> operations() const override;

    void set_mst(const Record& setting) override;
    MST_INFO check_mst() override;
    // The deletion table, then always the MST file clean-up.
    void delete_file(const std::string& name) override;
};

class MxLoader : public MxService {
  public:
    // Reads the identify record: a model name without the "ORVANTIS Loader" prefix is
    // report_tool_error "not boot disk".
    explicit MxLoader(std::unique_ptr<DiskBase> base);
    const char* name() const override { return "MxLoader"; }
    std::vector<std::string> operations() const override;

    std::optional<std::string> get_port_name() override { return base_->get_port_name(); }
    void low_level_format(bool keep = false) override { format(keep); }
    std::optional<std::string> read_panic_log() override;
    std::uint32_t check_vendor_pin() override { return pin_word(1); }
    // The loader image offers no reboot.
    void reboot() override { throw not_offered("reboot"); }

    std::string serial_number;
    std::string model_name;
    std::string product_version;
};

}  // namespace ssd
