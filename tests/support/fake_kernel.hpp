#pragma once
// A small in-memory Linux kernel for tests of the Linux platform modules: a file tree with
// symbolic links (sysfs, /proc, /dev), device nodes with their numbers, and a recorder of the
// NVMe admin and SG_IO requests it receives that answers them as the test scripts.
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "disk/platform/linux/kernel.hpp"

namespace ssd::test {

struct NvmeCall {
    int fd;
    nvme_admin_cmd cmd;
};

struct SgCall {
    int fd;
    sg_io_hdr hdr;                  // as received (pointers into the caller's memory)
    std::vector<std::uint8_t> cdb;  // the cmd_len bytes at cmdp
    std::vector<std::uint8_t> out;  // the data sent to the device (SG_DXFER_TO_DEV)
};

class FakeKernel : public linux_kernel::Kernel {
  public:
    // The tree. Paths are absolute; parents are created implicitly. Link targets may be
    // absolute or relative to the link's directory.
    void file(const std::string& path, const std::string& content);
    void link(const std::string& path, const std::string& target);
    void dir(const std::string& path);
    void node(const std::string& path, unsigned major, unsigned minor);
    void remove(const std::string& path);

    // Every write, in order, as (path, data).
    std::vector<std::pair<std::string, std::string>> writes;
    // Writes to these paths fail with minus the error number.
    std::map<std::string, int> write_errors;
    // Opens of these paths fail with minus the error number.
    std::map<std::string, int> open_errors;
    std::vector<int> closed;

    std::vector<NvmeCall> nvme_calls;
    std::vector<SgCall> sg_calls;
    // Answers: the responder when set, else the next scripted result (0 once empty).
    std::function<int(nvme_admin_cmd&)> on_nvme;
    std::function<int(sg_io_hdr&)> on_sg;
    std::deque<int> nvme_results;
    std::deque<int> sg_results;

    int open(const std::string& path, int flags) override;
    int close(int fd) override;
    int nvme_admin(int fd, nvme_admin_cmd& cmd) override;
    int sg_io(int fd, sg_io_hdr& hdr) override;
    std::optional<std::string> read_file(const std::string& path) override;
    int write_file(const std::string& path, const std::string& data) override;
    std::vector<std::string> list_dir(const std::string& path) override;
    std::optional<std::string> real_path(const std::string& path) override;
    std::optional<std::pair<unsigned, unsigned>> device_number(const std::string& path) override;
    std::vector<linux_kernel::UsbDeviceInfo> usb_devices() override { return {}; }
    std::unique_ptr<linux_kernel::UsbDevice> usb_open(int, int) override { return nullptr; }

  private:
    std::string resolve(const std::string& path, int depth = 0) const;
    bool exists(const std::string& canonical) const;

    std::map<std::string, std::string> files_;
    std::map<std::string, std::string> links_;
    std::set<std::string> dirs_;
    std::map<std::string, std::pair<unsigned, unsigned>> nodes_;
    std::map<int, std::string> open_;
    int next_fd_ = 3;
};

// Builders of the sysfs layouts a real kernel shows (see the research captures of a guest
// with an NVMe controller, an AHCI disk and a USB disk).
struct FakeSysfs {
    FakeKernel& k;

    // /sys/devices/pci0000:00/<pci>/nvme/<name> with address, serial, state, dev,
    // rescan_controller and reset_controller; /sys/class/nvme/<name>; /sys/dev/char; /dev node.
    std::string nvme_controller(const std::string& name, const std::string& pci, unsigned minor,
                                const std::string& serial = "LABNVME0001         ");
    // A namespace block device under `parent` (a controller or subsystem directory).
    std::string nvme_namespace(const std::string& parent, const std::string& name, unsigned minor);
    // A partition inside a disk directory.
    std::string partition(const std::string& disk, const std::string& name, unsigned major,
                          unsigned minor);
    // A SCSI host (proc_name) at `path` (…/hostN).
    void scsi_host(const std::string& path, const std::string& proc_name);
    // A SCSI device at `scsi_path` (…/H:C:T:L) with its disk and sg nodes.
    std::string scsi_disk(const std::string& scsi_path, const std::string& disk,
                          unsigned disk_minor, const std::string& sg, unsigned sg_minor,
                          const std::string& vendor, const std::string& model);
    // A USB device directory with its ids (four hexadecimal digits each).
    void usb_device(const std::string& path, const std::string& vendor_id,
                    const std::string& product_id);
};

}  // namespace ssd::test
