#include "disk/projects/mx_msic.hpp"

#include "disk/calls/disk_cmd.hpp"

namespace ssd {

namespace {

struct Prefix {
    const char* prefix;
    const char* mode;
};
constexpr Prefix SATA_MODE_PREFIXES[] = {
    {"ORVANTIS Loader", "loader"},
    {"ORVANTIS Boot", "boot"},
    {"ORVANTIS MST", "mst"},
    {"ORVANTIS DIAG", "diag"},
};

constexpr std::size_t LOCK_BYTES = 512;
// SET FEATURES 03h: set the transfer mode; virgin firmware refuses it.
constexpr int VIRGIN_PROBE_FEATURE = 3;
constexpr int DRIVE_REFUSED = -2;
constexpr int NOT_FROM_DRIVE = -1;

}  // namespace

std::string MxVirgin::disk_type() {
    if (_is_virgin_disk()) return "virgin";
    const Record id = read_identify();
    const std::string& model = id.at(std::string("model name")).as_text();
    for (const Prefix& p : SATA_MODE_PREFIXES)
        if (model.starts_with(p.prefix)) return p.mode;
    return _is_user_disk() ? "user" : "Unknown";
}

void MxVirgin::_lock_vendor() {
    Bytes zeros(LOCK_BYTES);
    base_->write_vendor(disk_cmd::ATA_VU_CIPHER_TEXT_VERIFY, 0, 0, zeros);
}

bool MxVirgin::_is_user_disk() {
    try {
        _lock_vendor();
        return true;
    } catch (const report_device_error& e) {
        if (e.code == DRIVE_REFUSED) return false;
        throw;
    }
}

bool MxVirgin::_is_virgin_disk() {
    try {
        base_->set_features(VIRGIN_PROBE_FEATURE);
        return false;
    } catch (const report_device_error& e) {
        if (e.code == DRIVE_REFUSED) return true;
        if (e.code == NOT_FROM_DRIVE)
            throw report_tool_error(
                "the virgin probe (SET FEATURES 03h) did not reach the drive on " +
                base_->driver.bus_type +
                ": the host's ATA translation refused it (Linux libata keeps this command "
                "to itself), so whether the drive is virgin cannot be told here; use a "
                "Windows host or a direct ATA connection");
        throw;
    }
}

}  // namespace ssd
