#pragma once
// The SCSI pass-through primitive on Linux: SG_IO on a disk or SCSI generic node.
#include <memory>

#include "disk/platform/linux/kernel.hpp"
#include "disk/platform/scsi_pass_through.hpp"

namespace ssd::linux_platform {

class LinuxScsiPassThrough : public ScsiPassThrough {
  public:
    explicit LinuxScsiPassThrough(std::shared_ptr<linux_kernel::Kernel> kernel);
    // open(name, O_RDWR).
    Handle open(const std::string& name) override;
    void close(Handle handle) override;
    // The outcome's error:
    //  - EBADF for a handle that is no descriptor; EINVAL for a buffer smaller than the
    //    transfer length. Nothing is sent.
    //  - A failed ioctl gives its error number.
    //  - A command that never completed is a platform error: a time-out (host status
    //    DID_TIME_OUT or driver status DRIVER_TIMEOUT) gives ETIMEDOUT, any other host status
    //    or driver error (driver status bits 2:0) gives EIO. DRIVER_SENSE alone (sense data
    //    present) is no error.
    ScsiOutcome execute(Handle handle, const ScsiRequest& request, Buf data,
                        unsigned timeout_s) override;
    int invalid_parameter() const override;

  private:
    std::shared_ptr<linux_kernel::Kernel> kernel_;
};

}  // namespace ssd::linux_platform
