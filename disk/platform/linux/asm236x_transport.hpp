#pragma once
// The ASM236X USB-to-NVMe bridge on Linux: the shared bridge transport and controls over
// SG_IO on the disk or sg node.
#include <memory>

#include "disk/platform/asm236x_transport.hpp"
#include "disk/platform/linux/kernel.hpp"
#include "disk/platform/linux/scsi_pass_through.hpp"

namespace ssd::linux_platform {

class LinuxAsm236xTransport : public Asm236xTransport {
  public:
    explicit LinuxAsm236xTransport(std::shared_ptr<linux_kernel::Kernel> kernel)
        : Asm236xTransport(std::make_shared<LinuxScsiPassThrough>(std::move(kernel))) {}
};

class LinuxAsm236xControls : public Asm236xControls {
  public:
    explicit LinuxAsm236xControls(std::shared_ptr<linux_kernel::Kernel> kernel)
        : Asm236xControls(std::make_shared<LinuxScsiPassThrough>(kernel)),
          kernel_(std::move(kernel)) {}
    // The USB device's sysfs name (bus and port path, e.g. "2-1.3"): it names the port the
    // bridge is plugged into, so it stays the same when the drive comes back under another
    // device name. nullopt when the device has no USB parent.
    std::optional<std::string> get_uid(const std::string& name) override;

  private:
    std::shared_ptr<linux_kernel::Kernel> kernel_;
};

}  // namespace ssd::linux_platform
