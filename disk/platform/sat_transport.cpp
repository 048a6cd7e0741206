/*
 * Sends one ATA command inside a SCSI/ATA Translation ATA PASS-THROUGH command block over the
 * platform's SCSI pass-through, and turns the sense data that comes back into the ATA call's
 * result. ata_sector_count first checks that the buffer fits the command's count field.
 * sat_request builds the 12- or 16-byte block. pass_through runs both, sends the request, then
 * reads the registers out of the sense through read_sense, fill_taskfile and sat_result.
 */
#include "disk/platform/sat_transport.hpp"

#include "disk/calls/call_records.hpp"
#include "disk/platform/ata_sense.hpp"

namespace ssd {

namespace {

using namespace disk_cmd;

constexpr std::uint8_t ATA_PASS_THROUGH_12 = 0xA1;
constexpr std::uint8_t ATA_PASS_THROUGH_16 = 0x85;
constexpr std::uint8_t EXTEND = 0x01;

// Protocol field (byte 1) and the flags of byte 2: CK_COND 0x20 asks for the registers in the
// sense data, T_DIR 0x08 marks a transfer from the device, BYTE_BLOCK 0x04 counts in blocks,
// T_LENGTH 2 takes the length from the count field.
constexpr std::uint8_t PROTOCOL_NON_DATA = 0x06;
constexpr std::uint8_t PROTOCOL_PIO_IN = 0x08;
constexpr std::uint8_t PROTOCOL_PIO_OUT = 0x0A;
constexpr std::uint8_t PROTOCOL_DMA = 0x0C;
// Worked from the flag bits above: FLAGS_IN 0x2E is 0x20|0x08|0x04|2. FLAGS_OUT 0x26 drops T_DIR.
// FLAGS_NONE 0x2C keeps T_DIR but has T_LENGTH 0, so no data moves.
constexpr std::uint8_t FLAGS_IN = 0x2E;
constexpr std::uint8_t FLAGS_OUT = 0x26;
constexpr std::uint8_t FLAGS_NONE = 0x2C;

// Keeps only the low 8 bits after the shift: byte_of(0x123456, 8) is 0x34.
std::uint8_t byte_of(std::uint64_t v, unsigned shift) {
    return static_cast<std::uint8_t>(v >> shift);
}

}  // namespace

// Only whole blocks count and trailing bytes are dropped: 1000 bytes give 1 sector. A 28-bit call
// with 131072 bytes gives 256, which is over 0xFF, so it returns nullopt. A buffer under 512 bytes
// gives 0, a non-data call.
std::optional<std::uint16_t> ata_sector_count(std::size_t size, int flag) {
    const std::size_t count = size / 512;
    const std::size_t limit = (flag & ATA_FLAGS_48BIT_COMMAND) ? 0xFFFF : 0xFF;
    if (count > limit) return std::nullopt;
    return static_cast<std::uint16_t>(count);
}

ScsiRequest sat_request(int cmd, int feature, int devhead, std::uint64_t lba, std::uint16_t count,
                        int flag) {
    ScsiRequest r;
    std::uint8_t protocol = PROTOCOL_NON_DATA;
    std::uint8_t flags = FLAGS_NONE;
    // DMA changes only the protocol field; the direction flags stay the same as for PIO.
    const bool dma = flag & ATA_FLAGS_USE_DMA;
    if (flag & ATA_FLAGS_DATA_IN) {
        r.direction = DataDirection::In;
        protocol = dma ? PROTOCOL_DMA : PROTOCOL_PIO_IN;
        flags = FLAGS_IN;
    } else if (flag & ATA_FLAGS_DATA_OUT) {
        r.direction = DataDirection::Out;
        protocol = dma ? PROTOCOL_DMA : PROTOCOL_PIO_OUT;
        flags = FLAGS_OUT;
    }
    // Derived from the count, not the buffer size, so a 1000-byte buffer moves 512 bytes.
    r.transfer_length = std::uint32_t{count} * 512;
    const auto f = static_cast<std::uint16_t>(feature);
    const auto dev = static_cast<std::uint8_t>(devhead);
    const auto command = static_cast<std::uint8_t>(cmd);
    auto& c = r.cdb;
    // In the 16-byte block each field is sent high byte first. The LBA bytes pair bits 24/0, 32/8
    // and 40/16 as the previous and current low, mid and high registers.
    if (flag & ATA_FLAGS_48BIT_COMMAND) {
        r.cdb_length = 16;
        c = {ATA_PASS_THROUGH_16,
             static_cast<std::uint8_t>(protocol | EXTEND),
             flags,
             byte_of(f, 8),
             byte_of(f, 0),
             byte_of(count, 8),
             byte_of(count, 0),
             byte_of(lba, 24),
             byte_of(lba, 0),
             byte_of(lba, 32),
             byte_of(lba, 8),
             byte_of(lba, 40),
             byte_of(lba, 16),
             dev,
             command,
             0};
    } else {
        // The 12-byte block holds only 28 LBA bits. Bits 24-27 go into the device byte's low
        // nibble, beside devhead's high nibble: devhead 0x40 with LBA 0x3000000 gives 0x43.
        r.cdb_length = 12;
        c = {ATA_PASS_THROUGH_12,
             protocol,
             flags,
             byte_of(f, 0),
             byte_of(count, 0),
             byte_of(lba, 0),
             byte_of(lba, 8),
             byte_of(lba, 16),
             static_cast<std::uint8_t>((dev & 0xF0) | (byte_of(lba, 24) & 0x0F)),
             command,
             0,
             0};
    }
    return r;
}

SatTransport::SatTransport(std::shared_ptr<ScsiPassThrough> scsi) : scsi_(std::move(scsi)) {}

int SatTransport::pass_through(Handle handle, int cmd, int feature, int devhead, std::uint64_t lba,
                               Buf buf, int flag, ATA_TASKFILE* taskfile, unsigned timeout_s) {
    const auto count = ata_sector_count(buf.size(), flag);
    // Refused before anything is sent, with the platform's own invalid-parameter number.
    if (!count) return scsi_->invalid_parameter();
    const ScsiRequest request = sat_request(cmd, feature, devhead, lba, *count, flag);
    const ScsiOutcome outcome =
        scsi_->execute(handle, request, buf.first(request.transfer_length), timeout_s);
    // A request that did not complete has no sense worth reading, so its system error is returned
    // as is.
    if (outcome.error != 0) return outcome.error;

    const SenseReading reading = read_sense(outcome.sense);
    // The caller's task file is left untouched when the sense carries no registers.
    if (taskfile && reading.registers) fill_taskfile(*reading.registers, *taskfile);
    const int result = sat_result(reading);
    // Even when the sense reports success, a data-in call with a residue fails, because part of
    // the buffer holds no drive data.
    if (result == 0 && request.direction == DataDirection::In && outcome.residue != 0) return -1;
    return result;
}

}  // namespace ssd
