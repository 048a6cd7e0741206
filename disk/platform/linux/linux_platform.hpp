#pragma once
// The Linux platform module set, over the kernel boundary.
//
// Kernel files it uses besides those of sysfs.hpp:
//   /proc/self/mountinfo (else /proc/mounts)       the root file system's device
//   <block>/partition, <block>/slaves/*,
//   /sys/class/block/<name>                        from that device to its disks
//   /sys/class/nvme/*, /sys/block/sd*              the disk list
//   <controller>/address, serial, state            port, serial, connection
//   <controller>/rescan_controller, reset_controller, /sys/class/scsi_host/*/scan,
//   /sys/bus/pci/rescan                            rescans and resets (written)
//   /sys/class/dmi/id/board_serial                 the main board's serial number
#include <cstdint>
#include <memory>

#include "disk/platform/linux/kernel.hpp"
#include "disk/platform/linux/usb_pipe.hpp"
#include "disk/platform/platform.hpp"

namespace ssd::linux_platform {

// The device module: handles, bus identification from sysfs, rescans, disk lists.
//
// Device names are device node paths. Bus types:
//  - /dev/nvmeN (controller) and /dev/nvmeNnM (namespace): NVME;
//  - a SCSI disk /dev/sdX or a SCSI generic node /dev/sgN: ASM236X when its SCSI vendor or
//    model text names the bridge (the bus table's model texts, letter case ignored) or its USB
//    parent has the bridge's USB ids (the bus table's); USB behind any other USB parent; SATA on a
//    libata port; else SCSI;
//  - a usbfs node /dev/bus/usb/BBB/DDD whose device has a Cypress bridge's USB ids: CYPRESS;
//  - anything else: nothing without a handle, "Unknown" with one (the driver refuses it).
class LinuxDeviceModule : public DeviceModule {
  public:
    // `usb` holds the USB devices opened through usbfs names; the Cypress transport shares it.
    LinuxDeviceModule(std::shared_ptr<linux_kernel::Kernel> kernel,
                      std::shared_ptr<UsbHandles> usb = nullptr);
    // "*": every NVMe controller's namespace rescan and every SCSI host's scan. A port that
    // is an NVMe controller's address (get_port_name) rescans that controller; when no
    // controller has that PCI address (the drive left the bus after a reset), the PCI bus is
    // rescanned so that it can come back. A SCSI host name (host3) scans that host.
    int scan_device(const std::string& port = "*") override;
    Handle open_device(const std::string& name) override;
    int close_device(Handle handle) override;
    std::optional<std::string> query_bus_type(const std::string& name,
                                              std::optional<Handle> handle) override;
    // Every NVMe controller (/dev/nvmeN) and SCSI disk (/dev/sdX) but the system disks,
    // controllers first, each group in the kernel's numbering order, then every Cypress bridge
    // by its usbfs node. A SCSI disk that the kernel's storage driver shows for a Cypress
    // bridge is left out: the bridge stands for the drive.
    std::vector<std::string> list_disks() override;
    // The ASM236X bridge disks (/dev/sdX) and the Cypress bridges (usbfs nodes), whose names
    // the bridges' controls accept.
    std::vector<std::string> list_ports() override;
    // The first disk under the root file system; report_tool_error when there is none.
    std::string get_disk_drive_number() override;
    std::string get_main_board_id() override;
    // Linux has no safe meaning for removing a device that nobody names: -1, nothing done.
    std::optional<int> remove_device() override;
    // From the kernel's power supplies (/sys/class/power_supply): false while a mains or USB
    // supply is online, true while none is and a battery discharges; nullopt without either.
    std::optional<bool> on_battery_power() override;

    linux_kernel::Kernel& kernel() { return *kernel_; }

  private:
    std::shared_ptr<linux_kernel::Kernel> kernel_;
    std::shared_ptr<UsbHandles> usb_;
};

// The whole Linux module set over `kernel`: the device module, the native NVMe transport and
// its controls, the ASM236X bridge transport and its controls, the SAT transport over SG_IO
// for the buses SCSI, USB and SATA, and the Cypress bridge transport and its controls over
// usbfs. Linux has no IDE bus type: a disk on a parallel ATA
// interface is a libata disk like any other, so it is SATA here.
std::shared_ptr<PlatformModules> make_modules(std::shared_ptr<linux_kernel::Kernel> kernel);

}  // namespace ssd::linux_platform
