/*
 * Emulates an ATA drive that takes a task file and answers through `AtaOutcome` registers and the
 * host's buffer. `execute` is the entry point: it lets faults override or shorten the command,
 * runs it through `run`, and counts and logs every command. `run` first applies the security lock
 * and the rule that an erase must follow its prepare, then dispatches. Answers come from built
 * sectors (identify, SMART), the security state machine, the DOWNLOAD MICROCODE image, or vendor
 * command 0xFF. Vendor commands go to the SATA-family firmware when one is present and to the
 * spec's table otherwise. Download and erase state persist across calls until `restart`.
 */
#include "lab/devices/ata_device.hpp"

#include <algorithm>
#include <cstring>

#include "lab/firmware/refusal_rules.hpp"

namespace ssd::lab {

namespace {

// Every data unit here (sector, microcode block, password sector) is 512 bytes.
constexpr std::size_t SECTOR = 512;
constexpr std::uint8_t IDENTIFY_DEVICE = 0xEC;
constexpr std::uint8_t SMART = 0xB0;
constexpr std::uint8_t SMART_READ_DATA = 0xD0;
constexpr std::uint8_t DOWNLOAD_MICROCODE = 0x92;
constexpr std::uint8_t SET_FEATURES = 0xEF;
constexpr std::uint8_t SECURITY_SET_PASSWORD = 0xF1;
constexpr std::uint8_t SECURITY_ERASE_PREPARE = 0xF3;
constexpr std::uint8_t SECURITY_ERASE_UNIT = 0xF4;
constexpr std::uint8_t SECURITY_DISABLE_PASSWORD = 0xF6;
constexpr std::uint8_t VENDOR = 0xFF;
constexpr std::size_t PASSWORD_BYTES = 32;
// Once failed password attempts reach this count, bit 0x0010 of security word 128 is set.
constexpr unsigned MAX_PASSWORD_ATTEMPTS = 5;
// DOWNLOAD MICROCODE keeps at most this much of an image (64 Ki blocks).
constexpr std::size_t MAX_DOWNLOAD = std::size_t{0x10000} * SECTOR;

// ATA words are little-endian within the sector: word 48 lands at bytes 96 and 97.
void put_word(Bytes& s, std::size_t word, std::uint16_t v) {
    s[2 * word] = static_cast<std::uint8_t>(v);
    s[2 * word + 1] = static_cast<std::uint8_t>(v >> 8);
}

// An ATA string: space-padded to its words, first character in the high byte of each word.
void put_string(Bytes& s, std::size_t first_word, std::size_t words, const std::string& text) {
    // XOR with 1 swaps each byte pair, so "AB" gives byte 2w+1 = 'A' and byte 2w = 'B', and the
    // word reads 'A'<<8|'B'. Text longer than the field is cut off and shorter text is padded with
    // spaces.
    for (std::size_t i = 0; i < 2 * words; ++i) {
        const char c = i < text.size() ? text[i] : ' ';
        s[2 * first_word + (i ^ 1)] = static_cast<std::uint8_t>(c);
    }
}

// A patch that runs past the sector end is clipped, not rejected.
void apply(Bytes& s, const std::vector<BytePatch>& patches) {
    for (const auto& p : patches)
        for (std::size_t i = 0; i < p.bytes.size() && p.offset + i < s.size(); ++i)
            s[p.offset + i] = p.bytes[i];
}

// Echoes the host's LBA and device registers, with ERR and ABRT set.
AtaOutcome aborted(const AtaTaskFile& tf) {
    AtaOutcome o;
    o.status = ata::status_aborted;
    o.error = ata::error_abrt;
    o.lba = tf.lba;
    o.device = tf.device;
    return o;
}

AtaOutcome done(const AtaTaskFile& tf, std::uint32_t moved) {
    AtaOutcome o;
    o.lba = tf.lba;
    o.device = tf.device;
    o.moved = moved;
    return o;
}

// Copies what a data-in command returns into the host's buffer: `n` bytes at most.
std::uint32_t give(Buf host, CBuf sector, std::size_t n) {
    // Moves the smallest of the requested count, the host buffer and the source, so a short host
    // buffer truncates the sector silently and the count says so.
    n = std::min({n, host.size(), sector.size()});
    std::memcpy(host.data(), sector.data(), n);
    return static_cast<std::uint32_t>(n);
}

}  // namespace

// Without a caller-supplied flag, `leave_bus_` points at the device's own member, so firmware
// writes to it always have a target.
AtaDevice::AtaDevice(AtaSpec spec, FaultSet& faults, WireLog& log, bool* leave_bus)
    : spec_(std::move(spec)),
      identity_{spec_.serial, spec_.firmware_rev, spec_.model},
      leave_bus_(leave_bus ? leave_bus : &own_leave_bus_),
      faults_(faults),
      log_(log) {
    if (spec_.firmware) firmware_ = std::make_unique<SataFamilyFirmware>(*spec_.firmware);
    if (spec_.user_password) {
        password_ = *spec_.user_password;
        // The stored password is padded with zeros to 32 bytes, so it can be compared byte for
        // byte with the 32 bytes a security command carries.
        password_->resize(PASSWORD_BYTES, 0);
        locked_ = true;  // a drive with a password comes up locked
    }
}

RequestInfo AtaDevice::describe(const AtaTaskFile& tf) {
    RequestInfo info;
    info.ata_command = tf.command;
    // Only vendor command 0xFF exposes its feature word for fault matching.
    if (tf.command == VENDOR) info.vendor_feature = tf.feature;
    return info;
}

std::uint16_t AtaDevice::security_word() const {
    // A drive without security support reports word 128 as zero, regardless of password or lock
    // state.
    if (!spec_.security) return 0;
    std::uint16_t w = 0x0001;  // supported
    if (password_) w |= 0x0002;
    if (locked_) w |= 0x0004;
    if (spec_.security_frozen) w |= 0x0008;
    if (password_attempts_ >= MAX_PASSWORD_ATTEMPTS) w |= 0x0010;
    return w;
}

// Built fresh on every call, so identify reflects the current security state, identity strings and
// patches.
Bytes AtaDevice::identify_sector() const {
    Bytes s(SECTOR, 0);
    put_word(s, 0, 0x0040);  // fixed device
    put_string(s, 10, 10, identity_.serial);
    put_string(s, 23, 4, identity_.firmware_rev);
    put_string(s, 27, 20, identity_.model);
    put_word(s, 48, spec_.tcg ? 0x4001 : 0x4000);
    put_word(s, 49, 0x0300);  // LBA and DMA
    // Words 60..61 hold the 28-bit capacity, capped at 0x0FFFFFFF. A drive of 0x1DCF32B0 sectors
    // reports 0xFFFF and 0x0FFF here and its full size only in words 100..103.
    put_word(s, 60, static_cast<std::uint16_t>(std::min<std::uint64_t>(spec_.sectors, 0x0FFFFFFF)));
    put_word(s, 61,
             static_cast<std::uint16_t>(std::min<std::uint64_t>(spec_.sectors, 0x0FFFFFFF) >> 16));
    put_word(s, 76, spec_.sata_capabilities);
    put_word(s, 77, spec_.sata_current);
    put_word(s, 80, 0x03F0);  // ATA/ATAPI-4 to ACS-2
    put_word(s, 82,
             static_cast<std::uint16_t>(0x4000 | (spec_.smart ? 1 : 0) | (spec_.security ? 2 : 0)));
    put_word(s, 83, static_cast<std::uint16_t>(0x4000 | (spec_.lba48 ? 0x0400 : 0) | 0x0001));
    put_word(s, 84, 0x4000);
    put_word(s, 85, static_cast<std::uint16_t>(spec_.smart ? 0x4001 : 0x4000));
    put_word(s, 86, static_cast<std::uint16_t>(spec_.lba48 ? 0x0400 : 0));
    put_word(s, 87, 0x4000);
    put_word(s, 88, spec_.ultra_dma);
    put_word(s, 89, spec_.erase_time);
    // Words 100..103 take 16 bits each of `sectors`, low word first.
    for (std::size_t i = 0; i < 4; ++i)
        put_word(s, 100 + i, static_cast<std::uint16_t>(spec_.sectors >> (16 * i)));
    put_word(s, 128, security_word());
    put_word(s, 169, spec_.trim ? 1 : 0);
    // Patches go in before the checksum is computed, so a patched sector still sums to zero.
    apply(s, spec_.identify_patches);
    // Word 255: signature A5h and the checksum that makes the sector sum to zero.
    s[510] = 0xA5;
    // If bytes 0..510 sum to 0x37 modulo 256, byte 511 becomes 0xC9.
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i < 511; ++i)
        sum = static_cast<std::uint8_t>(sum + s[i]);
    s[511] = static_cast<std::uint8_t>(-sum);
    return s;
}

Bytes AtaDevice::smart_sector() const {
    Bytes s(SECTOR, 0);
    put_word(s, 0, 0x0010);  // data structure revision
    // Attributes take 12-byte slots from offset 2, and at most 30 fit; attribute index 3 starts at
    // byte 38. Any beyond 30 are dropped.
    for (std::size_t i = 0; i < spec_.smart_attributes.size() && i < 30; ++i) {
        const auto& a = spec_.smart_attributes[i];
        const std::size_t at = 2 + 12 * i;
        s[at] = a.id;
        s[at + 1] = static_cast<std::uint8_t>(a.flags);
        s[at + 2] = static_cast<std::uint8_t>(a.flags >> 8);
        s[at + 3] = a.current;
        s[at + 4] = a.worst;
        // The raw value takes 6 bytes, low first, so only its low 48 bits are reported.
        for (std::size_t b = 0; b < 6; ++b)
            s[at + 5 + b] = static_cast<std::uint8_t>(a.raw >> (8 * b));
    }
    s[367] = 0x02;  // SMART capability: auto-save after an event
    // As in identify, patches come before the checksum so the checksum covers them.
    apply(s, spec_.smart_patches);
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i < 511; ++i)
        sum = static_cast<std::uint8_t>(sum + s[i]);
    s[511] = static_cast<std::uint8_t>(-sum);
    return s;
}

AtaOutcome AtaDevice::execute(const AtaTaskFile& tf, DataDir dir, Buf data,
                              std::uint32_t timeout_ms) {
    const RequestInfo info = describe(tf);
    AtaOutcome out;
    // An ATA status fault replaces the command entirely: `run` is not called, so no drive state
    // changes. The fault's status and error registers are returned.
    if (const Fault* f = faults_.hit(FaultKind::ata_status, info)) {
        out = aborted(tf);
        out.status = f->ata_status;
        out.error = f->ata_error;
    } else {
        out = run(tf, dir, data);
        // A short-transfer fault runs the command normally and then caps the reported count.
        if (const Fault* s = faults_.hit(FaultKind::short_transfer, info))
            out.moved = std::min(out.moved, s->short_bytes);
    }

    // Counters are updated for every command, faulted or not; the detailed entry is kept only when
    // logging is on.
    auto& c = log_.counters;
    ++c.ata_commands;
    ++c.ata_by_command[tf.command];
    if (log_.enabled) {
        AtaLogEntry e;
        e.command = tf.command;
        e.feature = tf.feature;
        e.count = tf.count;
        e.lba = tf.lba;
        e.device = tf.device;
        e.ext = tf.ext;
        e.dir = dir;
        e.transfer = static_cast<std::uint32_t>(data.size());
        e.moved = out.moved;
        // For writes, only the bytes the drive reported as moved are logged, not the whole buffer.
        if (dir == DataDir::to_device) e.data.assign(data.begin(), data.begin() + out.moved);
        e.status = out.status;
        e.error = out.error;
        e.timeout_ms = timeout_ms;
        log_.ata.push_back(std::move(e));
    }
    return out;
}

AtaOutcome AtaDevice::run(const AtaTaskFile& tf, DataDir dir, Buf data) {
    // A locked drive answers only identify, the commands that unlock or erase it, and SMART.
    const bool unlocking = tf.command == SECURITY_ERASE_PREPARE ||
                           tf.command == SECURITY_ERASE_UNIT || tf.command == IDENTIFY_DEVICE ||
                           tf.command == SMART || tf.command == SET_FEATURES;
    // While locked, anything else aborts before any dispatch or state change.
    if (locked_ && !unlocking) return aborted(tf);
    // A prepared erase survives only to the very next command: every command except ERASE UNIT
    // clears the flag, and PREPARE sets it. PREPARE, IDENTIFY, PREPARE again leaves the erase
    // unprepared.
    if (tf.command != SECURITY_ERASE_UNIT) erase_prepared_ = tf.command == SECURITY_ERASE_PREPARE;

    const bool in = dir == DataDir::from_device;
    const bool out = dir == DataDir::to_device;
    switch (tf.command) {
        case IDENTIFY_DEVICE:
            if (!in) return aborted(tf);
            return done(tf, give(data, identify_sector(), SECTOR));
        case SMART:
            // SMART accepts only READ DATA, with C24Fh in LBA bits 23:8, on a drive with SMART
            // enabled, as a data-in command.
            if ((tf.feature & 0xFF) != SMART_READ_DATA || (tf.lba & 0xFFFF00) != 0xC24F00 ||
                !spec_.smart || !in)
                return aborted(tf);
            return done(tf, give(data, smart_sector(), SECTOR));
        case SET_FEATURES:
            if (dir != DataDir::none) return aborted(tf);
            // The firmware can veto a subfeature. Only accepted subfeatures are recorded in
            // `features_`.
            if (firmware_ && !firmware_->set_features(tf.feature)) return aborted(tf);
            features_.push_back(tf.feature);
            return done(tf, 0);
        case DOWNLOAD_MICROCODE:
            if (!out) return aborted(tf);
            return download_microcode(tf, data);
        case SECURITY_SET_PASSWORD:
        case SECURITY_ERASE_PREPARE:
        case SECURITY_ERASE_UNIT:
        case SECURITY_DISABLE_PASSWORD:
            if (!spec_.security) return aborted(tf);
            // ERASE PREPARE is the only security command taken without a data-out phase; the
            // others carry the password sector.
            if (tf.command != SECURITY_ERASE_PREPARE && !out) return aborted(tf);
            return security(tf, data);
        case VENDOR:
            return vendor(tf, dir, data);
        default:
            return aborted(tf);
    }
}

// Subcommand 03h: the block count in COUNT and LBA bits 7:0, the block offset in LBA bits
// 23:8; the data is exactly that many blocks.
AtaOutcome AtaDevice::download_microcode(const AtaTaskFile& tf, CBuf data) {
    if ((tf.feature & 0xFF) != 0x03) return aborted(tf);
    // Count 0x10 with LBA 0x000200 gives 16 blocks (8192 bytes) at block offset 2 (byte 1024).
    const std::uint32_t blocks =
        static_cast<std::uint32_t>((tf.lba & 0xFF) << 8 | (tf.count & 0xFF));
    const std::uint32_t offset = static_cast<std::uint32_t>((tf.lba >> 8) & 0xFFFF);
    const std::size_t bytes = std::size_t{blocks} * SECTOR;
    const std::size_t at = std::size_t{offset} * SECTOR;
    // Sending less than the declared blocks aborts, even when the bounds rule is off.
    if (data.size() < bytes) return aborted(tf);
    // The zero-length and 32 MiB bounds are enforced only when this rule is on. With the rule off,
    // a zero-block segment is accepted and records nothing but its segment.
    if ((blocks == 0 || at + bytes > MAX_DOWNLOAD) && rule::on(rule::sata_download_bounds))
        return aborted(tf);
    // The image grows to cover each segment, zero-filled, so segments can arrive out of order and
    // overwrite earlier bytes.
    if (download_.size() < at + bytes) download_.resize(at + bytes, 0);
    std::memcpy(download_.data() + at, data.data(), bytes);
    segments_.push_back({offset, blocks});
    if (firmware_) {
        SataHost host{identity_, *leave_bus_};
        // The firmware sees the whole image so far. A completed or refused download empties it for
        // the next attempt; a refusal also aborts this command.
        switch (firmware_->downloaded(host, download_, blocks)) {
            case SataFamilyFirmware::Download::more:
                break;
            case SataFamilyFirmware::Download::activated:
                download_.clear();
                break;
            case SataFamilyFirmware::Download::refused:
                download_.clear();
                return aborted(tf);
        }
    }
    return done(tf, static_cast<std::uint32_t>(bytes));
}

// Discards the partial image and a pending erase, but keeps the password, lock, recorded segments
// and feature list.
void AtaDevice::restart(bool power_lost) {
    download_.clear();
    erase_prepared_ = false;
    if (firmware_) firmware_->restart(power_lost);
}

AtaOutcome AtaDevice::security(const AtaTaskFile& tf, CBuf data) {
    if (tf.command == SECURITY_ERASE_PREPARE) {
        // This returns success even though `run` has already set the flag; the command moves no
        // data.
        erase_prepared_ = true;
        return done(tf, 0);
    }
    if (data.size() < SECTOR) return aborted(tf);
    // Bit 0 of word 0 selects the master password. Every path here aborts on it, so only the user
    // password is handled.
    const bool master = data[0] & 1;
    // The password is the 32 bytes at offsets 2..33 of the 512-byte sector.
    const Bytes given(data.begin() + 2, data.begin() + 2 + PASSWORD_BYTES);
    switch (tf.command) {
        case SECURITY_SET_PASSWORD:
            if (spec_.security_frozen || locked_ || master) return aborted(tf);
            password_ = given;
            return done(tf, SECTOR);
        case SECURITY_ERASE_UNIT: {
            // The prepared flag is consumed before any check, so a wrong password also needs a
            // fresh PREPARE.
            const bool prepared = erase_prepared_;
            erase_prepared_ = false;
            if (!prepared || !password_ || master) return aborted(tf);
            // A mismatch counts as a failed attempt; attempts reset to zero only on a successful
            // erase.
            if (given != *password_) {
                ++password_attempts_;
                return aborted(tf);
            }
            password_.reset();
            locked_ = false;
            password_attempts_ = 0;
            ++erases_;
            return done(tf, SECTOR);
        }
        case SECURITY_DISABLE_PASSWORD:
            // Disabling requires an unlocked, unfrozen drive with a user password, and leaves the
            // lock flag unchanged.
            if (spec_.security_frozen || locked_ || !password_ || master) return aborted(tf);
            if (given != *password_) {
                ++password_attempts_;
                return aborted(tf);
            }
            password_.reset();
            return done(tf, SECTOR);
        default:
            return aborted(tf);
    }
}

AtaOutcome AtaDevice::vendor(const AtaTaskFile& tf, DataDir dir, Buf data) {
    if (firmware_) return family_vendor(tf, dir, data);
    // Table rows are matched on feature bits 15:8 (code) and 7:0 (sub), and on the LBA only when
    // the row names one. The first matching row wins.
    const std::uint8_t code = static_cast<std::uint8_t>(tf.feature >> 8);
    const std::uint8_t sub = static_cast<std::uint8_t>(tf.feature);
    const std::size_t length = std::size_t{tf.count} * SECTOR;
    for (const auto& r : spec_.vendor_table) {
        if (r.code != code || r.sub != sub || (r.lba && *r.lba != tf.lba)) continue;
        AtaOutcome o = done(tf, 0);
        o.status = r.status;
        o.error = r.error;
        o.lba = r.returned_lba;
        // A row with ERR or DF set answers with its registers and moves no data.
        if (o.failed()) return o;
        if (dir == DataDir::from_device) {
            // The read length is COUNT sectors capped by the host buffer. That span is zeroed
            // first, so row data shorter than it leaves zeros behind.
            const std::size_t n = std::min(length, data.size());
            std::fill_n(data.begin(), n, 0);
            give(data, r.data, n);
            o.moved = static_cast<std::uint32_t>(n);
        } else if (dir == DataDir::to_device) {
            // A write is accepted without keeping its bytes; only the count is reported.
            o.moved = static_cast<std::uint32_t>(std::min(length, data.size()));
        }
        return o;
    }
    return aborted(tf);
}

// Code in feature bits 15:8, sub-command in 7:0; the data phase says read, write or control.
// A control may answer in the LBA registers.
AtaOutcome AtaDevice::family_vendor(const AtaTaskFile& tf, DataDir dir, Buf data) {
    const SataCommand cmd{static_cast<std::uint8_t>(tf.feature >> 8),
                          static_cast<std::uint8_t>(tf.feature), tf.lba};
    // COUNT sectors, capped to the host buffer, is the span the firmware reads or writes.
    const std::size_t length = std::min(std::size_t{tf.count} * SECTOR, data.size());
    SataHost host{identity_, *leave_bus_};
    SataAnswer a;
    switch (dir) {
        case DataDir::from_device:
            a = firmware_->read(host, cmd, data.first(length));
            break;
        case DataDir::to_device:
            a = firmware_->write(host, cmd, data.first(length));
            break;
        case DataDir::none:
            a = firmware_->control(host, cmd);
            break;
        // A bidirectional data phase has no firmware entry and aborts.
        default:
            return aborted(tf);
    }
    if (!a.ok) return aborted(tf);
    // A control command reports no bytes moved, but may replace the returned LBA with the
    // firmware's answer.
    AtaOutcome o = done(tf, dir == DataDir::none ? 0 : static_cast<std::uint32_t>(length));
    if (a.lba) o.lba = *a.lba;
    return o;
}

}  // namespace ssd::lab
