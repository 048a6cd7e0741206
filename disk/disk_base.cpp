#include "disk/disk_base.hpp"

namespace ssd {

namespace {
CommandSetFactory nvme_factory = nullptr;
CommandSetFactory ata_factory = nullptr;

std::unique_ptr<CommandSet> bind_command_set(DiskDriver& driver) {
    const bool nvme = driver.bus_type == bus::NVME || driver.bus_type == bus::ASM236X;
    CommandSetFactory f = nvme ? nvme_factory : ata_factory;
    if (!f)
        throw report_tool_error(std::string("no ") + (nvme ? "NVMe" : "ATA") +
                                " command set for bus " + driver.bus_type);
    return f(driver);
}
}  // namespace

void register_nvme_command_set(CommandSetFactory f) {
    nvme_factory = f;
}
void register_ata_command_set(CommandSetFactory f) {
    ata_factory = f;
}

DiskBase::DiskBase(const std::string& name) : driver(name), disk(bind_command_set(driver)) {}

std::string get_system_ssd_sn() {
    std::string sn;
    try {
        DiskBase base(get_disk_drive_number());
        const Record id = base.read_identify();
        if (const Value* v = id.find(std::string("serial number")); v && v->is_text())
            sn = v->as_text();
    } catch (...) {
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
