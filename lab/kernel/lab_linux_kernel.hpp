#pragma once
// The lab's Linux kernel: device nodes for the lab drives (/dev/nvmeN, /dev/nvmeNn1,
// /dev/sdX, /dev/sgN and partitions of the system disk), the NVMe admin and SG_IO ioctls
// decoded from the kernel's own structures with the kernel's return conventions, a
// sysfs/procfs tree laid out as a real kernel lays it out, and usbfs under libusb for the USB
// devices the tool drives itself (the Cypress bridge, /dev/bus/usb/002/NNN).
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "disk/platform/linux/kernel.hpp"
#include "lab/kernel/file_tree.hpp"
#include "lab/lab_core.hpp"

namespace ssd::lab {

class LabLinuxKernel : public linux_kernel::Kernel {
  public:
    // The largest data transfer one ioctl may carry (the queue's hardware limit).
    static constexpr std::uint32_t kMaxTransfer = 16u << 20;

    explicit LabLinuxKernel(std::shared_ptr<LabCore> core);

    int open(const std::string& path, int flags) override;
    int close(int fd) override;
    int nvme_admin(int fd, nvme_admin_cmd& cmd) override;
    int sg_io(int fd, sg_io_hdr& hdr) override;
    std::optional<std::string> read_file(const std::string& path) override;
    int write_file(const std::string& path, const std::string& data) override;
    std::vector<std::string> list_dir(const std::string& path) override;
    std::optional<std::string> real_path(const std::string& path) override;
    std::optional<std::pair<unsigned, unsigned>> device_number(const std::string& path) override;
    std::vector<linux_kernel::UsbDeviceInfo> usb_devices() override;
    std::unique_ptr<linux_kernel::UsbDevice> usb_open(int bus, int address) override;

    // Lays /dev, /sys and /proc out again from the drives' current placements.
    void rebuild();
    // Takes drives that asked to leave off the bus and rebuilds when the layout changed.
    void sync();

    enum class NodeKind { nvme_controller, nvme_namespace, partition, sd, sg, usbfs };
    struct DevNode {
        std::size_t drive = 0;
        NodeKind kind = NodeKind::sd;
    };

  private:
    struct OpenFile {
        std::size_t drive = 0;
        NodeKind kind = NodeKind::sd;
        std::uint64_t epoch = 0;  // the drive's epoch at open: a drive that left stays gone
    };
    const OpenFile* file(int fd) const;
    void record(LabDrive& d, Api api, std::int64_t result, bool injected);

    std::shared_ptr<LabCore> core_;
    FileTree tree_;
    std::uint64_t built_ = 0;
    std::unordered_map<std::string, DevNode> nodes_;
    std::vector<std::optional<OpenFile>> fds_;  // fd - 3
    std::uint64_t usb_handles_ = 0;
};

// A libusb handle on drive `drive`'s USB device (lab/kernel/linux_usbfs.cpp); `id` tells the
// handles apart for the interface claim.
std::unique_ptr<linux_kernel::UsbDevice> open_usbfs_device(std::shared_ptr<LabCore> core,
                                                           std::size_t drive, std::uint64_t id);

// Builds the device nodes and the sysfs/procfs tree of `core`'s drives into `tree` and
// `nodes`. Writes to rescan, scan and reset files act on `core`.
void build_linux_tree(LabCore& core, FileTree& tree,
                      std::unordered_map<std::string, LabLinuxKernel::DevNode>& nodes);

}  // namespace ssd::lab
