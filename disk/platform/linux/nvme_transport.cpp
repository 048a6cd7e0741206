/*
 * Implements native NVMe access on Linux. pass_through turns each disk command into an NVMe admin
 * pass-through record, submit sends it through the kernel's admin ioctl, and nvme_result maps the
 * ioctl result into the driver's status codes. LinuxNvmeTransport also finds a controller's PCI
 * address. LinuxNvmeControls resolve a name to its controller's sysfs directory and read its
 * address, state and serial or write its reset file. Every sysfs lookup is redone on each call.
 */
#include "disk/platform/linux/nvme_transport.hpp"

#include <cerrno>
#include <climits>
#include <cstdint>

#include "disk/calls/disk_cmd.hpp"

namespace ssd::linux_platform {

namespace {

constexpr std::uint8_t OPC_GET_LOG_PAGE = 0x02;
constexpr std::uint8_t OPC_IDENTIFY = 0x06;
constexpr std::uint8_t OPC_FW_COMMIT = 0x10;
constexpr std::uint8_t OPC_FW_DOWNLOAD = 0x11;
constexpr std::uint8_t LOG_HEALTH = 0x02;
constexpr std::uint32_t CNS_NAMESPACE = 0;
constexpr std::uint32_t CNS_CONTROLLER = 1;
constexpr std::size_t PAGE = 4096;

// An empty buffer passes address 0, so the record carries no data pointer.
std::uint64_t address_of(Buf buf) {
    return buf.empty() ? 0
                       : static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(buf.data()));
}

}  // namespace

// A negative errno becomes positive (-5 gives 5) and 0 stays 0; a listed encrypter status passes
// through unchanged; during a commit, a status that commit_waits_for_reset accepts counts as
// success; any other positive status becomes NVME_DRIVE_REFUSED.
int nvme_result(int ioctl_result, bool commit) {
    if (ioctl_result < 0) return -ioctl_result;
    if (ioctl_result == 0) return 0;
    for (const int s : ENCRYPTER_STATUSES)
        if (ioctl_result == s) return s;
    if (commit && commit_waits_for_reset(ioctl_result)) return 0;
    return NVME_DRIVE_REFUSED;
}

LinuxNvmeTransport::LinuxNvmeTransport(std::shared_ptr<linux_kernel::Kernel> kernel)
    : kernel_(std::move(kernel)) {}

int LinuxNvmeTransport::submit(Handle handle, nvme_admin_cmd& cmd, bool commit) {
    // A handle outside the int range returns EBADF without reaching the kernel.
    if (handle < 0 || handle > INT_MAX) return EBADF;
    return nvme_result(kernel_->nvme_admin(static_cast<int>(handle), cmd), commit);
}

int LinuxNvmeTransport::pass_through(Handle handle, int cmd, int feature, std::uint64_t lba,
                                     Buf buf, int flag) {
    nvme_admin_cmd c{};
    switch (cmd) {
        case disk_cmd::NVME_SMART: {
            // The health log, as much of the 4096-byte record as the buffer holds, whole dwords.
            const std::size_t len = std::min(buf.size(), PAGE) & ~std::size_t{3};
            if (len == 0) return NVME_REQUEST_REFUSED;
            const std::uint32_t numd = static_cast<std::uint32_t>(len / 4 - 1);
            c.opcode = OPC_GET_LOG_PAGE;
            // The NVMe broadcast namespace id asks for the controller-wide health log.
            c.nsid = 0xFFFFFFFF;
            c.cdw10 = ((numd & 0xFFFF) << 16) | LOG_HEALTH;
            c.cdw11 = numd >> 16;
            c.addr = address_of(buf);
            c.data_len = static_cast<std::uint32_t>(len);
            c.timeout_ms = NVME_READ_TIMEOUT_MS;
            return submit(handle, c, false);
        }
        case disk_cmd::NVME_ADMIN_IDENTIFY: {
            // Identify data is always exactly one page, so any other buffer size is refused.
            if (buf.size() != PAGE) return NVME_REQUEST_REFUSED;
            const bool ns = flag == disk_cmd::NVME_FLAGS_NAMESPACE_IDENTIFY;
            c.opcode = OPC_IDENTIFY;
            // A namespace identify asks for namespace 1 with CNS 0; anything else asks for the
            // controller with nsid 0 and CNS 1.
            c.nsid = ns ? 1 : 0;
            c.cdw10 = ns ? CNS_NAMESPACE : CNS_CONTROLLER;
            c.addr = address_of(buf);
            c.data_len = PAGE;
            c.timeout_ms = NVME_READ_TIMEOUT_MS;
            return submit(handle, c, false);
        }
        case disk_cmd::NVME_DOWNLOAD_MICROCODE: {
            // Whole 4096-byte chunks at the dword offset lba >> 8.
            const std::uint64_t offset = lba >> 8;
            // Example: lba 0x1000 gives dword offset 0x10; cdw10 holds the zero-based chunk
            // length, 1023 dwords.
            if (buf.size() != PAGE || offset > 0xFFFFFFFF) return NVME_REQUEST_REFUSED;
            c.opcode = OPC_FW_DOWNLOAD;
            c.cdw10 = PAGE / 4 - 1;
            c.cdw11 = static_cast<std::uint32_t>(offset);
            c.addr = address_of(buf);
            c.data_len = PAGE;
            c.timeout_ms = NVME_DOWNLOAD_TIMEOUT_MS;
            return submit(handle, c, false);
        }
        case disk_cmd::NVME_DOWNLOAD_MICROCODE_END:
            c.opcode = OPC_FW_COMMIT;
            c.cdw10 = NVME_COMMIT_CDW10;
            c.timeout_ms = NVME_COMMIT_TIMEOUT_MS;
            // commit is true only here, so a status saying the new firmware waits for a reset
            // counts as success.
            return submit(handle, c, true);
        case disk_cmd::NVME_VENDOR_COMMAND: {
            // data_len is 32 bits, so a larger buffer is refused.
            if (buf.size() > 0xFFFFFFFFu) return NVME_REQUEST_REFUSED;
            // Data-in is tested first, so a flag with both bits reads.
            if ((flag & disk_cmd::NVME_FLAGS_DATA_IN) != 0) {
                c.opcode = disk_cmd::NVME_VENDOR_OPCODE_READ;
            } else if ((flag & disk_cmd::NVME_FLAGS_DATA_OUT) != 0) {
                c.opcode = disk_cmd::NVME_VENDOR_OPCODE_WRITE;
            } else {
                c.opcode = disk_cmd::NVME_VENDOR_OPCODE_CONTROL;
            }
            // A control command sends no data pointer, yet cdw10 below still carries the buffer's
            // size in whole dwords, e.g. 512 bytes gives 128.
            if (c.opcode != disk_cmd::NVME_VENDOR_OPCODE_CONTROL) {
                c.addr = address_of(buf);
                c.data_len = static_cast<std::uint32_t>(buf.size());
            }
            c.cdw10 = static_cast<std::uint32_t>(buf.size() / 4);
            // cdw12 and cdw13 are derived from the feature and lba by vendor_dwords.
            const VendorDwords dwords = vendor_dwords(feature, lba);
            c.cdw12 = dwords.cdw12;
            c.cdw13 = dwords.cdw13;
            c.timeout_ms = NVME_VENDOR_TIMEOUT_MS;
            return submit(handle, c, false);
        }
        default:
            // Bridge controls (0, 1, 4) and sector reads and writes (37, 53) have no meaning
            // on a native controller: they succeed without reaching the drive.
            return 0;
    }
}

std::optional<std::string> LinuxNvmeTransport::get_port_name(const std::string& name) {
    Sysfs sysfs(*kernel_);
    const auto node = sysfs.resolve(name);
    if (!node) return std::nullopt;
    const auto ctrl = sysfs.nvme_controller(*node);
    if (!ctrl) return std::nullopt;
    auto address = sysfs.attr(*ctrl + "/address");
    // A missing or empty address attribute gives nullopt.
    if (!address || address->empty()) return std::nullopt;
    return address;
}

LinuxNvmeControls::LinuxNvmeControls(std::shared_ptr<linux_kernel::Kernel> kernel)
    : kernel_(std::move(kernel)) {}

std::optional<std::string> LinuxNvmeControls::controller(const std::string& name) {
    Sysfs sysfs(*kernel_);
    const auto node = sysfs.resolve(name);
    if (!node) return std::nullopt;
    // nullopt when the name does not resolve or the node has no NVMe controller.
    return sysfs.nvme_controller(*node);
}

std::optional<int> LinuxNvmeControls::reset(const std::string& name) {
    const auto ctrl = controller(name);
    // No controller gives ENODEV; a failed write returns its positive errno.
    if (!ctrl) return ENODEV;
    const int r = kernel_->write_file(*ctrl + "/reset_controller", "1");
    return r < 0 ? -r : 0;
}

std::optional<std::string> LinuxNvmeControls::get_uid(const std::string& name) {
    const auto ctrl = controller(name);
    if (!ctrl) return std::nullopt;
    auto address = Sysfs(*kernel_).attr(*ctrl + "/address");
    if (!address || address->empty()) return std::nullopt;
    return address;
}

bool LinuxNvmeControls::is_disk_connected(const std::string& name) {
    const auto ctrl = controller(name);
    if (!ctrl) return false;
    const auto state = Sysfs(*kernel_).attr(*ctrl + "/state");
    // An unreadable state counts as connected; a readable one must be exactly "live".
    return !state || *state == "live";
}

std::optional<std::string> LinuxNvmeControls::get_disk_name(const std::string& name) {
    if (!controller(name)) return std::nullopt;
    // The name is returned unchanged once it resolves to a controller.
    return name;
}

std::optional<std::string> LinuxNvmeControls::get_disk_serial(const std::string& name) {
    const auto ctrl = controller(name);
    if (!ctrl) return std::nullopt;
    // The serial is returned as the attribute reads, or nullopt when it cannot be read.
    return Sysfs(*kernel_).attr(*ctrl + "/serial");
}

}  // namespace ssd::linux_platform
