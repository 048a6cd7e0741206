/*
 * Keeps the one installed platform module set in a function-local static that platform() reads,
 * install_platform replaces, and PlatformOverride swaps in and restores.
 */
#include "disk/platform/platform.hpp"

#include "disk/calls/errors.hpp"

namespace ssd {

namespace {
std::shared_ptr<PlatformModules>& current() {
    static std::shared_ptr<PlatformModules> p;
    return p;
}
}  // namespace

PlatformModules& platform() {
    if (!current()) throw report_tool_error("no platform module set installed");
    return *current();
}

bool platform_installed() {
    return current() != nullptr;
}

void install_platform(std::shared_ptr<PlatformModules> modules) {
    current() = std::move(modules);
}

// The guard keeps the set that was installed before it, so nested overrides unwind in reverse
// order and the outer set returns last.
PlatformOverride::PlatformOverride(std::shared_ptr<PlatformModules> modules)
    : previous_(current()) {
    current() = std::move(modules);
}

PlatformOverride::~PlatformOverride() {
    current() = std::move(previous_);
}

}  // namespace ssd
