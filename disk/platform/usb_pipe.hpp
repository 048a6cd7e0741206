#pragma once
// The USB pipe primitive that each operating system offers for a bridge the tool drives
// directly: bulk transfers on one endpoint, control transfers on endpoint 0, and aborting an
// endpoint. libusb over usbfs on Linux, the CyUSB driver's controls on Windows. The Cypress
// bridge protocol is written once above it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/bytes.hpp"
#include "disk/platform/platform.hpp"

namespace ssd {

// A control transfer's setup stage; wLength is the size of the data buffer that goes with it.
struct UsbSetup {
    std::uint8_t bmRequest = 0;  // bit 7 set: device to host
    std::uint8_t bRequest = 0;
    std::uint16_t wValue = 0;
    std::uint16_t wIndex = 0;
    std::uint32_t timeout_ms = 1000;
};

struct BulkOutcome {
    // The transfer did not finish within its time-out. It has been cancelled, and the platform
    // has let go of the buffer, by the time the outcome is returned.
    static constexpr int TIMED_OUT = -1;
    // 0 finished; TIMED_OUT; else the positive system error number of a failed transfer.
    int error = 0;
    // Bytes moved; at most the buffer's size.
    std::size_t moved = 0;
};

class UsbPipe {
  public:
    virtual ~UsbPipe() = default;
    // Opens a device by name for transfers: the handle, or minus the system error number. The
    // device controls address a device by name and open it for each request.
    virtual Handle open(const std::string& name) = 0;
    virtual void close(Handle handle) = 0;
    // One bulk transfer of the whole of `data` on `endpoint` (bit 7 set: from the device).
    virtual BulkOutcome bulk(Handle handle, std::uint8_t endpoint, Buf data,
                             unsigned timeout_ms) = 0;
    // One control transfer on endpoint 0 carrying `data` (wLength = its size, at most 65535):
    // 0, or the positive system error number.
    virtual int control(Handle handle, const UsbSetup& setup, Buf data) = 0;
    // Ends whatever is pending on the endpoint and makes it usable again; the outcome is not
    // judged.
    virtual void abort_pipe(Handle handle, std::uint8_t endpoint) = 0;
    // The platform's error number for a request refused before sending.
    virtual int invalid_parameter() const = 0;
};

// A device opened by name for a few requests, closed when it goes out of scope.
class OpenUsbDevice {
  public:
    OpenUsbDevice(UsbPipe& pipe, const std::string& name) : pipe_(pipe), handle_(pipe.open(name)) {}
    ~OpenUsbDevice() {
        if (handle_ >= 0) pipe_.close(handle_);
    }
    OpenUsbDevice(const OpenUsbDevice&) = delete;
    OpenUsbDevice& operator=(const OpenUsbDevice&) = delete;
    bool ok() const { return handle_ >= 0; }
    // The positive system error number of a failed open.
    int error() const { return static_cast<int>(-handle_); }
    Handle handle() const { return handle_; }

  private:
    UsbPipe& pipe_;
    Handle handle_;
};

}  // namespace ssd
