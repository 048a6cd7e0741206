#pragma once
// The user-mode vendor session that the workflows hold: the operations that both firmware
// families' sessions offer, with the same names and result shapes. An operation that a family
// does not offer raises report_tool_error (the analysis counts that as a failed step).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/value.hpp"
#include "disk/disk_base.hpp"
#include "disk/standard/device_records.hpp"

namespace ssd {

class UserSession {
  public:
    virtual ~UserSession() = default;
    virtual DiskBase& base() = 0;

    // Identity and information.
    virtual Record read_identify() { return base().read_identify(); }
    virtual std::string read_namespace_identify() { return base().read_namespace_identify(); }
    virtual Bytes read_smart() { return base().read_smart(); }
    virtual std::optional<std::string> get_port_name(const std::optional<std::string>& name = {}) {
        return base().get_port_name(name);
    }
    virtual std::string read_firmware_version() { throw not_offered("read_firmware_version"); }
    virtual Record read_device_info() { throw not_offered("read_device_info"); }
    virtual USER_DEVICE_INFO read_device_configuration_info() {
        throw not_offered("read_device_configuration_info");
    }
    virtual NVME_FTL_CONFIGURATION_INFO get_ftl_configuration_info() {
        throw not_offered("get_ftl_configuration_info");
    }
    virtual Record read_build_info() { throw not_offered("read_build_info"); }

    // Diagnostic readers.
    // Bad-block tables: die number -> plane number -> list of block numbers (integer keys).
    virtual Record read_factory_bbt() { throw not_offered("read_factory_bbt"); }
    virtual Record read_total_bbt() { throw not_offered("read_total_bbt"); }
    // {"internal smart": {...}}
    virtual Record read_internal_smart() { throw not_offered("read_internal_smart"); }
    virtual std::vector<std::uint16_t> read_pec_table() { throw not_offered("read_pec_table"); }
    virtual std::vector<std::uint64_t> read_unecc_table() { throw not_offered("read_unecc_table"); }
    virtual std::vector<DIE_INFO> read_die_table() { throw not_offered("read_die_table"); }
    // {"event": [...]}
    virtual Record read_event_log() { throw not_offered("read_event_log"); }
    // nullopt when the drive holds no panic.
    virtual std::optional<std::string> read_panic_log() { throw not_offered("read_panic_log"); }
    virtual Bytes get_get_vpd_info() { throw not_offered("get_get_vpd_info"); }

    // Maintenance commands that the upgrade uses.
    // `sent` is told the bytes the drive has taken after each segment.
    virtual void download_microcode(CBuf image, const ChunkSent& sent = {}) {
        (void)image, (void)sent;
        throw not_offered("download_microcode");
    }
    virtual void write_identify(const std::string& target, const std::string& text) {
        (void)target, (void)text;
        throw not_offered("write_identify");
    }
    virtual void low_level_format(bool keep = false) {
        (void)keep;
        throw not_offered("low_level_format");
    }
    virtual void mark_bad_block(std::uint64_t die, std::uint64_t plane, std::uint64_t block,
                                bool flush) {
        (void)die, (void)plane, (void)block, (void)flush;
        throw not_offered("mark_bad_block");
    }
    // report_tool_error naming the block when `mark_bad_block` cannot address it (a number
    // wider than its field), so that a list of marks can be checked before the first is sent.
    virtual void check_bad_block(std::uint64_t die, std::uint64_t plane,
                                 std::uint64_t block) const {
        (void)die, (void)plane, (void)block;
        throw not_offered("mark_bad_block");
    }
    virtual void save_pec_table() { throw not_offered("save_pec_table"); }
    virtual void reboot() { throw not_offered("reboot"); }

    std::string serial_number;
    std::string model_name;
    std::string product_version;
    std::string firmware_version;

  protected:
    // Opening a vendor session: `unlock`, then `read_identity`. A failed unlock sends no lock;
    // a failure after it sends `lock` once (its own failure ignored) before it reaches the
    // caller. `need_release` is true afterwards: the lock is due at destruction.
    template <typename Unlock, typename ReadIdentity, typename Lock>
    static void open_vendor_session(bool& need_release, Unlock&& unlock,
                                    ReadIdentity&& read_identity, Lock&& lock) {
        need_release = false;
        unlock();
        need_release = true;
        try {
            read_identity();
        } catch (...) {
            need_release = false;
            try {
                lock();
            } catch (...) {
                // the failure that ended the opening is the one the caller needs
            }
            throw;
        }
    }
    // Closing one: the lock when it is due; never throws.
    template <typename Lock>
    static void close_vendor_session(bool need_release, Lock&& lock) noexcept {
        if (!need_release) return;
        try {
            lock();
        } catch (...) {
            // a session that cannot lock the drive on its way out has nobody to tell
        }
    }

    static report_tool_error not_offered(const char* op) {
        return report_tool_error(std::string(op) + " is not offered by this drive");
    }
};

}  // namespace ssd
