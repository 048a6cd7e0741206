#pragma once
// Firmware mode selection: the factories that build a personality for a device name.
#include <memory>
#include <string>

#include "disk/session.hpp"

namespace ssd {

// The user-mode session for the drive: the NVMe family on NVME and ASM236X, the SATA family
// on every other bus. A failure to build the facade reaches the caller unchanged.
std::unique_ptr<UserSession> DiskUser(const std::string& name);

}  // namespace ssd
