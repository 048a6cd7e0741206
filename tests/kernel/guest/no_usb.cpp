// The guest program links statically, and Debian's static libusb needs a static libudev that
// Debian does not ship. The emulated machine has no Cypress bridge, the one device the tool
// reaches through libusb, so the guest's real kernel reports no USB device to open. Defining
// these here keeps the linker from taking the libusb-based ones out of the product archive.
#include "disk/platform/linux/real_usb.hpp"

namespace ssd::linux_kernel {

std::vector<UsbDeviceInfo> real_usb_devices() {
    return {};
}
std::unique_ptr<UsbDevice> real_usb_open(int, int) {
    return nullptr;
}

}  // namespace ssd::linux_kernel
