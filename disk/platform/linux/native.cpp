/*
 * Builds the native module set over the real kernel.
 */
#include "disk/platform/linux/linux_platform.hpp"

namespace ssd {

std::shared_ptr<PlatformModules> native_platform() {
    return linux_platform::make_modules(linux_kernel::real_kernel());
}

}  // namespace ssd
