/*
 * Sends one SCSI command through IOCTL_SCSI_PASS_THROUGH_DIRECT. execute checks the buffer, fills
 * a direct pass-through record with fixed addresses, the buffer's address and the CDB, and copies
 * it into a byte buffer that the control both reads and overwrites. It then reads the status,
 * sense bytes and residue back from that buffer; open and close only forward to the DeviceIo.
 */
#include "disk/platform/windows/scsi_pass_through.hpp"

#include <algorithm>
#include <cstring>

#include "disk/calls/disk_cmd.hpp"
#include "disk/platform/windows/storage_records.hpp"

namespace ssd::windows {

namespace {

// The buffer address is stored as an integer in a 64-bit field, so any other pointer width would
// break the record.
static_assert(sizeof(void*) == sizeof(SCSI_PASS_THROUGH_DIRECT::DataBuffer),
              "the direct pass-through record is laid out for 64-bit addresses");

// Every request goes to these fixed addresses; nothing in ScsiRequest changes them.
constexpr std::uint8_t PATH_ID = 0;
constexpr std::uint8_t TARGET_ID = 1;
constexpr std::uint8_t LUN = 0;

std::uint8_t data_in_code(DataDirection d) {
    switch (d) {
        case DataDirection::In:
            return SCSI_IOCTL_DATA_IN;
        case DataDirection::Out:
            return SCSI_IOCTL_DATA_OUT;
        // Unspecified, and any value outside the enum, ends up as SCSI_IOCTL_DATA_UNSPECIFIED.
        case DataDirection::Unspecified:
            break;
    }
    return SCSI_IOCTL_DATA_UNSPECIFIED;
}

}  // namespace

WinScsiPassThrough::WinScsiPassThrough(std::shared_ptr<DeviceIo> io) : io_(std::move(io)) {}

Handle WinScsiPassThrough::open(const std::string& name) {
    return io_->open_device(name);
}

void WinScsiPassThrough::close(Handle handle) {
    io_->close_device(handle);
}

ScsiOutcome WinScsiPassThrough::execute(Handle handle, const ScsiRequest& request, Buf data,
                                        unsigned timeout_s) {
    ScsiOutcome out;
    // Checked before anything is built, so the platform is never told to move more bytes than data
    // holds.
    if (data.size() < request.transfer_length) {
        out.error = ERROR_INVALID_PARAMETER;
        return out;
    }
    SCSI_PASS_THROUGH_DIRECT_WITH_BUFFER r{};
    auto& s = r.sptd;
    s.Length = sizeof(SCSI_PASS_THROUGH_DIRECT);
    s.PathId = PATH_ID;
    s.TargetId = TARGET_ID;
    s.Lun = LUN;
    s.TimeOutValue = timeout_s;
    s.SenseInfoLength = SPT_SENSE_LENGTH;
    // The sense area lies inside the same record, at byte 60.
    s.SenseInfoOffset = offsetof(SCSI_PASS_THROUGH_DIRECT_WITH_BUFFER, ucSenseBuf);
    s.DataIn = data_in_code(request.direction);
    // An empty buffer leaves DataBuffer at zero.
    if (!data.empty()) s.DataBuffer = reinterpret_cast<std::uintptr_t>(data.data());
    s.DataTransferLength = request.transfer_length;
    s.CdbLength = request.cdb_length;
    std::copy(request.cdb.begin(), request.cdb.end(), s.Cdb);

    Bytes record(sizeof(r), 0);
    std::memcpy(record.data(), &r, sizeof(r));
    // The same bytes go in and come back, so record must stay alive and unchanged until the answer
    // is read.
    out.error = io_->ioctl(handle, disk_cmd::IOCTL_SCSI_PASS_THROUGH_DIRECT, record, Buf(record));
    if (out.error != 0) return out;

    // The record comes back in the same memory: the status, the sense bytes written and the
    // bytes moved. A length beyond the record's own area is never believed.
    SCSI_PASS_THROUGH_DIRECT_WITH_BUFFER back{};
    std::memcpy(&back, record.data(), sizeof(back));
    out.status = back.sptd.ScsiStatus;
    const std::size_t sense_length =
        std::min<std::size_t>(back.sptd.SenseInfoLength, SPT_SENSE_LENGTH);
    out.sense.assign(back.ucSenseBuf, back.ucSenseBuf + sense_length);
    const std::uint32_t moved = std::min(back.sptd.DataTransferLength, request.transfer_length);
    // For a 512-byte request, 200 bytes moved gives a residue of 312, and a reported 4096 is
    // clamped to 512, giving 0.
    out.residue = request.transfer_length - moved;
    return out;
}

}  // namespace ssd::windows
