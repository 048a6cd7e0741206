/*
 * Implements the Windows device module: opening and closing handles, rescans, bus identification,
 * disk and port lists, the system disk and the main board serial, all through DeviceIo and
 * Services. The decisions come from the discovery rule functions; this file gathers their inputs
 * from names, WMI, the environment and storage controls. list_disks gets the system disk from
 * get_disk_drive_number, which opens the SystemDrive volume, reads its disk extents and names the
 * first extent's disk, then leaves that disk out of WMI's list. Failures come back as nullopt,
 * empty lists, -1 or exceptions, depending on the member.
 */
#include "disk/platform/windows/device_module.hpp"

#include <cstring>

#include "disk/calls/disk_cmd.hpp"
#include "disk/calls/errors.hpp"
#include "disk/platform/windows/discovery_rules.hpp"
#include "disk/platform/windows/storage_records.hpp"

namespace ssd::windows {

namespace {

constexpr std::uint32_t StorageAdapterProperty = 1;
constexpr std::uint32_t PropertyStandardQuery = 0;
constexpr const char* DISK_DRIVE_CLASS = "win32_DiskDrive";
constexpr const char* USB_CONTROLLER_DEVICE_CLASS = "Win32_USBControllerDevice";
constexpr const char* BASE_BOARD_CLASS = "Win32_BaseBoard";

// A zero-filled byte copy of the record sized exactly sizeof(T), so the control reads and writes
// the record's own layout.
template <typename T>
Bytes record_bytes(const T& record) {
    Bytes b(sizeof(T), 0);
    std::memcpy(b.data(), &record, sizeof(T));
    return b;
}

// Strips the listed ASCII whitespace from both ends: "  AB12 \r\n" gives "AB12", and an empty or
// all-whitespace text gives "".
std::string trimmed(const std::string& s) {
    constexpr const char* space = " \t\r\n\f\v";
    const auto start = s.find_first_not_of(space);
    if (start == std::string::npos) return "";
    return s.substr(start, s.find_last_not_of(space) - start + 1);
}

}  // namespace

// For example ("SystemDrive is not set", 203) reads "SystemDrive is not set (system error 203)".
system_disk_error::system_disk_error(const std::string& what, int code)
    : std::runtime_error(what + " (system error " + std::to_string(code) + ")"), code(code) {}

WinDeviceModule::WinDeviceModule(std::shared_ptr<DeviceIo> io, std::shared_ptr<Services> services)
    : io_(std::move(io)), services_(std::move(services)) {}

// The port is ignored, and any non-zero answer from the rescan becomes -1.
int WinDeviceModule::scan_device(const std::string&) {
    return services_->reenumerate_devices() == 0 ? 0 : -1;
}

Handle WinDeviceModule::open_device(const std::string& name) {
    // A Cypress bridge under its driver is opened for overlapped use: its bulk transfers are
    // waited on with a time-out, which a synchronous handle cannot give.
    if (bus_type_from_name(name) == std::optional<std::string>(bus::CYPRESS))
        return io_->open_device(name, true);
    return io_->open_device(name);
}

Handle WinDeviceModule::open_device_async(const std::string& name) {
    return io_->open_device(name, true);
}

int WinDeviceModule::close_device(Handle handle) {
    return io_->close_device(handle) == 0 ? 0 : -1;
}

std::optional<std::string> WinDeviceModule::query_bus_type(const std::string& name,
                                                           std::optional<Handle> handle) {
    // A name the rules recognise, such as one starting "\\?\USB", never reaches WMI.
    if (auto by_name = bus_type_from_name(name)) return by_name;
    if (auto disks = services_->wmi_query(DISK_DRIVE_CLASS)) {
        if (auto by_wmi = bus_type_from_disk_drives(*disks, name)) return by_wmi;
    }
    // A failed WMI query or an undecided disk falls through to the adapter only when a handle is
    // given.
    if (handle) return get_win_bus_type(*handle);
    return std::nullopt;
}

std::string WinDeviceModule::get_win_bus_type(Handle handle) {
    STORAGE_PROPERTY_QUERY query{};
    query.PropertyId = StorageAdapterProperty;
    query.QueryType = PropertyStandardQuery;
    STORAGE_ADAPTER_DESCRIPTOR descriptor{};
    // The output is a zeroed copy of this descriptor, so its Size field goes out already filled
    // in.
    descriptor.Size = sizeof(descriptor);
    const Bytes input = record_bytes(query);
    Bytes output = record_bytes(descriptor);
    if (io_->ioctl(handle, disk_cmd::IOCTL_STORAGE_QUERY_PROPERTY, input, Buf(output)) != 0)
        return bus_type_from_adapter(std::nullopt);
    // Only the BusType byte is read from the returned descriptor.
    return bus_type_from_adapter(output[offsetof(STORAGE_ADAPTER_DESCRIPTOR, BusType)]);
}

std::string WinDeviceModule::get_system_drive_letter() {
    auto drive = services_->environment("SystemDrive");
    if (!drive) throw system_disk_error("SystemDrive is not set", ERROR_ENVVAR_NOT_FOUND);
    // SystemDrive "C:" gives \\.\C:.
    return "\\\\.\\" + *drive;
}

std::string WinDeviceModule::get_disk_drive_number() {
    const std::string volume = get_system_drive_letter();
    // open_read_only returns minus the error number, so negating it recovers the code for the
    // exception.
    const Handle h = io_->open_read_only(volume);
    if (h < 0)
        throw system_disk_error("cannot open the system volume " + volume, static_cast<int>(-h));
    // Room for one VOLUME_DISK_EXTENTS record; the control takes no input.
    Bytes extents(sizeof(VOLUME_DISK_EXTENTS), 0);
    const int result =
        io_->ioctl(h, disk_cmd::IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, {}, Buf(extents));
    // The handle is closed before the result is checked, so success and failure both release it.
    io_->close_device(h);
    if (result != 0) throw system_disk_error("cannot read the disk extents of " + volume, result);
    // A success without any extent names no disk.
    if (get_le<std::uint32_t>(extents, offsetof(VOLUME_DISK_EXTENTS, NumberOfDiskExtents)) == 0)
        throw system_disk_error("the system volume " + volume + " lies on no disk",
                                ERROR_INVALID_DATA);
    // Only the first extent's DiskNumber is read: disk 0 gives \\.\PHYSICALDRIVE0.
    const auto disk = get_le<std::uint32_t>(
        extents, offsetof(VOLUME_DISK_EXTENTS, Extents) + offsetof(DISK_EXTENT, DiskNumber));
    return "\\\\.\\PHYSICALDRIVE" + std::to_string(disk);
}

std::vector<std::string> WinDeviceModule::list_disks() {
    // The outer handler catches any std::exception from WMI or the rules, as well as from the
    // system disk step.
    try {
        std::optional<std::string> system_disk;
        try {
            system_disk = get_disk_drive_number();
        } catch (const system_disk_error&) {
            // Not knowing the system disk leaves every disk in the list.
        }
        auto disks = services_->wmi_query(DISK_DRIVE_CLASS);
        if (!disks) return {};
        // The system disk is matched against each WMI Name exactly.
        return disks_other_than(*disks, system_disk);
    } catch (const std::exception&) {
        // A waiting caller simply finds nothing on this attempt.
        return {};
    }
}

std::vector<std::string> WinDeviceModule::list_ports() {
    std::vector<std::string> ports;
    auto devices = services_->wmi_query(USB_CONTROLLER_DEVICE_CLASS);
    if (!devices) return ports;
    for (const auto& dependent : *devices) {
        // Dependents that are no bridge are skipped; the others keep WMI's order.
        if (auto path = port_path(dependent)) ports.push_back(*path);
    }
    return ports;
}

std::string WinDeviceModule::get_main_board_id() {
    auto boards = services_->wmi_query(BASE_BOARD_CLASS);
    if (!boards || boards->empty()) throw report_tool_error("no main board reported");
    // When several boards are reported, the last one is used.
    const auto serial = boards->back().find("SerialNumber");
    if (serial == boards->back().end())
        throw report_tool_error("the main board reports no serial number");
    return trimmed(serial->second);
}

std::optional<int> WinDeviceModule::remove_device() {
    return std::nullopt;
}

std::optional<std::map<std::string, std::string>> WinDeviceModule::get_match_table() {
    return std::nullopt;
}

}  // namespace ssd::windows
