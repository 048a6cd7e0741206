/*
 * Runs one ATA command on Windows through the ATA pass-through-direct control. The registers are
 * packed into an ATA_PASS_THROUGH_DIRECT record, and the same record buffer goes in and comes back
 * through the ioctl. The returned registers then fill the caller's task file and decide the
 * result. Buffer sizing uses the SAT transport's ata_sector_count, so both transports refuse the
 * same buffers.
 */
#include "disk/platform/windows/ata_transport.hpp"

#include <cstring>

#include "disk/calls/disk_cmd.hpp"
#include "disk/platform/sat_transport.hpp"
#include "disk/platform/windows/scsi_pass_through.hpp"
#include "disk/platform/windows/storage_records.hpp"

namespace ssd::windows {

namespace {

using namespace disk_cmd;

constexpr std::uint8_t STATUS_DONE = 0x50;
constexpr std::uint8_t STATUS_REFUSED = 0x51;

// Task-file register positions.
enum : std::size_t { FEATURES, COUNT, LBA_LOW, LBA_MID, LBA_HIGH, DEVICE, COMMAND };

std::uint8_t byte_of(std::uint64_t v, unsigned shift) {
    return static_cast<std::uint8_t>(v >> shift);
}

}  // namespace

WinAtaTransport::WinAtaTransport(std::shared_ptr<DeviceIo> io) : io_(std::move(io)) {}

int WinAtaTransport::pass_through(Handle handle, int cmd, int feature, int devhead,
                                  std::uint64_t lba, Buf buf, int flag, ATA_TASKFILE* taskfile,
                                  unsigned timeout_s) {
    const auto count = ata_sector_count(buf.size(), flag);
    // The same refusal as the SAT transport, sent before anything reaches the driver.
    if (!count) return ERROR_INVALID_PARAMETER;
    const std::uint32_t length = std::uint32_t{*count} * 512;

    ATA_PASS_THROUGH_DIRECT r{};
    r.Length = sizeof(ATA_PASS_THROUGH_DIRECT);
    // DRDY_REQUIRED is added to the caller's flags, and the sum is narrowed to the record's 16-bit
    // field.
    r.AtaFlags = static_cast<std::uint16_t>(flag | ATA_FLAGS_DRDY_REQUIRED);
    r.DataTransferLength = length;
    r.TimeOutValue = timeout_s;
    // A non-data command leaves DataBuffer zero instead of pointing at an empty buffer.
    if (length) r.DataBuffer = reinterpret_cast<std::uintptr_t>(buf.data());
    auto& cur = r.CurrentTaskFile;
    auto& prev = r.PreviousTaskFile;
    cur[FEATURES] = byte_of(static_cast<std::uint16_t>(feature), 0);
    cur[COUNT] = byte_of(*count, 0);
    cur[LBA_LOW] = byte_of(lba, 0);
    cur[LBA_MID] = byte_of(lba, 8);
    cur[LBA_HIGH] = byte_of(lba, 16);
    cur[DEVICE] = static_cast<std::uint8_t>(devhead);
    cur[COMMAND] = static_cast<std::uint8_t>(cmd);
    // A 48-bit command puts its high bytes in the previous task file. For LBA 0x010203040506, the
    // current low, mid and high are 06, 05, 04 and the previous are 03, 02, 01.
    if (flag & ATA_FLAGS_48BIT_COMMAND) {
        prev[FEATURES] = byte_of(static_cast<std::uint16_t>(feature), 8);
        prev[COUNT] = byte_of(*count, 8);
        prev[LBA_LOW] = byte_of(lba, 24);
        prev[LBA_MID] = byte_of(lba, 32);
        prev[LBA_HIGH] = byte_of(lba, 40);
    } else {
        // A 28-bit command replaces the device byte: LBA bits 24-27 go into its low nibble, and
        // devhead keeps the high nibble.
        cur[DEVICE] = static_cast<std::uint8_t>((devhead & 0xF0) | (byte_of(lba, 24) & 0x0F));
    }

    Bytes record(sizeof(r), 0);
    std::memcpy(record.data(), &r, sizeof(r));
    // The record is both input and output, so the driver writes the drive's registers and the
    // moved length back into it.
    const int error = io_->ioctl(handle, IOCTL_ATA_PASS_THROUGH_DIRECT, record, Buf(record));
    if (error != 0) return error;

    // The platform replaced the task files with the drive's registers: the error register in
    // the features position, the status register in the command position.
    ATA_PASS_THROUGH_DIRECT back{};
    std::memcpy(&back, record.data(), sizeof(back));
    const auto& bc = back.CurrentTaskFile;
    const auto& bp = back.PreviousTaskFile;
    if (taskfile) {
        taskfile->feature = static_cast<std::uint16_t>(bp[FEATURES] << 8 | bc[FEATURES]);
        taskfile->scnt = static_cast<std::uint16_t>(bp[COUNT] << 8 | bc[COUNT]);
        taskfile->command = bc[COMMAND];
        taskfile->device = bc[DEVICE];
        taskfile->lbal = bc[LBA_LOW];
        taskfile->lbam = bc[LBA_MID];
        taskfile->lbah = bc[LBA_HIGH];
        taskfile->prelbal = bp[LBA_LOW];
        taskfile->prelbam = bp[LBA_MID];
        taskfile->prelbah = bp[LBA_HIGH];
    }
    const std::uint8_t status = bc[COMMAND];
    // Only the exact status bytes 0x50 and 0x51 are told apart; any other status byte is -1.
    if (status == STATUS_REFUSED) return -2;
    if (status != STATUS_DONE) return -1;
    // A data-in command that moved fewer bytes than asked fails even with a done status.
    if ((flag & ATA_FLAGS_DATA_IN) && back.DataTransferLength < length) return -1;
    return 0;
}

}  // namespace ssd::windows
