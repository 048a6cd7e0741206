/*
 * Finds a bridge disk's port id by walking sysfs from the device name to its SCSI device, then to
 * its USB parent, and returning that parent's directory name; any missing step gives nullopt.
 */
#include "disk/platform/linux/asm236x_transport.hpp"

#include "disk/platform/linux/sysfs.hpp"

namespace ssd::linux_platform {

std::optional<std::string> LinuxAsm236xControls::get_uid(const std::string& name) {
    Sysfs sysfs(*kernel_);
    const auto node = sysfs.resolve(name);
    if (!node) return std::nullopt;
    const auto device = sysfs.scsi_device(*node);
    if (!device) return std::nullopt;
    const auto usb = sysfs.usb_parent(*device);
    if (!usb) return std::nullopt;
    return base_name(usb->path);
}

}  // namespace ssd::linux_platform
