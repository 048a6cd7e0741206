#include "disk/platform/linux/asm236x_transport.hpp"

#include <fcntl.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstddef>

#include "core/clock.hpp"
#include "disk/disk_cmd.hpp"
#include "disk/platform/linux/nvme_transport.hpp"
#include "disk/platform/linux/sysfs.hpp"
#include "disk/standard/nvme_command.hpp"

namespace ssd::linux_platform {

namespace {

// Host and driver status values of the SCSI generic header.
constexpr unsigned DID_TIME_OUT = 0x03;
constexpr unsigned DRIVER_STATUS_MASK = 0x07;  // bit 3 is DRIVER_SENSE, bits 7:4 suggestions
constexpr unsigned DRIVER_TIMEOUT = 0x06;

constexpr double BRIDGE_CONTROL_WAIT_S = 4.0;

std::optional<int> fd_of(Handle handle) {
    if (handle < 0 || handle > INT_MAX) return std::nullopt;
    return static_cast<int>(handle);
}

}  // namespace

int send_bridge_request(linux_kernel::Kernel& kernel, int fd, const asm236x::Request& request,
                        Buf buf) {
    if (request.transfer_length > buf.size()) return EINVAL;
    std::array<unsigned char, 16> cdb{};
    std::copy(request.cdb.begin(), request.cdb.end(), cdb.begin());
    std::array<unsigned char, asm236x::SENSE_LENGTH> sense{};

    sg_io_hdr h{};
    h.interface_id = 'S';
    h.cmd_len = request.cdb_length;
    h.cmdp = cdb.data();
    h.mx_sb_len = static_cast<unsigned char>(sense.size());
    h.sbp = sense.data();
    h.timeout = asm236x::TIMEOUT_S * 1000;
    if (request.transfer_length == 0 || request.direction == asm236x::Direction::Unspecified) {
        h.dxfer_direction = SG_DXFER_NONE;
    } else {
        h.dxfer_direction =
            request.direction == asm236x::Direction::In ? SG_DXFER_FROM_DEV : SG_DXFER_TO_DEV;
        h.dxfer_len = request.transfer_length;
        h.dxferp = buf.data();
    }

    const int r = kernel.sg_io(fd, h);
    if (r < 0) return -r;
    if (r > 0) return EIO;
    const unsigned driver = h.driver_status & DRIVER_STATUS_MASK;
    if (h.host_status == DID_TIME_OUT || driver == DRIVER_TIMEOUT) return ETIMEDOUT;
    if (h.host_status != 0 || driver != 0) return EIO;
    return 0;
}

LinuxAsm236xTransport::LinuxAsm236xTransport(std::shared_ptr<linux_kernel::Kernel> kernel)
    : kernel_(std::move(kernel)) {}

int LinuxAsm236xTransport::pass_through(Handle handle, int cmd, int feature, std::uint64_t /*lba*/,
                                        Buf buf, int flag) {
    const asm236x::Request request = asm236x::request_or_refuse(cmd, feature, buf.size(), flag);
    const auto fd = fd_of(handle);
    if (!fd) return EBADF;
    return send_bridge_request(*kernel_, *fd, request, buf);
}

LinuxAsm236xControls::LinuxAsm236xControls(std::shared_ptr<linux_kernel::Kernel> kernel)
    : kernel_(std::move(kernel)) {}

int LinuxAsm236xControls::control(const std::string& name, const asm236x::Request& request) {
    const int fd = kernel_->open(name, O_RDWR);
    if (fd < 0) return -fd;
    const int r = send_bridge_request(*kernel_, fd, request, {});
    kernel_->close(fd);
    return r;
}

std::optional<int> LinuxAsm236xControls::reset(const std::string& name) {
    const int r = control(name, asm236x::reset_request());
    clock().sleep_for(BRIDGE_CONTROL_WAIT_S);
    return r;
}

std::optional<int> LinuxAsm236xControls::power_down(const std::string& name) {
    const int r = control(name, asm236x::power_down_request());
    clock().sleep_for(BRIDGE_CONTROL_WAIT_S);
    return r;
}

bool LinuxAsm236xControls::is_disk_connected(const std::string& name) {
    const int fd = kernel_->open(name, O_RDWR);
    if (fd < 0) return false;
    std::array<std::uint8_t, 4096> status{};
    const int r = send_bridge_request(*kernel_, fd, asm236x::status_read_request(), status);
    kernel_->close(fd);
    return r == 0 && status[48] == 1;
}

std::optional<std::string> LinuxAsm236xControls::get_uid(const std::string& name) {
    Sysfs sysfs(*kernel_);
    const auto node = sysfs.resolve(name);
    if (!node) return std::nullopt;
    const auto device = sysfs.scsi_device(*node);
    if (!device) return std::nullopt;
    const auto usb = sysfs.usb_parent(*device);
    if (!usb) return std::nullopt;
    return base_name(usb->path);
}

}  // namespace ssd::linux_platform
