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
constexpr std::size_t FIRMWARE_CHUNK = 4096;
constexpr std::uint32_t OPC_FW_COMMIT = 0x10;
constexpr std::uint32_t OPC_FW_DOWNLOAD = 0x11;
// Over the bridge the commit names slot 0 (the controller's choice) with commit action 1.
constexpr std::uint32_t BRIDGE_COMMIT_CDW10 = 8;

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

int LinuxAsm236xTransport::tunnel(int fd, Buf command, int feature, Buf data, int flag) {
    const auto step1 = asm236x::request_for(disk_cmd::NVME_BRIDGE_SEND_COMMAND, feature,
                                            command.size(), disk_cmd::NVME_FLAGS_DATA_OUT);
    const auto step2 = asm236x::request_for(disk_cmd::NVME_BRIDGE_DATA, feature, data.size(), flag);
    std::array<std::uint8_t, 16> completion{};
    const auto step3 = asm236x::request_for(disk_cmd::NVME_BRIDGE_COMPLETION, feature,
                                            completion.size(), disk_cmd::NVME_FLAGS_DATA_IN);
    if (!step1 || !step2 || !step3) return EINVAL;
    if (const int r = send_bridge_request(*kernel_, fd, *step1, command); r != 0) return r;
    if (const int r = send_bridge_request(*kernel_, fd, *step2, data); r != 0) return r;
    // A bridge that returns no completion does not fail the command (as for every bridged
    // command); a completion that it does return is judged like a native one.
    if (send_bridge_request(*kernel_, fd, *step3, completion) != 0) return 0;
    const int status = ((completion[15] << 8) | completion[14]) >> 1;
    const std::uint8_t opcode = command[0];
    return nvme_result(status, opcode == OPC_FW_COMMIT);
}

int LinuxAsm236xTransport::pass_through(Handle handle, int cmd, int feature, std::uint64_t lba,
                                        Buf buf, int flag) {
    const auto fd = fd_of(handle);
    if (!fd) return EBADF;
    if (cmd == disk_cmd::NVME_DOWNLOAD_MICROCODE || cmd == disk_cmd::NVME_DOWNLOAD_MICROCODE_END) {
        std::array<std::uint8_t, sizeof(NVME_COMMAND)> c{};
        if (cmd == disk_cmd::NVME_DOWNLOAD_MICROCODE) {
            // Whole 4096-byte chunks at the dword offset lba >> 8, as on a native controller.
            const std::uint64_t offset = lba >> 8;
            if (buf.size() != FIRMWARE_CHUNK || offset > 0xFFFFFFFF) return NVME_REQUEST_REFUSED;
            put_le<std::uint32_t>(c, offsetof(NVME_COMMAND, CDW0), OPC_FW_DOWNLOAD);
            put_le<std::uint32_t>(c, offsetof(NVME_COMMAND, CDW10), FIRMWARE_CHUNK / 4 - 1);
            put_le<std::uint32_t>(c, offsetof(NVME_COMMAND, CDW11),
                                  static_cast<std::uint32_t>(offset));
            return tunnel(*fd, c, disk_cmd::NVME_VENDOR_OPCODE_WRITE, buf,
                          disk_cmd::NVME_FLAGS_DATA_OUT);
        }
        put_le<std::uint32_t>(c, offsetof(NVME_COMMAND, CDW0), OPC_FW_COMMIT);
        put_le<std::uint32_t>(c, offsetof(NVME_COMMAND, CDW10), BRIDGE_COMMIT_CDW10);
        return tunnel(*fd, c, disk_cmd::NVME_VENDOR_OPCODE_CONTROL, {},
                      disk_cmd::NVME_FLAGS_DATA_NONE);
    }
    const auto request = asm236x::request_for(cmd, feature, buf.size(), flag);
    if (!request) return EINVAL;
    return send_bridge_request(*kernel_, *fd, *request, buf);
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
