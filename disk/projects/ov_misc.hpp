#pragma once
// OvVirgin: the NVMe family's classifier of the firmware mode a drive is in. It sends no
// unlock and no lock of its own; its probe borrows the user session's lock command.
#include <memory>
#include <string>

#include "disk/disk_base.hpp"
#include "disk/personality.hpp"

namespace ssd {

class OvVirgin : public VirginPersonality {
  public:
    explicit OvVirgin(std::unique_ptr<DiskBase> base) : base_(std::move(base)) {}
    DiskBase& base() override { return *base_; }

    // The model-name prefix table in order, then the user-firmware probe, else "Unknown".
    std::string disk_type() override;

    // The user session's lock command: 4096 zero bytes.
    void _lock_vendor();
    // True when the drive completes the lock command, false when it refuses it with the
    // device error of code -2; any other failure reaches the caller.
    bool _is_user_disk();

  private:
    std::unique_ptr<DiskBase> base_;
};

}  // namespace ssd
