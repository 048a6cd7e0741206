/*
 * Encodes the drive's Identify and log-page records into a caller's buffer. Each builder checks
 * the buffer with need(), zeroes the whole record, then writes its fields little-endian through
 * put_le, put_text and put_u128. The Identify and SMART builders finish with apply_patches, so a
 * scenario patch overrides anything written before it. padded_field is shared with the SCSI
 * INQUIRY answer.
 */
#include "lab/devices/nvme_records.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

namespace ssd::lab {

namespace {

// Copies exactly `width` bytes, so a longer text is cut and a shorter one padded; no terminator is
// written.
void put_text(Buf out, std::size_t offset, std::size_t width, const std::string& text, char pad) {
    const std::string field = padded_field(text, width, pad);
    std::memcpy(out.data() + offset, field.data(), width);
}

// Low 64 bits go at `offset` and high 64 bits at offset + 8, giving one little-endian 128-bit
// counter.
void put_u128(Buf out, std::size_t offset, unsigned __int128 v) {
    put_le<std::uint64_t>(out, offset, static_cast<std::uint64_t>(v));
    put_le<std::uint64_t>(out, offset + 8, static_cast<std::uint64_t>(v >> 64));
}

void apply_patches(Buf out, std::size_t record_size, const std::vector<BytePatch>& patches) {
    for (const auto& p : patches) {
        // The offset is tested first so record_size - p.offset cannot wrap. For a 512-byte record,
        // a 4-byte patch at 510 leaves 2 bytes and throws; one at 508 fits exactly.
        if (p.offset > record_size || record_size - p.offset < p.bytes.size())
            throw std::out_of_range("patch of " + std::to_string(p.bytes.size()) +
                                    " bytes at offset " + std::to_string(p.offset) +
                                    " reaches past a record of " + std::to_string(record_size) +
                                    " bytes");
        std::copy(p.bytes.begin(), p.bytes.end(), out.begin() + static_cast<long>(p.offset));
    }
}

void need(Buf out, std::size_t size) {
    if (out.size() < size) throw bounds_error("record buffer too small");
}

}  // namespace

// substr cuts to the width and resize pads: "ab" at width 4 with ' ' gives "ab  ".
std::string padded_field(const std::string& text, std::size_t width, char pad) {
    std::string field = text.substr(0, width);
    field.resize(width, pad);
    return field;
}

void build_identify_controller(const NvmeIdentity& id, Buf out) {
    need(out, kIdentifySize);
    // Zeroing first makes every field not set below read as zero, and it gives the NQN its
    // terminator.
    std::fill_n(out.begin(), kIdentifySize, 0);
    put_le<std::uint16_t>(out, 0, id.vid);
    put_le<std::uint16_t>(out, 2, id.ssvid);
    put_text(out, 4, 20, id.serial, id.pad);
    put_text(out, 24, 40, id.model, id.pad);
    put_text(out, 64, 8, id.firmware_rev, id.pad);
    out[72] = 6;                        // RAB
    out[77] = 0;                        // MDTS: no limit reported
    put_le<std::uint16_t>(out, 78, 1);  // CNTLID
    put_le<std::uint32_t>(out, 80, id.version);
    out[111] = 1;  // CNTRLTYPE: I/O controller
    put_le<std::uint16_t>(out, 256, id.oacs);
    out[258] = 3;  // ACL
    out[259] = 3;  // AERL
    out[260] = id.frmw;
    out[261] = id.lpa;
    out[262] = 63;  // ELPE
    out[263] = 0;   // NPSS: one power state
    put_le<std::uint16_t>(out, 266, id.wctemp);
    put_le<std::uint16_t>(out, 268, id.cctemp);
    out[512] = 0x66;                     // SQES
    out[513] = 0x44;                     // CQES
    put_le<std::uint32_t>(out, 516, 1);  // NN
    const std::string nqn = "nqn.2024-01.lab.ssdfield:" + id.serial;
    // At most 255 bytes are copied from 768, so byte 1023 keeps the zero from the fill.
    std::memcpy(out.data() + 768, nqn.data(), std::min<std::size_t>(nqn.size(), 255));
    put_le<std::uint16_t>(out, 2048, 800);  // PSD0 maximum power, 0.01 W units
    apply_patches(out, kIdentifySize, id.patches);
}

void build_identify_namespace(const NamespaceSpec& ns, Buf out) {
    need(out, kIdentifySize);
    std::fill_n(out.begin(), kIdentifySize, 0);
    put_le<std::uint64_t>(out, 0, ns.nsze);
    // A zero capacity or utilization in the spec stands for nsze.
    put_le<std::uint64_t>(out, 8, ns.ncap ? ns.ncap : ns.nsze);
    put_le<std::uint64_t>(out, 16, ns.nuse ? ns.nuse : ns.nsze);
    const std::size_t formats = std::min<std::size_t>(ns.lba_formats.size(), 64);
    // Three formats give 2; an empty list also gives 0, the same as one format.
    out[25] = static_cast<std::uint8_t>(formats ? formats - 1 : 0);  // NLBAF, zero-based
    out[26] = ns.flbas;
    for (std::size_t i = 0; i < formats; ++i) {
        const auto& f = ns.lba_formats[i];
        // Metadata size goes in bits 15:0, LBADS in 23:16 and relative performance in 25:24.
        // Metadata 8, lbads 12 and performance 1 give 0x010C0008.
        put_le<std::uint32_t>(out, 128 + 4 * i,
                              std::uint32_t{f.metadata_size} | std::uint32_t{f.lbads} << 16 |
                                  std::uint32_t{f.relative_performance & 3u} << 24);
    }
    apply_patches(out, kIdentifySize, ns.patches);
}

void build_smart_log(const SmartSpec& s, Buf out) {
    need(out, kLogPageSize);
    std::fill_n(out.begin(), kLogPageSize, 0);
    out[0] = s.critical_warning;
    put_le<std::uint16_t>(out, 1, s.temperature);
    out[3] = s.available_spare;
    out[4] = s.spare_threshold;
    out[5] = s.percentage_used;
    const unsigned __int128 counters[] = {
        s.data_units_read,      s.data_units_written, s.host_read_commands, s.host_write_commands,
        s.controller_busy_time, s.power_cycles,       s.power_on_hours,     s.unsafe_shutdowns,
        s.media_errors,         s.error_log_entries};
    // Ten 16-byte counters fill offsets 32 through 191, just before the temperature-time fields at
    // 192.
    for (std::size_t i = 0; i < 10; ++i)
        put_u128(out, 32 + 16 * i, counters[i]);
    put_le<std::uint32_t>(out, 192, s.warning_temp_time);
    put_le<std::uint32_t>(out, 196, s.critical_temp_time);
    for (std::size_t i = 0; i < 8; ++i)
        put_le<std::uint16_t>(out, 200 + 2 * i, s.temp_sensors[i]);
    apply_patches(out, kLogPageSize, s.patches);
}

void build_firmware_slot_log(const DriveState& state, Buf out) {
    need(out, kLogPageSize);
    std::fill_n(out.begin(), kLogPageSize, 0);
    out[0] = state.pending_image ? 0x11 : 0x01;  // AFI: slot 1 active (and next)
    put_text(out, 8, 8, state.identity.firmware_rev, state.identity.pad);
}

}  // namespace ssd::lab
