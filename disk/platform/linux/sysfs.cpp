/*
 * Maps device nodes to sysfs entries using only the kernel boundary's file reads, path resolution
 * and directory listings. resolve turns a node's major:minor numbers into a canonical sysfs
 * directory and classifies it by its name with name_matches. From that node, nvme_controller and
 * scsi_device reach the NVMe controller or SCSI device. usb_parent and on_ata_port then inspect a
 * device's ancestry to tell how it is attached. Attribute text passes through trim, so comparisons
 * see values without their trailing line feed.
 */
#include "disk/platform/linux/sysfs.hpp"

#include <algorithm>
#include <charconv>

namespace ssd::linux_platform {

// The match is greedy: each # or @ takes the longest run of its class, with no backtracking. So
// "nvme#n#" matches nvme0n1 as nvme, 0, n, 1, while "sd@" rejects sda1 because the digit is left
// over.
bool name_matches(std::string_view name, std::string_view pattern) {
    std::size_t i = 0;
    for (const char p : pattern) {
        if (p == '#' || p == '@') {
            const auto is_class = [p](char c) {
                return p == '#' ? (c >= '0' && c <= '9') : (c >= 'a' && c <= 'z');
            };
            const std::size_t start = i;
            while (i < name.size() && is_class(name[i]))
                ++i;
            if (i == start) return false;
        } else {
            if (i >= name.size() || name[i] != p) return false;
            ++i;
        }
    }
    // The whole name must be used up; one extra trailing character fails the match.
    return i == name.size();
}

std::string trim(const std::string& s) {
    const char* space = " \t\r\n\v\f";
    std::string t = s;
    // sysfs text ends in a line feed; a NUL can follow in some attributes
    while (!t.empty() && t.back() == '\0')
        t.pop_back();
    const auto start = t.find_first_not_of(space);
    // Empty text, or text made only of white space, trims to "".
    if (start == std::string::npos) return "";
    const auto end = t.find_last_not_of(space);
    // For "nvme0\n", start is 0 and end is 4, so substr(0, 5) yields "nvme0".
    return t.substr(start, end - start + 1);
}

std::string base_name(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string parent_path(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return "";
    // "/sys" gives "/", and "nvme0" (no slash) gives "". usb_parent relies on this to end its
    // walk.
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::optional<std::string> Sysfs::attr(const std::string& path) {
    auto text = k_.read_file(path);
    if (!text) return std::nullopt;
    return trim(*text);
}

std::optional<SysfsNode> Sysfs::from_sysfs_path(const std::string& path, bool block) {
    const std::string name = base_name(path);
    if (block) {
        // Block names are sd plus letters (sda, not partition sda1) or an NVMe namespace.
        // Character names are a controller (nvme0) or sg0. Anything else yields nullopt.
        if (name_matches(name, "sd@")) return SysfsNode{NodeKind::ScsiDisk, name, path};
        if (name_matches(name, "nvme#n#")) return SysfsNode{NodeKind::NvmeNamespace, name, path};
    } else {
        if (name_matches(name, "nvme#")) return SysfsNode{NodeKind::NvmeController, name, path};
        if (name_matches(name, "sg#")) return SysfsNode{NodeKind::ScsiGeneric, name, path};
    }
    return std::nullopt;
}

std::optional<SysfsNode> Sysfs::resolve(const std::string& device) {
    // A node is known by its numbers; only a device node has them.
    const auto number = k_.device_number(device);
    if (!number) return std::nullopt;
    // The numbers as sysfs writes them, e.g. "259:0".
    const std::string mm = std::to_string(number->first) + ":" + std::to_string(number->second);
    const auto real = k_.real_path(device);
    // Links such as /dev/disk/by-id entries are followed, so the name compared below is the node's
    // own, e.g. sda.
    const std::string node_name = base_name(real ? *real : device);

    // The same numbers can name a block and a character device; the node's own name tells
    // them apart when both are known kinds.
    std::vector<SysfsNode> found;
    for (const bool block : {true, false}) {
        auto p = k_.real_path(std::string("/sys/dev/") + (block ? "block/" : "char/") + mm);
        if (!p) continue;
        // Only entries whose names classify as a known kind are kept.
        if (auto n = from_sysfs_path(*p, block)) found.push_back(*n);
    }
    if (found.empty()) {
        // No /sys/dev entry: look the node's name up, and accept the entry only when it
        // carries the node's numbers.
        const std::pair<const char*, bool> dirs[] = {{"/sys/block/", true},
                                                     {"/sys/class/nvme/", false},
                                                     {"/sys/class/scsi_generic/", false}};
        for (const auto& [dir, block] : dirs) {
            auto p = k_.real_path(dir + node_name);
            // `dev` is compared as trimmed text, e.g. "8:0", so a same-named entry of another
            // device is rejected.
            if (!p || attr(*p + "/dev") != mm) continue;
            if (auto n = from_sysfs_path(*p, block)) found.push_back(*n);
        }
    }
    if (found.empty()) return std::nullopt;
    // A candidate with the node's own name wins; otherwise the first found, with block tried
    // before char.
    for (const auto& n : found)
        if (n.name == node_name) return n;
    return found.front();
}

std::vector<std::string> Sysfs::controllers_of_namespace(const std::string& namespace_path) {
    // A namespace directly under its controller, e.g. .../nvme0/nvme0n1, has that controller as
    // its parent.
    const std::string parent = base_name(parent_path(namespace_path));
    if (name_matches(parent, "nvme#")) return {parent};
    // A multipath namespace sits under its subsystem; its paths (nvme0c0n1) name the
    // controllers.
    std::vector<std::string> out;
    auto paths = k_.list_dir(namespace_path + "/multipath");
    // Sorting fixes the order, so the first controller is stable; nvme_controller takes the front
    // one.
    std::sort(paths.begin(), paths.end());
    for (const auto& p : paths) {
        if (!name_matches(p, "nvme#c#n#")) continue;
        // The text up to the first 'c' is the controller, e.g. nvme0c1n1 gives nvme0, since "nvme"
        // holds no 'c'.
        std::string ctrl = p.substr(0, p.find('c'));
        if (std::find(out.begin(), out.end(), ctrl) == out.end()) out.push_back(ctrl);
    }
    return out;
}

std::optional<std::string> Sysfs::nvme_controller(const SysfsNode& node) {
    if (node.kind == NodeKind::NvmeController) return node.path;
    if (node.kind != NodeKind::NvmeNamespace) return std::nullopt;
    const auto ctrls = controllers_of_namespace(node.path);
    if (ctrls.empty()) return std::nullopt;
    // Of several paths, the first by sorted name is used, resolved through /sys/class/nvme.
    return k_.real_path("/sys/class/nvme/" + ctrls.front());
}

std::optional<std::string> Sysfs::scsi_device(const SysfsNode& node) {
    if (node.kind != NodeKind::ScsiDisk && node.kind != NodeKind::ScsiGeneric) return std::nullopt;
    return k_.real_path(node.path + "/device");
}

namespace {
std::optional<std::uint16_t> parse_usb_id(const std::optional<std::string>& text) {
    // One to four characters, as IDs are 16-bit hex, e.g. "abcd" gives 0xABCD.
    if (!text || text->empty() || text->size() > 4) return std::nullopt;
    unsigned v = 0;
    const auto* end = text->data() + text->size();
    const auto [ptr, ec] = std::from_chars(text->data(), end, v, 16);
    // Any trailing non-hex character rejects the whole text.
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return static_cast<std::uint16_t>(v);
}
}  // namespace

std::optional<UsbParent> Sysfs::usb_parent(const std::string& path) {
    // The USB device is the nearest ancestor with idVendor (its interface, e.g. 2-1:1.0, has
    // none); PCI devices above it carry `vendor` instead, so the walk finds nothing for them.
    for (std::string p = path; p.size() > 1 && p != "/sys/devices" && p != "/sys";
         p = parent_path(p)) {
        auto vendor = attr(p + "/idVendor");
        if (!vendor) continue;
        UsbParent u;
        u.path = p;
        // An unparsable ID becomes 0 rather than rejecting the device.
        u.vendor_id = parse_usb_id(vendor).value_or(0);
        u.product_id = parse_usb_id(attr(p + "/idProduct")).value_or(0);
        return u;
    }
    return std::nullopt;
}

bool Sysfs::on_ata_port(const std::string& scsi_device_path) {
    std::string host;
    std::size_t start = 0;
    // The path is split on '/'. An ataN component decides at once; otherwise the last hostN seen
    // names the SCSI host whose driver is checked.
    while (start <= scsi_device_path.size()) {
        auto end = scsi_device_path.find('/', start);
        if (end == std::string::npos) end = scsi_device_path.size();
        const std::string part = scsi_device_path.substr(start, end - start);
        if (name_matches(part, "ata#")) return true;
        if (name_matches(part, "host#")) host = part;
        start = end + 1;
    }
    if (host.empty()) return false;
    const auto proc = attr("/sys/class/scsi_host/" + host + "/proc_name");
    if (!proc) return false;
    // The host counts when its driver name is ahci or starts with ata_, sata_ or pata_.
    return *proc == "ahci" || proc->starts_with("ata_") || proc->starts_with("sata_") ||
           proc->starts_with("pata_");
}

}  // namespace ssd::linux_platform
