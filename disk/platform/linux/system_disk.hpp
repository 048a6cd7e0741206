#pragma once
// The disks that hold the running system's root file system.
#include <string>
#include <vector>

#include "disk/platform/linux/sysfs.hpp"

namespace ssd::linux_platform {

// The device names (/dev/sda, /dev/nvme0, /dev/vda, ...) of the whole disks under the root
// file system, found from /proc/self/mountinfo (else /proc/mounts): a partition counts as its
// disk, a mapped or RAID device as every disk beneath it (sysfs `slaves`), an NVMe namespace
// as its controller. Empty when the root is on no block device (an initramfs, overlay, NFS or
// similar): then no disk is the system disk.
std::vector<std::string> system_disks(Sysfs& sysfs);

}  // namespace ssd::linux_platform
