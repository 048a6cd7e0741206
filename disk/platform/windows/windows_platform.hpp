#pragma once
// The Windows platform module set over the kernel boundary.
#include <memory>

#include "disk/platform/platform.hpp"
#include "disk/platform/windows/device_io.hpp"
#include "disk/platform/windows/line_sink.hpp"

namespace ssd::windows {

// The device module, the NVMe and ASM236X transports, the bridge's device controls, the SAT
// transport over IOCTL_SCSI_PASS_THROUGH_DIRECT (SCSI, USB, SATA), the ATA transport over
// IOCTL_ATA_PASS_THROUGH_DIRECT (IDE), and the Cypress bridge transport and its controls over
// the CyUSB driver (CYPRESS). `print` receives the transports' console messages (standard
// output when empty).
std::shared_ptr<PlatformModules> make_modules(std::shared_ptr<DeviceIo> io,
                                              std::shared_ptr<Services> services,
                                              LineSink print = {});

}  // namespace ssd::windows
