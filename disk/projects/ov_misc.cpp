#include "disk/projects/ov_misc.hpp"

#include "disk/calls/disk_cmd.hpp"

namespace ssd {

namespace {

struct Prefix {
    const char* prefix;
    const char* mode;
};
// Tested in order, first match wins: the loader names come before the boot names that they
// begin with.
constexpr Prefix NVME_MODE_PREFIXES[] = {
    {"N1_BootLoader", "loader"}, {"T1_Loader", "loader"}, {"ORVANTIS_LOADER", "loader"},
    {"N1_Boot", "boot"},         {"T1_Boot", "boot"},     {"ORVANTIS_BOOT", "boot"},
    {"Marvell NVMe", "virgin"},  {"SS132x", "virgin"},    {"N1_Diag", "diag"},
};

constexpr std::size_t LOCK_BYTES = 4096;

}  // namespace

std::string OvVirgin::disk_type() {
    const Record id = read_identify();
    const std::string& model = id.at(std::string("model name")).as_text();
    for (const Prefix& p : NVME_MODE_PREFIXES)
        if (model.starts_with(p.prefix)) return p.mode;
    return _is_user_disk() ? "user" : "Unknown";
}

void OvVirgin::_lock_vendor() {
    Bytes zeros(LOCK_BYTES);
    base_->write_vendor(disk_cmd::NVME_VU_CIPHER_TEXT_VERIFY, 0, 0, zeros);
}

bool OvVirgin::_is_user_disk() {
    try {
        _lock_vendor();
        return true;
    } catch (const report_device_error& e) {
        if (e.code == -2) return false;
        throw;
    }
}

}  // namespace ssd
