/*
 * Finds the whole disks behind the root file system. root_mount takes the last "/" entry from
 * /proc/self/mountinfo, falling back to /proc/mounts if that yields none. root_block_device turns
 * its device number or source path into a sysfs block directory. collect_disks climbs from a
 * partition to its disk and descends through the slaves of mapped or RAID devices. It names each
 * leaf as a /dev path, with an NVMe namespace replaced by its controllers.
 */
#include "disk/platform/linux/system_disk.hpp"

#include <algorithm>
#include <sstream>

namespace ssd::linux_platform {

namespace {

struct RootMount {
    std::string device_number;  // "M:m" of the file system, or empty
    std::string source;         // the mount source, e.g. /dev/sda2
};

std::vector<std::string> split_fields(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    // Splitting on white space drops empty fields; blanks inside a field arrive escaped and
    // unescape restores them.
    for (std::string f; in >> f;)
        out.push_back(f);
    return out;
}

// Mount tables escape blanks and backslashes as \ooo.
std::string unescape(const std::string& s) {
    const auto oct = [](char c) { return c >= '0' && c <= '7'; };
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Only a backslash with three octal digits is decoded, e.g. "\040" gives 4*8 = 32, a
        // space; any other backslash is kept.
        if (s[i] == '\\' && i + 3 < s.size() && oct(s[i + 1]) && oct(s[i + 2]) && oct(s[i + 3])) {
            out +=
                static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

// The last mount on "/" wins: it is the one the process sees.
std::optional<RootMount> root_mount(linux_kernel::Kernel& k) {
    std::optional<RootMount> root;
    if (auto info = k.read_file("/proc/self/mountinfo")) {
        std::istringstream in(*info);
        for (std::string line; std::getline(in, line);) {
            // id parent M:m root mount-point options [optional...] - fstype source super
            const auto f = split_fields(line);
            // Field 4 is the mount point; only entries on "/" count.
            if (f.size() < 5 || f[4] != "/") continue;
            // The optional fields vary in number, so the source is found after the "-" separator:
            // fstype comes next, then the source.
            const auto sep = std::find(f.begin() + 5, f.end(), "-");
            RootMount r;
            r.device_number = f[2];
            // The separator, fstype and source must all be present; otherwise the source stays
            // empty and only the number is kept.
            if (sep != f.end() && f.end() - sep >= 3) r.source = unescape(*(sep + 2));
            root = r;
        }
        // /proc/mounts is read only when mountinfo is unreadable or has no root entry.
        if (root) return root;
    }
    if (auto mounts = k.read_file("/proc/mounts")) {
        std::istringstream in(*mounts);
        for (std::string line; std::getline(in, line);) {
            const auto f = split_fields(line);
            if (f.size() < 2 || unescape(f[1]) != "/") continue;
            // /proc/mounts has no device number, so only the source is kept.
            root = RootMount{"", unescape(f[0])};
        }
    }
    return root;
}

// The sysfs directory of the root file system's block device.
std::optional<std::string> root_block_device(Sysfs& sysfs, const RootMount& root) {
    auto& k = sysfs.kernel();
    // Major 0 is an anonymous device (btrfs, overlay, NFS...): the source may still name one.
    if (!root.device_number.empty() && !root.device_number.starts_with("0:"))
        if (auto p = k.real_path("/sys/dev/block/" + root.device_number)) return p;
    // A source such as a network path or a pseudo name is no device node, so no disk is reported.
    if (!root.source.starts_with("/dev/")) return std::nullopt;
    if (auto n = k.device_number(root.source)) {
        const auto mm = std::to_string(n->first) + ":" + std::to_string(n->second);
        // E.g. source /dev/sda2 with numbers 8:2 resolves through /sys/dev/block/8:2.
        if (auto p = k.real_path("/sys/dev/block/" + mm)) return p;
    }
    const auto real = k.real_path(root.source);
    // Last resort by name, after following a link such as a /dev/mapper entry to its real node
    // name.
    return k.real_path("/sys/class/block/" + base_name(real ? *real : root.source));
}

void collect_disks(Sysfs& sysfs, std::string path, int depth, std::vector<std::string>& out) {
    // Bounds the recursion through stacked slaves at eight levels.
    if (depth > 8) return;
    auto& k = sysfs.kernel();
    // A partition's directory sits inside its disk's.
    if (k.read_file(path + "/partition")) path = parent_path(path);
    auto slaves = k.list_dir(path + "/slaves");
    // A device with slaves (device-mapper, md) is not itself a disk; each underlying device is
    // followed in sorted order.
    if (!slaves.empty()) {
        std::sort(slaves.begin(), slaves.end());
        for (const auto& s : slaves)
            if (auto p = k.real_path(path + "/slaves/" + s))
                collect_disks(sysfs, *p, depth + 1, out);
        return;
    }
    const std::string name = base_name(path);
    std::vector<std::string> names;
    if (name_matches(name, "nvme#n#"))
        names = sysfs.controllers_of_namespace(path);
    else if (!name.empty())
        names = {name};
    for (const auto& n : names) {
        const std::string dev = "/dev/" + n;
        // A disk reached through several slaves is listed once.
        if (std::find(out.begin(), out.end(), dev) == out.end()) out.push_back(dev);
    }
}

}  // namespace

std::vector<std::string> system_disks(Sysfs& sysfs) {
    std::vector<std::string> out;
    const auto root = root_mount(sysfs.kernel());
    if (!root) return out;
    const auto block = root_block_device(sysfs, *root);
    if (!block) return out;
    collect_disks(sysfs, *block, 0, out);
    return out;
}

}  // namespace ssd::linux_platform
