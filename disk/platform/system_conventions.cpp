#include "disk/platform/system_conventions.hpp"

#include "disk/calls/errors.hpp"

namespace ssd {

namespace {

std::string linux_device_name(const std::string& argument) {
    return argument;
}

// The number that Disk Management shows names the physical drive.
std::string windows_device_name(const std::string& argument) {
    return "\\\\.\\PHYSICALDRIVE" + argument;
}

constexpr SystemConventions LINUX{
    "Linux",
    "The <device> may be either an NVMe character device (ex: /dev/nvme0) or an nvme block "
    "device (ex: /dev/nvme0n1)",
    linux_device_name, false};

constexpr SystemConventions WINDOWS{
    "Windows",
    "The <device> may be the device number (ex:1) that can be obtained from \"Disk "
    "Management\"",
    windows_device_name, true};

}  // namespace

const SystemConventions& system_conventions(std::string_view system) {
    if (system == LINUX.system) return LINUX;
    if (system == WINDOWS.system) return WINDOWS;
    throw report_tool_error("no platform for the system '" + std::string(system) + "'");
}

}  // namespace ssd
