#pragma once
// The NVMe family's personalities for the images other than the user firmware: OvVirgin,
// which classifies the mode a drive is in, and OvBoot, OvDiag and OvLoader for the boot
// image, the diagnostic image and the loader. None of them unlocks anything or sends a lock;
// OvVirgin's probe borrows the user session's lock command.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "disk/disk_base.hpp"
#include "disk/projects/personality.hpp"

namespace ssd {

class OvVirgin : public VirginPersonality {
  public:
    explicit OvVirgin(std::unique_ptr<DiskBase> base) : base_(std::move(base)) {}
    DiskBase& base() override { return *base_; }
    const char* name() const override { return "OvVirgin"; }

    // The model-name prefix table in order, then the user-firmware probe, else "Unknown".
    std::string disk_type() override;

    // The user session's lock command: 4096 zero bytes.
    void _lock_vendor();
    // True when the drive completes the lock command, false when it refuses it with the
    // device error of code -2; any other failure reaches the caller.
    bool _is_user_disk();

  private:
    std::unique_ptr<DiskBase> base_;
};

// What the NVMe service personalities share: the facade, its vendor operations and the
// reboot, which resets the bridge on ASM236X and sends the vendor reboot elsewhere.
class OvService : public Personality {
  public:
    DiskBase& base() override { return *base_; }
    void reboot() override;

  protected:
    explicit OvService(std::unique_ptr<DiskBase> base) : base_(std::move(base)) {}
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
    // "opal" goes to burn_opal, any other type to the facade's firmware download.
    void burn(CBuf image, const std::string& type, const BurnProgress& progress);
    // OPAL image chunks of 16384 bytes at their 512-byte offset.
    void burn_opal_chunks(CBuf image, const BurnProgress& progress);
    // Word `index` of the pin words (sub-command 11 of the device information read).
    std::uint32_t pin_word(std::size_t index);

    std::unique_ptr<DiskBase> base_;
};

class OvBoot : public OvService {
  public:
    explicit OvBoot(std::unique_ptr<DiskBase> base) : OvService(std::move(base)) {}
    const char* name() const override { return "OvBoot"; }
    std::vector<std::string> operations() const override;

    // The text in a zero-filled 512-byte buffer.
    void write_identify(const std::string& target, const std::string& text) override;
    void burn_firmware(CBuf image, const std::string& type,
                       const BurnProgress& progress = {}) override;
    void burn_opal(CBuf image, const BurnProgress& progress = {}) override;
    void delete_file(const std::string& name) override;
    // An "ORVANTIS_BOOT" image formats and stays; any other formats and reboots.
    void low_level_format(bool keep = false) override;
    std::uint32_t check_virgin_pin() override { return pin_word(0); }
};

// Never built by the factories, which refuse the diagnostic mode on the NVMe buses.
class OvDiag : public OvService {
  public:
    explicit OvDiag(std::unique_ptr<DiskBase> base) : OvService(std::move(base)) {}
    const char* name() const override { return "OvDiag"; }
    std::vector<std::string> operations() const override;

    void run_diag(const Record& setting) override;
    DIAG_INFO check_diag() override;
};

class OvLoader : public OvService {
  public:
    // Reads the identify record: a model name without the "N1_BootLoader" prefix is
    // report_tool_error "not boot disk".
    explicit OvLoader(std::unique_ptr<DiskBase> base);
    const char* name() const override { return "OvLoader"; }
    std::vector<std::string> operations() const override;

    std::optional<std::string> get_port_name() override { return base_->get_port_name(); }
    // Formats, then reboots.
    void low_level_format(bool keep = false) override;
    std::optional<std::string> read_panic_log() override;
    std::uint32_t check_vendor_pin() override { return pin_word(1); }
    void burn_firmware(CBuf image, const std::string& type,
                       const BurnProgress& progress = {}) override;

    std::string serial_number;
    std::string model_name;
    std::string product_version;
};

}  // namespace ssd
