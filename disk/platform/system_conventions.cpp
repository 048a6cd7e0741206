#include "disk/platform/system_conventions.hpp"

#include "disk/calls/errors.hpp"

namespace ssd {

namespace {

std::string linux_device_name(const std::string& argument) {
    return argument;
}

// The number that Disk Management shows names the physical drive. A bridge that its USB
// driver serves has no disk number, so an argument that is already a device path ("\\?\...")
// is taken as it stands.
std::string windows_device_name(const std::string& argument) {
    if (argument.starts_with("\\\\?\\")) return argument;
    return "\\\\.\\PHYSICALDRIVE" + argument;
}

constexpr SystemConventions LINUX{
    "Linux",
    "The <device> may be either an NVMe character device (ex: /dev/nvme0) or an nvme block "
    "device (ex: /dev/nvme0n1); a SATA drive is named by its disk (ex: /dev/sdb), and a drive "
    "behind a Cypress USB bridge by the bridge's usbfs node, the Bus and Device numbers that "
    "lsusb shows (ex: /dev/bus/usb/002/005)",
    linux_device_name, false};

constexpr SystemConventions WINDOWS{
    "Windows",
    "The <device> may be the device number (ex:1) that can be obtained from \"Disk "
    "Management\"; a drive behind a Cypress USB bridge, which has no disk number, is named by the "
    "bridge's device interface path as it stands (ex: \\\\?\\usb#vid_04b4&pid_6830#...)",
    windows_device_name, true};

}  // namespace

const SystemConventions& system_conventions(std::string_view system) {
    if (system == LINUX.system) return LINUX;
    if (system == WINDOWS.system) return WINDOWS;
    throw report_tool_error("no platform for the system '" + std::string(system) + "'");
}

}  // namespace ssd
