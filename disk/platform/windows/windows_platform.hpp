#pragma once
// The Windows platform module set over the kernel boundary.
#include <memory>

#include "disk/platform/platform.hpp"
#include "disk/platform/windows/device_io.hpp"
#include "disk/platform/windows/line_sink.hpp"

namespace ssd::windows {

// The device module, the NVMe and ASM236X transports and the bridge's device controls. The
// SCSI, ATA and Cypress transports are not part of the set yet, so the transport driver
// refuses those buses as unsupported. `print` receives the transports' console messages
// (standard output when empty).
std::shared_ptr<PlatformModules> make_modules(std::shared_ptr<DeviceIo> io,
                                              std::shared_ptr<Services> services,
                                              LineSink print = {});

}  // namespace ssd::windows
