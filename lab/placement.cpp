/*
 * Works out the names each lab drive shows under Linux and Windows, and where a drive reappears
 * after it drops off the bus. place_drives makes two passes over the specs. The first checks ids
 * and claims every name a spec gives, throwing on a malformed or duplicate one. The second visits
 * the system disk first and then the rest in order: it fills each gap with the lowest free number,
 * counts SCSI hosts, ATA ports, USB ports and NVMe PCI buses, then lets place_windows fill the
 * Windows strings. check_relocations tests a scenario's return names against those placements, and
 * relocated_placement derives a drive's new placement from every drive's current one in a LabCore.
 */
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <set>
#include <stdexcept>

#include "lab/lab_core.hpp"

namespace ssd::lab {

namespace {

// Disks the kernels show as SCSI disks (/dev/sdX, \\.\PHYSICALDRIVE<n> behind a SCSI port).
bool is_scsi(Attach a) {
    // So asm236x, usb, sata, scsi and ide drives all take sd and sg names; only native NVMe and
    // the Cypress bridge do not.
    return a != Attach::nvme && a != Attach::cypress;
}

// The three attaches that get a USB port and a usbfs address in place_drives, though only the
// Cypress bridge is named by that address.
bool on_usb(Attach a) {
    return a == Attach::usb || a == Attach::asm236x || a == Attach::cypress;
}

// The lab's USB devices sit on bus 2; address 1 is its root hub.
constexpr int kUsbBus = 2;
// Usable addresses run from 2 to 127, which is 126 in all; next_free_address wraps within this
// range.
constexpr int kFirstUsbAddress = 2;
constexpr int kLastUsbAddress = 127;
// Must match what usbfs_name prints for kUsbBus with %03d, or usbfs_address would reject every
// generated name.
const std::string kUsbfsDir = "/dev/bus/usb/002/";

// The address of a usbfs node on the lab's bus ("/dev/bus/usb/002/005" is 5), or -1.
int usbfs_address(const std::string& name) {
    // Exactly three characters must follow the bus directory, as usbfs_name writes them, so
    // "/dev/bus/usb/002/5" is rejected; 000, 001 and anything above 127 are rejected below.
    if (name.size() != kUsbfsDir.size() + 3 || name.rfind(kUsbfsDir, 0) != 0) return -1;
    int n = 0;
    for (std::size_t i = kUsbfsDir.size(); i < name.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(name[i]))) return -1;
        n = n * 10 + (name[i] - '0');
    }
    return n >= kFirstUsbAddress && n <= kLastUsbAddress ? n : -1;
}

// The inverse of usbfs_address: 5 becomes "/dev/bus/usb/002/005".
std::string usbfs_name(int address) {
    char b[32];
    std::snprintf(b, sizeof b, "/dev/bus/usb/%03d/%03d", kUsbBus, address);
    return b;
}

// The number after `prefix` in `name`, or -1.
int number_after(const std::string& name, const std::string& prefix) {
    // An empty suffix is refused; "/dev/nvme0n1" fails on the 'n', while leading zeros are
    // accepted, so "/dev/nvme01" gives 1.
    if (name.rfind(prefix, 0) != 0 || name.size() == prefix.size()) return -1;
    int n = 0;
    for (std::size_t i = prefix.size(); i < name.size(); ++i) {
        // The bound is tested before the multiply, so n stays at most 1000009 and cannot overflow
        // an int.
        if (!std::isdigit(static_cast<unsigned char>(name[i])) || n > 100000) return -1;
        n = n * 10 + (name[i] - '0');
    }
    return n;
}

// Letters form a bijective base 26 of up to three letters: "a" is 0, "z" is 25, "aa" is 1*26+1-1 =
// 26. A partition such as "/dev/sda1" is refused.
int sd_index_of(const std::string& name) {
    const std::string prefix = "/dev/sd";
    if (name.rfind(prefix, 0) != 0 || name.size() == prefix.size() ||
        name.size() > prefix.size() + 3)
        return -1;
    int n = 0;
    for (std::size_t i = prefix.size(); i < name.size(); ++i) {
        if (name[i] < 'a' || name[i] > 'z') return -1;
        n = n * 26 + (name[i] - 'a' + 1);
    }
    return n - 1;
}

// Takes the lowest non-negative number not yet used and claims it: with {0, 1, 3} used it returns
// 2 and adds 2.
int next_free(std::set<int>& used) {
    int n = 0;
    while (used.count(n))
        ++n;
    used.insert(n);
    return n;
}

// The first free address from `wanted` on, wrapping round past the last one.
int next_free_address(std::set<int>& used, int wanted) {
    for (int i = 0; i <= kLastUsbAddress - kFirstUsbAddress; ++i) {
        const int n = kFirstUsbAddress +
                      (wanted - kFirstUsbAddress + i) % (kLastUsbAddress - kFirstUsbAddress + 1);
        if (used.insert(n).second) return n;
    }
    throw std::invalid_argument("more USB devices than addresses on the bus");
}

// A name given twice in the first pass of place_drives ends here; `what` is only the text of the
// error.
void claim(std::set<int>& used, int n, const std::string& what) {
    if (!used.insert(n).second) throw std::invalid_argument("two drives named " + what);
}

// Upper-cases, turns spaces into underscores and drops trailing underscores: "Lab Disk " gives
// "LAB_DISK".
std::string upper_id(const std::string& s) {
    std::string out;
    for (char c : s) {
        const auto u = static_cast<unsigned char>(c);
        out += c == ' ' ? '_' : static_cast<char>(std::toupper(u));
    }
    while (!out.empty() && out.back() == '_')
        out.pop_back();
    return out;
}

// Strips only spaces, not other whitespace; a text made only of spaces gives "".
std::string trimmed(const std::string& s) {
    const auto b = s.find_first_not_of(' ');
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

// Each field given in windows_names wins; an empty or negative one is derived from the attach. An
// asm236x bridge counts as USB storage only under the usb-storage driver; under uas it shows as
// SCSI.
void place_windows(const DriveSpec& d, std::size_t i, Placement& p) {
    const auto& w = d.windows_names;
    const auto& s = d.scsi;
    const bool usb_storage =
        d.attach == Attach::usb || (d.attach == Attach::asm236x && d.usb.driver == "usb-storage");
    p.interface_type = w.interface_type;
    if (p.interface_type.empty()) {
        switch (d.attach) {
            case Attach::sata:
            case Attach::ide:
                p.interface_type = "IDE";
                break;
            case Attach::usb:
                p.interface_type = "USB";
                break;
            case Attach::cypress:
                break;  // no disk: the CyUSB driver serves the bridge itself
            default:
                // Reached by nvme, scsi and asm236x: native NVMe shows as SCSI, since usb_storage
                // is false for it.
                p.interface_type = usb_storage ? "USB" : "SCSI";
                break;
        }
    }
    // Any value from 0 on overrides the per-attach number chosen below.
    if (w.adapter_bus_type >= 0) {
        p.adapter_bus_type = static_cast<std::uint8_t>(w.adapter_bus_type);
    } else {
        switch (d.attach) {
            case Attach::nvme:
                p.adapter_bus_type = 17;
                break;
            case Attach::asm236x:
            case Attach::usb:
                p.adapter_bus_type = 7;
                break;
            case Attach::sata:
                p.adapter_bus_type = 11;
                break;
            case Attach::ide:
                p.adapter_bus_type = 3;  // BusTypeAta
                break;
            case Attach::scsi:
                p.adapter_bus_type = 1;
                break;
            case Attach::cypress:
                p.adapter_bus_type = 0;
                break;
        }
    }
    // A Cypress bridge gets no model from an identity and no disk: its PnP id is
    // "USB\VID_xxxx&PID_xxxx\" plus the upper-cased serial, four upper-case hex digits each, and
    // placement stops here.
    if (d.attach == Attach::cypress) {
        // The Win32_USBControllerDevice row of the CyUSB device: its name, and the USB device
        // id that its interface path is built from.
        p.wmi_model = w.model.empty() ? "Cypress USB Card" : w.model;
        p.pnp_device_id = w.pnp_device_id;
        if (p.pnp_device_id.empty()) {
            char ids[32];
            std::snprintf(ids, sizeof ids, "VID_%04X&PID_%04X", d.usb.vendor_id, d.usb.product_id);
            p.pnp_device_id = std::string("USB\\") + ids + "\\" + upper_id(d.usb.serial);
        }
        return;
    }
    p.wmi_model = w.model;
    // NVMe takes its Identify model, sata and ide the ATA model (the SCSI product if no ATA spec
    // is set), and every other attach vendor and product with a suffix by usb_storage.
    if (p.wmi_model.empty()) {
        if (d.attach == Attach::nvme)
            p.wmi_model = trimmed(d.identity.model);
        else if (d.attach == Attach::sata || d.attach == Attach::ide)
            p.wmi_model = trimmed(d.ata ? d.ata->model : s.product);
        else
            p.wmi_model = trimmed(s.vendor) + " " + trimmed(s.product) +
                          (usb_storage ? " USB Device" : " SCSI Disk Device");
    }
    p.pnp_device_id = w.pnp_device_id;
    // Built as "<SCSI or USBSTOR>\DISK&VEN_..&PROD_..&REV_..\<instance>", with vendor "NVME" for
    // native NVMe. USB-borne disks use their serial plus "&0" as the instance; others use the
    // drive index, so index 2 gives "4&1A2B3C02&0&000002".
    if (p.pnp_device_id.empty()) {
        const bool nvme = d.attach == Attach::nvme;
        const std::string vendor = nvme ? "NVME" : upper_id(s.vendor);
        const std::string product = upper_id(nvme ? d.identity.model : s.product);
        const std::string rev = upper_id(nvme ? d.identity.firmware_rev : s.revision);
        char instance[32];
        std::snprintf(instance, sizeof instance, "4&%08X&0&%06zu", 0x1A2B3C00u + unsigned(i), i);
        const bool on_usb = d.attach == Attach::usb || d.attach == Attach::asm236x;
        p.pnp_device_id = std::string(usb_storage ? "USBSTOR" : "SCSI") + "\\DISK&VEN_" + vendor +
                          "&PROD_" + product + "&REV_" + rev + "\\" +
                          (on_usb ? upper_id(d.usb.serial) + "&0" : std::string(instance));
    }
}

}  // namespace

// Backslashes become '#', then the "\\?\" prefix and the interface GUID are added:
// "USB\VID_..&PID_..\SER" becomes "\\?\USB#VID_..&PID_..#SER#{...}".
std::string cyusb_interface_path(const std::string& usb_device_id) {
    std::string id = usb_device_id;
    std::replace(id.begin(), id.end(), '\\', '#');
    return "\\\\?\\" + id + "#{ae18aa60-7f6a-11d4-97dd-00010229b959}";
}

// A Cypress bridge is opened by its interface path, built from the PnP id that place_windows set;
// every other drive is opened by its disk number.
std::string windows_device_name(const DriveSpec& drive, const Placement& placement) {
    if (drive.attach == Attach::cypress) return cyusb_interface_path(placement.pnp_device_id);
    return "\\\\.\\PHYSICALDRIVE" + std::to_string(placement.disk);
}

// The inverse of sd_index_of: 26 runs n = 27 to 'a', then n = 1 to 'a', giving "sdaa"; 0 gives
// "sda".
std::string sd_name(int index) {
    std::string letters;
    for (int n = index + 1; n > 0; n = (n - 1) / 26)
        letters.insert(letters.begin(), static_cast<char>('a' + (n - 1) % 26));
    return "sd" + letters;
}

std::vector<Placement> place_drives(const std::vector<DriveSpec>& drives) {
    std::vector<Placement> out(drives.size());
    std::set<int> nvme_used, sd_used, sg_used, disk_used, usb_used;
    // Ids must be unique across the scenario, and this is checked before any default name is
    // given.
    std::set<std::string> ids;

    // Explicit names first, so that the defaults fill the gaps.
    for (std::size_t i = 0; i < drives.size(); ++i) {
        const auto& d = drives[i];
        auto& p = out[i];
        if (!ids.insert(d.id).second) throw std::invalid_argument("two drives with id " + d.id);
        const auto& node = d.linux_names.node;
        if (!node.empty()) {
            // How a node is read depends on the attach: a usbfs node for the bridge, an sd name
            // for SCSI-kind disks, "/dev/nvmeN" otherwise.
            if (d.attach == Attach::cypress) {
                p.usb_address = usbfs_address(node);
                if (p.usb_address < 0)
                    throw std::invalid_argument(
                        "not a usbfs node on bus 002 (/dev/bus/usb/002/NNN): " + node);
                claim(usb_used, p.usb_address, node);
            } else if (is_scsi(d.attach)) {
                p.sd_index = sd_index_of(node);
                if (p.sd_index < 0) throw std::invalid_argument("not a SCSI disk name: " + node);
                claim(sd_used, p.sd_index, node);
            } else {
                p.nvme_index = number_after(node, "/dev/nvme");
                if (p.nvme_index < 0)
                    throw std::invalid_argument("not an NVMe controller name: " + node);
                claim(nvme_used, p.nvme_index, node);
            }
        }
        if (!d.linux_names.sg.empty()) {
            if (!is_scsi(d.attach))
                throw std::invalid_argument(d.attach == Attach::cypress
                                                ? "a Cypress bridge has no sg node"
                                                : "an NVMe drive has no sg node");
            p.sg_index = number_after(d.linux_names.sg, "/dev/sg");
            if (p.sg_index < 0) throw std::invalid_argument("not an sg name: " + d.linux_names.sg);
            claim(sg_used, p.sg_index, d.linux_names.sg);
        }
        // A Cypress bridge is refused a disk number here, and place_drives never assigns it one.
        if (d.attach == Attach::cypress && d.windows_names.disk >= 0)
            throw std::invalid_argument("drive " + d.id +
                                        ": a Cypress bridge is no disk (it has no disk number)");
        if (d.windows_names.disk >= 0) {
            p.disk = d.windows_names.disk;
            claim(disk_used, p.disk, "PHYSICALDRIVE" + std::to_string(p.disk));
        }
    }
    // The system disk takes the first free names, then the others in order.
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < drives.size(); ++i)
        if (drives[i].system_disk) order.push_back(i);
    // At most one system disk. Because it is visited first, it takes the lowest free sd, sg, nvme
    // and disk numbers, SCSI host 0 and USB port 1.
    if (order.size() > 1) throw std::invalid_argument("more than one system disk");
    for (std::size_t i = 0; i < drives.size(); ++i)
        if (!drives[i].system_disk) order.push_back(i);

    // SCSI hosts count from 0, ATA and USB ports from 1; nvme_ordinal numbers the PCI buses of
    // NVMe controllers.
    int nvme_ordinal = 0, host = 0, ata = 1, usb = 1;
    for (std::size_t i : order) {
        const auto& d = drives[i];
        auto& p = out[i];
        if (on_usb(d.attach)) {
            p.usb_port = usb++;
            // The default address is the port plus one, so the first USB device wants address 2,
            // the first after the root hub; an address already claimed pushes it to the next free
            // one.
            if (p.usb_address < 0) p.usb_address = next_free_address(usb_used, p.usb_port + 1);
        }
        if (d.attach == Attach::cypress) {
            p.node = usbfs_name(p.usb_address);
        } else if (is_scsi(d.attach)) {
            if (p.sd_index < 0) p.sd_index = next_free(sd_used);
            if (p.sg_index < 0) p.sg_index = next_free(sg_used);
            p.node = "/dev/" + sd_name(p.sd_index);
            // Every SCSI-kind drive takes a new host, but only sata and ide drives take an ATA
            // port.
            p.scsi_host = host++;
            if (d.attach == Attach::sata || d.attach == Attach::ide) p.ata_port = ata++;
        } else {
            if (p.nvme_index < 0) p.nvme_index = next_free(nvme_used);
            p.node = "/dev/nvme" + std::to_string(p.nvme_index);
            p.pci_address = d.linux_names.pci_address;
            if (p.pci_address.empty()) {
                char pci[32];
                // The first NVMe controller gets bus 1, "0000:01:00.0"; the ordinal also advances
                // for controllers with a given address, so the bus follows their position among
                // NVMe drives.
                std::snprintf(pci, sizeof pci, "0000:%02x:00.0", 1 + nvme_ordinal);
                p.pci_address = pci;
            }
            ++nvme_ordinal;
        }
        // Disk numbers that are not given fill the gaps left by explicit ones: with PHYSICALDRIVE0
        // claimed, the first default is 1.
        if (p.disk < 0 && d.attach != Attach::cypress) p.disk = next_free(disk_used);
        place_windows(d, i, p);
    }
    return out;
}

}  // namespace ssd::lab

namespace ssd::lab {

// A drive may come back under its own current name; only the placed names of the other drives are
// compared, not their return names.
void check_relocations(const std::vector<DriveSpec>& drives,
                       const std::vector<Placement>& placements) {
    for (std::size_t i = 0; i < drives.size(); ++i) {
        const auto& r = drives[i].relocation;
        const bool scsi = is_scsi(drives[i].attach);
        const bool cypress = drives[i].attach == Attach::cypress;
        if (cypress && r.windows_disk >= 0)
            throw std::invalid_argument("drive " + drives[i].id +
                                        ": a Cypress bridge comes back as no disk");
        if (!cypress && !r.windows_device_id.empty())
            throw std::invalid_argument("drive " + drives[i].id +
                                        ": only a Cypress bridge comes back under a device id");
        if (!r.linux_node.empty()) {
            const int n = cypress ? usbfs_address(r.linux_node)
                          : scsi  ? sd_index_of(r.linux_node)
                                  : number_after(r.linux_node, "/dev/nvme");
            if (n < 0)
                throw std::invalid_argument("drive " + drives[i].id + " cannot come back as " +
                                            r.linux_node);
            for (std::size_t j = 0; j < drives.size(); ++j)
                if (j != i && placements[j].node == r.linux_node)
                    throw std::invalid_argument("drive " + drives[i].id + " would come back as " +
                                                r.linux_node + ", the name of drive " +
                                                drives[j].id);
        }
        if (r.windows_disk >= 0)
            for (std::size_t j = 0; j < drives.size(); ++j)
                if (j != i && placements[j].disk == r.windows_disk)
                    throw std::invalid_argument(
                        "drive " + drives[i].id + " would come back as disk " +
                        std::to_string(r.windows_disk) + ", the disk of drive " + drives[j].id);
    }
}

// Starts from the drive's current placement and changes only what coming back alters; fields not
// named in the relocation keep their values.
Placement relocated_placement(const LabCore& core, std::size_t index) {
    const LabDrive& d = *core.drives[index];
    const auto& r = d.spec().relocation;
    Placement p = d.placement();
    if (d.spec().attach == Attach::cypress) {
        // A device that enumerates again gets the kernel's next address.
        int last = p.usb_address;
        std::set<int> used;
        for (std::size_t j = 0; j < core.drives.size(); ++j) {
            const Placement& o = core.drives[j]->placement();
            last = std::max(last, o.usb_address);
            if (j != index && o.usb_address >= 0) used.insert(o.usb_address);
        }
        // A given node is taken as it stands; otherwise the next free address wraps past 127 to 2.
        p.usb_address =
            r.linux_node.empty() ? next_free_address(used, last + 1) : usbfs_address(r.linux_node);
        p.node = usbfs_name(p.usb_address);
        if (!r.windows_device_id.empty()) p.pnp_device_id = r.windows_device_id;
        return p;
    }
    // The index is parsed from the given node and the node is then rebuilt from it, for SCSI disks
    // via sd_name.
    if (!r.linux_node.empty()) {
        if (is_scsi(d.spec().attach)) {
            p.sd_index = sd_index_of(r.linux_node);
            p.node = "/dev/" + sd_name(p.sd_index);
        } else {
            p.nvme_index = number_after(r.linux_node, "/dev/nvme");
            p.node = "/dev/nvme" + std::to_string(p.nvme_index);
        }
    }
    if (is_scsi(d.spec().attach)) {
        // A device that comes back is a new SCSI host with the lowest free sg node.
        std::set<int> sg_used;
        int host = -1;
        for (std::size_t j = 0; j < core.drives.size(); ++j) {
            const Placement& o = core.drives[j]->placement();
            host = std::max(host, o.scsi_host);
            if (j != index) sg_used.insert(o.sg_index);
        }
        // The drive's own host is part of the maximum, so the new host is always above every
        // current one: hosts 0 and 1 give 2.
        p.scsi_host = host + 1;
        // The sg node changes only with a new Linux node; with sg 0 and 2 held by others it
        // becomes 1, which may be its old one.
        if (!r.linux_node.empty()) p.sg_index = next_free(sg_used);
    }
    // Only a given disk number replaces the old one; the Cypress branch has already returned, so a
    // bridge never reaches this.
    if (r.windows_disk >= 0) p.disk = r.windows_disk;
    return p;
}

}  // namespace ssd::lab
