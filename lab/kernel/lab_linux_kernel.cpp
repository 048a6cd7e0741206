#include "lab/kernel/lab_linux_kernel.hpp"

#include <cerrno>
#include <cstring>

namespace ssd::lab {

namespace {

constexpr std::uint8_t kDriverSense = 0x08;  // DRIVER_SENSE
constexpr unsigned kInfoCheck = 0x1;         // SG_INFO_CHECK
constexpr int kUsbBus = 2;                   // where the lab's USB devices sit

}  // namespace

LabLinuxKernel::LabLinuxKernel(std::shared_ptr<LabCore> core) : core_(std::move(core)) {
    rebuild();
}

void LabLinuxKernel::rebuild() {
    build_linux_tree(*core_, tree_, nodes_);
    built_ = core_->layout_generation;
}

void LabLinuxKernel::sync() {
    settle_bus(*core_);
    if (built_ != core_->layout_generation) rebuild();
}

const LabLinuxKernel::OpenFile* LabLinuxKernel::file(int fd) const {
    if (fd < 3 || static_cast<std::size_t>(fd - 3) >= fds_.size() || !fds_[fd - 3]) return nullptr;
    return &*fds_[fd - 3];
}

void LabLinuxKernel::record(LabDrive& d, Api api, std::int64_t result, bool injected) {
    if (injected) ++d.wire().counters.platform_errors;
    if (!d.wire().enabled) return;
    RequestLogEntry e;
    e.api = api;
    e.result = result;
    e.injected = injected;
    d.wire().requests.push_back(e);
}

int LabLinuxKernel::open(const std::string& path, int) {
    std::lock_guard lock(core_->mutex);
    sync();
    const auto it = nodes_.find(path);
    if (it == nodes_.end()) return -ENOENT;
    LabDrive& d = *core_->drives[it->second.drive];
    ++d.wire().counters.opens;
    if (core_->host_dead) {
        record(d, Api::linux_open, -ENODEV, false);
        return -ENODEV;
    }
    RequestInfo info;
    info.open = true;
    if (const Fault* f = d.faults().hit(FaultKind::platform_error, info)) {
        record(d, Api::linux_open, -f->linux_errno, true);
        return -f->linux_errno;
    }
    std::size_t slot = 0;
    while (slot < fds_.size() && fds_[slot])
        ++slot;
    if (slot == fds_.size()) fds_.emplace_back();
    fds_[slot] = OpenFile{it->second.drive, it->second.kind, d.epoch()};
    const int fd = static_cast<int>(slot) + 3;
    record(d, Api::linux_open, fd, false);
    return fd;
}

int LabLinuxKernel::close(int fd) {
    std::lock_guard lock(core_->mutex);
    if (!file(fd)) return -EBADF;
    fds_[fd - 3].reset();
    return 0;
}

// NVME_IOCTL_ADMIN_CMD: accepted on the controller's character device and on the namespace's
// block device (where admin commands go to the controller with no namespace check). A
// non-zero flags field is -EINVAL; the result is 0, the positive NVMe status field, or -errno;
// completion dword 0 is written back into `result` either way.
int LabLinuxKernel::nvme_admin(int fd, nvme_admin_cmd& cmd) {
    std::lock_guard lock(core_->mutex);
    const OpenFile* f = file(fd);
    if (!f) return -EBADF;
    if (f->kind != NodeKind::nvme_controller && f->kind != NodeKind::nvme_namespace) return -ENOTTY;
    LabDrive& d = *core_->drives[f->drive];
    ++d.wire().counters.requests;
    if (!host_reaches(*core_, d) || !d.present() || d.epoch() != f->epoch) {
        record(d, Api::linux_nvme_admin, -ENODEV, false);
        return -ENODEV;
    }
    if (cmd.flags) {
        record(d, Api::linux_nvme_admin, -EINVAL, false);
        return -EINVAL;
    }
    RequestInfo info;
    info.nvme_opcode = cmd.opcode;
    info.vendor_feature = vendor_feature_of(cmd.opcode, cmd.cdw12);
    if (const Fault* fault = d.faults().hit(FaultKind::platform_error, info)) {
        record(d, Api::linux_nvme_admin, -fault->linux_errno, true);
        return -fault->linux_errno;
    }
    if (cmd.data_len > kMaxTransfer) {
        record(d, Api::linux_nvme_admin, -EINVAL, false);
        return -EINVAL;
    }
    if (cmd.data_len && !cmd.addr) {
        record(d, Api::linux_nvme_admin, -EFAULT, false);
        return -EFAULT;
    }
    // The user buffer, as the kernel maps it for the device.
    Buf data;
    if (cmd.data_len)
        data = Buf(reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(cmd.addr)),
                   cmd.data_len);
    NvmeCommand c;
    c.opcode = cmd.opcode;
    c.nsid = cmd.nsid;
    c.cdw = {cmd.cdw10, cmd.cdw11, cmd.cdw12, cmd.cdw13, cmd.cdw14, cmd.cdw15};
    c.timeout_ms = cmd.timeout_ms;
    d.count_request();
    const NvmeCompletion done = d.nvme()->execute(c, data, Via::linux_native);
    cmd.result = done.result;
    record(d, Api::linux_nvme_admin, done.status, false);
    sync();
    after_request(*core_, d);
    return done.status;
}

// SG_IO on /dev/sdX or /dev/sgN. Set-up errors are -errno; otherwise 0 with the outcome in
// the header: SCSI status (and masked_status), sense copied up to mx_sb_len with sb_len_wr,
// driver_status DRIVER_SENSE when there is sense, resid, and SG_INFO_CHECK in info when
// anything is not clean.
int LabLinuxKernel::sg_io(int fd, sg_io_hdr& h) {
    std::lock_guard lock(core_->mutex);
    const OpenFile* f = file(fd);
    if (!f) return -EBADF;
    if (f->kind != NodeKind::sd && f->kind != NodeKind::sg) return -ENOTTY;
    LabDrive& d = *core_->drives[f->drive];
    ++d.wire().counters.requests;
    auto refuse = [&](int err) {
        record(d, Api::linux_sg_io, -err, false);
        return -err;
    };
    if (!host_reaches(*core_, d) || !d.present() || d.epoch() != f->epoch) return refuse(ENODEV);
    // The sg driver answers a foreign interface id with ENOSYS, the block layer with EINVAL.
    if (h.interface_id != 'S') return refuse(f->kind == NodeKind::sg ? ENOSYS : EINVAL);
    if (h.iovec_count) return refuse(EINVAL);  // the lab takes flat buffers only
    if (h.cmd_len < 6 || h.cmd_len > 16) return refuse(EINVAL);
    if (!h.cmdp) return refuse(EFAULT);
    if (h.dxfer_len > kMaxTransfer) return refuse(EIO);
    DataDir dir = DataDir::none;
    switch (h.dxfer_direction) {
        case SG_DXFER_NONE:
            dir = DataDir::none;
            break;
        case SG_DXFER_TO_DEV:
            dir = DataDir::to_device;
            break;
        case SG_DXFER_FROM_DEV:
            dir = DataDir::from_device;
            break;
        case SG_DXFER_TO_FROM_DEV:
            dir = DataDir::both;
            break;
        default:
            return refuse(EINVAL);
    }
    if (h.dxfer_len && dir == DataDir::none) return refuse(EINVAL);
    if (h.dxfer_len && !h.dxferp) return refuse(EFAULT);
    if (h.mx_sb_len && !h.sbp) return refuse(EFAULT);
    const CBuf cdb(h.cmdp, h.cmd_len);
    Buf data;
    if (h.dxfer_len)
        data = Buf(static_cast<std::uint8_t*>(h.dxferp), h.dxfer_len);
    else
        dir = DataDir::none;

    h.status = h.masked_status = h.msg_status = 0;
    h.sb_len_wr = 0;
    h.host_status = h.driver_status = 0;
    h.resid = 0;
    h.duration = 0;
    h.info = 0;

    const RequestInfo info = d.scsi().describe(cdb, data);
    if (const Fault* fault = d.faults().hit(FaultKind::platform_error, info)) {
        if (!fault->linux_host_status) {
            record(d, Api::linux_sg_io, -fault->linux_errno, true);
            return -fault->linux_errno;
        }
        // The transport failed under the command: no data, the host status tells.
        h.host_status = fault->linux_host_status;
        h.resid = static_cast<int>(h.dxfer_len);
        h.info = kInfoCheck;
        record(d, Api::linux_sg_io, 0, true);
        return 0;
    }
    d.count_request();
    const ScsiResult r = d.scsi().submit(cdb, dir, data, h.timeout, core_->scenario.libata_sense);
    h.status = r.status;
    h.masked_status = static_cast<unsigned char>((r.status >> 1) & 0x7F);
    if (r.sense_len) {
        const unsigned char n = std::min<unsigned char>(r.sense_len, h.mx_sb_len);
        if (n) std::memcpy(h.sbp, r.sense.data(), n);
        h.sb_len_wr = n;
        h.driver_status = kDriverSense;
    }
    h.resid = static_cast<int>(h.dxfer_len - std::min<std::uint32_t>(r.moved, h.dxfer_len));
    if (h.status || h.host_status || h.driver_status) h.info = kInfoCheck;
    record(d, Api::linux_sg_io, 0, false);
    sync();
    after_request(*core_, d);
    return 0;
}

std::optional<std::string> LabLinuxKernel::read_file(const std::string& path) {
    std::lock_guard lock(core_->mutex);
    sync();
    return tree_.read(path);
}

int LabLinuxKernel::write_file(const std::string& path, const std::string& data) {
    std::lock_guard lock(core_->mutex);
    // A dead host rescans and resets nothing.
    if (core_->host_dead) return -ENODEV;
    sync();
    const int r = tree_.write(path, data);
    // A rescan or a reset may have moved drives; the hooks ran inside the tree, so the tree is
    // laid out again only now.
    sync();
    return r;
}

std::vector<std::string> LabLinuxKernel::list_dir(const std::string& path) {
    std::lock_guard lock(core_->mutex);
    sync();
    return tree_.list(path);
}

std::optional<std::string> LabLinuxKernel::real_path(const std::string& path) {
    std::lock_guard lock(core_->mutex);
    sync();
    return tree_.real_path(path);
}

std::optional<std::pair<unsigned, unsigned>> LabLinuxKernel::device_number(
    const std::string& path) {
    std::lock_guard lock(core_->mutex);
    sync();
    const auto n = tree_.device(path);
    if (!n) return std::nullopt;
    return std::make_pair(n->major, n->minor);
}

std::vector<linux_kernel::UsbDeviceInfo> LabLinuxKernel::usb_devices() {
    std::lock_guard lock(core_->mutex);
    sync();
    std::vector<linux_kernel::UsbDeviceInfo> out;
    for (const auto& d : core_->drives) {
        if (d->placement().usb_address < 0 || !d->present()) continue;
        if (d->cypress() && d->cypress()->gone()) continue;
        out.push_back({kUsbBus, d->placement().usb_address, d->spec().usb.vendor_id,
                       d->spec().usb.product_id});
    }
    return out;
}

// The Cypress bridge answers raw USB transfers. The other USB devices here are driven by the
// kernel's own storage drivers, and no lab function stands behind their raw transfers: they
// cannot be opened.
std::unique_ptr<linux_kernel::UsbDevice> LabLinuxKernel::usb_open(int bus, int address) {
    std::lock_guard lock(core_->mutex);
    sync();
    for (std::size_t i = 0; i < core_->drives.size(); ++i) {
        LabDrive& d = *core_->drives[i];
        if (bus != kUsbBus || d.placement().usb_address != address || !d.present() ||
            !d.cypress() || d.cypress()->gone())
            continue;
        ++d.wire().counters.opens;
        if (core_->host_dead) {
            record(d, Api::linux_usb_open, -ENODEV, false);
            return nullptr;
        }
        RequestInfo info;
        info.open = true;
        if (const Fault* f = d.faults().hit(FaultKind::platform_error, info)) {
            record(d, Api::linux_usb_open, -f->linux_errno, true);
            return nullptr;
        }
        record(d, Api::linux_usb_open, 0, false);
        return open_usbfs_device(core_, i, ++usb_handles_);
    }
    return nullptr;
}

}  // namespace ssd::lab
