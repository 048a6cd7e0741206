#pragma once
// The USB pipe on Windows: the CyUSB driver's controls on a handle opened for overlapped use.
// A bulk transfer is an overlapped control waited on with its time-out; one that does not
// finish in time has its endpoint aborted and is cancelled, and the pipe waits until the driver
// has let go of the buffer before it returns.
#include <memory>

#include "disk/platform/usb_pipe.hpp"
#include "disk/platform/windows/device_io.hpp"
#include "disk/platform/windows/scsi_pass_through.hpp"

namespace ssd::windows {

class WinUsbPipe : public UsbPipe {
  public:
    explicit WinUsbPipe(std::shared_ptr<DeviceIo> io);
    Handle open(const std::string& name) override;
    void close(Handle handle) override;
    BulkOutcome bulk(Handle handle, std::uint8_t endpoint, Buf data, unsigned timeout_ms) override;
    int control(Handle handle, const UsbSetup& setup, Buf data) override;
    void abort_pipe(Handle handle, std::uint8_t endpoint) override;
    int invalid_parameter() const override { return ERROR_INVALID_PARAMETER; }

  private:
    // The endpoint's transfer size, raised to `length` when it is smaller.
    void ensure_transfer_size(Handle handle, std::uint8_t endpoint, std::uint32_t length);

    std::shared_ptr<DeviceIo> io_;
};

}  // namespace ssd::windows
