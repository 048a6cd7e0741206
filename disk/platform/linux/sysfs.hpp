#pragma once
// Reading the kernel's device tree (sysfs) over the kernel boundary: which kernel device a
// device node stands for, and where its controller, SCSI device and USB parent sit.
//
// Paths read (all through the kernel boundary):
//   /sys/dev/block/M:m, /sys/dev/char/M:m          the kernel device of a node's numbers
//   /sys/block/<name>, /sys/class/nvme/<name>,
//   /sys/class/scsi_generic/<name> and their `dev`  by name, when /sys/dev has no entry
//   <nvme namespace>/.. or <namespace>/multipath/*  the controller of a namespace
//   <disk or sg>/device -> the SCSI device          its `vendor` and `model`
//   the SCSI device's ancestors                     `idVendor`, `idProduct` of a USB parent,
//                                                    an `ataN` component of a libata port
//   /sys/class/scsi_host/hostN/proc_name            the host's driver
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "disk/platform/linux/kernel.hpp"

namespace ssd::linux_platform {

enum class NodeKind { NvmeController, NvmeNamespace, ScsiDisk, ScsiGeneric };

// The kernel device behind a device node.
struct SysfsNode {
    NodeKind kind;
    std::string name;  // the kernel's name: nvme0, nvme0n1, sda, sg0
    std::string path;  // its canonical sysfs directory
};

struct UsbParent {
    std::string path;  // canonical sysfs directory of the USB device, e.g. .../usb2/2-1
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
};

// Matches a kernel name against a pattern in which '#' stands for one or more decimal
// digits and '@' for one or more lower-case letters; every other character stands for itself.
bool name_matches(std::string_view name, std::string_view pattern);

std::string trim(const std::string& s);
std::string base_name(const std::string& path);
std::string parent_path(const std::string& path);

class Sysfs {
  public:
    explicit Sysfs(linux_kernel::Kernel& kernel) : k_(kernel) {}

    // A sysfs attribute with surrounding white space removed, or nullopt.
    std::optional<std::string> attr(const std::string& path);

    // The kernel device behind the device node `device` (a path such as /dev/sda, symbolic
    // links allowed), or nullopt when it is no NVMe controller or namespace and no SCSI disk
    // or SCSI generic node (partitions included).
    std::optional<SysfsNode> resolve(const std::string& device);

    // The controller directories of an NVMe namespace directory (one, or each path of a
    // multipath namespace), by their kernel names (nvme0, ...).
    std::vector<std::string> controllers_of_namespace(const std::string& namespace_path);
    // The canonical directory of the NVMe controller behind a node, or nullopt.
    std::optional<std::string> nvme_controller(const SysfsNode& node);

    // The canonical directory of the SCSI device (H:C:T:L) behind a disk or sg node.
    std::optional<std::string> scsi_device(const SysfsNode& node);
    // The nearest USB device above a sysfs directory, or nullopt.
    std::optional<UsbParent> usb_parent(const std::string& path);
    // Whether the SCSI device sits on a libata port.
    bool on_ata_port(const std::string& scsi_device_path);

    linux_kernel::Kernel& kernel() { return k_; }

  private:
    std::optional<SysfsNode> from_sysfs_path(const std::string& path, bool block);
    linux_kernel::Kernel& k_;
};

}  // namespace ssd::linux_platform
