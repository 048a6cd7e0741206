/*
 * Runs one SCSI command through SG_IO. execute checks the handle and buffer, then builds an
 * sg_io_hdr around a 16-byte CDB copy and a local sense buffer, and sends it through the kernel
 * boundary. It turns the header's status fields into one error number, alongside the SCSI status,
 * the sense bytes and the residue. open and close are thin wrappers over kernel descriptors, which
 * Handle carries as a wider integer.
 */
#include "disk/platform/linux/scsi_pass_through.hpp"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>

namespace ssd::linux_platform {

namespace {

// Host and driver status values of the SCSI generic header.
constexpr unsigned DID_TIME_OUT = 0x03;
constexpr unsigned DRIVER_STATUS_MASK = 0x07;  // bit 3 is DRIVER_SENSE, bits 7:4 suggestions
constexpr unsigned DRIVER_TIMEOUT = 0x06;

int completion_error(const sg_io_hdr& h) {
    // Masking keeps only the driver error code, so DRIVER_SENSE (bit 3) alone counts as no error.
    const unsigned driver = h.driver_status & DRIVER_STATUS_MASK;
    // Time-outs are tested first so they report ETIMEDOUT rather than the generic EIO.
    if (h.host_status == DID_TIME_OUT || driver == DRIVER_TIMEOUT) return ETIMEDOUT;
    if (h.host_status != 0 || driver != 0) return EIO;
    return 0;
}

}  // namespace

LinuxScsiPassThrough::LinuxScsiPassThrough(std::shared_ptr<linux_kernel::Kernel> kernel)
    : kernel_(std::move(kernel)) {}

Handle LinuxScsiPassThrough::open(const std::string& name) {
    return kernel_->open(name, O_RDWR);
}

void LinuxScsiPassThrough::close(Handle handle) {
    // A negative handle (a failed open) or one beyond int range is ignored rather than passed on.
    if (handle >= 0 && handle <= INT_MAX) kernel_->close(static_cast<int>(handle));
}

int LinuxScsiPassThrough::invalid_parameter() const {
    return EINVAL;
}

ScsiOutcome LinuxScsiPassThrough::execute(Handle handle, const ScsiRequest& request, Buf data,
                                          unsigned timeout_s) {
    ScsiOutcome out;
    if (handle < 0 || handle > INT_MAX) {
        out.error = EBADF;
        return out;
    }
    if (request.transfer_length > data.size()) {
        out.error = EINVAL;
        return out;
    }
    // The CDB is copied into a zero-filled local that lives for the whole call; cmd_len decides
    // how much of it the kernel reads.
    std::array<unsigned char, 16> cdb{};
    std::copy(request.cdb.begin(), request.cdb.end(), cdb.begin());
    std::array<unsigned char, SCSI_SENSE_LENGTH> sense{};

    sg_io_hdr h{};
    h.interface_id = 'S';
    h.cmd_len = request.cdb_length;
    h.cmdp = cdb.data();
    h.mx_sb_len = static_cast<unsigned char>(sense.size());
    h.sbp = sense.data();
    // Seconds become milliseconds, e.g. 30 s gives 30000 ms.
    h.timeout = timeout_s * 1000;
    // With zero length or no direction, no data pointer is given at all, so data is left
    // untouched.
    if (request.transfer_length == 0 || request.direction == DataDirection::Unspecified) {
        h.dxfer_direction = SG_DXFER_NONE;
    } else {
        h.dxfer_direction =
            request.direction == DataDirection::In ? SG_DXFER_FROM_DEV : SG_DXFER_TO_DEV;
        h.dxfer_len = request.transfer_length;
        h.dxferp = data.data();
    }

    const int r = kernel_->sg_io(static_cast<int>(handle), h);
    if (r < 0) {
        out.error = -r;
        return out;
    }
    // Any positive ioctl return is reported as EIO; only a zero return lets the host and driver
    // status decide.
    out.error = r > 0 ? EIO : completion_error(h);
    out.status = h.status;
    // The kernel reports how much sense it wrote; more than the buffer is never believed.
    const std::size_t sense_length = std::min<std::size_t>(h.sb_len_wr, sense.size());
    out.sense.assign(sense.begin(), sense.begin() + static_cast<std::ptrdiff_t>(sense_length));
    // Nor a residue beyond the transfer.
    out.residue =
        h.resid > 0 ? std::min(static_cast<std::uint32_t>(h.resid), request.transfer_length) : 0;
    return out;
}

}  // namespace ssd::linux_platform
