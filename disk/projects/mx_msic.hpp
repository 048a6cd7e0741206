#pragma once
// MxVirgin: the SATA family's classifier of the firmware mode a drive is in. It sends no
// unlock and no lock of its own; its probes are SET FEATURES 03h, which only a virgin drive
// refuses, and the user session's lock command.
#include <memory>
#include <string>

#include "disk/disk_base.hpp"
#include "disk/personality.hpp"

namespace ssd {

class MxVirgin : public VirginPersonality {
  public:
    explicit MxVirgin(std::unique_ptr<DiskBase> base) : base_(std::move(base)) {}
    DiskBase& base() override { return *base_; }

    // "virgin" when the virgin probe says so (no identify is read), else the model-name prefix
    // table in order, then the user-firmware probe, else "Unknown".
    std::string disk_type() override;

    // The user session's lock command: 512 zero bytes.
    void _lock_vendor();
    // True when the drive completes the lock command, false when it refuses it with the
    // device error of code -2; any other failure reaches the caller.
    bool _is_user_disk();
    // True when the drive refuses SET FEATURES 03h with the device error of code -2, false
    // when it completes it. A refusal that did not come from the drive (code -1: the host's
    // ATA translation kept the command, as Linux libata does) is a tool error saying so; any
    // other failure reaches the caller.
    bool _is_virgin_disk();

  private:
    std::unique_ptr<DiskBase> base_;
};

}  // namespace ssd
