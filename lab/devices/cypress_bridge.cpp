/*
 * Emulates a USB mass-storage bridge that tunnels ATA commands to an `AtaDevice` through bulk-only
 * transport. A CBW on bulk out is validated and its ATACB block decoded into a task file. The
 * command then either waits in `data_out` for its payload or runs at once. Replies (read data,
 * register dump, CSW) are queued in `in_` and handed out on bulk in, in pieces if the host reads
 * short. `stage_` moves from command through data_out to responding and back once the queue
 * drains. Faults can strike at any USB phase. The halt, reset, processor-hold and drive-departure
 * flags decide, before any stage logic, whether a transfer is answered at all.
 */
#include "lab/devices/cypress_bridge.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace ssd::lab {

namespace {

// A bulk-out packet is taken as a CBW only if its first dword, read little-endian, equals this
// signature.
constexpr std::uint32_t kCbwSignature = 0x43425355;  // "USBC"
constexpr std::uint32_t kCswSignature = 0x53425355;  // "USBS"
constexpr std::size_t kCbwLength = 31;
constexpr std::size_t kCswLength = 13;
// The register dump returned for a register-read ATACB is 12 bytes long.
constexpr std::size_t kRegisterBytes = 12;

constexpr std::uint8_t kAtacb = 0x24;
constexpr std::uint8_t kForm28 = 0x24;
constexpr std::uint8_t kForm48 = 0x28;
constexpr std::uint8_t kRegisterRead = 0x25;

constexpr std::uint8_t kVendorIn = 0xC0;   // device to host, vendor, device
constexpr std::uint8_t kVendorOut = 0x40;  // host to device, vendor, device
constexpr std::uint8_t kBridgeRequest = 0xAA;
constexpr std::uint8_t kMemoryWrite = 0xA0;    // the EZ-USB core's RAM access
// A memory write to this address with bit 0 set holds the bridge processor in reset; `control`
// acts only on that bit.
constexpr std::uint16_t kCpuControl = 0xE600;  // CPUCS: bit 0 holds the processor in reset

bool is_status_phase(UsbPhase p) {
    return p == UsbPhase::csw || p == UsbPhase::register_csw;
}
bool is_data_phase(UsbPhase p) {
    return p == UsbPhase::data_in || p == UsbPhase::data_out;
}

// Failures report zero bytes moved unless a count is given.
UsbReply answer(UsbStatus status, std::size_t moved = 0) {
    return UsbReply{status, moved};
}

}  // namespace

CypressBridge::CypressBridge(AtaDevice& drive, UsbIds ids, std::uint8_t uid, FaultSet& faults,
                             WireLog& log, bool& drive_leaves, bool& leave_bus)
    : drive_(drive),
      ids_(ids),
      uid_(uid),
      faults_(faults),
      log_(log),
      drive_leaves_(drive_leaves),
      leave_bus_(leave_bus) {}

// Builds a fault-matching record with only the ATA command, vendor feature and USB phase; other
// fields of `about` are dropped.
RequestInfo CypressBridge::info(UsbPhase phase, const RequestInfo& about) const {
    RequestInfo r;
    r.ata_command = about.ata_command;
    r.vendor_feature = about.vendor_feature;
    r.usb_phase = phase;
    return r;
}

std::optional<UsbReply> CypressBridge::transfer_fault(UsbPhase phase, const RequestInfo& about,
                                                      std::uint8_t endpoint) {
    // Checked in a fixed order: gone, then no answer, then halt. Only the first fault that matches
    // takes effect. A gone fault is permanent, and a halt fault leaves the endpoint halted until
    // `clear_halt`.
    const RequestInfo r = info(phase, about);
    if (faults_.hit(FaultKind::usb_gone, r)) {
        gone_ = true;
        return answer(UsbStatus::gone);
    }
    if (faults_.hit(FaultKind::usb_no_answer, r)) return answer(UsbStatus::no_answer);
    if (faults_.hit(FaultKind::usb_halt, r)) {
        (endpoint == kBulkOut ? halted_out_ : halted_in_) = true;
        return answer(UsbStatus::stall);
    }
    return std::nullopt;
}

// Every transfer ends here, so the counters see all of them. The payload is copied into the log
// only for successful non-data phases; data phases log just their requested and moved lengths.
UsbReply CypressBridge::reply(UsbLogEntry::Kind kind, std::uint8_t endpoint, std::size_t length,
                              UsbReply r, std::optional<UsbPhase> phase, CBuf data,
                              const UsbSetupPacket* setup) {
    auto& c = log_.counters;
    switch (kind) {
        case UsbLogEntry::Kind::bulk_out:
            ++c.usb_bulk_out;
            break;
        case UsbLogEntry::Kind::bulk_in:
            ++c.usb_bulk_in;
            break;
        case UsbLogEntry::Kind::control:
            ++c.usb_controls;
            break;
    }
    if (r.status == UsbStatus::no_answer) ++c.usb_no_answers;
    if (r.status == UsbStatus::stall) ++c.usb_halts;
    if (log_.enabled) {
        UsbLogEntry e;
        e.kind = kind;
        e.endpoint = endpoint;
        e.length = static_cast<std::uint32_t>(length);
        e.moved = static_cast<std::uint32_t>(r.moved);
        e.status = r.status;
        e.phase = phase;
        if (setup) e.setup = *setup;
        if (r.status == UsbStatus::ok && !(phase && is_data_phase(*phase)))
            e.data.assign(data.begin(), data.begin() + static_cast<long>(r.moved));
        log_.usb.push_back(std::move(e));
    }
    return r;
}

// ---- bulk out ----

UsbReply CypressBridge::bulk_out(std::uint8_t endpoint, CBuf data) {
    const auto kind = UsbLogEntry::Kind::bulk_out;
    // The checks run in priority order: gone, wrong endpoint, processor held, reset pending,
    // halted. Only then does the stage decide.
    if (gone_) return reply(kind, endpoint, data.size(), answer(UsbStatus::gone));
    if (endpoint != kBulkOut) return reply(kind, endpoint, data.size(), answer(UsbStatus::stall));
    // A processor held in reset runs no firmware: the endpoint is never armed.
    if (held_) return reply(kind, endpoint, data.size(), answer(UsbStatus::no_answer));
    // After a malformed CBW, every bulk-out attempt re-halts the endpoint, so clearing the halt
    // alone is not enough; a soft reset must clear `needs_reset_` first.
    if (needs_reset_) halted_out_ = true;
    if (halted_out_) return reply(kind, endpoint, data.size(), answer(UsbStatus::stall));
    switch (stage_) {
        case Stage::command:
            return take_cbw(data);
        case Stage::data_out:
            return take_data(data);
        case Stage::responding:
            break;
    }
    // The bridge arms bulk out again only once the host has taken what it queued.
    return reply(kind, endpoint, data.size(), answer(UsbStatus::no_answer));
}

void CypressBridge::decode(CBuf b, Command& c) const {
    c.valid = false;
    // Anything other than ATACB opcode 0x24 stays invalid. It is still accepted as a CBW, but the
    // drive never sees it and the CSW reports failure.
    if (b[0] != kAtacb) return;
    auto& tf = c.tf;
    switch (b[1]) {
        case kRegisterRead:
            c.register_read = true;
            // A register read re-uses the last command's fault description, so register faults
            // match the command whose registers are read.
            c.ext_registers = b[4] == 1;
            c.valid = b[3] == 0x39 && b[4] <= 1;
            c.info = last_info_;
            return;
        case kForm28:
            // Action select: 0x38, with 0x40 for DMA; register select: every register.
            if ((b[2] != 0x38 && b[2] != 0x78) || b[3] != 0xFE) return;
            tf.feature = b[6];
            tf.count = b[7];
            // In the 28-bit form, LBA bits 27:24 come from the low nibble of the device byte,
            // which is also passed through whole.
            tf.lba = std::uint64_t{b[8]} | std::uint64_t{b[9]} << 8 | std::uint64_t{b[10]} << 16 |
                     std::uint64_t{b[11] & 0x0Fu} << 24;
            tf.device = b[11];
            tf.command = b[12];
            tf.ext = false;
            break;
        case kForm48: {
            if (b[2] < 0x80 || b[2] > 0x83) return;
            // Bit 0 clear: the data comes from the drive, which the CBW must say too.
            const bool from_drive = !(b[2] & 1);
            // The direction in the action byte must match the CBW: data-in with a nonzero length
            // means from the drive. A mismatch leaves the command invalid.
            if (from_drive != (c.data_in && c.length > 0)) return;
            tf.feature = static_cast<std::uint16_t>(b[3] << 8 | b[13]);
            tf.count = static_cast<std::uint16_t>(b[4] << 8 | b[5]);
            // The 48-bit LBA interleaves the current bytes (7, 9, 11 for bits 0..23) with the
            // previous bytes (6, 8, 10 for bits 24..47).
            tf.lba = std::uint64_t{b[7]} | std::uint64_t{b[9]} << 8 | std::uint64_t{b[11]} << 16 |
                     std::uint64_t{b[6]} << 24 | std::uint64_t{b[8]} << 32 |
                     std::uint64_t{b[10]} << 40;
            tf.command = b[12];
            tf.device = b[14];
            tf.ext = true;
            break;
        }
        default:
            return;
    }
    c.valid = true;
    c.info = AtaDevice::describe(tf);
}

UsbReply CypressBridge::take_cbw(CBuf data) {
    const auto kind = UsbLogEntry::Kind::bulk_out;
    // A valid CBW is exactly 31 bytes, has the signature, uses only the direction bit of the flags
    // and LUN 0, and carries a command block of 1 to 16 bytes.
    const bool well_formed =
        data.size() == kCbwLength && get_le<std::uint32_t>(data, 0) == kCbwSignature &&
        (data[12] & 0x7F) == 0 && data[13] == 0 && data[14] >= 1 && data[14] <= 16;
    Command c;
    if (well_formed) {
        c.tag = get_le<std::uint32_t>(data, 4);
        c.length = get_le<std::uint32_t>(data, 8);
        c.data_in = data[12] & 0x80;
        std::array<std::uint8_t, 16> block{};
        // The command block is zero-padded to 16 bytes, so `decode` can index up to byte 14 even
        // for a short block.
        std::copy_n(data.begin() + 15, data[14], block.begin());
        decode(block, c);
    }
    const UsbPhase phase = c.register_read ? UsbPhase::register_cbw : UsbPhase::cbw;
    // The drive left with the last command: the bridge goes with it.
    if (drive_leaves_ && !c.register_read) {
        depart();
        return reply(kind, kBulkOut, data.size(), answer(UsbStatus::gone), phase);
    }
    // Faults are checked before the malformed-CBW check, so a faulted transfer of a bad CBW does
    // not halt the endpoints.
    if (auto f = transfer_fault(phase, c.info, kBulkOut))
        return reply(kind, kBulkOut, data.size(), *f, phase);
    if (!well_formed) {
        // Not a meaningful CBW: both bulk endpoints halt until the host resets the bridge.
        ++log_.counters.invalid_cbws;
        // All three flags are set: each endpoint stays halted until `clear_halt`, and
        // `needs_reset_` re-halts both until a soft reset.
        halted_out_ = halted_in_ = needs_reset_ = true;
        return reply(kind, kBulkOut, data.size(), answer(UsbStatus::stall), phase);
    }
    ++log_.counters.cbws;
    cmd_ = c;
    const UsbReply r =
        reply(kind, kBulkOut, data.size(), answer(UsbStatus::ok, kCbwLength), phase, data);
    if (cmd_.register_read) {
        if (cmd_.valid) queue_registers();
        // An invalid register-read request queues only a CSW with status 1; no register bytes are
        // sent.
        queue_csw(UsbPhase::register_csw, 0, cmd_.valid ? 0 : 1);
        stage_ = Stage::responding;
    } else if (cmd_.length && !cmd_.data_in) {
        out_data_.clear();
        stage_ = Stage::data_out;
    } else {
        // A data-in or no-data command runs immediately, and its replies are queued before the
        // host reads bulk in.
        run_command({});
    }
    return r;
}

UsbReply CypressBridge::take_data(CBuf data) {
    const auto kind = UsbLogEntry::Kind::bulk_out;
    const UsbPhase phase = UsbPhase::data_out;
    if (auto f = transfer_fault(phase, cmd_.info, kBulkOut))
        return reply(kind, kBulkOut, data.size(), *f, phase);
    // Bytes beyond the CBW's length are dropped, and the reply reports only the bytes kept.
    const std::size_t n = std::min<std::size_t>(data.size(), cmd_.length - out_data_.size());
    out_data_.insert(out_data_.end(), data.begin(), data.begin() + static_cast<long>(n));
    const UsbReply r = reply(kind, kBulkOut, data.size(), answer(UsbStatus::ok, n), phase);
    // The command runs only once the full declared length has arrived; partial packets accumulate
    // in `out_data_`.
    if (out_data_.size() == cmd_.length) run_command(out_data_);
    return r;
}

// The drive runs the command; the data from it, padded to the CBW's length, and the status
// wrapper are queued for the host.
void CypressBridge::run_command(CBuf out_data) {
    DataDir dir = DataDir::none;
    Bytes buf;
    if (cmd_.length && cmd_.data_in) {
        dir = DataDir::from_device;
        // The read buffer always spans the full CBW length. If the drive moves fewer bytes, the
        // rest stays zero and is still sent, with the shortfall reported as CSW residue.
        buf.assign(cmd_.length, 0);
    } else if (cmd_.length) {
        dir = DataDir::to_device;
        buf.assign(out_data.begin(), out_data.end());
    }
    std::uint32_t moved = 0;
    if (cmd_.valid) {
        // The bridge's own time-out towards the drive is not the host's business.
        const AtaOutcome o = drive_.execute(cmd_.tf, dir, buf, 0);
        // The outcome and description are kept for a later register read; an invalid command
        // leaves the previous ones in place.
        last_ = o;
        last_info_ = cmd_.info;
        // With a CBW length of 512 and 200 bytes moved by the drive, the host gets 512 data bytes
        // and a residue of 312.
        moved = std::min(o.moved, cmd_.length);
        auto& c = log_.counters;
        (dir == DataDir::to_device ? c.bytes_to_drive : c.bytes_from_drive) += moved;
    }
    if (dir == DataDir::from_device) in_.push_back(InMessage{UsbPhase::data_in, std::move(buf), 0});
    // For an invalid command `moved` stays 0, so the residue equals the whole length and the
    // status is 1.
    queue_csw(UsbPhase::csw, cmd_.length - moved, cmd_.valid ? 0 : 1);
    stage_ = Stage::responding;
}

// SATA_READ_FILE: AltStatus, DeviceHead, Error, the previous (48-bit) count and LBA bytes,
// the current count and LBA bytes, Status.
void CypressBridge::queue_registers() {
    ++log_.counters.register_reads;
    std::uint8_t status = last_.status;
    // A register-status fault replaces the status in both status positions of the dump (bytes 0
    // and 11).
    if (const Fault* f =
            faults_.hit(FaultKind::register_status, info(UsbPhase::register_read, last_info_)))
        status = f->register_status;
    Bytes r(kRegisterBytes, 0);
    r[0] = status;
    r[1] = last_.device;
    r[2] = last_.error;
    // The previous count and LBA bytes (3..6) are filled only when the register read asked for the
    // 48-bit set; otherwise they stay zero.
    if (cmd_.ext_registers) {
        r[3] = static_cast<std::uint8_t>(last_.count >> 8);
        r[4] = static_cast<std::uint8_t>(last_.lba >> 24);
        r[5] = static_cast<std::uint8_t>(last_.lba >> 32);
        r[6] = static_cast<std::uint8_t>(last_.lba >> 40);
    }
    r[7] = static_cast<std::uint8_t>(last_.count);
    r[8] = static_cast<std::uint8_t>(last_.lba);
    r[9] = static_cast<std::uint8_t>(last_.lba >> 8);
    r[10] = static_cast<std::uint8_t>(last_.lba >> 16);
    r[11] = status;
    in_.push_back(InMessage{UsbPhase::register_read, std::move(r), 0});
}

void CypressBridge::queue_csw(UsbPhase phase, std::uint32_t residue, std::uint8_t status) {
    Bytes w(kCswLength, 0);
    put_le<std::uint32_t>(w, 0, kCswSignature);
    // The CSW carries the tag of the current CBW, so a stale command's CSW cannot be told apart by
    // tag alone.
    put_le<std::uint32_t>(w, 4, cmd_.tag);
    put_le<std::uint32_t>(w, 8, residue);
    w[12] = status;
    in_.push_back(InMessage{phase, std::move(w), 0});
}

// ---- bulk in ----

std::size_t CypressBridge::pending_in(std::uint8_t endpoint) const {
    // Reports zero whenever a bulk-in read would not return queued bytes, in the same cases
    // `bulk_in` refuses.
    if (endpoint != kBulkIn || gone_ || held_ || halted_in_ || needs_reset_ || in_.empty())
        return 0;
    return in_.front().bytes.size() - in_.front().given;
}

UsbReply CypressBridge::bulk_in(std::uint8_t endpoint, Buf data) {
    const auto kind = UsbLogEntry::Kind::bulk_in;
    if (gone_) return reply(kind, endpoint, data.size(), answer(UsbStatus::gone));
    if (endpoint != kBulkIn) return reply(kind, endpoint, data.size(), answer(UsbStatus::stall));
    if (held_) return reply(kind, endpoint, data.size(), answer(UsbStatus::no_answer));
    if (needs_reset_) halted_in_ = true;
    if (halted_in_) return reply(kind, endpoint, data.size(), answer(UsbStatus::stall));
    // Once the reply queue is empty, a pending departure takes effect on the next bulk-in attempt.
    if (drive_leaves_ && in_.empty()) {
        depart();
        return reply(kind, endpoint, data.size(), answer(UsbStatus::gone));
    }
    // Nothing queued: the bridge NAKs until the host gives up.
    if (in_.empty()) return reply(kind, endpoint, data.size(), answer(UsbStatus::no_answer));

    InMessage& m = in_.front();
    const UsbPhase phase = m.phase;
    if (auto f = transfer_fault(phase, cmd_.info, kBulkIn))
        return reply(kind, endpoint, data.size(), *f, phase);
    // Status faults are applied only when a status message is first read (`given == 0`), so a CSW
    // read in pieces is corrupted once and consistently.
    if (is_status_phase(phase) && m.given == 0) {
        const RequestInfo r = info(phase, cmd_.info);
        if (const Fault* f = faults_.hit(FaultKind::csw_status, r)) m.bytes[12] = f->csw_status;
        if (faults_.hit(FaultKind::csw_signature, r))
            put_le<std::uint32_t>(m.bytes, 0, kCbwSignature);
        if (faults_.hit(FaultKind::csw_tag, r))
            put_le<std::uint32_t>(m.bytes, 4, ~get_le<std::uint32_t>(m.bytes, 4));
    }
    // Short reads take the message in pieces: a 13-byte CSW read with an 8-byte buffer comes back
    // as 8 bytes, then 5.
    const std::size_t n = std::min(data.size(), m.bytes.size() - m.given);
    if (n) std::memcpy(data.data(), m.bytes.data() + m.given, n);
    m.given += n;
    const UsbReply r = reply(kind, endpoint, data.size(), answer(UsbStatus::ok, n), phase, data);
    if (m.given == m.bytes.size()) {
        if (is_status_phase(phase)) ++log_.counters.csws;
        in_.pop_front();
        // Only after the last queued message is taken does the bridge accept a new CBW.
        if (in_.empty() && stage_ == Stage::responding) {
            stage_ = Stage::command;
            // The register read closes the exchange of a command that took the drive away.
            if (phase == UsbPhase::register_csw && drive_leaves_) depart();
        }
    }
    return r;
}

// ---- control ----

UsbReply CypressBridge::control(const UsbSetupPacket& setup, Buf data) {
    const auto kind = UsbLogEntry::Kind::control;
    auto done = [&](UsbReply r) {
        return reply(kind, 0, data.size(), r, std::nullopt, data, &setup);
    };
    if (gone_) return done(answer(UsbStatus::gone));
    // Any control request while a departure is pending makes the bridge leave.
    if (drive_leaves_) {
        depart();
        return done(answer(UsbStatus::gone));
    }
    if (setup.bmRequestType == kVendorOut && setup.bRequest == kMemoryWrite) {
        // Served by the USB core itself, even while the processor is held.
        if (setup.wValue == kCpuControl) {
            if (data.empty()) return done(answer(UsbStatus::stall));
            // Only bit 0 of the first byte matters. Releasing a held processor resets all transfer
            // state but not `gone_`, and a release while not held does nothing.
            if (data[0] & 1) {
                held_ = true;
            } else if (held_) {
                held_ = false;
                restart();
                ++log_.counters.bridge_processor_resets;
            }
        }
        // Memory writes to any other address succeed with no effect.
        return done(answer(UsbStatus::ok, data.size()));
    }
    if (held_) return done(answer(UsbStatus::no_answer));
    if (setup.bmRequestType != kVendorIn || setup.bRequest != kBridgeRequest)
        return done(answer(UsbStatus::stall));
    switch (setup.wValue) {
        // A soft reset drops queued replies, partial data and the reset requirement. It does not
        // clear endpoint halts; the host must still clear each halted endpoint.
        case 1:  // soft reset
            stage_ = Stage::command;
            in_.clear();
            out_data_.clear();
            needs_reset_ = false;
            ++log_.counters.bridge_soft_resets;
            return done(answer(UsbStatus::ok, 0));
        case 2: {  // identifier
            const std::array<std::uint8_t, 2> id{uid_, 0};
            // The reply is cut to the host's buffer length; an empty buffer still succeeds with
            // zero bytes.
            const std::size_t n = std::min(data.size(), id.size());
            std::copy_n(id.begin(), n, data.begin());
            return done(answer(UsbStatus::ok, n));
        }
        case 8: {  // drive attached
            const std::array<std::uint8_t, 2> attached{0, 1};
            const std::size_t n = std::min(data.size(), attached.size());
            std::copy_n(attached.begin(), n, data.begin());
            return done(answer(UsbStatus::ok, n));
        }
        default:
            return done(answer(UsbStatus::stall));
    }
}

// Clears only the halt bit. A pending `needs_reset_` will halt the endpoint again on its next
// transfer.
void CypressBridge::clear_halt(std::uint8_t endpoint) {
    ++log_.counters.usb_clear_halts;
    if (endpoint == kBulkOut) halted_out_ = false;
    if (endpoint == kBulkIn) halted_in_ = false;
}

// ---- power ----

void CypressBridge::restart() {
    // Puts transfer state back to the start of an exchange. It leaves `held_` and `gone_` as they
    // are, so `power_on` releases the hold itself.
    stage_ = Stage::command;
    cmd_ = Command{};
    in_.clear();
    out_data_.clear();
    halted_out_ = halted_in_ = needs_reset_ = false;
    last_ = AtaOutcome{};
    last_info_ = RequestInfo{};
}

void CypressBridge::power_on() {
    restart();
    held_ = false;
}

// The departure happens once: the pending flag is cleared and the shared bus flag set for the lab
// to act on.
void CypressBridge::depart() {
    drive_leaves_ = false;
    leave_bus_ = true;
}

// Lets the lab apply a departure still pending once an exchange is over.
void CypressBridge::end_exchange() {
    if (drive_leaves_) depart();
}

}  // namespace ssd::lab
