/*
 * Picks the command set matching the driver's call shape; the returned object is bound to that
 * same driver.
 */
#include "disk/command_set.hpp"
#include "disk/disk_driver.hpp"
#include "disk/standard/ata_base.hpp"
#include "disk/standard/nvme_base.hpp"

namespace ssd {

std::unique_ptr<CommandSet> bind_command_set(DiskDriver& driver) {
    switch (driver.traits().shape) {
        case CallShape::Nvme:
            return std::make_unique<NvmeBase>(driver);
        case CallShape::Ata:
            return std::make_unique<AtaBase>(driver);
    }
    // Reached only when the shape is neither Nvme nor Ata, since both cases return.
    throw report_tool_error("bus " + driver.bus_type + " has no command set");
}

}  // namespace ssd
