/*
 * Keeps the fake tree as four sorted tables keyed by absolute path (files with content, link
 * targets, directories and device nodes), and answers each Kernel call by first resolving the path
 * it is given through the link table. Directories need not be stored: any path that is a prefix of
 * a stored entry counts as present and can be listed. Open descriptors map to resolved node paths.
 * The NVMe admin and SG_IO calls record a copy of each request before the test's responder or
 * scripted queue gives the result. FakeSysfs builds typical sysfs layouts using the same file,
 * link and node setters.
 */
#include "tests/support/fake_kernel.hpp"

#include <cerrno>

namespace ssd::test {

namespace {
// The empty string stands for the root: "/a/b" gives "/a", while "/a" and "" both give "", so ".."
// at the root stays at the root.
std::string parent_of(const std::string& p) {
    const auto slash = p.find_last_of('/');
    return slash == std::string::npos || slash == 0 ? "" : p.substr(0, slash);
}
// Takes the part after the last slash; with no slash, npos + 1 wraps to 0 and the whole string
// comes back.
std::string leaf_of(const std::string& p) {
    return p.substr(p.find_last_of('/') + 1);
}
// The two key_of overloads let one lambda walk both the set of directories and the maps, whose
// elements are pairs.
const std::string& key_of(const std::string& k) {
    return k;
}
template <typename V>
const std::string& key_of(const std::pair<const std::string, V>& kv) {
    return kv.first;
}
}  // namespace

// Each setter overwrites an entry of its own kind at the same path; nothing stops one path from
// sitting in several tables at once.
void FakeKernel::file(const std::string& path, const std::string& content) {
    files_[path] = content;
}
void FakeKernel::link(const std::string& path, const std::string& target) {
    links_[path] = target;
}
void FakeKernel::dir(const std::string& path) {
    dirs_.insert(path);
}
void FakeKernel::node(const std::string& path, unsigned major, unsigned minor) {
    nodes_[path] = {major, minor};
}
// Drops the path from all four tables but leaves the entries below it, so the path still exists
// implicitly while anything lies under it.
void FakeKernel::remove(const std::string& path) {
    files_.erase(path);
    links_.erase(path);
    dirs_.erase(path);
    nodes_.erase(path);
}

// Walks the path one component at a time, building a canonical path in out and replacing it with
// the resolved target whenever the prefix built so far is a link, so links in the middle of a path
// are followed too. Example: with /sys/class/nvme/nvme0 linked to ../../devices/x/nvme0,
// "/sys/class/nvme/nvme0/serial" hits the link after four components,
// "/sys/class/nvme/../../devices/x/nvme0" resolves to "/sys/devices/x/nvme0", and "/serial" is
// appended.
std::string FakeKernel::resolve(const std::string& path, int depth) const {
    // Past 40 nested links the path comes back unresolved, which ends link cycles.
    if (depth > 40) return path;
    std::string out;
    std::size_t start = 0;
    // The <= lets a final empty component through; it is skipped like the empty ones from doubled
    // or trailing slashes.
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string comp = path.substr(start, end - start);
        start = end + 1;
        if (comp.empty() || comp == ".") continue;
        if (comp == "..") {
            out = parent_of(out);
            continue;
        }
        out += "/" + comp;
        if (auto it = links_.find(out); it != links_.end()) {
            const std::string& t = it->second;
            out = resolve(t.starts_with('/') ? t : parent_of(out) + "/" + t, depth + 1);
            // A recursive call returns "/" for the root; clearing it keeps the next component from
            // producing "//name".
            if (out == "/") out.clear();
        }
    }
    return out.empty() ? "/" : out;
}

// A path exists when it is stored exactly as a file, directory or node, or when any entry of the
// four tables, links included, lies below it.
bool FakeKernel::exists(const std::string& p) const {
    if (p == "/") return true;
    if (files_.count(p) || dirs_.count(p) || nodes_.count(p)) return true;
    const std::string prefix = p + "/";
    const auto under = [&](const auto& m) {
        // The keys are sorted, so all keys that start with prefix form one run beginning at
        // lower_bound, and checking its first element is enough.
        auto it = m.lower_bound(prefix);
        return it != m.end() && key_of(*it).compare(0, prefix.size(), prefix) == 0;
    };
    return under(files_) || under(links_) || under(dirs_) || under(nodes_);
}

// Flags are ignored. open_errors is looked up by the path as given, before resolution, while the
// node has to exist at the resolved path.
int FakeKernel::open(const std::string& path, int) {
    const std::string p = resolve(path);
    if (auto it = open_errors.find(path); it != open_errors.end()) return -it->second;
    if (!nodes_.count(p)) return -ENOENT;
    // Descriptors count up from 3 and are never reused; the table keeps the resolved node path.
    open_[next_fd_] = p;
    return next_fd_++;
}

int FakeKernel::close(int fd) {
    // Only an open descriptor can be closed; a second close of the same one gives -EBADF and is
    // not added to closed.
    if (!open_.erase(fd)) return -EBADF;
    closed.push_back(fd);
    return 0;
}

int FakeKernel::nvme_admin(int fd, nvme_admin_cmd& cmd) {
    // A call on an unknown descriptor fails before it is recorded.
    if (!open_.count(fd)) return -EBADF;
    // The request is stored as a copy taken before the responder runs, so changes the responder
    // makes to cmd do not show in nvme_calls.
    nvme_calls.push_back({fd, cmd});
    // A set responder replaces the queue completely; nvme_results is not consumed while on_nvme is
    // set.
    if (on_nvme) return on_nvme(cmd);
    if (nvme_results.empty()) return 0;
    const int r = nvme_results.front();
    nvme_results.pop_front();
    return r;
}

int FakeKernel::sg_io(int fd, sg_io_hdr& hdr) {
    if (!open_.count(fd)) return -EBADF;
    SgCall call{fd, hdr, {}, {}};
    // The command bytes and outgoing data are copied now because hdr only points into the caller's
    // memory, which may change after the call; data read from the device is not recorded.
    if (hdr.cmdp) call.cdb.assign(hdr.cmdp, hdr.cmdp + hdr.cmd_len);
    if (hdr.dxfer_direction == SG_DXFER_TO_DEV && hdr.dxferp) {
        const auto* p = static_cast<const std::uint8_t*>(hdr.dxferp);
        call.out.assign(p, p + hdr.dxfer_len);
    }
    sg_calls.push_back(call);
    if (on_sg) return on_sg(hdr);
    if (sg_results.empty()) return 0;
    const int r = sg_results.front();
    sg_results.pop_front();
    return r;
}

std::optional<std::string> FakeKernel::read_file(const std::string& path) {
    // Only files have content; a directory, a node or a missing path gives nullopt.
    auto it = files_.find(resolve(path));
    if (it == files_.end()) return std::nullopt;
    return it->second;
}

int FakeKernel::write_file(const std::string& path, const std::string& data) {
    const std::string p = resolve(path);
    // As with a sysfs attribute, the file must already exist; a write never creates one.
    if (!files_.count(p)) return -ENOENT;
    // Unlike open_errors, these errors are keyed by the resolved path.
    if (auto it = write_errors.find(p); it != write_errors.end()) return -it->second;
    // The write is only logged and the stored content stays as it was, so read_file keeps
    // returning what the test set.
    writes.emplace_back(p, data);
    return 0;
}

// Gathers the first component after the directory's prefix from every entry in the four tables;
// the set drops duplicates and sorts. Example: entries /a/b/c and /a/d listed at /a give {"b",
// "d"}. A path with nothing below it gives an empty list, not an error.
std::vector<std::string> FakeKernel::list_dir(const std::string& path) {
    const std::string p = resolve(path);
    std::set<std::string> names;
    // The root's prefix is "/" itself, which avoids "//".
    const std::string prefix = p == "/" ? "/" : p + "/";
    const auto collect = [&](const auto& m) {
        for (auto it = m.lower_bound(prefix);
             it != m.end() && key_of(*it).compare(0, prefix.size(), prefix) == 0; ++it) {
            const std::string rest = key_of(*it).substr(prefix.size());
            names.insert(rest.substr(0, rest.find('/')));
        }
    };
    collect(files_);
    collect(links_);
    collect(dirs_);
    collect(nodes_);
    return {names.begin(), names.end()};
}

std::optional<std::string> FakeKernel::real_path(const std::string& path) {
    const std::string p = resolve(path);
    if (!exists(p)) return std::nullopt;
    return p;
}

// Follows links, then requires a device node at the result; the pair is (major, minor).
std::optional<std::pair<unsigned, unsigned>> FakeKernel::device_number(const std::string& path) {
    auto it = nodes_.find(resolve(path));
    if (it == nodes_.end()) return std::nullopt;
    return it->second;
}

namespace {
constexpr unsigned NVME_CHAR_MAJOR = 240;
constexpr unsigned BLKEXT_MAJOR = 259;
constexpr unsigned SD_MAJOR = 8;
constexpr unsigned SG_MAJOR = 21;
// Formats a device number the way dev files and /sys/dev entry names are written, e.g. mm(8, 16)
// gives "8:16".
std::string mm(unsigned major, unsigned minor) {
    return std::to_string(major) + ":" + std::to_string(minor);
}
}  // namespace

// Both link directories lie two levels below /sys, so "../../" + rel climbs to /sys and then down
// to the controller directory. The directory is returned so that namespaces can be placed in it.
std::string FakeSysfs::nvme_controller(const std::string& name, const std::string& pci,
                                       unsigned minor, const std::string& serial) {
    const std::string rel = "devices/pci0000:00/" + pci + "/nvme/" + name;
    const std::string dir = "/sys/" + rel;
    k.file(dir + "/address", pci + "\n");
    k.file(dir + "/serial", serial + "\n");
    k.file(dir + "/state", "live\n");
    k.file(dir + "/transport", "pcie\n");
    k.file(dir + "/dev", mm(NVME_CHAR_MAJOR, minor) + "\n");
    k.file(dir + "/rescan_controller", "");
    k.file(dir + "/reset_controller", "");
    k.link("/sys/class/nvme/" + name, "../../" + rel);
    k.link("/sys/dev/char/" + mm(NVME_CHAR_MAJOR, minor), "../../" + rel);
    k.node("/dev/" + name, NVME_CHAR_MAJOR, minor);
    return dir;
}

// The namespace links point at the absolute directory path; the returned path can serve as the
// disk argument of partition.
std::string FakeSysfs::nvme_namespace(const std::string& parent, const std::string& name,
                                      unsigned minor) {
    const std::string dir = parent + "/" + name;
    k.file(dir + "/dev", mm(BLKEXT_MAJOR, minor) + "\n");
    k.link("/sys/block/" + name, dir);
    k.link("/sys/class/block/" + name, dir);
    k.link("/sys/dev/block/" + mm(BLKEXT_MAJOR, minor), dir);
    k.node("/dev/" + name, BLKEXT_MAJOR, minor);
    return dir;
}

std::string FakeSysfs::partition(const std::string& disk, const std::string& name, unsigned major,
                                 unsigned minor) {
    const std::string dir = disk + "/" + name;
    k.file(dir + "/partition", "1\n");
    k.file(dir + "/dev", mm(major, minor) + "\n");
    k.link("/sys/class/block/" + name, dir);
    k.link("/sys/dev/block/" + mm(major, minor), dir);
    k.node("/dev/" + name, major, minor);
    return dir;
}

// The host name is the last component of path, so .../host0 gets a scsi_host/host0 entry inside
// it.
void FakeSysfs::scsi_host(const std::string& path, const std::string& proc_name) {
    const std::string host = leaf_of(path);
    const std::string dir = path + "/scsi_host/" + host;
    k.file(dir + "/proc_name", proc_name + "\n");
    k.file(dir + "/scan", "");
    k.link("/sys/class/scsi_host/" + host, dir);
}

// scsi_path has to start with "/sys", because substr(4) strips those four characters to form
// relative link targets. The device links climb three levels from the block or scsi_generic entry
// to the parent of H:C:T:L and name it again: from .../0:0:0:0/block/sda, "../../../0:0:0:0" leads
// back to scsi_path. The block directory is returned for partitions.
std::string FakeSysfs::scsi_disk(const std::string& scsi_path, const std::string& disk,
                                 unsigned disk_minor, const std::string& sg, unsigned sg_minor,
                                 const std::string& vendor, const std::string& model) {
    const std::string hctl = leaf_of(scsi_path);
    k.file(scsi_path + "/vendor", vendor + "\n");
    k.file(scsi_path + "/model", model + "\n");
    k.file(scsi_path + "/type", "0\n");

    const std::string bdir = scsi_path + "/block/" + disk;
    k.file(bdir + "/dev", mm(SD_MAJOR, disk_minor) + "\n");
    k.link(bdir + "/device", "../../../" + hctl);
    k.link("/sys/block/" + disk, ".." + bdir.substr(4));
    k.link("/sys/class/block/" + disk, "../.." + bdir.substr(4));
    k.link("/sys/dev/block/" + mm(SD_MAJOR, disk_minor), "../.." + bdir.substr(4));
    k.node("/dev/" + disk, SD_MAJOR, disk_minor);

    const std::string gdir = scsi_path + "/scsi_generic/" + sg;
    k.file(gdir + "/dev", mm(SG_MAJOR, sg_minor) + "\n");
    k.link(gdir + "/device", "../../../" + hctl);
    k.link("/sys/class/scsi_generic/" + sg, "../.." + gdir.substr(4));
    k.link("/sys/dev/char/" + mm(SG_MAJOR, sg_minor), "../.." + gdir.substr(4));
    k.node("/dev/" + sg, SG_MAJOR, sg_minor);
    return bdir;
}

void FakeSysfs::usb_device(const std::string& path, const std::string& vendor_id,
                           const std::string& product_id) {
    k.file(path + "/idVendor", vendor_id + "\n");
    k.file(path + "/idProduct", product_id + "\n");
    k.file(path + "/speed", "5000\n");
}

}  // namespace ssd::test
