#pragma once
// OvUser: the vendor session of an NVMe-family drive running its user firmware. Building it
// unlocks the drive's vendor command set (a challenge answered under XTS-AES-256) and reads
// the drive's identity; destroying it locks the command set again unless the drive was
// rebooted or given new firmware in between.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/value.hpp"
#include "disk/disk_base.hpp"
#include "disk/projects/session.hpp"
#include "disk/standard/device_records.hpp"

namespace ssd {

class OvUser : public UserSession {
  public:
    // Unlocks and reads the identity. A failed unlock sends no lock; any failure after the
    // unlock sends the lock once (its own failure ignored) before it reaches the caller.
    explicit OvUser(std::unique_ptr<DiskBase> base);
    // Sends the lock when _need_release is set; never throws.
    ~OvUser() override;
    OvUser(const OvUser&) = delete;
    OvUser& operator=(const OvUser&) = delete;

    DiskBase& base() override { return *base_; }

    // Handshake and lock.
    void unlock_vendor();
    void lock_vendor();

    // Identity and information.
    std::string read_firmware_version() override;
    Record read_device_info() override;
    USER_DEVICE_INFO read_device_configuration_info() override;
    NVME_FTL_CONFIGURATION_INFO get_ftl_configuration_info() override;
    Record read_build_info() override;
    Record get_t2_device_info();

    // Diagnostic readers.
    Record read_factory_bbt() override;
    Record read_total_bbt() override;
    Record read_internal_smart() override;
    // {"psid": text, "msid": text}; both empty when either read or decoding fails.
    Record read_sid();
    std::vector<std::uint16_t> read_pec_table() override;
    // Always the device error of code -2; nothing is sent.
    std::vector<std::uint64_t> read_unecc_table() override;
    std::vector<DIE_INFO> read_die_table() override;
    Record read_event_log() override;
    std::optional<std::string> read_panic_log() override;
    std::string health_conditon();
    Bytes get_get_vpd_info() override;
    int get_power_level();
    void get_read_only_status();

    // Maintenance commands.
    void download_microcode(CBuf image, const ChunkSent& sent = {}) override;
    void write_identify(const std::string& target, const std::string& text) override;
    void write_device_info(const std::string& target, const std::string& text);
    void low_level_format(bool keep = false) override;
    void mark_bad_block(std::uint64_t die, std::uint64_t plane, std::uint64_t block,
                        bool flush) override;
    void check_bad_block(std::uint64_t die, std::uint64_t plane,
                         std::uint64_t block) const override;
    void save_pec_table() override;
    void reboot() override;
    void delete_file(const std::string& name);
    void clean_smart();
    void disable_tcg();
    void enable_ieee1667();
    void set_power_level(int level);
    void set_gpio_status(std::uint64_t status);
    void read_only_setting(int mode);

  private:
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
    Record read_bbt(int subcmd);
    void read_identity();

    std::unique_ptr<DiskBase> base_;
    bool _need_release = false;
};

}  // namespace ssd
