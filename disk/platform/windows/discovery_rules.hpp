#pragma once
// The decision rules of Windows device discovery, as plain functions over what the platform
// answered (names, WMI objects, adapter bus type bytes), so that they hold without Windows.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "disk/platform/windows/device_io.hpp"

namespace ssd::windows {

// Interface classes that complete a bridge's port path.
inline constexpr const char* CYPRESS_INTERFACE_GUID = "{ae18aa60-7f6a-11d4-97dd-00010229b959}";
inline constexpr const char* DISK_INTERFACE_GUID = "{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";

// Bus types the adapter query can give besides the ones a transport serves.
inline constexpr const char* BUS_ISCSI = "ISCSI";
inline constexpr const char* BUS_ATA = "ATA";
inline constexpr const char* BUS_SD = "SD";
inline constexpr const char* BUS_OTHERS = "OTHERS";
inline constexpr const char* BUS_UNKNOWN = "Unknown";

// Rules 1 and 2 of bus identification, from the name alone: a Cypress driver path
// ("\\?\USB...") is CYPRESS; a name that mentions the bridge ("ORVAN", "ASM236X") is ASM236X.
std::optional<std::string> bus_type_from_name(const std::string& name);

// Rule 3, over the win32_DiskDrive objects: the first disk whose Name equals `name` exactly
// and whose InterfaceType is "IDE" (IDE) or whose Model mentions the bridge (ASM236X) decides.
std::optional<std::string> bus_type_from_disk_drives(const std::vector<WmiObject>& disks,
                                                     const std::string& name);

// The adapter's storage bus type byte as a bus type text; nullopt (a failed query) gives
// "Unknown".
std::string bus_type_from_adapter(std::optional<std::uint8_t> bus_type_byte);

// The bridge's port digits: the digits right after the first "PROD_ORVAN", else after the
// first "VEN_ASMT" (possibly none: the empty text). Case-sensitive. nullopt stands for -1,
// neither pattern in the name.
std::optional<std::string> get_usb_port_number(const std::string& name);

// The interface path of one Win32_USBControllerDevice dependent: "\\?\" + its DeviceID with
// every backslash made '#' + the interface class. A "USB Card" is a Cypress bridge; a device
// named "ORVAN" or "ASMT" is a disk behind the ASM236X bridge; anything else is no port.
std::optional<std::string> port_path(const WmiObject& dependent);

// The Name of every win32_DiskDrive object other than the system disk, in WMI's order. Without
// a known system disk every disk is listed.
std::vector<std::string> disks_other_than(const std::vector<WmiObject>& disks,
                                          const std::optional<std::string>& system_disk);

}  // namespace ssd::windows
