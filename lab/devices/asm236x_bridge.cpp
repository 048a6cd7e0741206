/*
 * Models the ASM236X USB-to-NVMe bridge behind the host's SCSI layer. Every CDB arrives at
 * `execute`, which answers INQUIRY from the stored identity, hands 0xE6 to `forward_e6`, and hands
 * 0xEA/0xEB to `control`. `control` dispatches on CDB byte 2 to the power, reset and status steps
 * and to the admin-command tunnel. The tunnel keeps state between requests: `take_command` stores
 * a submission entry in `staged_`, and `move_data` consumes it, runs it on the controller and
 * builds `completion_`. `give_completion` then hands that completion out once. `connected_` gates
 * every step that reaches the drive; only `read_status` and the power and reset steps run without
 * it.
 */
#include "lab/devices/asm236x_bridge.hpp"

#include <algorithm>
#include <cstring>

namespace ssd::lab {

namespace {

// 0xEA is the opcode for requests that carry control or data towards the drive, and `describe` and
// `control` use it to tell the two directions apart.
constexpr std::uint8_t kOut = 0xEA;  // control and data towards the drive
constexpr std::uint8_t kIn = 0xEB;   // reads from the bridge
// Both tunnel opcodes need this value in CDB byte 1, or they are not taken as bridge requests.
constexpr std::uint8_t kSignature = 0x5A;

ScsiResult invalid_field() {
    return ScsiResult::check(scsi::illegal_request, 0x24, 0x00);
}
ScsiResult sequence_error() {
    return ScsiResult::check(scsi::illegal_request, 0x2C, 0x00);
}
ScsiResult not_ready() {
    return ScsiResult::check(scsi::not_ready, 0x04, 0x00);
}
// Same as a check condition, but marked `unknown` so the caller can tell an unrecognised request
// from a recognised one with a bad field.
ScsiResult unknown_request(std::uint8_t asc) {
    ScsiResult r = ScsiResult::check(scsi::illegal_request, asc, 0x00);
    r.unknown = true;
    return r;
}

// `both` satisfies either helper, so a bidirectional host buffer passes both the data-in and
// data-out checks.
bool wants_in(DataDir d) {
    return d == DataDir::from_device || d == DataDir::both;
}
bool wants_out(DataDir d) {
    return d == DataDir::to_device || d == DataDir::both;
}

// Reads four bytes most significant first; bytes 00 00 02 00 give 512.
std::uint32_t be32(CBuf b, std::size_t at) {
    return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 |
           std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

}  // namespace

Asm236xBridge::Asm236xBridge(ScsiIdentity identity, NvmeController& nvme,
                             std::uint32_t max_transfer, FaultSet& faults, WireLog& log)
    : ScsiTarget(faults, log),
      identity_(std::move(identity)),
      nvme_(nvme),
      max_transfer_(max_transfer) {}

// Adds what a fault can match on to the base description. The NVMe opcode and its CDW12 come from
// wherever the command lives at that step: the raw 64-byte entry on 0x80 (opcode byte 0, CDW12 at
// offset 48), `staged_` on 0x81, or the remembered completed command on 0x82. A CDB that is not a
// 0x5A tunnel request keeps the base description only.
RequestInfo Asm236xBridge::describe(CBuf cdb, CBuf data) const {
    RequestInfo info = ScsiTarget::describe(cdb, data);
    if (cdb.size() < 3 || (cdb[0] != kOut && cdb[0] != kIn) || cdb[1] != kSignature) return info;
    info.bridge_step = cdb[2];
    if (cdb[2] == 0x80 && cdb[0] == kOut && data.size() >= 64) {
        info.nvme_opcode = data[0];
        info.vendor_feature = vendor_feature_of(data[0], get_le<std::uint32_t>(data, 48));
    } else if (cdb[2] == 0x81 && staged_) {
        info.nvme_opcode = staged_->cmd.opcode;
        info.vendor_feature = vendor_feature_of(staged_->cmd.opcode, staged_->cmd.cdw[2]);
    } else if (cdb[2] == 0x82 && completion_) {
        info.nvme_opcode = completed_opcode_;
        info.vendor_feature = vendor_feature_of(completed_opcode_, completed_cdw12_);
    }
    return info;
}

ScsiResult Asm236xBridge::execute(CBuf cdb, DataDir dir, Buf data) {
    // An empty CDB has no opcode to dispatch on, so it ends as an unknown request instead of being
    // read out of bounds.
    if (cdb.empty()) return unknown_request(0x20);
    switch (cdb[0]) {
        case 0x12:
            return inquiry(cdb, data, identity_.vendor, identity_.product, identity_.revision);
        case 0xE6:
            return forward_e6(cdb, dir, data);
        case kOut:
        case kIn:
            return control(cdb, dir, data);
        default:
            return unknown_request(0x20);
    }
}

// 0xE6: byte 1 the admin opcode (0x06 Identify, 0x02 Get Log Page), byte 2 the namespace,
// byte 3 CDW10 bits 7:0 (CNS or log identifier), bytes 6..7 big-endian the log's dword
// count, zero-based.
ScsiResult Asm236xBridge::forward_e6(CBuf cdb, DataDir dir, Buf data) {
    // The command must be a full 16-byte CDB with a data-in phase; only Identify and Get Log Page
    // are forwarded.
    if (cdb.size() < 16 || !wants_in(dir)) return invalid_field();
    const std::uint8_t opcode = cdb[1];
    if (opcode != 0x06 && opcode != 0x02) return invalid_field();
    if (!connected_) return not_ready();
    NvmeCommand cmd;
    cmd.opcode = opcode;
    // Only one byte of namespace ID fits in the CDB, so NSIDs above 255 cannot be reached this
    // way.
    cmd.nsid = cdb[2];
    // `cdw[0]` is CDW10. For Get Log Page, bytes 6..7 become its upper half. With byte 7 = 0x7F
    // the zero-based count is 127, which is 128 dwords or 512 bytes.
    cmd.cdw[0] = cdb[3];
    if (opcode == 0x02) cmd.cdw[0] |= (std::uint32_t{cdb[6]} << 8 | cdb[7]) << 16;
    const NvmeCompletion done = nvme_.execute(cmd, data, Via::bridge);
    // Any nonzero NVMe status collapses to ABORTED COMMAND with no additional sense; the NVMe
    // status code itself does not reach the host.
    if (done.status != 0) return ScsiResult::check(scsi::aborted_command, 0x00, 0x00);
    return ScsiResult::good(done.moved);
}

ScsiResult Asm236xBridge::control(CBuf cdb, DataDir dir, Buf data) {
    // A CDB shorter than 14 bytes is refused here, so the handlers below can read up to byte 13
    // without checking again.
    if (cdb.size() < 14 || cdb[1] != kSignature) return unknown_request(0x24);
    const bool out = cdb[0] == kOut;
    switch (cdb[2]) {
        case 0x00:
            // Each step accepts only its own opcode; a step sent with the wrong one breaks out to
            // the unknown-request result at the end.
            if (!out) break;
            connected_ = false;
            ++power_downs_;
            return ScsiResult::good(0);
        case 0x01:
            if (!out || cdb[3] > 1) break;
            // A reset or power-off drops any half-finished tunnel exchange, so a later 0x81 or
            // 0x82 gets a sequence error.
            staged_.reset();
            completion_.reset();
            if (cdb[3] == 1) {  // power the drive off
                connected_ = false;
                ++power_downs_;
            } else {
                connected_ = true;
                ++resets_;
                // Only the reset path reinitialises the controller; relink (0x04) reconnects
                // without resetting it.
                nvme_.reset();
            }
            return ScsiResult::good(0);
        case 0x04:
            if (!out) break;
            connected_ = true;
            ++relinks_;
            return ScsiResult::good(0);
        case 0x02:
            if (out) break;
            if (!wants_in(dir)) return invalid_field();
            return read_status(data);
        case 0x80:
            if (!out) break;
            return take_command(cdb, dir, data);
        // Step 0x81 is taken under either opcode, because `move_data` decides the legal pairings
        // from the opcode, CDB byte 4 and the size.
        case 0x81:
            return move_data(cdb, dir, data);
        case 0x82:
            if (out) break;
            return give_completion(cdb, dir, data);
        default:
            break;
    }
    return unknown_request(0x24);
}

// The status page: byte 48 is 1 while the drive is connected.
ScsiResult Asm236xBridge::read_status(Buf data) {
    // At most 4096 bytes are filled and all of them are zeroed first. A buffer of 48 bytes or
    // fewer gets no connection flag, only zeros.
    const std::size_t n = std::min<std::size_t>(data.size(), 4096);
    if (n) std::memset(data.data(), 0, n);
    if (n > 48) data[48] = connected_ ? 1 : 0;
    return ScsiResult::good(static_cast<std::uint32_t>(n));
}

ScsiResult Asm236xBridge::take_command(CBuf cdb, DataDir dir, Buf data) {
    // CDB byte 13 must equal 0x40, the 64-byte entry length, and the host must actually send at
    // least that much.
    if (cdb[13] != 0x40 || !wants_out(dir) || data.size() < 64) return invalid_field();
    if (!connected_) return not_ready();
    const CBuf sqe = data.first(64);
    Staged s;
    s.cmd.opcode = sqe[0];
    // The entry is little-endian: CID at bytes 2..3, NSID at 4..7, and CDW10 to CDW15 from offset
    // 40, so `cdw[i]` holds CDW(10+i).
    s.cid = get_le<std::uint16_t>(sqe, 2);
    s.cmd.nsid = get_le<std::uint32_t>(sqe, 4);
    for (std::size_t i = 0; i < 6; ++i)
        s.cmd.cdw[i] = get_le<std::uint32_t>(sqe, 40 + 4 * i);
    s.direction = cdb[4];
    // A new entry replaces any staged one and discards a completion not yet collected.
    staged_ = s;
    completion_.reset();
    return ScsiResult::good(64, true);
}

ScsiResult Asm236xBridge::move_data(CBuf cdb, DataDir dir, Buf data) {
    const bool out = cdb[0] == kOut;
    const std::uint8_t direction = cdb[4];
    // The transfer size is big-endian in CDB bytes 10..13.
    const std::uint32_t size = be32(cdb, 10);
    // EA carries data to the drive (byte 4 = 2); EB carries data from it (1) or none (0).
    const bool to_drive = out && direction == 2;
    const bool from_drive = !out && direction == 1;
    // A no-data move is legal only as 0xEB with direction 0 and size 0.
    const bool no_data = !out && direction == 0 && size == 0;
    if (!(to_drive || from_drive || no_data) || size > max_transfer_) return invalid_field();
    if ((to_drive && !wants_out(dir)) || (from_drive && !wants_in(dir))) return invalid_field();
    // The staged command is needed here and is cleared before it runs, so a second 0x81 without a
    // new 0x80 ends in a sequence error.
    if (!staged_) return sequence_error();
    if (!connected_) return not_ready();

    const std::size_t moved = std::min<std::size_t>(size, data.size());
    // When the host buffer covers `size`, the drive works in it directly. Otherwise a zeroed
    // scratch buffer of full size is used: with size 4096 and a 512-byte host buffer, the drive
    // sees 4096 bytes and only the first 512 are copied in or back.
    const bool direct = data.size() >= size;
    Buf drive_buf;
    if (size) {
        if (!direct) {
            scratch_.assign(size, 0);
            if (to_drive && moved) std::memcpy(scratch_.data(), data.data(), moved);
        }
        drive_buf = direct ? data.first(size) : Buf(scratch_);
    }
    const Staged s = *staged_;
    staged_.reset();
    const NvmeCompletion done = nvme_.execute(s.cmd, drive_buf, Via::bridge);
    if (from_drive && !direct && moved) std::memcpy(data.data(), scratch_.data(), moved);

    std::array<std::uint8_t, 16> cqe{};
    put_le<std::uint32_t>(cqe, 0, done.result);
    // The SQ head advances by one per tunnelled command and wraps at 65536.
    put_le<std::uint16_t>(cqe, 8, ++sq_head_);
    put_le<std::uint16_t>(cqe, 12, s.cid);
    // The status sits above the phase bit: NVMe status 0x0002 becomes 0x0005 in bytes 14..15.
    put_le<std::uint16_t>(cqe, 14, static_cast<std::uint16_t>(done.status << 1 | 1));  // phase 1
    completion_ = cqe;
    // Kept so `describe` can still name the command on step 0x82, after `staged_` is gone.
    completed_opcode_ = s.cmd.opcode;
    completed_cdw12_ = s.cmd.cdw[2];
    // The reported count is what actually crossed the host buffer: zero for a no-data command,
    // otherwise the smaller of `size` and the buffer length.
    return ScsiResult::good(static_cast<std::uint32_t>(size ? moved : 0), to_drive);
}

ScsiResult Asm236xBridge::give_completion(CBuf cdb, DataDir dir, Buf data) {
    // CDB byte 13 must equal 0x10, the 16-byte completion length.
    if (cdb[13] != 0x10 || !wants_in(dir) || data.size() < 16) return invalid_field();
    if (!completion_) return sequence_error();
    std::memcpy(data.data(), completion_->data(), 16);
    // The completion can be read only once; a second 0x82 ends in a sequence error.
    completion_.reset();
    return ScsiResult::good(16);
}

}  // namespace ssd::lab
