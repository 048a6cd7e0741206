#pragma once
// What each operating system's platform does differently at the tool's edges: how a user's
// device argument becomes a device name, the help text that says so, and the rules that file
// names follow. One row per system; the platform module set names its row by its `system`.
#include <string>
#include <string_view>

namespace ssd {

struct SystemConventions {
    const char* system;  // "Linux" or "Windows"
    // The help text of the device argument.
    const char* device_help;
    // The device name the user's argument stands for.
    std::string (*device_name)(const std::string& argument);
    // Report file names follow the Windows rules (reserved names and characters).
    bool windows_file_names;
};

// The row of `system`; report_tool_error for a system without one.
const SystemConventions& system_conventions(std::string_view system);

}  // namespace ssd
