/*
 * Builds the Windows platform module set over the real Kernel32 device I/O and system services.
 */
#include "disk/platform/windows/win32/win32_platform.hpp"
#include "disk/platform/windows/windows_platform.hpp"

namespace ssd {

std::shared_ptr<PlatformModules> native_platform() {
    return windows::make_modules(windows::real_device_io(), windows::real_services());
}

}  // namespace ssd
