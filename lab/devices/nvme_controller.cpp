/*
 * Plays an NVMe drive's admin command handling over a DriveState it shares with the drive's
 * firmware. execute applies hold and status faults, dispatches by opcode through run, then counts
 * the command and logs it. Identify and Get Log Page build a structure into page_ and copy it out
 * through send_page. Firmware Download gathers non-overlapping segments into state_.download, and
 * Firmware Commit checks that they form one contiguous image, lets the firmware accept or refuse
 * it, and records each attempt in state_.commits. Vendor opcodes go to the firmware, and reset or
 * restart discard the download and activate any pending image.
 */
#include "lab/devices/nvme_controller.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <limits>
#include <stdexcept>

#include "lab/devices/nvme_records.hpp"
#include "lab/devices/nvme_status.hpp"
#include "lab/firmware/refusal_rules.hpp"

namespace ssd::lab {

namespace {

// The direction decides which byte counter a command adds to and whether its written data is
// logged.
enum class Flow { none, to_device, from_device };

// Bits 1:0 of an admin opcode give its data transfer: 01b to the controller, 10b from it.
Flow flow_of(std::uint8_t opcode) {
    // Examples: 0x11 gives 1 (to the device), 0x10 gives 0 (none), 0x02 and 0x06 give 2 (from the
    // device). 3 also falls into default.
    switch (opcode & 3) {
        case 1:
            return Flow::to_device;
        case 0:
            return Flow::none;
        default:
            return Flow::from_device;
    }
}

// A refused command reports zero result and zero bytes moved.
NvmeCompletion fail(std::uint16_t status) {
    return NvmeCompletion{0, status, 0};
}

}  // namespace

NvmeController::NvmeController(DriveState& state, FaultSet& faults, WireLog& log,
                               std::uint32_t max_transfer, std::unique_ptr<VendorFirmware> firmware)
    : state_(state),
      faults_(faults),
      log_(log),
      max_transfer_(max_transfer),
      firmware_(std::move(firmware)) {}

NvmeCompletion NvmeController::execute(const NvmeCommand& cmd, Buf data, Via via) {
    RequestInfo info;
    info.nvme_opcode = cmd.opcode;
    info.vendor_feature = vendor_feature_of(cmd.opcode, cmd.cdw[2]);
    // The hold happens before the command runs, even when a status fault then replaces its result.
    if (const Fault* f = faults_.hit(FaultKind::hold, info)) hold(*f);
    NvmeCompletion done;
    // A status fault stands in for the command: run is skipped, so no drive state changes and
    // moved stays 0.
    if (const Fault* f = faults_.hit(FaultKind::nvme_status, info))
        done = fail(f->nvme_status);
    else
        done = run(cmd, data);

    const Flow flow = flow_of(cmd.opcode);
    auto& c = log_.counters;
    ++c.nvme_commands;
    ++c.nvme_by_opcode[cmd.opcode];
    // Behind the bridge the SCSI requests carry the bytes and count them.
    if (via != Via::bridge && flow == Flow::to_device) c.bytes_to_drive += done.moved;
    if (via != Via::bridge && flow == Flow::from_device) c.bytes_from_drive += done.moved;
    if (log_.enabled) {
        NvmeLogEntry e;
        e.via = via;
        e.opcode = cmd.opcode;
        e.nsid = cmd.nsid;
        e.cdw = cmd.cdw;
        // transfer is the host buffer's size and moved is what the command used. Only to-device
        // data is logged, and only its first moved bytes.
        e.transfer = static_cast<std::uint32_t>(data.size());
        e.moved = done.moved;
        if (flow == Flow::to_device) e.data.assign(data.begin(), data.begin() + done.moved);
        e.status = done.status;
        e.result = done.result;
        e.timeout_ms = cmd.timeout_ms;
        log_.nvme.push_back(std::move(e));
    }
    return done;
}

void NvmeController::hold(const Fault& fault) {
    // Opening a FIFO for reading waits for its writer, and reading it ends when the writer
    // closes: the test decides when the command goes on.
    std::ifstream release(fault.hold_fifo, std::ios::binary);
    // The throw leaves execute before the command runs or is counted.
    if (!release) throw std::runtime_error("lab hold: cannot open " + fault.hold_fifo);
    // This returns once the writer closes the FIFO.
    release.ignore(std::numeric_limits<std::streamsize>::max());
}

NvmeCompletion NvmeController::run(const NvmeCommand& cmd, Buf data) {
    // Opcodes not listed here complete with invalid opcode.
    switch (cmd.opcode) {
        case 0x02:
            return get_log_page(cmd, data);
        case 0x06:
            return identify(cmd, data);
        case 0x10:
            return firmware_commit(cmd);
        case 0x11:
            return firmware_download(cmd, data);
        case 0xF0:
        case 0xF1:
        case 0xF2:
            return vendor(cmd, data);
        default:
            return fail(nvme_status::invalid_opcode);
    }
}

NvmeCompletion NvmeController::send_page(std::size_t page_size, std::size_t offset,
                                         std::uint64_t want, Buf data) {
    // The host buffer caps the copy. Example with page_size 512, offset 508, want 16 and a 16-byte
    // buffer: from_page 4, then 12 zero bytes, moved 16.
    const std::uint64_t n = std::min<std::uint64_t>(want, data.size());
    // Past the end of the structure the drive returns zeros.
    const std::size_t from_page =
        offset < page_size ? std::min<std::size_t>(page_size - offset, n) : 0;
    if (from_page) std::memcpy(data.data(), page_.data() + offset, from_page);
    if (n > from_page) std::memset(data.data() + from_page, 0, n - from_page);
    return NvmeCompletion{0, 0, static_cast<std::uint32_t>(n)};
}

NvmeCompletion NvmeController::identify(const NvmeCommand& cmd, Buf data) {
    // CNS 1 selects the controller structure and CNS 0 the namespace structure, which exists only
    // for nsid 1.
    const std::uint8_t cns = cmd.cdw[0] & 0xFF;
    if (cns == 1) {
        build_identify_controller(state_.identity, page_);
    } else if (cns == 0) {
        if (cmd.nsid != 1) return fail(nvme_status::invalid_namespace);
        build_identify_namespace(state_.ns, page_);
    } else {
        return fail(nvme_status::invalid_field);
    }
    return send_page(kIdentifySize, 0, kIdentifySize, data);
}

NvmeCompletion NvmeController::get_log_page(const NvmeCommand& cmd, Buf data) {
    const std::uint8_t lid = cmd.cdw[0] & 0xFF;
    // NUMD is zero-based: its low half is cdw0 bits 31:16 and its high half is cdw1 bits 15:0.
    // Example: cdw0 0x007F0002 gives LID 2 and 128 dwords, that is 512 bytes.
    const std::uint64_t numd = (std::uint64_t{cmd.cdw[1] & 0xFFFF} << 16 | cmd.cdw[0] >> 16) + 1;
    const std::uint64_t bytes = numd * 4;
    const std::uint64_t offset = std::uint64_t{cmd.cdw[3]} << 32 | cmd.cdw[2];
    if (bytes > max_transfer_ || offset % 4 != 0) return fail(nvme_status::invalid_field);
    switch (lid) {
        case 0x02:
            // The SMART log accepts nsid 0, all ones, or 1.
            if (cmd.nsid != 0 && cmd.nsid != 0xFFFFFFFF && cmd.nsid != 1)
                return fail(nvme_status::invalid_namespace);
            build_smart_log(state_.smart, page_);
            break;
        case 0x03:
            build_firmware_slot_log(state_, page_);
            break;
        default:
            return fail(nvme_status::invalid_log_page);
    }
    // The offset is checked after the LID, so an unknown LID reports invalid log page first.
    if (offset >= kLogPageSize) return fail(nvme_status::invalid_field);
    return send_page(kLogPageSize, static_cast<std::size_t>(offset), bytes, data);
}

NvmeCompletion NvmeController::firmware_download(const NvmeCommand& cmd, Buf data) {
    // Example: cdw0 0xFF and cdw1 0x100 give 1024 bytes at byte offset 1024.
    const std::uint64_t bytes = (std::uint64_t{cmd.cdw[0]} + 1) * 4;  // NUMD is zero-based
    const std::uint64_t offset = std::uint64_t{cmd.cdw[1]} * 4;       // OFST in dwords
    // The drive reads only what the host set up: a command that asks for more is refused
    // rather than read past the host buffer.
    if (bytes > data.size()) return fail(nvme_status::invalid_field);
    // The size and image bounds apply only while that refusal rule is on; otherwise the download
    // grows to fit.
    if ((bytes > max_transfer_ || offset + bytes > kMaxImage) &&
        rule::on(rule::nvme_download_bounds))
        return fail(nvme_status::invalid_field);
    // The ranges are half-open. With {0,1024} already held, a segment at 1024 is accepted and one
    // at 1020 overlaps.
    for (const auto& s : state_.segments)
        if (offset < s.offset + s.size && s.offset < offset + bytes)
            return fail(nvme_status::overlapping_range);
    // Bytes between segments stay zero until a later segment fills them.
    if (state_.download.size() < offset + bytes) state_.download.resize(offset + bytes);
    std::memcpy(state_.download.data() + offset, data.data(), bytes);
    state_.segments.push_back(FirmwareSegment{offset, bytes});
    return NvmeCompletion{0, 0, static_cast<std::uint32_t>(bytes)};
}

NvmeCompletion NvmeController::firmware_commit(const NvmeCommand& cmd) {
    // FS is bits 2:0 and CA is bits 5:3. The slot count is frmw bits 3:1, and frmw bit 0 keeps
    // slot 1 from being replaced. FS 0 is recorded as slot 1.
    const unsigned fs = cmd.cdw[0] & 7;
    const unsigned ca = (cmd.cdw[0] >> 3) & 7;
    const unsigned slots = (state_.identity.frmw >> 1) & 7;
    FirmwareCommitRecord rec;
    rec.segments = state_.segments;
    rec.slot = fs == 0 ? 1 : fs;
    rec.action = ca;
    // Every return goes through finish, so refusals are recorded too. rec is moved out, so finish
    // runs once per call.
    auto finish = [&](std::uint16_t status) {
        rec.status = status;
        state_.commits.push_back(std::move(rec));
        return NvmeCompletion{0, status, 0};
    };
    if (ca > 3) return finish(nvme_status::invalid_field);
    // CA 2 activates an image already held. CA 0, 1 and 3 use the download.
    const bool replaces = ca != 2;
    if (fs > slots || (replaces && rec.slot == 1 && (state_.identity.frmw & 1)))
        return finish(nvme_status::invalid_firmware_slot);
    if (replaces) {
        // The segments must cover the image from byte 0 without a hole.
        auto segs = state_.segments;
        std::sort(segs.begin(), segs.end(),
                  [](const auto& a, const auto& b) { return a.offset < b.offset; });
        std::uint64_t end = 0;
        for (const auto& s : segs) {
            if (s.offset != end) return finish(nvme_status::invalid_firmware_image);
            end += s.size;
        }
        rec.image = state_.download;
    } else {
        // CA 2 needs either a pending or a running image to activate.
        if (!state_.pending_image && state_.running_image.empty())
            return finish(nvme_status::invalid_firmware_image);
    }
    // A firmware refusal is recorded and leaves the download in place for another commit.
    const std::uint16_t status = firmware_->commit(state_, rec.image, rec.slot, ca);
    if (status != 0) return finish(status);
    if (replaces) {
        state_.download.clear();
        state_.segments.clear();
    }
    // CA 1 stages the image for the next reset. CA 0 changes neither the pending nor the running
    // image.
    if (ca == 1) state_.pending_image = rec.image;
    // CA 2 with nothing pending activates the running image again at the next reset.
    if (ca == 2 && !state_.pending_image) state_.pending_image = state_.running_image;
    // CA 3 activates at once, without a controller reset.
    if (ca == 3) {
        state_.running_image = rec.image;
        ++state_.activations;
        firmware_->reset(state_, true);
    }
    return finish(0);
}

NvmeCompletion NvmeController::vendor(const NvmeCommand& cmd, Buf data) {
    // This length counts dwords from 1, unlike NUMD.
    const std::uint64_t length = std::uint64_t{cmd.cdw[0]} * 4;
    if (length > max_transfer_) return fail(nvme_status::invalid_field);
    VendorCommand vc;
    // code is cdw2 bits 31:24 and sub is bits 23:16. The LBA takes bits 47:32 from cdw2 bits 15:0
    // and its low 32 bits from cdw3.
    vc.code = static_cast<std::uint8_t>(cmd.cdw[2] >> 24);
    vc.sub = static_cast<std::uint8_t>(cmd.cdw[2] >> 16);
    vc.lba = std::uint64_t{cmd.cdw[2] & 0xFFFF} << 32 | cmd.cdw[3];
    vc.length = static_cast<std::uint32_t>(length);
    const std::size_t moved = std::min<std::size_t>(length, data.size());
    // Where the host buffer holds the whole transfer the drive works in it directly;
    // otherwise in its own buffer, of which only what fits moves.
    const bool direct = data.size() >= length;
    // Zeroing means a write sees zeros past what the host supplied, and a read's bytes past moved
    // are dropped.
    if (!direct) scratch_.assign(length, 0);
    Buf drive_buf = direct ? data.first(length) : Buf(scratch_);

    std::uint16_t status = 0;
    switch (cmd.opcode) {
        case 0xF2:
            status = firmware_->read(state_, vc, drive_buf);
            if (status != 0) return fail(status);
            if (!direct && moved) std::memcpy(data.data(), scratch_.data(), moved);
            return NvmeCompletion{0, 0, static_cast<std::uint32_t>(moved)};
        case 0xF1:
            if (!direct && moved) std::memcpy(scratch_.data(), data.data(), moved);
            status = firmware_->write(state_, vc, drive_buf);
            // The data moved before the firmware judged it, refused or not.
            return NvmeCompletion{0, status, static_cast<std::uint32_t>(moved)};
        default:
            // 0xF0 moves no data; the completion carries the firmware's status, where 0 means
            // success.
            status = firmware_->control(state_, vc);
            return fail(status);
    }
}

void NvmeController::reset() {
    // Only a host-requested reset is counted; restart alone is not.
    ++log_.counters.controller_resets;
    restart();
}

void NvmeController::restart() {
    // The download is discarded whether or not an image activates.
    state_.download.clear();
    state_.segments.clear();
    const bool activate = state_.pending_image.has_value();
    if (activate) {
        state_.running_image = std::move(*state_.pending_image);
        state_.pending_image.reset();
        ++state_.activations;
    }
    firmware_->reset(state_, activate);
}

}  // namespace ssd::lab
