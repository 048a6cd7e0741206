#pragma once
// A USB device's function as the host's transfers reach it, from the device's side. The lab's
// kernels (usbfs under libusb on Linux, the CyUSB driver's controls on Windows) deliver the
// transfers of a simulated host stack to it; the real-kernel check's gadget delivers the
// transfers that crossed a real USB stack. The function does not know which.
#include <cstddef>
#include <cstdint>

#include "core/bytes.hpp"

namespace ssd::lab {

struct UsbSetupPacket {
    std::uint8_t bmRequestType = 0;  // bit 7 set: device to host
    std::uint8_t bRequest = 0;
    std::uint16_t wValue = 0;
    std::uint16_t wIndex = 0;
    std::uint16_t wLength = 0;
};

enum class UsbStatus {
    ok,
    stall,      // the endpoint halted (the host sees a pipe error)
    no_answer,  // the transfer never completes (the host's time-out ends it)
    gone,       // the device has left the bus
};

struct UsbReply {
    UsbStatus status = UsbStatus::ok;
    std::size_t moved = 0;  // bytes taken or given; at most the transfer's size
};

struct UsbIds {
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
};

class UsbFunction {
  public:
    virtual ~UsbFunction() = default;
    virtual UsbIds ids() const = 0;
    // A bulk transfer from the host on an OUT endpoint.
    virtual UsbReply bulk_out(std::uint8_t endpoint, CBuf data) = 0;
    // The bytes the function has ready for the host on an IN endpoint (0: none). A device on
    // a real USB stack queues them before the host asks.
    virtual std::size_t pending_in(std::uint8_t endpoint) const = 0;
    // A bulk transfer to the host on an IN endpoint: the function gives up to data.size() bytes.
    virtual UsbReply bulk_in(std::uint8_t endpoint, Buf data) = 0;
    // A control transfer on endpoint 0; `data` holds wLength bytes, to fill when bit 7 of
    // bmRequestType is set.
    virtual UsbReply control(const UsbSetupPacket& setup, Buf data) = 0;
    // The host aborted the endpoint's transfers and cleared its halt.
    virtual void clear_halt(std::uint8_t endpoint) = 0;
};

}  // namespace ssd::lab
