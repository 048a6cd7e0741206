#pragma once
// The Linux platform module set, over the kernel boundary.
#include <memory>

#include "disk/platform/linux/kernel.hpp"
#include "disk/platform/platform.hpp"

namespace ssd::linux_platform {

// The device module: handles, bus identification from sysfs, rescans, disk lists.
class LinuxDeviceModule : public DeviceModule {
  public:
    explicit LinuxDeviceModule(std::shared_ptr<linux_kernel::Kernel> kernel);
    int scan_device(const std::string& port = "*") override;
    Handle open_device(const std::string& name) override;
    int close_device(Handle handle) override;
    std::optional<std::string> query_bus_type(const std::string& name,
                                              std::optional<Handle> handle) override;
    std::vector<std::string> list_disks() override;
    std::vector<std::string> list_ports() override;
    std::string get_disk_drive_number() override;
    std::string get_main_board_id() override;
    std::optional<int> remove_device() override;

    linux_kernel::Kernel& kernel() { return *kernel_; }

  private:
    std::shared_ptr<linux_kernel::Kernel> kernel_;
};

// The whole Linux module set over `kernel`.
std::shared_ptr<PlatformModules> make_modules(std::shared_ptr<linux_kernel::Kernel> kernel);

}  // namespace ssd::linux_platform
