// usbfs under libusb, as the lab's Linux kernel offers it for a USB device that the tool drives
// itself (the Cypress bridge): libusb's return conventions, the kernel's storage driver that
// holds the interface until the host detaches it, the interface claim that transfers need, and
// time-outs that cost the host's clock their full length.
#include <algorithm>
#include <climits>

#include "core/clock.hpp"
#include "lab/kernel/lab_linux_kernel.hpp"

namespace ssd::lab {

namespace {

// libusb's error values (enum libusb_error in libusb.h), written out so that the lab also
// builds where libusb is not installed (the Windows cross build).
namespace usb_error {
constexpr int invalid_param = -2;
constexpr int no_device = -4;
constexpr int not_found = -5;
constexpr int busy = -6;
constexpr int timeout = -7;
constexpr int pipe = -9;
}  // namespace usb_error

constexpr int kInterface = 0;  // the bridge's only interface

class LabUsbDevice : public linux_kernel::UsbDevice {
  public:
    LabUsbDevice(std::shared_ptr<LabCore> core, std::size_t drive, std::uint64_t epoch,
                 std::uint64_t id)
        : core_(std::move(core)), drive_(drive), epoch_(epoch), id_(id) {}

    // libusb_close releases the interfaces the handle claimed; it gives no driver back.
    ~LabUsbDevice() override {
        std::lock_guard lock(core_->mutex);
        if (LabDrive* d = device(); d && d->usb_host().claimed_by == id_)
            d->usb_host().claimed_by = 0;
    }

    int detach_kernel_driver(int interface) override {
        std::lock_guard lock(core_->mutex);
        LabDrive* d = device();
        if (!d) return usb_error::no_device;
        if (interface != kInterface) return usb_error::not_found;
        auto& h = d->usb_host();
        if (!h.driver_bound) return usb_error::not_found;  // no driver is active
        h.driver_bound = false;
        ++d->wire().counters.usb_driver_detaches;
        return 0;
    }

    int attach_kernel_driver(int interface) override {
        std::lock_guard lock(core_->mutex);
        LabDrive* d = device();
        if (!d) return usb_error::no_device;
        if (interface != kInterface) return usb_error::not_found;
        auto& h = d->usb_host();
        // The driver is there already, or a program holds the interface.
        if (h.driver_bound || h.claimed_by) return usb_error::busy;
        h.driver_bound = true;
        ++d->wire().counters.usb_driver_attaches;
        return 0;
    }

    int claim_interface(int interface) override {
        std::lock_guard lock(core_->mutex);
        LabDrive* d = device();
        if (!d) return usb_error::no_device;
        if (interface != kInterface) return usb_error::not_found;
        auto& h = d->usb_host();
        if (h.driver_bound || (h.claimed_by && h.claimed_by != id_)) return usb_error::busy;
        h.claimed_by = id_;
        return 0;
    }

    int release_interface(int interface) override {
        std::lock_guard lock(core_->mutex);
        LabDrive* d = device();
        if (!d) return usb_error::no_device;
        if (interface != kInterface || d->usb_host().claimed_by != id_) return usb_error::not_found;
        d->usb_host().claimed_by = 0;
        return 0;
    }

    int bulk_transfer(std::uint8_t endpoint, Buf data, unsigned timeout_ms) override {
        int result = 0;
        unsigned wait_ms = 0;
        {
            std::lock_guard lock(core_->mutex);
            LabDrive* d = device();
            if (!d) return usb_error::no_device;
            if (!CypressBridge::has_endpoint(endpoint)) return usb_error::not_found;
            if (const int refused = interface_refusal(*d)) return refused;
            if (data.size() > INT_MAX) return usb_error::invalid_param;
            CypressBridge& bridge = *d->cypress();
            d->count_request();
            // The function gets the host's buffer and never more: nothing lands past its end.
            const UsbReply r = (endpoint & 0x80) ? bridge.bulk_in(endpoint, data)
                                                 : bridge.bulk_out(endpoint, CBuf(data));
            result = outcome(*d, r, data.size(), timeout_ms, wait_ms);
            settle_bus(*core_);
            after_request(*core_, *d);
        }
        if (wait_ms) clock().sleep_for(wait_ms / 1000.0);
        return result;
    }

    int control_transfer(std::uint8_t request_type, std::uint8_t request, std::uint16_t value,
                         std::uint16_t index, Buf data, unsigned timeout_ms) override {
        int result = 0;
        unsigned wait_ms = 0;
        {
            std::lock_guard lock(core_->mutex);
            LabDrive* d = device();
            if (!d) return usb_error::no_device;
            if (data.size() > 0xFFFF) return usb_error::invalid_param;
            // Requests to the device itself need no interface: usbfs passes them on whoever
            // holds the interface.
            UsbSetupPacket setup;
            setup.bmRequestType = request_type;
            setup.bRequest = request;
            setup.wValue = value;
            setup.wIndex = index;
            setup.wLength = static_cast<std::uint16_t>(data.size());
            const UsbReply r = d->cypress()->control(setup, data);
            result = outcome(*d, r, data.size(), timeout_ms, wait_ms);
            settle_bus(*core_);
        }
        if (wait_ms) clock().sleep_for(wait_ms / 1000.0);
        return result;
    }

    int clear_halt(std::uint8_t endpoint) override {
        std::lock_guard lock(core_->mutex);
        LabDrive* d = device();
        if (!d) return usb_error::no_device;
        if (!CypressBridge::has_endpoint(endpoint)) return usb_error::not_found;
        if (const int refused = interface_refusal(*d)) return refused;
        d->cypress()->clear_halt(endpoint);
        return 0;
    }

  private:
    // The drive while its USB device is still the one this handle opened; null once it left
    // the bus (even if it came back), its bridge is gone, or the host is dead.
    LabDrive* device() {
        LabDrive& d = *core_->drives[drive_];
        if (!host_reaches(*core_, d) || !d.present() || d.epoch() != epoch_ || !d.cypress() ||
            d.cypress()->gone())
            return nullptr;
        return &d;
    }

    // Transfers on the bulk endpoints need interface 0 claimed by this handle: while the
    // kernel's storage driver holds it they are refused as busy, and the lab is stricter than
    // usbfs, which would claim a free interface on the fly.
    int interface_refusal(LabDrive& d) const {
        const auto& h = d.usb_host();
        if (h.claimed_by == id_) return 0;
        if (h.driver_bound || h.claimed_by) return usb_error::busy;
        return usb_error::not_found;
    }

    // libusb's answer to the function's reply; a transfer that never completes costs the
    // host its whole time-out (`wait_ms`, slept outside the lab's lock).
    static int outcome(LabDrive& d, const UsbReply& r, std::size_t size, unsigned timeout_ms,
                       unsigned& wait_ms) {
        switch (r.status) {
            case UsbStatus::ok:
                return static_cast<int>(std::min(r.moved, size));
            case UsbStatus::stall:
                return usb_error::pipe;
            case UsbStatus::gone:
                return usb_error::no_device;
            case UsbStatus::no_answer:
                ++d.wire().counters.usb_timeouts;
                // libusb waits for ever without a time-out; the lab cannot, and says so.
                if (timeout_ms == 0) ++d.wire().counters.usb_requests_hung;
                wait_ms = timeout_ms;
                return usb_error::timeout;
        }
        return usb_error::pipe;
    }

    std::shared_ptr<LabCore> core_;
    std::size_t drive_;
    std::uint64_t epoch_;
    std::uint64_t id_;
};

}  // namespace

std::unique_ptr<linux_kernel::UsbDevice> open_usbfs_device(std::shared_ptr<LabCore> core,
                                                           std::size_t drive, std::uint64_t id) {
    const std::uint64_t epoch = core->drives[drive]->epoch();
    return std::make_unique<LabUsbDevice>(std::move(core), drive, epoch, id);
}

}  // namespace ssd::lab
