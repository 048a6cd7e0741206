#pragma once
// The SCSI pass-through primitive on Windows: IOCTL_SCSI_PASS_THROUGH_DIRECT with the
// direct pass-through record written byte for byte.
#include <memory>

#include "disk/platform/scsi_pass_through.hpp"
#include "disk/platform/windows/device_io.hpp"

namespace ssd::windows {

inline constexpr int ERROR_INVALID_PARAMETER = 87;

class WinScsiPassThrough : public ScsiPassThrough {
  public:
    explicit WinScsiPassThrough(std::shared_ptr<DeviceIo> io);
    Handle open(const std::string& name) override;
    void close(Handle handle) override;
    // The outcome's error is 0 or the system error number of the control; a buffer smaller
    // than the transfer length is refused with ERROR_INVALID_PARAMETER and nothing is sent.
    ScsiOutcome execute(Handle handle, const ScsiRequest& request, Buf data,
                        unsigned timeout_s) override;
    int invalid_parameter() const override { return ERROR_INVALID_PARAMETER; }

  private:
    std::shared_ptr<DeviceIo> io_;
};

}  // namespace ssd::windows
