#include <fcntl.h>

#include "disk/errors.hpp"
#include "disk/platform/linux/linux_platform.hpp"

namespace ssd::linux_platform {

LinuxDeviceModule::LinuxDeviceModule(std::shared_ptr<linux_kernel::Kernel> kernel)
    : kernel_(std::move(kernel)) {}

Handle LinuxDeviceModule::open_device(const std::string& name) {
    return kernel_->open(name, O_RDWR);
}

int LinuxDeviceModule::close_device(Handle handle) {
    if (handle < 0 || handle > INT32_MAX) return -1;
    return kernel_->close(static_cast<int>(handle)) == 0 ? 0 : -1;
}

int LinuxDeviceModule::scan_device(const std::string& port) {
    // "*" rescans every NVMe controller and every SCSI host; any other port names one NVMe
    // controller (its PCI address, as get_port_name gives it) or one SCSI host.
    bool any = false, failed = false;
    for (const auto& ctrl : kernel_->list_dir("/sys/class/nvme")) {
        const std::string dir = "/sys/class/nvme/" + ctrl;
        if (port != "*") {
            auto address = kernel_->read_file(dir + "/address");
            if (!address || address->substr(0, address->find_first_of("\r\n")) != port) continue;
        }
        any = true;
        if (kernel_->write_file(dir + "/rescan_controller", "1") != 0) failed = true;
    }
    for (const auto& host : kernel_->list_dir("/sys/class/scsi_host")) {
        if (port != "*" && port != host) continue;
        any = true;
        if (kernel_->write_file("/sys/class/scsi_host/" + host + "/scan", "- - -") != 0)
            failed = true;
    }
    return (failed || (!any && port != "*")) ? -1 : 0;
}

std::optional<std::string> LinuxDeviceModule::query_bus_type(const std::string&,
                                                             std::optional<Handle>) {
    return std::nullopt;
}

std::vector<std::string> LinuxDeviceModule::list_disks() {
    return {};
}
std::vector<std::string> LinuxDeviceModule::list_ports() {
    return {};
}
std::string LinuxDeviceModule::get_disk_drive_number() {
    throw report_tool_error("system disk lookup is not available");
}
std::string LinuxDeviceModule::get_main_board_id() {
    auto serial = kernel_->read_file("/sys/class/dmi/id/board_serial");
    if (!serial) throw report_tool_error("main board serial number is not readable");
    const auto end = serial->find_last_not_of(" \t\r\n");
    const auto start = serial->find_first_not_of(" \t\r\n");
    return start == std::string::npos ? "" : serial->substr(start, end - start + 1);
}
std::optional<int> LinuxDeviceModule::remove_device() {
    return 0;
}

std::shared_ptr<PlatformModules> make_modules(std::shared_ptr<linux_kernel::Kernel> kernel) {
    auto m = std::make_shared<PlatformModules>();
    m->system = "Linux";
    auto device = std::make_shared<LinuxDeviceModule>(kernel);
    m->device = device.get();
    m->owned.push_back(device);
    return m;
}

}  // namespace ssd::linux_platform
