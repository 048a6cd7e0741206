#pragma once
// The real kernel's USB access, through libusb. It lives apart from the rest of the real kernel
// so that a program may link the rest without libusb: the real-kernel check's guest program is
// static, and Debian's static libusb needs a static libudev that Debian does not ship.
#include <memory>
#include <vector>

#include "disk/platform/linux/kernel.hpp"

namespace ssd::linux_kernel {

std::vector<UsbDeviceInfo> real_usb_devices();
std::unique_ptr<UsbDevice> real_usb_open(int bus, int address);

}  // namespace ssd::linux_kernel
