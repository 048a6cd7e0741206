/*
 * Implements the Linux device module entirely through the kernel boundary, mostly by reading and
 * writing sysfs files. A name resolves to a sysfs node, and the node's kind, then its SCSI
 * device's ATA port, vendor and model text and USB parent decide the bus type. Disk and port lists
 * come from /sys/class/nvme and /sys/block, sorted into kernel numbering order, with Cypress
 * bridges appended from the shared UsbHandles. Handles for usbfs names go to UsbHandles and all
 * others to the kernel's open and close. Each call builds its own Sysfs view, so nothing is cached
 * between calls.
 */
#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <climits>

#include "disk/calls/errors.hpp"
#include "disk/platform/linux/linux_platform.hpp"
#include "disk/platform/linux/sysfs.hpp"
#include "disk/platform/linux/system_disk.hpp"

namespace ssd::linux_platform {

namespace {

// Casting to unsigned char keeps toupper defined for bytes above 127.
std::string upper(std::string s) {
    for (auto& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

bool is_bridge_usb(const UsbParent& usb) {
    return is_asm236x_usb_id({usb.vendor_id, usb.product_id});
}

// The bus of a SCSI disk or SCSI generic node.
std::string scsi_bus(Sysfs& sysfs, const SysfsNode& node) {
    // A node with no SCSI device parent falls back to plain SCSI.
    const auto device = sysfs.scsi_device(node);
    if (!device) return bus::SCSI;
    // A disk on an ATA port is no USB bridge, whatever its model says: the SATA family's
    // service images name themselves "ORVANTIS ...", which holds the bridge's model text.
    if (sysfs.on_ata_port(*device)) return bus::SATA;
    // Vendor and model are joined with a space and upper-cased, so the match ignores letter case;
    // a missing attribute counts as empty text.
    const std::string text = upper(sysfs.attr(*device + "/vendor").value_or("") + " " +
                                   sysfs.attr(*device + "/model").value_or(""));
    // The text test comes before the USB ids, so a disk whose text names the bridge is ASM236X
    // even without a USB parent.
    if (names_asm236x(text)) return bus::ASM236X;
    if (const auto usb = sysfs.usb_parent(*device))
        return is_bridge_usb(*usb) ? bus::ASM236X : bus::USB;
    return bus::SCSI;
}

// A SCSI disk that the kernel's storage driver made for a Cypress bridge.
bool behind_cypress_bridge(Sysfs& sysfs, const std::string& block) {
    // Only the block name is known here, so the node is built by hand from the resolved /sys/block
    // link.
    const auto path = sysfs.kernel().real_path("/sys/block/" + block);
    if (!path) return false;
    const auto device = sysfs.scsi_device(SysfsNode{NodeKind::ScsiDisk, block, *path});
    if (!device) return false;
    const auto usb = sysfs.usb_parent(*device);
    // No path, SCSI device or USB parent gives false; only a USB parent with a Cypress bridge's
    // ids gives true.
    return usb && is_cypress_usb_id({usb->vendor_id, usb->product_id});
}

std::string bus_of(Sysfs& sysfs, const SysfsNode& node) {
    // Both NVMe kinds answer at once; both SCSI kinds leave the switch and take the SCSI checks.
    switch (node.kind) {
        case NodeKind::NvmeController:
        case NodeKind::NvmeNamespace:
            return bus::NVME;
        case NodeKind::ScsiDisk:
        case NodeKind::ScsiGeneric:
            break;
    }
    return scsi_bus(sysfs, node);
}

// PCI addresses read domain:bus:device.function, e.g. 0000:00:02.0.
bool is_pci_address(const std::string& s) {
    const auto hex = [&](std::size_t i) {
        return std::isxdigit(static_cast<unsigned char>(s[i])) != 0;
    };
    // Twelve characters is the shortest accepted form, so the domain needs at least four hex
    // digits. Example "0000:00:02.0": size 12, t = 4, s[4] and s[7] are ':', s[10] is '.', s[11]
    // is '0' (the function must be 0 to 7), and "0000" is all hex.
    if (s.size() < 12) return false;
    const std::size_t t = s.size() - 8;  // the tail ":bb:dd.f"
    if (s[t] != ':' || s[t + 3] != ':' || s[t + 6] != '.' || s[t + 7] < '0' || s[t + 7] > '7')
        return false;
    for (std::size_t i = 0; i < t; ++i)
        if (!hex(i)) return false;
    return hex(t + 1) && hex(t + 2) && hex(t + 4) && hex(t + 5);
}

// Kernel numbering order: nvme2 before nvme10, sdz before sdaa.
void sort_kernel_names(std::vector<std::string>& names) {
    // Shorter names sort first and equal lengths compare as text: nvme2 has 5 characters against
    // nvme10's 6, and sdz has 3 against sdaa's 4.
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
}

std::vector<std::string> scsi_disk_names(linux_kernel::Kernel& k) {
    std::vector<std::string> out;
    for (const auto& b : k.list_dir("/sys/block"))
        if (name_matches(b, "sd@")) out.push_back(b);
    sort_kernel_names(out);
    return out;
}

}  // namespace

// kernel_ is declared before usb_, so it is already set when a missing UsbHandles is made over it
// here.
LinuxDeviceModule::LinuxDeviceModule(std::shared_ptr<linux_kernel::Kernel> kernel,
                                     std::shared_ptr<UsbHandles> usb)
    : kernel_(std::move(kernel)),
      usb_(usb ? std::move(usb) : std::make_shared<UsbHandles>(kernel_)) {}

Handle LinuxDeviceModule::open_device(const std::string& name) {
    // A usbfs name goes to the USB handles; any other name opens read-write, and a negative kernel
    // result is returned as the handle.
    if (parse_usbfs_name(name)) return usb_->open(name);
    return kernel_->open(name, O_RDWR);
}

int LinuxDeviceModule::close_device(Handle handle) {
    // USB handles are checked first; any other handle must fit an int descriptor, and every kernel
    // error collapses to -1.
    if (usb_->owns(handle)) return usb_->close(handle);
    if (handle < 0 || handle > INT_MAX) return -1;
    return kernel_->close(static_cast<int>(handle)) == 0 ? 0 : -1;
}

int LinuxDeviceModule::scan_device(const std::string& port) {
    Sysfs sysfs(*kernel_);
    bool any = false, failed = false;
    for (const auto& ctrl : kernel_->list_dir("/sys/class/nvme")) {
        const std::string dir = "/sys/class/nvme/" + ctrl;
        // A controller whose address attribute is missing never equals a named port.
        if (port != "*" && sysfs.attr(dir + "/address") != port) continue;
        any = true;
        // A failed write marks failure, but the loop still rescans the remaining controllers.
        if (kernel_->write_file(dir + "/rescan_controller", "1") != 0) failed = true;
    }
    for (const auto& host : kernel_->list_dir("/sys/class/scsi_host")) {
        if (port != "*" && port != host) continue;
        any = true;
        // "- - -" asks the host to scan every channel, target and LUN.
        if (kernel_->write_file("/sys/class/scsi_host/" + host + "/scan", "- - -") != 0)
            failed = true;
    }
    // The PCI rescan runs only when no controller or host matched the port.
    if (!any && is_pci_address(port)) {
        // The controller of that address is gone (a native drive that reset can leave the
        // bus); a PCI rescan lets it come back. Existing devices are left as they are.
        any = true;
        if (kernel_->write_file("/sys/bus/pci/rescan", "1") != 0) failed = true;
    }
    // Fails when any write failed or when a named port matched nothing; "*" with nothing to scan
    // still returns 0.
    return (failed || (!any && port != "*")) ? -1 : 0;
}

std::optional<std::string> LinuxDeviceModule::query_bus_type(const std::string& name,
                                                             std::optional<Handle> handle) {
    // Cypress bridges are checked by name through the USB handles before sysfs is consulted.
    if (usb_->is_cypress_bridge(name)) return bus::CYPRESS;
    Sysfs sysfs(*kernel_);
    const auto node = sysfs.resolve(name);
    if (!node) return handle ? std::optional<std::string>("Unknown") : std::nullopt;
    return bus_of(sysfs, *node);
}

std::vector<std::string> LinuxDeviceModule::list_disks() {
    Sysfs sysfs(*kernel_);
    // The system disks are read once and compared below against each candidate's /dev path.
    const auto system = system_disks(sysfs);
    std::vector<std::string> controllers;
    for (const auto& c : kernel_->list_dir("/sys/class/nvme"))
        if (name_matches(c, "nvme#")) controllers.push_back(c);
    sort_kernel_names(controllers);
    std::vector<std::string> scsi;
    for (const auto& n : scsi_disk_names(*kernel_))
        if (!behind_cypress_bridge(sysfs, n)) scsi.push_back(n);
    std::vector<std::string> out;
    // Controllers come first, then SCSI disks, each group already in kernel order.
    for (const auto& group : {controllers, scsi})
        for (const auto& n : group) {
            const std::string dev = "/dev/" + n;
            if (std::find(system.begin(), system.end(), dev) == system.end()) out.push_back(dev);
        }
    // Cypress bridges are appended last, without the system disk filter.
    for (auto& bridge : usb_->cypress_bridges())
        out.push_back(std::move(bridge));
    return out;
}

std::vector<std::string> LinuxDeviceModule::list_ports() {
    Sysfs sysfs(*kernel_);
    std::vector<std::string> out;
    for (const auto& name : scsi_disk_names(*kernel_)) {
        const auto path = kernel_->real_path("/sys/block/" + name);
        if (!path) continue;
        // Only SCSI disks classed ASM236X are listed, so SCSI generic nodes never appear here.
        if (scsi_bus(sysfs, SysfsNode{NodeKind::ScsiDisk, name, *path}) == bus::ASM236X)
            out.push_back("/dev/" + name);
    }
    for (auto& bridge : usb_->cypress_bridges())
        out.push_back(std::move(bridge));
    return out;
}

std::string LinuxDeviceModule::get_disk_drive_number() {
    Sysfs sysfs(*kernel_);
    const auto disks = system_disks(sysfs);
    if (disks.empty())
        throw report_tool_error("no disk holds the running system's root file system");
    // With several system disks, the first one system_disks returned is used.
    return disks.front();
}

std::string LinuxDeviceModule::get_main_board_id() {
    auto serial = Sysfs(*kernel_).attr("/sys/class/dmi/id/board_serial");
    // A missing or unreadable attribute throws instead of returning an empty id.
    if (!serial) throw report_tool_error("main board serial number is not readable");
    return *serial;
}

std::optional<int> LinuxDeviceModule::remove_device() {
    return -1;
}

std::optional<bool> LinuxDeviceModule::on_battery_power() {
    const std::string folder = "/sys/class/power_supply";
    const std::string root = folder + "/";
    Sysfs sysfs(*kernel_);
    std::optional<bool> battery;
    // Example: AC (Mains, online "0") then BAT0 (Battery, "Discharging") gives false then true, so
    // true; if AC reads online "1" the call returns false at once, wherever it stands in the list.
    for (const std::string& name : kernel_->list_dir(folder)) {
        const auto type = sysfs.attr(root + name + "/type");
        if (!type) continue;
        if (*type == "Mains" || *type == "USB") {
            if (sysfs.attr(root + name + "/online") == "1") return false;
            // An offline mains or USB supply turns an unknown answer into false but keeps a true
            // set by an earlier battery.
            battery = battery.value_or(false);
        } else if (*type == "Battery") {
            // Once a battery reads exactly "Discharging" the answer stays true; any other battery
            // status gives false if nothing was set.
            battery = battery.value_or(false) || sysfs.attr(root + name + "/status") ==
                                                     std::optional<std::string>("Discharging");
        }
    }
    return battery;
}

}  // namespace ssd::linux_platform
