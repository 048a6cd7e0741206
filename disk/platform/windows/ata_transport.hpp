#pragma once
// The ATA transport on Windows: IOCTL_ATA_PASS_THROUGH_DIRECT with the direct ATA
// pass-through record written byte for byte. Bound for the bus IDE.
#include <memory>

#include "disk/platform/platform.hpp"
#include "disk/platform/windows/device_io.hpp"

namespace ssd::windows {

class WinAtaTransport : public AtaTransport {
  public:
    explicit WinAtaTransport(std::shared_ptr<DeviceIo> io);
    // 0 for status 0x50, -2 for 0x51, -1 for any other status and for a data-in command that
    // moved fewer bytes than asked; the control's error number when it fails (taskfile
    // untouched). A buffer whose sector count does not fit the command is refused with
    // ERROR_INVALID_PARAMETER before anything is sent.
    int pass_through(Handle handle, int cmd, int feature, int devhead, std::uint64_t lba, Buf buf,
                     int flag, ATA_TASKFILE* taskfile, unsigned timeout_s) override;

  private:
    std::shared_ptr<DeviceIo> io_;
};

}  // namespace ssd::windows
