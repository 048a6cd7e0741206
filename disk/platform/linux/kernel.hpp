#pragma once
// The Linux kernel boundary. Platform code never calls open/ioctl/sysfs/libusb directly; it
// calls this interface. The real implementation forwards to the kernel; the virtual drive
// lab implements it by decoding the same kernel structures.
#include <linux/nvme_ioctl.h>
#include <scsi/sg.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/bytes.hpp"

namespace ssd::linux_kernel {

// libusb's error values, which the USB access below returns (the lab returns them too).
namespace usb_error {
inline constexpr int io = -1;
inline constexpr int invalid_param = -2;
inline constexpr int access = -3;
inline constexpr int no_device = -4;
inline constexpr int not_found = -5;
inline constexpr int busy = -6;
inline constexpr int timeout = -7;
inline constexpr int overflow = -8;
inline constexpr int pipe = -9;
inline constexpr int interrupted = -10;
inline constexpr int no_mem = -11;
inline constexpr int not_supported = -12;
inline constexpr int other = -99;
}  // namespace usb_error

// USB access shaped like libusb: open by bus and address, claim, detach, transfers.
// Results follow libusb: 0 (or a byte count) on success, a negative LIBUSB_ERROR_* otherwise.
class UsbDevice {
  public:
    virtual ~UsbDevice() = default;
    virtual int detach_kernel_driver(int interface) = 0;
    virtual int attach_kernel_driver(int interface) = 0;
    virtual int claim_interface(int interface) = 0;
    virtual int release_interface(int interface) = 0;
    // Returns the number of bytes moved, or a negative libusb error.
    virtual int bulk_transfer(std::uint8_t endpoint, Buf data, unsigned timeout_ms) = 0;
    virtual int control_transfer(std::uint8_t request_type, std::uint8_t request,
                                 std::uint16_t value, std::uint16_t index, Buf data,
                                 unsigned timeout_ms) = 0;
    // Clears a halted endpoint (and its data toggle) on both sides.
    virtual int clear_halt(std::uint8_t endpoint) = 0;
};

struct UsbDeviceInfo {
    int bus = 0;
    int address = 0;
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
};

class Kernel {
  public:
    virtual ~Kernel() = default;
    // A file descriptor, or minus the error number.
    virtual int open(const std::string& path, int flags) = 0;
    // 0, or minus the error number.
    virtual int close(int fd) = 0;
    // NVME_IOCTL_ADMIN_CMD: the ioctl's own result (0, or the NVMe completion status, which
    // is positive), or minus the error number.
    virtual int nvme_admin(int fd, nvme_admin_cmd& cmd) = 0;
    // SG_IO: 0, or minus the error number; the outcome of the command is in the header.
    virtual int sg_io(int fd, sg_io_hdr& hdr) = 0;

    // sysfs and other files: the content, or nullopt when it cannot be read.
    virtual std::optional<std::string> read_file(const std::string& path) = 0;
    // 0, or minus the error number.
    virtual int write_file(const std::string& path, const std::string& data) = 0;
    // The names in a directory (no "." or ".."); empty when it cannot be listed.
    virtual std::vector<std::string> list_dir(const std::string& path) = 0;
    // The canonical absolute path with every symbolic link resolved, or nullopt.
    virtual std::optional<std::string> real_path(const std::string& path) = 0;
    // The major and minor number of a device node, or nullopt.
    virtual std::optional<std::pair<unsigned, unsigned>> device_number(const std::string& path) = 0;

    virtual std::vector<UsbDeviceInfo> usb_devices() = 0;
    virtual std::unique_ptr<UsbDevice> usb_open(int bus, int address) = 0;
};

// The real kernel.
std::shared_ptr<Kernel> real_kernel();

}  // namespace ssd::linux_kernel
