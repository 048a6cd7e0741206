/*
 * Turns an ATA PASS-THROUGH CDB into a task-file command for the ATA drive and maps the outcome
 * back to SCSI. decode_sat parses the block and rejects what this layer does not do.
 * SatTranslator::execute then checks the host's direction and picks the sense layout: the
 * translator's own, else the host's from submit, else descriptor. It runs the drive on the part of
 * the host buffer the command moves. registers_sense lays the returned registers into whichever of
 * the three layouts applies.
 */
#include "lab/devices/sat_translator.hpp"

#include <algorithm>

namespace ssd::lab {

namespace {

constexpr std::uint8_t ATA_16 = 0x85;
constexpr std::uint8_t ATA_12 = 0xA1;
constexpr std::uint8_t INQUIRY = 0x12;

enum Protocol : std::uint8_t { NON_DATA = 3, PIO_IN = 4, PIO_OUT = 5, DMA = 6 };

// CHECK CONDITION with the registers: descriptor format and the ATA Status Return descriptor,
// or one of libata's two fixed layouts.
ScsiResult registers_sense(SatSense layout, std::uint8_t key, std::uint8_t asc, std::uint8_t ascq,
                           const AtaOutcome& o, bool ext) {
    ScsiResult r;
    r.status = scsi::check_condition;
    auto& s = r.sense;
    switch (layout) {
        case SatSense::descriptor:
            // Descriptor format, with 14 additional bytes holding one ATA Status Return descriptor
            // (code 09h, 12 bytes), so 22 bytes in all; byte 10 carries the extend bit.
            s[0] = 0x72;
            s[1] = key;
            s[2] = asc;
            s[3] = ascq;
            s[7] = 14;
            s[8] = 0x09;
            s[9] = 0x0C;
            s[10] = ext ? 1 : 0;
            s[11] = o.error;
            s[12] = static_cast<std::uint8_t>(o.count >> 8);
            s[13] = static_cast<std::uint8_t>(o.count);
            // Each LBA byte pair lists the high half first: LBA 0x665544332211 gives 0x44, 0x11,
            // 0x55, 0x22, 0x66, 0x33 in bytes 14 to 19.
            s[14] = static_cast<std::uint8_t>(o.lba >> 24);
            s[15] = static_cast<std::uint8_t>(o.lba);
            s[16] = static_cast<std::uint8_t>(o.lba >> 32);
            s[17] = static_cast<std::uint8_t>(o.lba >> 8);
            s[18] = static_cast<std::uint8_t>(o.lba >> 40);
            s[19] = static_cast<std::uint8_t>(o.lba >> 16);
            s[20] = o.device;
            s[21] = o.status;
            r.sense_len = 22;
            return r;
        case SatSense::libata_6_1:
            // Fixed format, with error, status, device and the low count in the command-specific
            // bytes 8 to 11.
            s[0] = 0x70;
            s[2] = key;
            s[7] = 10;
            s[8] = o.error;
            s[9] = o.status;
            s[10] = o.device;
            s[11] = static_cast<std::uint8_t>(o.count);
            break;
        case SatSense::libata_6_12:
            // Fixed format with the valid bit set; bytes 3 to 6 carry the registers in the
            // information field.
            s[0] = 0xF0;
            s[2] = key;
            s[3] = o.error;
            s[4] = o.status;
            s[5] = o.device;
            s[6] = static_cast<std::uint8_t>(o.count);
            s[7] = 10;
            if (ext) {
                // For a 48-bit command, byte 8 flags the extend bit and whether the count or the
                // LBA has bits above what this layout holds.
                s[8] = 0x80;
                if (o.count >> 8) s[8] |= 0x40;
                if (o.lba >> 24) s[8] |= 0x20;
            }
            s[9] = static_cast<std::uint8_t>(o.lba);
            s[10] = static_cast<std::uint8_t>(o.lba >> 8);
            s[11] = static_cast<std::uint8_t>(o.lba >> 16);
            break;
    }
    // Both fixed layouts break out of the switch to share the ASC, ASCQ and 18-byte length.
    s[12] = asc;
    s[13] = ascq;
    r.sense_len = 18;
    return r;
}

}  // namespace

std::optional<SatCommand> decode_sat(CBuf c) {
    SatCommand out;
    auto& tf = out.tf;
    std::uint8_t flags = 0;
    if (c.size() >= 16 && c[0] == ATA_16) {
        // Protocol is bits 4:1 of byte 1. In the 16-byte block, bit 0 is the extend bit, and only
        // with it set do bytes 3, 5, 7, 9 and 11 add the high halves.
        out.protocol = (c[1] >> 1) & 0x0F;
        tf.ext = c[1] & 1;
        flags = c[2];
        tf.feature = static_cast<std::uint16_t>((tf.ext ? c[3] << 8 : 0) | c[4]);
        tf.count = static_cast<std::uint16_t>((tf.ext ? c[5] << 8 : 0) | c[6]);
        tf.lba = std::uint64_t{c[8]} | std::uint64_t{c[10]} << 8 | std::uint64_t{c[12]} << 16;
        if (tf.ext)
            tf.lba |=
                std::uint64_t{c[7]} << 24 | std::uint64_t{c[9]} << 32 | std::uint64_t{c[11]} << 40;
        tf.device = c[13];
        tf.command = c[14];
    } else if (c.size() >= 12 && c[0] == ATA_12) {
        out.protocol = (c[1] >> 1) & 0x0F;
        flags = c[2];
        tf.feature = c[3];
        tf.count = c[4];
        tf.lba = std::uint64_t{c[5]} | std::uint64_t{c[6]} << 8 | std::uint64_t{c[7]} << 16;
        tf.device = c[8];
        tf.command = c[9];
    } else {
        return std::nullopt;
    }
    // A 28-bit command takes LBA bits 27:24 from the device register's low nibble: device 0xE5
    // with low bytes 0x123456 gives LBA 0x05123456.
    if (!tf.ext) tf.lba |= std::uint64_t{tf.device & 0x0Fu} << 24;
    // In the flags byte, CK_COND is bit 5, T_DIR bit 3, BYT_BLOK bit 2 and T_LENGTH bits 1:0.
    out.ck_cond = flags & 0x20;
    out.from_device = flags & 0x08;
    const bool blocks = flags & 0x04;
    const unsigned t_length = flags & 0x03;
    if (out.protocol != NON_DATA && out.protocol != PIO_IN && out.protocol != PIO_OUT &&
        out.protocol != DMA)
        return std::nullopt;
    if (out.protocol == NON_DATA) {
        if (t_length != 0) return std::nullopt;
    } else {
        // The length comes from the count field, in 512-byte blocks; the other ways of giving
        // it are not spoken here.
        if (t_length != 2 || !blocks) return std::nullopt;
        // DMA may go either way, but a PIO protocol must agree with T_DIR.
        if ((out.protocol == PIO_IN && !out.from_device) ||
            (out.protocol == PIO_OUT && out.from_device))
            return std::nullopt;
        // A 28-bit count of 0 means 256 blocks, or 131072 bytes. A 48-bit count of 0 stays 0, so
        // execute treats the command as moving no data.
        const std::uint32_t count = tf.ext ? tf.count : (tf.count ? tf.count : 256u);
        out.length = count * 512;
    }
    return out;
}

SatTranslator::SatTranslator(AtaDevice& drive, std::optional<SatSense> own, std::string vendor,
                             std::string product, std::string revision, FaultSet& faults,
                             WireLog& log)
    : ScsiTarget(faults, log),
      drive_(drive),
      own_(own),
      vendor_(std::move(vendor)),
      product_(std::move(product)),
      revision_(std::move(revision)) {}

// Adds the ATA command and vendor feature of a decodable pass-through so a fault can match on
// them; any other CDB keeps only the base information.
RequestInfo SatTranslator::describe(CBuf cdb, CBuf data) const {
    RequestInfo info = ScsiTarget::describe(cdb, data);
    if (const auto sat = decode_sat(cdb)) {
        const RequestInfo ata = AtaDevice::describe(sat->tf);
        info.ata_command = ata.ata_command;
        info.vendor_feature = ata.vendor_feature;
    }
    return info;
}

ScsiResult SatTranslator::execute(CBuf cdb, DataDir dir, Buf data) {
    // INQUIRY is answered with the translator's own strings. Any other opcode that is not a
    // pass-through is marked unknown, so submit counts it.
    if (!cdb.empty() && cdb[0] == INQUIRY) return inquiry(cdb, data, vendor_, product_, revision_);
    if (cdb.empty() || (cdb[0] != ATA_16 && cdb[0] != ATA_12)) {
        ScsiResult r = ScsiResult::check(scsi::illegal_request, 0x20, 0x00);
        r.unknown = true;
        return r;
    }
    const auto sat = decode_sat(cdb);
    // INVALID FIELD IN CDB for what the layer does not take, and for a transfer whose way
    // differs from the host's.
    if (!sat) return ScsiResult::check(scsi::illegal_request, 0x24, 0x00);
    const DataDir wanted = sat->length == 0   ? DataDir::none
                           : sat->from_device ? DataDir::from_device
                                              : DataDir::to_device;
    // Direction is checked only when data moves; a command that moves nothing accepts whatever
    // direction the host set.
    if (sat->length && dir != wanted) return ScsiResult::check(scsi::illegal_request, 0x24, 0x00);
    const SatSense layout = own_ ? *own_ : host_sat_.value_or(SatSense::descriptor);
    // libata keeps SET FEATURES - SET TRANSFER MODE to itself: the controller's timing must
    // change with the drive's, so it never passes the command through.
    const bool libata = layout != SatSense::descriptor;
    if (libata && sat->tf.command == 0xEF && (sat->tf.feature & 0xFF) == 0x03)
        return ScsiResult::check(scsi::illegal_request, 0x24, 0x00);
    // The drive gets at most the host's buffer: a 4096-byte command with a 512-byte buffer is
    // offered 512 bytes.
    const Buf moving = data.first(std::min<std::size_t>(sat->length, data.size()));
    const AtaOutcome o = drive_.execute(sat->tf, wanted, moving, timeout_ms_);
    const bool to_device = wanted == DataDir::to_device;

    if (!o.failed()) {
        if (!sat->ck_cond) return ScsiResult::good(o.moved, to_device);
        // A completed command whose registers were asked for: RECOVERED ERROR, ATA PASS
        // THROUGH INFORMATION AVAILABLE, always in descriptor format.
        ScsiResult r = registers_sense(SatSense::descriptor, 0x01, 0x00, 0x1D, o, sat->tf.ext);
        r.moved = o.moved;
        r.to_device = to_device;
        return r;
    }
    // A failed command is ABORTED COMMAND with the registers in the chosen layout, whatever
    // CK_COND says.
    ScsiResult r = registers_sense(layout, scsi::aborted_command, 0x00, 0x00, o, sat->tf.ext);
    r.to_device = to_device;
    // libata reports the whole transfer as done even when the drive aborted it.
    r.moved = layout == SatSense::descriptor ? o.moved : sat->length;
    // The clamp keeps the count within the buffer the drive saw: libata's full 4096 with a
    // 512-byte buffer reports 512.
    r.moved = std::min<std::uint32_t>(r.moved, static_cast<std::uint32_t>(moving.size()));
    return r;
}

}  // namespace ssd::lab
