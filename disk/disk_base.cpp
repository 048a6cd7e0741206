/*
 * Builds the disk facade and finds the system drive's serial number, falling back to the main
 * board's id.
 */
#include "disk/disk_base.hpp"

namespace ssd {

DiskBase::DiskBase(const std::string& name) : driver(name), disk(bind_command_set(driver)) {}

std::string get_system_ssd_sn() {
    std::string sn;
    try {
        DiskBase base(get_disk_drive_number());
        const Record id = base.read_identify();
        if (const Value* v = id.find(std::string("serial number")); v && v->is_text())
            sn = v->as_text();
    } catch (...) {
        // A failed read leaves sn empty so the board id is tried.
        sn.clear();
    }
    if (sn.empty()) {
        try {
            sn = get_main_board_id();
        } catch (...) {
            sn.clear();
        }
    }
    return sn;
}

}  // namespace ssd
