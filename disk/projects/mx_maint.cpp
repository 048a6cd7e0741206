// The maintenance commands of MxUser: identity writes, format, file deletion, bad-block
// marking, P/E-table saving, reboot, link speed, SMART clearing and security erase.
#include <string>

#include "disk/calls/disk_cmd.hpp"
#include "disk/projects/mx_user.hpp"
#include "disk/projects/vendor_maint.hpp"

namespace ssd {

using namespace disk_cmd;

namespace {

constexpr std::int64_t MAX_LBA = (std::int64_t{1} << 48) - 1;

}  // namespace

void MxUser::write_identify(const std::string& target, const std::string& text) {
    Bytes sector = ata_identity_sector(target, text);
    write_vendor(ATA_VU_SET_DEVICE_INFO, identity_target(target).subcmd, 0, sector);
}

void MxUser::low_level_format(bool keep) {
    low_level_format(keep, false);
}

void MxUser::low_level_format(bool keep, bool final) {
    if (uses_diag_report(firmware_version) && !final) {
        // This firmware formats by deleting its files; the keep flag plays no part.
        ctrl_vendor(ATA_VU_DELETE_FILE, 3, 0);
        return;
    }
    ctrl_vendor(ATA_VU_LOW_LEVEL_FORMAT, keep ? 1 : 0, 0);
}

void MxUser::check_bad_block(std::uint64_t die, std::uint64_t plane, std::uint64_t block) const {
    check_bad_block_address(die, plane, block);
}

void MxUser::mark_bad_block(std::uint64_t die, std::uint64_t plane, std::uint64_t block,
                            bool flush) {
    check_bad_block(die, plane, block);
    ctrl_vendor(ATA_VU_MARK_BAD_BLOCK, 0, bad_block_lba(die, plane, block, flush));
}

void MxUser::save_pec_table() {
    ctrl_vendor(ATA_VU_SAVE_PEC_TABLE, 0, 0);
}

void MxUser::reboot() {
    // The drive restarts locked: no lock follows.
    _need_release = false;
    ctrl_vendor(ATA_VU_REBOOT, 0, 0);
}

void MxUser::delete_file(const std::string& name) {
    sata_delete_files(name, true,
                      [this](int subcmd) { ctrl_vendor(ATA_VU_DELETE_FILE, subcmd, 0); });
}

void MxUser::set_sata1(std::int64_t speed) {
    // The speed travels as the command's 48-bit parameter.
    if (speed < 0 || speed > MAX_LBA)
        throw report_tool_error("link speed " + std::to_string(speed) + " is out of range");
    ctrl_vendor(ATA_VU_SET_SPEED, 0, static_cast<std::uint64_t>(speed));
}

void MxUser::clean_smart() {
    ctrl_vendor(ATA_VU_CLEAN_SMART, 0, 0);
}

int MxUser::secure_erase() {
    return base_->secure_erase();
}

}  // namespace ssd
