#pragma once
// The Windows device module: handles, bus identification, rescans, the disk and port lists,
// the system disk and the main board's serial number, over the kernel boundary.
#include <map>
#include <memory>
#include <stdexcept>

#include "disk/platform/platform.hpp"
#include "disk/platform/windows/device_io.hpp"

namespace ssd::windows {

inline constexpr int ERROR_INVALID_DATA = 13;
inline constexpr int ERROR_ENVVAR_NOT_FOUND = 203;

// The disk holding the system volume could not be determined; `code` is the system error
// number of the step that failed.
class system_disk_error : public std::runtime_error {
  public:
    system_disk_error(const std::string& what, int code);
    const int code;
};

class WinDeviceModule : public DeviceModule {
  public:
    WinDeviceModule(std::shared_ptr<DeviceIo> io, std::shared_ptr<Services> services);

    // Re-enumerates the whole device tree, whatever the port. 0, or -1 when refused.
    int scan_device(const std::string& port = "*") override;
    Handle open_device(const std::string& name) override;
    // The same open for overlapped I/O.
    Handle open_device_async(const std::string& name);
    int close_device(Handle handle) override;
    // Name rules, then WMI's win32_DiskDrive, then the adapter of `handle`; nullopt when no
    // rule applies and no handle is given. A failed WMI query decides nothing.
    std::optional<std::string> query_bus_type(const std::string& name,
                                              std::optional<Handle> handle) override;
    // The bus type the storage adapter of `handle` reports; "Unknown" when the query fails.
    std::string get_win_bus_type(Handle handle);
    // "\\.\" + the SystemDrive environment value; system_disk_error when it is not set.
    std::string get_system_drive_letter();
    // "\\.\PHYSICALDRIVE<n>" of the disk holding the system volume; system_disk_error on any
    // failure (volume not opened, control refused, a volume on several disks).
    std::string get_disk_drive_number() override;
    // Every disk but the system disk; every disk when that cannot be determined; empty when
    // WMI fails.
    std::vector<std::string> list_disks() override;
    // The interface paths of the attached Cypress and ASM236X bridges; empty when WMI fails.
    std::vector<std::string> list_ports() override;
    // The SerialNumber of the last board WMI reports, trimmed; throws report_tool_error when
    // there is none.
    std::string get_main_board_id() override;
    // Nothing to do on Windows, and nothing is called.
    std::optional<int> remove_device() override;
    std::optional<bool> on_battery_power() override { return services_->on_battery_power(); }
    // Windows keeps no table from device names to ports.
    std::optional<std::map<std::string, std::string>> get_match_table();

  private:
    std::shared_ptr<DeviceIo> io_;
    std::shared_ptr<Services> services_;
};

}  // namespace ssd::windows
