#pragma once
// USB devices the tool drives directly on Linux (the Cypress bridge), through libusb over
// usbfs. Such a device is named by its usbfs node, /dev/bus/usb/BBB/DDD, the bus and device
// numbers that lsusb shows. While the tool holds it, the kernel's own driver (usb-storage or
// ums-cypress) is detached from its interface; closing the handle gives it back.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "disk/platform/linux/kernel.hpp"
#include "disk/platform/usb_pipe.hpp"

namespace ssd::linux_platform {

struct UsbAddress {
    int bus = 0;
    int address = 0;
};

// "/dev/bus/usb/002/005" for bus 2, address 5.
std::string usbfs_name(UsbAddress a);
// The bus and address of a usbfs node name, or nullopt for any other name.
std::optional<UsbAddress> parse_usbfs_name(const std::string& name);
// The positive error number of a libusb error value.
int usb_errno(int libusb_error);

// The USB devices held open, by handle. Their handles lie above every file descriptor, so the
// device module tells them apart from the files it opens.
class UsbHandles {
  public:
    static constexpr Handle FIRST = Handle{1} << 30;

    explicit UsbHandles(std::shared_ptr<linux_kernel::Kernel> kernel);
    // Opens a usbfs node: detaches the kernel's driver from the interface and claims it, or
    // shares the device another handle already holds. The handle, or minus the error number
    // (ENOENT when no device has that address).
    Handle open(const std::string& name);
    // The last handle on a device releases the interface and gives it back to the kernel's
    // driver. 0, or -1 for a handle that is not open.
    int close(Handle handle);
    bool owns(Handle handle) const { return handle >= FIRST; }
    // The open device of a handle, or null.
    linux_kernel::UsbDevice* device(Handle handle);
    // The usbfs names of the attached devices whose ids are Cypress bridge ids.
    std::vector<std::string> cypress_bridges();
    // True when `name` is the usbfs node of an attached Cypress bridge.
    bool is_cypress_bridge(const std::string& name);

  private:
    // One device held open, shared by every handle that names it: the interface can be
    // claimed only once, and the workflows open a second handle on a drive they hold.
    struct Open {
        UsbAddress address;
        std::unique_ptr<linux_kernel::UsbDevice> device;
        bool detached = false;
    };
    std::shared_ptr<linux_kernel::Kernel> kernel_;
    std::vector<std::shared_ptr<Open>> open_;  // by handle - FIRST
};

// The USB pipe over the handles above: bulk and control transfers with libusb's synchronous
// calls, whose time-out cancels the transfer before it returns; an abort clears the endpoint's
// halt.
class LinuxUsbPipe : public UsbPipe {
  public:
    explicit LinuxUsbPipe(std::shared_ptr<UsbHandles> handles);
    Handle open(const std::string& name) override;
    void close(Handle handle) override;
    BulkOutcome bulk(Handle handle, std::uint8_t endpoint, Buf data, unsigned timeout_ms) override;
    int control(Handle handle, const UsbSetup& setup, Buf data) override;
    void abort_pipe(Handle handle, std::uint8_t endpoint) override;
    int invalid_parameter() const override;

  private:
    std::shared_ptr<UsbHandles> handles_;
};

}  // namespace ssd::linux_platform
