/*
 * Wraps libusb for the kernel boundary, with one process-wide libusb context made on first use.
 * That context serves both the listing of attached USB devices and the opening of one by bus and
 * address. An opened device becomes a RealUsbDevice that owns its libusb handle and closes it on
 * destruction. Its methods pass libusb's return codes through, so negative values are libusb
 * errors for callers to map. If the context cannot be created, listing yields nothing and opening
 * yields null.
 */
#include "disk/platform/linux/real_usb.hpp"

#include <libusb.h>

namespace ssd::linux_kernel {

namespace {

class LibusbContext {
  public:
    LibusbContext() {
        // A failed init leaves ctx_ null, and both entry points below then report no devices.
        if (libusb_init(&ctx_) != 0) ctx_ = nullptr;
    }
    ~LibusbContext() {
        if (ctx_) libusb_exit(ctx_);
    }
    libusb_context* get() const { return ctx_; }

  private:
    libusb_context* ctx_ = nullptr;
};

class RealUsbDevice : public UsbDevice {
  public:
    explicit RealUsbDevice(libusb_device_handle* h) : h_(h) {}
    // Owns the handle: destroying the device closes it.
    ~RealUsbDevice() override { libusb_close(h_); }
    int detach_kernel_driver(int interface) override {
        return libusb_detach_kernel_driver(h_, interface);
    }
    int attach_kernel_driver(int interface) override {
        return libusb_attach_kernel_driver(h_, interface);
    }
    int claim_interface(int interface) override { return libusb_claim_interface(h_, interface); }
    int release_interface(int interface) override {
        return libusb_release_interface(h_, interface);
    }
    int bulk_transfer(std::uint8_t endpoint, Buf data, unsigned timeout_ms) override {
        int moved = 0;
        const int r = libusb_bulk_transfer(h_, endpoint, data.data(), static_cast<int>(data.size()),
                                           &moved, timeout_ms);
        // libusb reports success as 0 with the byte count in moved; this folds both into one int.
        // A negative value is a libusb error; otherwise it is the bytes moved, e.g. 512 for a full
        // 512-byte read.
        return r < 0 ? r : moved;
    }
    int control_transfer(std::uint8_t request_type, std::uint8_t request, std::uint16_t value,
                         std::uint16_t index, Buf data, unsigned timeout_ms) override {
        // The length is cast to 16 bits to fit the setup packet's wLength; LinuxUsbPipe::control
        // refuses buffers over 0xFFFF before calling.
        return libusb_control_transfer(h_, request_type, request, value, index, data.data(),
                                       static_cast<std::uint16_t>(data.size()), timeout_ms);
    }

    int clear_halt(std::uint8_t endpoint) override { return libusb_clear_halt(h_, endpoint); }

  private:
    libusb_device_handle* h_;
};

// One libusb context for the life of the process, made on first use.
libusb_context* context() {
    static LibusbContext usb;
    return usb.get();
}

}  // namespace

std::vector<UsbDeviceInfo> real_usb_devices() {
    std::vector<UsbDeviceInfo> out;
    libusb_context* ctx = context();
    if (!ctx) return out;
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx, &list);
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor d{};
        // A device whose descriptor cannot be read is skipped rather than failing the whole
        // listing.
        if (libusb_get_device_descriptor(list[i], &d) != 0) continue;
        out.push_back({libusb_get_bus_number(list[i]), libusb_get_device_address(list[i]),
                       d.idVendor, d.idProduct});
    }
    // Passing 1 also drops the list's references to its devices.
    if (list) libusb_free_device_list(list, 1);
    return out;
}

std::unique_ptr<UsbDevice> real_usb_open(int bus, int address) {
    libusb_context* ctx = context();
    if (!ctx) return nullptr;
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx, &list);
    std::unique_ptr<UsbDevice> dev;
    // The search stops at the first device that opens; a match that fails to open lets the loop go
    // on.
    for (ssize_t i = 0; i < n && !dev; ++i) {
        if (libusb_get_bus_number(list[i]) != bus || libusb_get_device_address(list[i]) != address)
            continue;
        libusb_device_handle* h = nullptr;
        // libusb_open holds its own reference to the device, so the handle stays valid after the
        // list is freed below.
        if (libusb_open(list[i], &h) == 0) dev = std::make_unique<RealUsbDevice>(h);
    }
    if (list) libusb_free_device_list(list, 1);
    return dev;
}

}  // namespace ssd::linux_kernel
