#pragma once
// The native NVMe transport on Linux: the tool's NVMe operations as admin commands through
// NVME_IOCTL_ADMIN_CMD, and the NVMe device controls through sysfs.
#include <memory>

#include "disk/platform/linux/kernel.hpp"
#include "disk/platform/linux/sysfs.hpp"
#include "disk/platform/platform.hpp"

namespace ssd::linux_platform {

// Time-outs of the admin commands, in milliseconds.
inline constexpr unsigned NVME_READ_TIMEOUT_MS = 30'000;      // identify, health log
inline constexpr unsigned NVME_VENDOR_TIMEOUT_MS = 10'000;    // vendor opcodes 0xF0-0xF2
inline constexpr unsigned NVME_DOWNLOAD_TIMEOUT_MS = 60'000;  // one firmware chunk
inline constexpr unsigned NVME_COMMIT_TIMEOUT_MS = 120'000;   // firmware commit

// The transport's own refusal (nothing sent) and the drive's refusal of a command.
inline constexpr int NVME_REQUEST_REFUSED = -1;
inline constexpr int NVME_DRIVE_REFUSED = -2;

// Firmware Commit, CDW10: commit action 1 (bits 5:3, replace the image in the slot and
// activate it at the next reset) for firmware slot 1 (bits 2:0).
inline constexpr std::uint32_t NVME_COMMIT_CDW10 = (1u << 3) | 1u;

// The result of the ioctl as the transport returns it:
//  - minus an error number: the positive error number (the platform failed);
//  - 0: 0;
//  - a positive NVMe status: the ioctl returns the completion's status field without the
//    phase bit (bits 14:0: DNR, More, CRD, status code type and status code). That whole
//    value is compared: 16390, 16416 and 17926 (each with DNR set) are returned as they are;
//    for a firmware commit, a status whose type and code (bits 10:0) say that the new image
//    waits for a reset (0x10B, 0x110, 0x111) counts as success; any other status is the
//    drive's refusal, NVME_DRIVE_REFUSED.
int nvme_result(int ioctl_result, bool commit);

class LinuxNvmeTransport : public NvmeTransport {
  public:
    explicit LinuxNvmeTransport(std::shared_ptr<linux_kernel::Kernel> kernel);
    int pass_through(Handle handle, int cmd, int feature, std::uint64_t lba, Buf buf,
                     int flag) override;
    // The controller's PCI address (sysfs `address`), which scan_device accepts as a port.
    std::optional<std::string> get_port_name(const std::string& name) override;

  private:
    int submit(Handle handle, nvme_admin_cmd& cmd, bool commit);
    std::shared_ptr<linux_kernel::Kernel> kernel_;
};

// The NVMe device controls, each addressing the controller behind a device name (a
// controller /dev/nvmeN or one of its namespaces /dev/nvmeNnM).
class LinuxNvmeControls : public DeviceControls {
  public:
    explicit LinuxNvmeControls(std::shared_ptr<linux_kernel::Kernel> kernel);
    // A controller reset through sysfs `reset_controller`: 0, or a positive error number.
    std::optional<int> reset(const std::string& name) override;
    // The controller's PCI address.
    std::optional<std::string> get_uid(const std::string& name) override;
    // The controller exists and its state is "live" (or the kernel shows no state).
    bool is_disk_connected(const std::string& name) override;
    // The name itself, when it names an NVMe device.
    std::optional<std::string> get_disk_name(const std::string& name) override;
    // The controller's serial number (sysfs `serial`).
    std::optional<std::string> get_disk_serial(const std::string& name) override;
    bool has_disk_serial() const override { return true; }

  private:
    std::optional<std::string> controller(const std::string& name);
    std::shared_ptr<linux_kernel::Kernel> kernel_;
};

}  // namespace ssd::linux_platform
