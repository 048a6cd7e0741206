#pragma once
// The real Windows kernel boundary: Kernel32 for handles and device controls; WMI, the
// configuration manager and the process environment for discovery. Built for Windows only.
#include <memory>

#include "disk/platform/windows/device_io.hpp"

namespace ssd::windows {

std::shared_ptr<DeviceIo> real_device_io();
std::shared_ptr<Services> real_services();

}  // namespace ssd::windows
