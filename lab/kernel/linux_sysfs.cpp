// The sysfs, procfs and /dev layout of the lab drives, as a Linux 6.x kernel shows them:
//   /sys/class/nvme/nvmeN -> /sys/devices/pci0000:00/<pci>/nvme/nvmeN, with address, serial,
//     model, firmware_rev, transport, rescan_controller, reset_controller, dev; the namespace
//     nvmeNn1 beside them, its device link pointing back to the controller
//   /sys/block/sdX -> .../ataN/hostH/targetH:0:0/H:0:0:0/block/sdX (SATA)
//                  -> .../usb2/2-P/2-P:1.0/hostH/targetH:0:0/H:0:0:0/block/sdX (USB)
//   /sys/class/scsi_host/hostH/{proc_name,scan}, the USB device's idVendor/idProduct,
//   a USB device the tool drives itself (the Cypress bridge): .../usb2/2-P with its usbfs node
//     /dev/bus/usb/002/NNN (char 189, (bus - 1) * 128 + address - 1) and no SCSI host,
//   /sys/dev/{block,char}/M:m links, /sys/class/dmi/id/board_serial, /proc/self/mountinfo.
#include <cerrno>
#include <cstdio>

#include "lab/devices/nvme_records.hpp"
#include "lab/kernel/lab_linux_kernel.hpp"

namespace ssd::lab {

namespace {

constexpr unsigned kNvmeCharMajor = 240;  // dynamic on a real system
constexpr unsigned kBlockExtMajor = 259;
constexpr unsigned kSgMajor = 21;
constexpr unsigned kUsbDeviceMajor = 189;
const std::string kPci = "/sys/devices/pci0000:00";

// Masks to 16 bits so the text is always four lower-case hex digits: 0x1234 gives "1234", and
// 0x12345 also gives "2345"; eight bytes hold the four digits and the terminator.
std::string hex4(unsigned v) {
    char b[8];
    std::snprintf(b, sizeof b, "%04x", v & 0xFFFF);
    return b;
}

// The text of a sysfs dev file, e.g. (259, 3) gives "259:3\n".
std::string dev_text(unsigned major, unsigned minor) {
    return std::to_string(major) + ":" + std::to_string(minor) + "\n";
}

// The block major and first minor of the sd disk with this index.
std::pair<unsigned, unsigned> sd_number(int index) {
    // Each major holds sixteen disks of sixteen minors. Index 0 gives 8:0; index 17 is group 1, so
    // major 65 and minor 16; index 130 is group 8, so major 128 and minor 32. Groups 1 to 7 take
    // majors 65 to 71, and later groups count up from 128.
    const unsigned group = static_cast<unsigned>(index) / 16;
    const unsigned major = group == 0 ? 8 : group < 8 ? 64 + group : 128 + (group - 8);
    return {major, (static_cast<unsigned>(index) % 16) * 16};
}

// Lays out one full tree per build() call. A name's sysfs directory must be put in sys_dir_ before
// device_node() is called for it. Namespace minors come from next_ext_minor_, which is handed out
// in drive order. platform() must run after the drives, because it reads the root and EFI
// partitions that partitions() recorded.
class Builder {
  public:
    Builder(LabCore& core, FileTree& tree,
            std::unordered_map<std::string, LabLinuxKernel::DevNode>& nodes)
        : core_(core), tree_(tree), nodes_(nodes) {}

    // Clears the tree and the node map first, so a rebuild replaces the old layout and does not
    // add to it.
    void build() {
        tree_.clear();
        nodes_.clear();
        tree_.add_dir("/dev");
        tree_.add_dir("/sys/class/nvme");
        tree_.add_dir("/sys/class/scsi_host");
        tree_.add_dir("/sys/class/block");
        tree_.add_dir("/sys/block");
        tree_.add_dir("/sys/dev/block");
        tree_.add_dir("/sys/dev/char");
        tree_.add_dir("/sys/bus/usb/devices");
        for (std::size_t i = 0; i < core_.drives.size(); ++i) {
            LabDrive& d = *core_.drives[i];
            // A drive that is not present gets no entries, but i still advances. So DevNode::drive
            // is always the drive's position in core_.drives.
            if (!d.present()) continue;
            if (d.spec().attach == Attach::nvme)
                nvme(i, d);
            else if (d.spec().attach == Attach::cypress)
                cypress(i, d);
            else
                scsi(i, d);
        }
        platform();
    }

  private:
    // Adds the /dev node, maps its path to the drive and the node kind, and links
    // /sys/dev/{block,char}/M:m to the device's sysfs directory. sys_dir_.at() throws
    // std::out_of_range if the name was not registered first.
    void device_node(const std::string& name, bool block, unsigned major, unsigned minor,
                     std::size_t drive, LabLinuxKernel::NodeKind kind) {
        tree_.add_device("/dev/" + name, FileTree::DeviceNumber{block, major, minor});
        nodes_["/dev/" + name] = LabLinuxKernel::DevNode{drive, kind};
        tree_.add_link(std::string("/sys/dev/") + (block ? "block/" : "char/") +
                           std::to_string(major) + ":" + std::to_string(minor),
                       sys_dir_.at(name));
    }

    // The partitions of the system disk: 1 the EFI system partition, 2 the root.
    void partitions(std::size_t i, LabDrive& d, const std::string& disk, const std::string& dir,
                    const std::string& part_prefix, unsigned major, unsigned first_minor) {
        // Only a system disk gets partitions. Partition n takes minor first_minor + n, so the
        // caller must leave minors +1 and +2 free.
        if (!d.spec().system_disk) return;
        for (unsigned n = 1; n <= 2; ++n) {
            const std::string name = disk + part_prefix + std::to_string(n);
            const std::string pdir = dir + "/" + name;
            tree_.add_file(pdir + "/dev", dev_text(major, first_minor + n));
            tree_.add_file(pdir + "/partition", std::to_string(n) + "\n");
            tree_.add_link("/sys/class/block/" + name, pdir);
            sys_dir_[name] = pdir;
            device_node(name, true, major, first_minor + n, i, LabLinuxKernel::NodeKind::partition);
        }
        // These feed platform()'s mount tables. If several drives are system disks, the one built
        // last is recorded.
        root_device_ = "/dev/" + disk + part_prefix + "2";
        root_number_ = std::to_string(major) + ":" + std::to_string(first_minor + 2);
        efi_device_ = "/dev/" + disk + part_prefix + "1";
        efi_number_ = std::to_string(major) + ":" + std::to_string(first_minor + 1);
    }

    void nvme(std::size_t i, LabDrive& d) {
        const Placement& p = d.placement();
        const std::string ctrl_name = "nvme" + std::to_string(p.nvme_index);
        const std::string pci = kPci + "/" + p.pci_address;
        const std::string ctrl = pci + "/nvme/" + ctrl_name;
        const auto& id = d.spec().identity;
        // The PCI function's vendor comes from the drive's identity; the device and class values
        // are fixed.
        tree_.add_file(pci + "/vendor", "0x" + hex4(id.vid) + "\n");
        tree_.add_file(pci + "/device", "0x5000\n");
        tree_.add_file(pci + "/class", "0x010802\n");
        DriveState* state = &d.state();
        // Each attribute reads state->identity when the file is read, not when the tree is built.
        // A later change to the identity shows on the next read, padded with the identity's own
        // pad character.
        auto field = [state](std::string NvmeIdentity::*member, std::size_t width) {
            return [state, member, width] {
                return padded_field(state->identity.*member, width, state->identity.pad) + "\n";
            };
        };
        // The widths are the NVMe Identify Controller field lengths: serial 20, model 40, firmware
        // 8. A null write handler makes the file read-only.
        tree_.add_attribute(ctrl + "/serial", field(&NvmeIdentity::serial, 20), nullptr);
        tree_.add_attribute(ctrl + "/model", field(&NvmeIdentity::model, 40), nullptr);
        tree_.add_attribute(ctrl + "/firmware_rev", field(&NvmeIdentity::firmware_rev, 8), nullptr);
        tree_.add_file(ctrl + "/address", p.pci_address + "\n");
        tree_.add_file(ctrl + "/transport", "pcie\n");
        tree_.add_file(ctrl + "/cntlid", "1\n");
        tree_.add_file(ctrl + "/state", "live\n");
        tree_.add_file(ctrl + "/subsysnqn", "nqn.2024-01.lab.ssdfield:" + id.serial + "\n");
        tree_.add_file(ctrl + "/dev",
                       dev_text(kNvmeCharMajor, static_cast<unsigned>(p.nvme_index)));
        LabCore* core = &core_;
        LabDrive* drive = &d;
        // Writing any text counts a rescan in the lab's and the drive's counters; the text itself
        // is ignored.
        tree_.add_attribute(ctrl + "/rescan_controller", nullptr,
                            [core, drive](const std::string&) {
                                ++core->counters.linux_rescans;
                                ++drive->wire().counters.rescans;
                                count_rescan(*core);
                                return 0;
                            });
        // Resets the drive's NVMe controller; this assumes nvme() is non-null for an nvme-attached
        // drive.
        tree_.add_attribute(ctrl + "/reset_controller", nullptr, [drive](const std::string&) {
            drive->nvme()->reset();
            return 0;
        });
        tree_.add_link(ctrl + "/device", pci);
        tree_.add_link("/sys/class/nvme/" + ctrl_name, ctrl);
        sys_dir_[ctrl_name] = ctrl;
        device_node(ctrl_name, false, kNvmeCharMajor, static_cast<unsigned>(p.nvme_index), i,
                    LabLinuxKernel::NodeKind::nvme_controller);

        const std::string ns_name = ctrl_name + "n1";
        const std::string ns = ctrl + "/" + ns_name;
        // A system disk reserves three minors, one for the namespace and two for its partitions.
        // For example, a system disk at 0 takes 0, 1 and 2, so the next namespace gets 3.
        const unsigned minor = next_ext_minor_;
        next_ext_minor_ += d.spec().system_disk ? 3 : 1;
        const auto& spec_ns = d.spec().ns;
        // Picks the LBA format at the low four bits of flbas, clamped to the last entry, so flbas
        // 0x11 selects entry 1. An empty format list falls back to 9, which means 512-byte blocks.
        const unsigned lbads = spec_ns.lba_formats.empty()
                                   ? 9
                                   : spec_ns
                                         .lba_formats[std::min<std::size_t>(
                                             spec_ns.flbas & 0x0F, spec_ns.lba_formats.size() - 1)]
                                         .lbads;
        // size is counted in 512-byte sectors, so nsze is scaled up by lbads - 9. With lbads 12
        // (4096-byte blocks), nsze 1000 gives 8000. A shift outside 9..31 gives 0.
        const std::uint64_t sectors = lbads >= 9 && lbads < 32 ? spec_ns.nsze << (lbads - 9) : 0;
        tree_.add_file(ns + "/dev", dev_text(kBlockExtMajor, minor));
        tree_.add_file(ns + "/size", std::to_string(sectors) + "\n");
        tree_.add_file(ns + "/nsid", "1\n");
        tree_.add_file(ns + "/queue/logical_block_size", std::to_string(1u << lbads) + "\n");
        tree_.add_link(ns + "/device", ctrl);
        tree_.add_link("/sys/block/" + ns_name, ns);
        tree_.add_link("/sys/class/block/" + ns_name, ns);
        sys_dir_[ns_name] = ns;
        device_node(ns_name, true, kBlockExtMajor, minor, i,
                    LabLinuxKernel::NodeKind::nvme_namespace);
        // Namespace partitions take a "p" infix, as in nvme0n1p1.
        partitions(i, d, ns_name, ns, "p", kBlockExtMajor, minor);
    }

    void scsi(std::size_t i, LabDrive& d) {
        const Placement& p = d.placement();
        const auto& s = d.spec().scsi;
        const std::string h = std::to_string(p.scsi_host);
        std::string base;
        std::string proc_name;
        // SATA and IDE sit under libata ports, and USB under the USB interface. Any other attach
        // falls to a fixed PCI host with proc_name mpt3sas.
        switch (d.spec().attach) {
            case Attach::sata:
            case Attach::ide: {
                // An AHCI port, or a port of the PIIX parallel ATA controller: libata either way.
                const bool ide = d.spec().attach == Attach::ide;
                const std::string port = kPci + (ide ? "/0000:00:01.1/ata" : "/0000:00:17.0/ata") +
                                         std::to_string(p.ata_port);
                tree_.add_dir(port);
                tree_.add_link("/sys/class/ata_port/ata" + std::to_string(p.ata_port), port);
                base = port + "/host" + h;
                proc_name = ide ? "ata_piix" : "ahci";
                break;
            }
            case Attach::usb:
            case Attach::asm236x: {
                base = usb_device(d) + "/host" + h;
                proc_name = d.spec().usb.driver;
                break;
            }
            default:
                base = kPci + "/0000:00:10.0/host" + h;
                proc_name = "mpt3sas";
                break;
        }
        // Each drive has its own host with a single target and LUN 0, so H:0:0:0.
        const std::string hctl = h + ":0:0:0";
        const std::string sdev = base + "/target" + h + ":0:0/" + hctl;
        // These are padded to the SCSI INQUIRY field widths: vendor 8, product 16, revision 4,
        // filled with spaces.
        tree_.add_file(sdev + "/vendor", padded_field(s.vendor, 8, ' ') + "\n");
        tree_.add_file(sdev + "/model", padded_field(s.product, 16, ' ') + "\n");
        tree_.add_file(sdev + "/rev", padded_field(s.revision, 4, ' ') + "\n");
        // 0 is the SCSI peripheral type for a direct-access block device.
        tree_.add_file(sdev + "/type", "0\n");
        tree_.add_file(sdev + "/state", "running\n");
        LabCore* core = &core_;
        LabDrive* drive = &d;
        // Unlike the host's scan file, a device rescan does not bump counters.linux_rescans.
        tree_.add_attribute(sdev + "/rescan", nullptr, [core, drive](const std::string&) {
            ++drive->wire().counters.rescans;
            count_rescan(*core);
            return 0;
        });
        tree_.add_link("/sys/bus/scsi/devices/" + hctl, sdev);

        const std::string host_dir = base + "/scsi_host/host" + h;
        tree_.add_file(host_dir + "/proc_name", proc_name + "\n");
        tree_.add_file(host_dir + "/unique_id", "0\n");
        tree_.add_attribute(host_dir + "/scan", nullptr, [core, drive](const std::string& data) {
            // "channel target lun", each a number or "-".
            if (data.find_first_not_of("0123456789- \n") != std::string::npos) return -EINVAL;
            ++core->counters.linux_rescans;
            ++drive->wire().counters.rescans;
            count_rescan(*core);
            return 0;
        });
        tree_.add_link("/sys/class/scsi_host/host" + h, host_dir);

        const std::string disk = sd_name(p.sd_index);
        const auto [major, minor] = sd_number(p.sd_index);
        const std::string blk = sdev + "/block/" + disk;
        tree_.add_file(blk + "/dev", dev_text(major, minor));
        // The size is a fixed sector count for every sd disk, not taken from the drive's spec.
        tree_.add_file(blk + "/size", "1953525168\n");
        tree_.add_link(blk + "/device", sdev);
        tree_.add_link("/sys/block/" + disk, blk);
        tree_.add_link("/sys/class/block/" + disk, blk);
        sys_dir_[disk] = blk;
        device_node(disk, true, major, minor, i, LabLinuxKernel::NodeKind::sd);
        // sd partitions share the disk's major with no infix, as in sda1 on minors +1 and +2. The
        // sixteen minors per disk leave room for them.
        partitions(i, d, disk, blk, "", major, minor);

        // The sg char node is numbered by the placement's sg_index, separately from the sd letter.
        const std::string sg = "sg" + std::to_string(p.sg_index);
        const std::string sg_dir = sdev + "/scsi_generic/" + sg;
        tree_.add_file(sg_dir + "/dev", dev_text(kSgMajor, static_cast<unsigned>(p.sg_index)));
        tree_.add_link(sg_dir + "/device", sdev);
        tree_.add_link("/sys/class/scsi_generic/" + sg, sg_dir);
        sys_dir_[sg] = sg_dir;
        device_node(sg, false, kSgMajor, static_cast<unsigned>(p.sg_index), i,
                    LabLinuxKernel::NodeKind::sg);
    }

    // The Cypress bridge: its USB device and usbfs node. Whether the kernel's storage driver
    // holds its interface changes as the host detaches it, so no driver link is shown.
    void cypress(std::size_t i, LabDrive& d) {
        // No driver link is made for the interface. The device directory is the interface path
        // with its last component cut off.
        const std::string intf = usb_device(d, false);
        const std::string dev = intf.substr(0, intf.rfind('/'));
        const int address = d.placement().usb_address;
        char name[32];
        // The usbfs name keeps its slashes as both the /dev path suffix and the sys_dir_ key, e.g.
        // address 5 gives "bus/usb/002/005".
        std::snprintf(name, sizeof name, "bus/usb/002/%03d", address);
        sys_dir_[name] = dev;
        // On bus 2, the minor is (2 - 1) * 128 + address - 1, so address 5 gives minor 132.
        device_node(name, false, kUsbDeviceMajor, static_cast<unsigned>(128 + address - 1), i,
                    LabLinuxKernel::NodeKind::usbfs);
    }

    // The USB device and its interface; returns the interface directory.
    std::string usb_device(LabDrive& d, bool storage_driver = true) {
        const auto& u = d.spec().usb;
        // Every USB drive hangs off the same root hub on bus 2, so each call writes the hub's
        // files again.
        const std::string hub = kPci + "/0000:00:14.0/usb2";
        tree_.add_file(hub + "/idVendor", "1d6b\n");
        tree_.add_file(hub + "/idProduct", "0003\n");
        // The device directory is named "2-P" after the port; the interface is "2-P:1.0", whose
        // class 08 is USB mass storage.
        const std::string port = "2-" + std::to_string(d.placement().usb_port);
        const std::string dev = hub + "/" + port;
        tree_.add_file(dev + "/idVendor", hex4(u.vendor_id) + "\n");
        tree_.add_file(dev + "/idProduct", hex4(u.product_id) + "\n");
        tree_.add_file(dev + "/manufacturer", u.manufacturer + "\n");
        tree_.add_file(dev + "/product", u.product + "\n");
        tree_.add_file(dev + "/serial", u.serial + "\n");
        tree_.add_file(dev + "/speed", std::to_string(u.speed) + "\n");
        tree_.add_file(dev + "/busnum", "2\n");
        tree_.add_file(dev + "/devnum", std::to_string(d.placement().usb_address) + "\n");
        const std::string intf = dev + "/" + port + ":1.0";
        tree_.add_file(intf + "/bInterfaceClass", "08\n");
        // The driver's directory is created even when storage_driver is false and no link is made
        // to it.
        tree_.add_dir("/sys/bus/usb/drivers/" + u.driver);
        if (storage_driver) tree_.add_link(intf + "/driver", "/sys/bus/usb/drivers/" + u.driver);
        tree_.add_link("/sys/bus/usb/devices/" + port, dev);
        tree_.add_link("/sys/bus/usb/devices/" + port + ":1.0", intf);
        return intf;
    }

    void platform() {
        // A PCI bus rescan, which lets a controller that left come back.
        LabCore* core = &core_;
        // Writing any text counts a rescan; the text is ignored.
        tree_.add_attribute("/sys/bus/pci/rescan", nullptr, [core](const std::string&) {
            ++core->counters.linux_rescans;
            count_rescan(*core);
            return 0;
        });
        const std::string dmi = "/sys/devices/virtual/dmi/id";
        tree_.add_file(dmi + "/board_serial", core_.scenario.board_serial + "\n");
        tree_.add_file(dmi + "/board_vendor", "LAB\n");
        tree_.add_file(dmi + "/board_name", "LAB-BOARD\n");
        tree_.add_link("/sys/class/dmi", "/sys/devices/virtual/dmi");
        std::string mountinfo =
            "21 26 0:20 / /sys rw,nosuid,nodev,noexec,relatime shared:7 - sysfs sysfs rw\n"
            "22 26 0:21 / /proc rw,nosuid,nodev,noexec,relatime shared:12 - proc proc rw\n";
        std::string mounts =
            "sysfs /sys sysfs rw,nosuid,nodev,noexec,relatime 0 0\n"
            "proc /proc proc rw,nosuid,nodev,noexec,relatime 0 0\n";
        // With a system disk, / is ext4 on partition 2 and /boot/efi is vfat on partition 1, each
        // given by its major:minor in mountinfo. Without one, / is an overlay. The sysfs and proc
        // lines are the same either way.
        if (!root_device_.empty()) {
            mountinfo += "26 1 " + root_number_ + " / / rw,relatime shared:1 - ext4 " +
                         root_device_ + " rw,errors=remount-ro\n";
            mountinfo += "27 26 " + efi_number_ + " / /boot/efi rw,relatime shared:2 - vfat " +
                         efi_device_ + " rw\n";
            mounts += root_device_ + " / ext4 rw,relatime,errors=remount-ro 0 0\n";
            mounts += efi_device_ + " /boot/efi vfat rw,relatime 0 0\n";
        } else {
            mountinfo += "26 1 0:32 / / rw,relatime shared:1 - overlay overlay rw\n";
            mounts += "overlay / overlay rw,relatime 0 0\n";
        }
        tree_.add_file("/proc/self/mountinfo", mountinfo);
        tree_.add_file("/proc/mounts", mounts);
    }

    LabCore& core_;
    FileTree& tree_;
    std::unordered_map<std::string, LabLinuxKernel::DevNode>& nodes_;
    // Keyed by the name as it appears under /dev, such as "nvme0n1", "sda" or "bus/usb/002/005".
    std::unordered_map<std::string, std::string> sys_dir_;  // device name -> its sysfs dir
    // Starts at 0 for each Builder, so namespace minors are numbered again on every build.
    unsigned next_ext_minor_ = 0;
    // An empty root_device_ means no system disk was built, which selects the overlay root.
    std::string root_device_, root_number_, efi_device_, efi_number_;
};

}  // namespace

void build_linux_tree(LabCore& core, FileTree& tree,
                      std::unordered_map<std::string, LabLinuxKernel::DevNode>& nodes) {
    // A fresh Builder for each call, so the minor counter, sys_dir_ and the recorded partitions
    // never carry over between builds.
    Builder(core, tree, nodes).build();
}

}  // namespace ssd::lab
