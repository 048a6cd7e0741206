/*
 * Pure decision functions over names, WMI property maps and the adapter's bus type byte; no
 * platform call is made, so each rule can run on plain data. A property lookup gives null for an
 * absent key, so a missing property makes a rule pass over that object rather than fail. Bus
 * identification offers the name rule, the disk drive rule and the adapter rule, which the device
 * module applies in that order. Port discovery turns USB controller dependents into interface
 * paths, and disk listing filters disk drive objects by Name.
 */
#include "disk/platform/windows/discovery_rules.hpp"

#include <algorithm>

#include "disk/platform/platform.hpp"

namespace ssd::windows {

namespace {

// A plain, case-sensitive substring test.
bool contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

// A bridge mention is decided by names_asm236x, which the name rule and the Model rule both use.
bool names_bridge(const std::string& text) {
    return names_asm236x(text);
}

// Points into the object's map, so the result is valid only while the object lives.
const std::string* property(const WmiObject& object, const char* name) {
    auto it = object.find(name);
    return it == object.end() ? nullptr : &it->second;
}

// The ASCII digits right after the first occurrence of `marker`, or nullopt without one.
std::optional<std::string> digits_after(const std::string& name, const std::string& marker) {
    // "X_PROD_ORVAN12&Y" with marker "PROD_ORVAN" gives "12"; a marker followed by a non-digit
    // gives "".
    const auto at = name.find(marker);
    if (at == std::string::npos) return std::nullopt;
    const auto begin = at + marker.size();
    auto end = begin;
    while (end < name.size() && name[end] >= '0' && name[end] <= '9')
        ++end;
    return name.substr(begin, end - begin);
}

}  // namespace

std::optional<std::string> bus_type_from_name(const std::string& name) {
    if (name.starts_with("\\\\?\\USB")) return bus::CYPRESS;
    if (names_bridge(name)) return bus::ASM236X;
    return std::nullopt;
}

std::optional<std::string> bus_type_from_disk_drives(const std::vector<WmiObject>& disks,
                                                     const std::string& name) {
    // A disk whose Name matches but that is neither IDE nor a bridge model is passed over, so a
    // later object with the same Name can still decide.
    for (const auto& disk : disks) {
        const std::string* disk_name = property(disk, "Name");
        if (!disk_name || *disk_name != name) continue;
        const std::string* interface = property(disk, "InterfaceType");
        // InterfaceType is tested before Model, so a matching IDE disk with a bridge Model is IDE.
        if (interface && *interface == "IDE") return bus::IDE;
        const std::string* model = property(disk, "Model");
        if (model && names_bridge(*model)) return bus::ASM236X;
    }
    return std::nullopt;
}

std::string bus_type_from_adapter(std::optional<std::uint8_t> bus_type_byte) {
    // A failed query gives "Unknown"; a byte with no case gives "OTHERS".
    if (!bus_type_byte) return BUS_UNKNOWN;
    switch (*bus_type_byte) {
        case 17:  // BusTypeNvme
            return bus::NVME;
        case 11:  // BusTypeSata
        case 8:   // BusTypeRAID: chipset RAID drivers report their SATA disks so
            return bus::SATA;
        case 1:  // BusTypeScsi
            return bus::SCSI;
        case 9:  // BusTypeiScsi
            return BUS_ISCSI;
        case 3:  // BusTypeAta
            return BUS_ATA;
        case 12:  // BusTypeSd
            return BUS_SD;
        case 7:  // BusTypeUsb
            return bus::USB;
        default:
            return BUS_OTHERS;
    }
}

std::optional<std::string> get_usb_port_number(const std::string& name) {
    // When "PROD_ORVAN" is present but followed by no digit, "" is returned and "VEN_ASMT" is not
    // tried.
    if (auto digits = digits_after(name, "PROD_ORVAN")) return digits;
    return digits_after(name, "VEN_ASMT");
}

std::optional<std::string> port_path(const WmiObject& dependent) {
    const std::string* name = property(dependent, "Name");
    const std::string* device_id = property(dependent, "DeviceID");
    if (!name || !device_id) return std::nullopt;
    const char* interface_class = nullptr;
    // "USB Card" is tested first, so a name holding both it and "ASMT" gets the Cypress class.
    if (contains(*name, "USB Card"))
        interface_class = CYPRESS_INTERFACE_GUID;
    else if (contains(*name, "ORVAN") || contains(*name, "ASMT"))
        interface_class = DISK_INTERFACE_GUID;
    else
        return std::nullopt;
    std::string path = *device_id;
    // A DeviceID A\B\C becomes \\?\A#B#C# followed by the class GUID.
    std::replace(path.begin(), path.end(), '\\', '#');
    return "\\\\?\\" + path + "#" + interface_class;
}

std::vector<std::string> disks_other_than(const std::vector<WmiObject>& disks,
                                          const std::optional<std::string>& system_disk) {
    std::vector<std::string> names;
    for (const auto& disk : disks) {
        const std::string* name = property(disk, "Name");
        // Objects without a Name are dropped, and duplicate names are kept.
        if (name && (!system_disk || *name != *system_disk)) names.push_back(*name);
    }
    return names;
}

}  // namespace ssd::windows
