#pragma once
// The disk facade: a transport driver and the command set chosen for its bus type.
#include <memory>
#include <optional>
#include <string>

#include "disk/command_set.hpp"
#include "disk/disk_driver.hpp"

namespace ssd {

class DiskBase {
  public:
    // Opens the driver and binds the NVMe command set for NVME and ASM236X, the ATA command set
    // for every other bus.
    explicit DiskBase(const std::string& name);
    DiskBase(const DiskBase&) = delete;
    DiskBase& operator=(const DiskBase&) = delete;

    Record read_identify() { return disk->read_identify(); }
    Bytes read_smart() { return disk->read_smart(); }
    void download_microcode(CBuf image, const ChunkSent& sent = {}) {
        disk->download_microcode(image, sent);
    }
    void read_vendor(int cmd, int subcmd, std::uint64_t lba, Buf data) {
        disk->read_vendor(cmd, subcmd, lba, data);
    }
    void write_vendor(int cmd, int subcmd, std::uint64_t lba, Buf data) {
        disk->write_vendor(cmd, subcmd, lba, data);
    }
    void ctrl_vendor(int cmd, int subcmd, std::uint64_t lba, ATA_TASKFILE* taskfile = nullptr) {
        disk->ctrl_vendor(cmd, subcmd, lba, taskfile);
    }
    std::string read_namespace_identify() { return disk->read_namespace_identify(); }
    void power_down() { disk->power_down(); }
    void reset() { disk->reset(); }
    void relink() { disk->relink(); }
    void set_features(int feature) { disk->set_features(feature); }
    int secure_erase() { return disk->secure_erase(); }

    std::optional<std::string> get_port_name(const std::optional<std::string>& name = {}) const {
        return driver.get_port_name(name);
    }

    DiskDriver driver;
    const std::unique_ptr<CommandSet> disk;
};

// The serial number of the system drive, else the main board's serial number, else "".
std::string get_system_ssd_sn();

}  // namespace ssd
