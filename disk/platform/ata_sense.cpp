#include "disk/platform/ata_sense.hpp"

#include <algorithm>

namespace ssd {

namespace {

constexpr std::uint8_t ATA_STATUS_RETURN = 0x09;
constexpr std::uint8_t ATA_STATUS_RETURN_LENGTH = 0x0C;  // additional length of the descriptor
constexpr std::size_t DESCRIPTORS_AT = 8;

// The ATA Status Return descriptor at `d` (14 bytes, known to fit).
SenseRegisters status_return(CBuf d) {
    SenseRegisters r;
    const bool extend = d[2] & 1;
    r.error = d[3];
    r.count = static_cast<std::uint16_t>((extend ? d[4] << 8 : 0) | d[5]);
    r.lba[0] = d[7];
    r.lba[1] = d[9];
    r.lba[2] = d[11];
    r.lba[3] = d[6];
    r.lba[4] = d[8];
    r.lba[5] = d[10];
    r.device = d[12];
    r.status = d[13];
    return r;
}

void read_descriptors(CBuf s, SenseReading& out) {
    if (s.size() < DESCRIPTORS_AT) return;
    out.key = s[1] & 0x0F;
    out.asc = s[2];
    out.ascq = s[3];
    const std::size_t end = std::min<std::size_t>(s.size(), DESCRIPTORS_AT + s[7]);
    for (std::size_t at = DESCRIPTORS_AT; at + 2 <= end;) {
        const std::size_t total = std::size_t{s[at + 1]} + 2;
        if (total > end - at) return;  // cut short: nothing of it is believed
        if (s[at] == ATA_STATUS_RETURN && s[at + 1] == ATA_STATUS_RETURN_LENGTH) {
            out.registers = status_return(s.subspan(at, total));
            return;
        }
        at += total;
    }
}

void read_fixed(CBuf s, SenseReading& out) {
    if (s.size() < 3) return;
    out.key = s[2] & 0x0F;
    // The additional length says how much follows byte 7; bytes past it or past the buffer are
    // not part of the answer.
    const std::size_t end = s.size() < 8 ? s.size() : std::min<std::size_t>(s.size(), 8 + s[7]);
    if (end >= 14) {
        out.asc = s[12];
        out.ascq = s[13];
    }
    if (end < 12) return;
    SenseRegisters r;
    if (s[0] & 0x80) {
        out.layout = SenseLayout::fixed_sat;
        r.error = s[3];
        r.status = s[4];
        r.device = s[5];
        r.count = s[6];
        r.lba[0] = s[9];
        r.lba[1] = s[10];
        r.lba[2] = s[11];
    } else {
        // Without VALID nothing marks the bytes as registers; only libata's own keys for a
        // pass-through result are read that way, so a foreign device's sense never is.
        if (out.key != SENSE_KEY_RECOVERED_ERROR && out.key != SENSE_KEY_ABORTED_COMMAND) return;
        out.layout = SenseLayout::fixed_libata_old;
        r.error = s[8];
        r.status = s[9];
        r.device = s[10];
        r.count = s[11];
    }
    out.registers = r;
}

}  // namespace

SenseReading read_sense(CBuf sense) {
    SenseReading out;
    if (sense.empty()) return out;
    switch (sense[0] & 0x7F) {
        case 0x72:
        case 0x73:
            out.layout = SenseLayout::descriptor;
            read_descriptors(sense, out);
            break;
        case 0x70:
        case 0x71:
            read_fixed(sense, out);
            break;
        default:
            break;
    }
    return out;
}

int sat_result(const SenseReading& reading) {
    const bool completed = reading.key == SENSE_KEY_RECOVERED_ERROR;
    const bool aborted = reading.key == SENSE_KEY_ABORTED_COMMAND;
    if (!completed && !aborted) return -1;
    if (!reading.registers) return completed ? 0 : -1;
    const std::uint8_t status = reading.registers->status;
    if (status == ATA_STATUS_REFUSED) return -2;
    if (aborted || (status & ATA_STATUS_ERR)) return -1;
    return 0;
}

void fill_taskfile(const SenseRegisters& r, ATA_TASKFILE& tf) {
    tf.feature = 0;
    tf.scnt = 0;
    tf.command = 0;
    if (r.device) tf.device = *r.device;
    std::uint8_t* const lba[6] = {&tf.lbal,    &tf.lbam,    &tf.lbah,
                                  &tf.prelbal, &tf.prelbam, &tf.prelbah};
    for (std::size_t i = 0; i < 6; ++i)
        if (r.lba[i]) *lba[i] = *r.lba[i];
}

}  // namespace ssd
