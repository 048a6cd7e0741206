#pragma once
// The ASM236X USB-to-NVMe bridge on Linux: the bridge's command blocks through the SCSI
// generic pass-through (SG_IO) of the disk or sg node, and the bridge's device controls.
#include <memory>

#include "disk/platform/asm236x_cdb.hpp"
#include "disk/platform/linux/kernel.hpp"
#include "disk/platform/platform.hpp"

namespace ssd::linux_platform {

// One bridge request through SG_IO on `fd`: 0, or a positive error number.
//  - A buffer smaller than the request's transfer length is refused with EINVAL before
//    anything is sent, so the kernel never writes past the caller's buffer.
//  - A failed ioctl gives its error number.
//  - The SCSI status and the sense data are not judged (the bridge reports its outcome in
//    the data), but a command that never completed is a platform error: a time-out (host
//    status DID_TIME_OUT or driver status DRIVER_TIMEOUT) gives ETIMEDOUT, any other host
//    status or driver error (driver status bits 2:0) gives EIO. DRIVER_SENSE alone (sense
//    data present) is no error.
int send_bridge_request(linux_kernel::Kernel& kernel, int fd, const asm236x::Request& request,
                        Buf buf);

class LinuxAsm236xTransport : public NvmeTransport {
  public:
    explicit LinuxAsm236xTransport(std::shared_ptr<linux_kernel::Kernel> kernel);
    // The bridge's commands (18, 2, 6, 0, 1, 4, 90, 128, 129, 130) as single requests.
    // Any other command is refused with EINVAL; nothing is sent. (The command set tunnels
    // firmware download and commit itself, as on every platform.)
    int pass_through(Handle handle, int cmd, int feature, std::uint64_t lba, Buf buf,
                     int flag) override;

  private:
    std::shared_ptr<linux_kernel::Kernel> kernel_;
};

// The bridge's device controls, each opening the device by name for one request.
class LinuxAsm236xControls : public DeviceControls {
  public:
    explicit LinuxAsm236xControls(std::shared_ptr<linux_kernel::Kernel> kernel);
    // The bridge reset, then a 4-second wait whatever the outcome: 0 or the error number.
    std::optional<int> reset(const std::string& name) override;
    // The bridge's power-down request, then a 4-second wait: 0 or the error number.
    std::optional<int> power_down(const std::string& name);
    // The USB device's sysfs name (bus and port path, e.g. "2-1.3"): it names the port the
    // bridge is plugged into, so it stays the same when the drive comes back under another
    // device name. nullopt when the device has no USB parent.
    std::optional<std::string> get_uid(const std::string& name) override;
    // The bridge's 4096-byte status: byte 48 is 1 while a drive is attached.
    bool is_disk_connected(const std::string& name) override;
    std::optional<std::string> get_disk_name(const std::string& name) override { return name; }

  private:
    int control(const std::string& name, const asm236x::Request& request);
    std::shared_ptr<linux_kernel::Kernel> kernel_;
};

}  // namespace ssd::linux_platform
