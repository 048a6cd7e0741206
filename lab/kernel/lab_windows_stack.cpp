/*
 * Emulates the Windows storage stack for the lab drives: physical-drive names, disk interface
 * paths, CyUSB interface paths and the system volume name map to drives, and handles opened on
 * them carry storage controls to each drive's NVMe, SCSI or ATA model. Every public entry point
 * takes the core's mutex and calls sync, which settles the bus and rebuilds the name table
 * whenever the core's layout generation has moved past the one last built. ioctl_locked copies the
 * input into a system buffer (unless input and output are one record), asks the fault plan,
 * dispatches by control code and copies back at most the output size. Handles keep the drive's
 * epoch from open, so a drive that left and came back refuses old handles. WMI queries,
 * re-enumeration and environment lookups are answered from the scenario and the drives'
 * placements.
 */
#include "lab/kernel/lab_windows_stack.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "lab/kernel/windows_records.hpp"

namespace ssd::lab {

namespace {

// Slot n of handles_ is handle 0x100 + 4n; target() inverts this and rejects values below the base
// or off the step of 4, so 0x108 is slot 2 and 0x10A is nothing.
constexpr Handle kFirstHandle = 0x100;  // handles are multiples of 4, as the platform's

// Names, WMI classes and environment keys are matched by lowering both sides; the cast through
// unsigned char keeps tolower defined for bytes above 0x7F.
std::string lower(std::string s) {
    for (auto& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Strips spaces, tabs, CR and LF from both ends, e.g. "  AB12  " becomes "AB12"; an all-blank
// string becomes empty because find_first_not_of finds nothing.
std::string trimmed(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

std::uint32_t u32(CBuf b, std::size_t at) {
    return get_le<std::uint32_t>(b, at);
}

// Whether [offset, offset + length) lies within `size`.
bool within(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
    // Checking offset <= size first lets the length test subtract instead of add, so no sum can
    // wrap; e.g. offset 8, length 8, size 16 passes and offset 9 with the same length fails.
    return offset <= size && length <= size - offset;
}

std::string disk_name(int n) {
    // Disk 2 gives \\.\PHYSICALDRIVE2; the literal doubles each backslash.
    return "\\\\.\\PHYSICALDRIVE" + std::to_string(n);
}

}  // namespace

// The name table is built at once so the first open finds the drives before any sync has run.
LabWindowsStack::LabWindowsStack(std::shared_ptr<LabCore> core)
    : core_(std::move(core)), pending_(std::make_shared<PendingTransfers>()) {
    rebuild();
}

LabWindowsStack::~LabWindowsStack() = default;

std::string LabWindowsStack::interface_path(const std::string& pnp_device_id) {
    std::string id = pnp_device_id;
    std::replace(id.begin(), id.end(), '\\', '#');
    return "\\\\?\\" + id + "#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
}

void LabWindowsStack::rebuild() {
    names_.clear();
    for (std::size_t i = 0; i < core_->drives.size(); ++i) {
        const LabDrive& d = *core_->drives[i];
        if (!d.present()) continue;
        const Placement& p = d.placement();
        if (d.spec().attach == Attach::cypress) {
            names_[lower(cyusb_interface_path(p.pnp_device_id))] = Target{false, i, 0};
            continue;
        }
        names_[lower(disk_name(p.disk))] = Target{false, i, 0};
        names_[lower(interface_path(p.pnp_device_id))] = Target{false, i, 0};
        if (d.spec().system_disk)
            names_[lower("\\\\.\\" + core_->scenario.system_drive)] = Target{true, i, 0};
    }
    built_ = core_->layout_generation;
}

// settle_bus runs first because it may move layout_generation; only after it is the generation
// compared. Callers already hold core_->mutex.
void LabWindowsStack::sync() {
    settle_bus(*core_);
    if (built_ != core_->layout_generation) rebuild();
}

// Runs with the mutex held. Failures come back as a negated Windows error, which can never equal a
// handle since every handle is at least kFirstHandle. Volume names skip the drive checks, counters
// and fault plan.
Handle LabWindowsStack::open(const std::string& name, bool overlapped) {
    const auto it = names_.find(lower(name));
    if (it == names_.end()) return -win::kErrorFileNotFound;
    if (!it->second.volume) {
        LabDrive& d = *core_->drives[it->second.drive];
        // The open is counted before any refusal, so refused opens still show in the counters.
        ++d.wire().counters.opens;
        // A dead host, or a Cypress device that has gone, refuses with ERROR_DEVICE_NOT_CONNECTED;
        // the log entry is written only when the wire log is enabled.
        if (core_->host_dead || (d.cypress() && d.cypress()->gone())) {
            if (d.wire().enabled)
                d.wire().requests.push_back(RequestLogEntry{
                    Api::windows_open, 0, -Handle{win::kErrorDeviceNotConnected}, false});
            return -win::kErrorDeviceNotConnected;
        }
        // The fault plan sees a request described only as an open; a matching platform_error fault
        // fails the open with the fault's own Windows error and the entry is flagged injected.
        RequestInfo info;
        info.open = true;
        if (const Fault* f = d.faults().hit(FaultKind::platform_error, info)) {
            ++d.wire().counters.platform_errors;
            if (d.wire().enabled)
                d.wire().requests.push_back(
                    RequestLogEntry{Api::windows_open, 0, -Handle{f->windows_error}, true});
            return -Handle{f->windows_error};
        }
    }
    // Takes the lowest free slot so closed handle values come back, otherwise grows the table;
    // with slots 0 and 2 in use and 1 free, the new handle is 0x104.
    std::size_t slot = 0;
    while (slot < handles_.size() && handles_[slot])
        ++slot;
    if (slot == handles_.size()) handles_.emplace_back();
    handles_[slot] = it->second;
    // The epoch snapshot is what lets ioctl_locked refuse this handle after the drive left and
    // returned with a new epoch.
    handles_[slot]->epoch = core_->drives[it->second.drive]->epoch();
    handles_[slot]->overlapped = overlapped;
    const Handle h = kFirstHandle + 4 * static_cast<Handle>(slot);
    if (!it->second.volume) {
        LabDrive& d = *core_->drives[it->second.drive];
        if (d.wire().enabled)
            d.wire().requests.push_back(RequestLogEntry{Api::windows_open, 0, h, false});
    }
    return h;
}

// Both openers lock and sync first so the name table reflects drives that just left or arrived;
// open_read_only leaves overlapped at open's default.
Handle LabWindowsStack::open_device(const std::string& name, bool overlapped) {
    std::lock_guard lock(core_->mutex);
    sync();
    return open(name, overlapped);
}

Handle LabWindowsStack::open_read_only(const std::string& name) {
    std::lock_guard lock(core_->mutex);
    sync();
    return open(name);
}

const LabWindowsStack::Target* LabWindowsStack::target(Handle h) const {
    if (h < kFirstHandle || (h - kFirstHandle) % 4) return nullptr;
    const auto slot = static_cast<std::size_t>((h - kFirstHandle) / 4);
    if (slot >= handles_.size() || !handles_[slot]) return nullptr;
    return &*handles_[slot];
}

// Returns -1 for an unknown handle, 0 otherwise. For a drive handle the transfers still pending on
// it end with ERROR_OPERATION_ABORTED before the slot is cleared and its value becomes reusable.
int LabWindowsStack::close_device(Handle h) {
    std::lock_guard lock(core_->mutex);
    const Target* t = target(h);
    if (!t) return -1;
    // Closing a handle ends the requests still pending on it.
    if (!t->volume) end_transfers(t->drive, h, std::nullopt, win::kErrorOperationAborted);
    handles_[static_cast<std::size_t>((h - kFirstHandle) / 4)].reset();
    return 0;
}

// The public entry returns only the error; the byte count from ioctl_locked is dropped here.
int LabWindowsStack::ioctl(Handle h, std::uint32_t code, CBuf input, std::optional<Buf> output) {
    std::lock_guard lock(core_->mutex);
    sync();
    return ioctl_locked(h, code, input, output).error;
}

// An unknown handle gives ERROR_INVALID_HANDLE. A drive handle must still reach a present drive
// whose epoch matches the one taken at open, with any Cypress device not gone; otherwise
// ERROR_DEVICE_NOT_CONNECTED comes back before any request is counted.
LabWindowsStack::Reply LabWindowsStack::ioctl_locked(Handle h, std::uint32_t code, CBuf input,
                                                     std::optional<Buf> output) {
    const Target* t = target(h);
    if (!t) return {win::kErrorInvalidHandle, 0};
    if (!t->volume) {
        LabDrive& d = *core_->drives[t->drive];
        if (!host_reaches(*core_, d) || !d.present() || d.epoch() != t->epoch ||
            (d.cypress() && d.cypress()->gone()))
            return {win::kErrorDeviceNotConnected, 0};
        // METHOD_NEITHER: the driver works in the caller's own records.
        if (code == win::kCyBulkTransfer && d.cypress()) {
            // The Cypress bulk transfer works on the caller's records directly, so it bypasses the
            // system buffer, the fault plan and the request log; sync and after_request still
            // follow it as they follow other controls.
            const int e = bulk_ioctl(h, *t, input, output);
            sync();
            after_request(*core_, d);
            return {e, 0};
        }
    }
    const std::size_t out_size = output ? output->size() : 0;
    // The system buffer is the caller's own record when input and output are one record.
    const bool in_place = output && output->data() == input.data() && out_size >= input.size();
    // Otherwise the system buffer is the larger of input and output, zero past the input; 40 bytes
    // in and 4096 out give a 4096-byte buffer whose first 40 bytes are the input.
    Buf sys;
    if (in_place) {
        sys = *output;
    } else {
        system_buffer_.assign(std::max(input.size(), out_size), 0);
        std::copy(input.begin(), input.end(), system_buffer_.begin());
        sys = system_buffer_;
    }
    Reply r;
    // A volume handle answers only the disk-extents control, anything else with
    // ERROR_INVALID_FUNCTION, and volume requests are neither counted nor logged.
    if (t->volume) {
        r = code == win::kVolumeDiskExtents ? disk_extents(sys, out_size)
                                            : Reply{win::kErrorInvalidFunction, 0};
    } else {
        LabDrive& d = *core_->drives[t->drive];
        ++d.wire().counters.requests;
        RequestLogEntry entry;
        entry.api = Api::windows_ioctl;
        entry.code = code;
        // describe builds the request description fault rules match on; an injected platform_error
        // replaces the dispatch entirely, so the drive model never sees the request.
        if (const Fault* f = d.faults().hit(FaultKind::platform_error, describe(d, code, input))) {
            ++d.wire().counters.platform_errors;
            r = Reply{static_cast<int>(f->windows_error), 0};
            entry.injected = true;
        } else {
            // The log entry is passed down so the firmware handlers can record flags, slot, offset
            // and length.
            r = dispatch(d, code, sys, input.size(), out_size, entry);
        }
        entry.result = r.error;
        if (d.wire().enabled) d.wire().requests.push_back(entry);
    }
    // Copies back only on success and only when the buffer was not shared, at most min(returned,
    // out_size) bytes; the count returned below is clamped the same way.
    if (r.error == 0 && output && !in_place)
        std::copy_n(sys.begin(), std::min(r.returned, out_size), output->begin());
    // Syncing again applies any layout change the request caused before the caller sees the
    // result; after_request then runs for drive handles only.
    sync();
    if (!t->volume) after_request(*core_, *core_->drives[t->drive]);
    return {r.error, std::min(r.returned, out_size)};
}

// Builds the fault-matching description from the raw input alone; an input too short to read
// leaves it empty. Identify and log-page protocol queries map to opcodes 0x06 and 0x02, a protocol
// command takes the opcode of its embedded command and a vendor feature from the dword 48 bytes
// into that command, and the firmware controls use 0x11 and 0x10.
RequestInfo LabWindowsStack::describe(LabDrive& d, std::uint32_t code, CBuf in) const {
    RequestInfo info;
    switch (code) {
        case win::kQueryProperty:
            if (in.size() >= win::protocol_data::descriptor_size &&
                u32(in, win::query::property_id) >= win::query::adapter_protocol) {
                const std::uint32_t type = u32(in, win::protocol_data::data_type);
                if (type == win::protocol_data::type_identify) info.nvme_opcode = 0x06;
                if (type == win::protocol_data::type_log_page) info.nvme_opcode = 0x02;
            }
            break;
        case win::kProtocolCommand:
            if (in.size() >= win::protocol_command::command + win::nvme_command::size) {
                const std::uint8_t opcode = in[win::protocol_command::command];
                info.nvme_opcode = opcode;
                info.vendor_feature =
                    vendor_feature_of(opcode, u32(in, win::protocol_command::command + 48));
            }
            break;
        case win::kFirmwareDownload:
            info.nvme_opcode = 0x11;
            break;
        case win::kFirmwareActivate:
            info.nvme_opcode = 0x10;
            break;
        // The SCSI description may read the caller's data through DataBuffer, but only when the
        // pointer is non-null and the length fits the drive's maximum transfer; otherwise it gets
        // an empty view.
        case win::kScsiPassThroughDirect:
            if (in.size() >= win::sptd::size && in[win::sptd::cdb_length] <= 16) {
                const CBuf cdb = in.subspan(win::sptd::cdb, in[win::sptd::cdb_length]);
                const std::uint64_t ptr = get_le<std::uint64_t>(in, win::sptd::data_buffer);
                const std::uint32_t len = u32(in, win::sptd::data_transfer_length);
                const CBuf data = ptr && len <= d.spec().max_transfer
                                      ? CBuf(reinterpret_cast<const std::uint8_t*>(ptr), len)
                                      : CBuf();
                info = d.scsi().describe(cdb, data);
            }
            break;
        // Only command and feature are taken here, the feature's high byte from the previous task
        // file whatever the extended flag says.
        case win::kAtaPassThroughDirect:
            if (in.size() >= win::aptd::size) {
                AtaTaskFile tf;
                tf.command = in[win::aptd::current_task_file + 6];
                tf.feature = static_cast<std::uint16_t>(in[win::aptd::previous_task_file] << 8 |
                                                        in[win::aptd::current_task_file]);
                info = AtaDevice::describe(tf);
            }
            break;
        default:
            break;
    }
    return info;
}

// A Cypress drive sends every control to cyusb_control; any other drive is routed by code, an
// unknown code giving ERROR_INVALID_FUNCTION.
LabWindowsStack::Reply LabWindowsStack::dispatch(LabDrive& d, std::uint32_t code, Buf sys,
                                                 std::size_t in, std::size_t out,
                                                 RequestLogEntry& entry) {
    if (d.cypress()) return cyusb_control(d, code, sys, in, out);
    switch (code) {
        case win::kQueryProperty:
            return query_property(d, sys, in, out);
        case win::kProtocolCommand:
            return protocol_command(d, sys, in, out);
        case win::kFirmwareDownload:
            return firmware_download(d, sys, in, entry);
        case win::kFirmwareActivate:
            return firmware_activate(d, sys, in, entry);
        case win::kScsiPassThroughDirect:
            return scsi_pass_through(d, sys, in, out);
        case win::kAtaPassThroughDirect:
            return ata_pass_through(d, sys, in, out);
        default:
            return Reply{win::kErrorInvalidFunction, 0};
    }
}

// IOCTL_STORAGE_QUERY_PROPERTY: the adapter descriptor, and on an NVMe adapter the
// protocol-specific identify and log-page queries, answered in a STORAGE_PROTOCOL_DATA_
// DESCRIPTOR whose data begins ProtocolDataOffset bytes after its protocol-specific data.
LabWindowsStack::Reply LabWindowsStack::query_property(LabDrive& d, Buf sys, std::size_t in,
                                                       std::size_t out) {
    namespace q = win::query;
    namespace pd = win::protocol_data;
    // The adapter property is always supported; the two protocol properties only when the adapter
    // bus type is 17 and the drive has an NVMe model. An exists query answers just that and writes
    // nothing.
    if (in < q::min_size) return {win::kErrorInvalidParameter, 0};
    const std::uint32_t property = u32(sys, q::property_id);
    const std::uint32_t query_type = u32(sys, q::query_type);
    const bool nvme = d.placement().adapter_bus_type == 17 && d.nvme();
    const bool supported =
        property == q::adapter_property ||
        ((property == q::adapter_protocol || property == q::device_protocol) && nvme);
    if (query_type == q::exists_query) return {supported ? 0 : win::kErrorNotSupported, 0};
    if (query_type != q::standard_query) return {win::kErrorInvalidParameter, 0};
    if (!supported) return {win::kErrorNotSupported, 0};

    // The adapter descriptor is built whole in a local array and truncated to the output, so an
    // 8-byte output gets only Version and Size. Maximum physical pages is max_transfer / 4096 + 1,
    // so a 128 KiB limit gives 33; alignment mask and SRB type differ for NVMe.
    if (property == q::adapter_property) {
        if (out < 8) return {win::kErrorInsufficientBuffer, 0};
        std::array<std::uint8_t, win::adapter::size> a{};
        put_le<std::uint32_t>(a, win::adapter::version, win::adapter::size);
        put_le<std::uint32_t>(a, win::adapter::size_field, win::adapter::size);
        put_le<std::uint32_t>(a, win::adapter::maximum_transfer_length, d.spec().max_transfer);
        put_le<std::uint32_t>(a, win::adapter::maximum_physical_pages,
                              d.spec().max_transfer / 4096 + 1);
        put_le<std::uint32_t>(a, win::adapter::alignment_mask, nvme ? 3 : 0);
        a[win::adapter::bus_type] = d.placement().adapter_bus_type;
        put_le<std::uint16_t>(a, win::adapter::bus_major_version, 1);
        a[win::adapter::srb_type] = nvme ? 1 : 0;
        const std::size_t n = std::min(a.size(), out);
        std::copy_n(a.begin(), n, sys.begin());
        return {0, n};
    }

    // The returned data lies at pd::at + offset; offset must be at least pd::size so it cannot
    // overlap the protocol-specific data, and the region must fit the output.
    if (in < pd::descriptor_size) return {win::kErrorInvalidParameter, 0};
    if (u32(sys, pd::protocol_type) != pd::protocol_nvme) return {win::kErrorNotSupported, 0};
    const std::uint32_t type = u32(sys, pd::data_type);
    const std::uint32_t value = u32(sys, pd::request_value);
    const std::uint32_t sub_value = u32(sys, pd::request_sub_value);
    const std::uint64_t offset = u32(sys, pd::data_offset);
    const std::uint64_t length = u32(sys, pd::data_length);
    if (offset < pd::size || length == 0) return {win::kErrorInvalidParameter, 0};
    if (!within(pd::at + offset, length, out)) return {win::kErrorInsufficientBuffer, 0};

    NvmeCommand cmd;
    if (type == pd::type_identify) {
        // Identify needs a full 4096-byte area; the CNS value goes in CDW10 and the sub value
        // becomes the namespace id only for CNS 0.
        if (length < 4096 || value > 0xFF) return {win::kErrorInvalidParameter, 0};
        cmd.opcode = 0x06;
        cmd.nsid = value == 0 ? sub_value : 0;  // CNS 0 names the namespace
        cmd.cdw[0] = value;
    } else if (type == pd::type_log_page) {
        // NUMD is the dword count minus one, its low 16 bits in CDW10's upper half and the rest in
        // CDW11; a 512-byte log gives NUMD 127, so CDW10 is id | 127 << 16. The 64-bit log offset
        // is sub_value2:sub_value across CDW12 and CDW13, and the namespace id is the
        // all-namespaces value.
        if (length % 4 || value > 0xFF) return {win::kErrorInvalidParameter, 0};
        const std::uint64_t log_offset =
            std::uint64_t{u32(sys, pd::request_sub_value2)} << 32 | sub_value;
        const std::uint32_t numd = static_cast<std::uint32_t>(length / 4 - 1);
        cmd.opcode = 0x02;
        cmd.nsid = 0xFFFFFFFF;
        cmd.cdw[0] = value | (numd & 0xFFFF) << 16;
        cmd.cdw[1] = numd >> 16;
        cmd.cdw[2] = static_cast<std::uint32_t>(log_offset);
        cmd.cdw[3] = static_cast<std::uint32_t>(log_offset >> 32);
    } else {
        return {win::kErrorNotSupported, 0};
    }
    // The data area is a view into the system buffer, so the drive writes its reply in place; a
    // failed command gives ERROR_IO_DEVICE and no header update.
    const Buf data = sys.subspan(pd::at + offset, length);
    d.count_request();
    const NvmeCompletion done = d.nvme()->execute(cmd, data, Via::windows_native);
    if (done.status != 0) return {win::kErrorIoDevice, 0};
    // The byte count returned reaches the end of the requested area even when fewer bytes moved;
    // the moved count goes into DataLength instead.
    put_le<std::uint32_t>(sys, 0, pd::descriptor_size);  // Version
    put_le<std::uint32_t>(sys, 4, pd::descriptor_size);  // Size
    put_le<std::uint32_t>(sys, pd::data_length, done.moved);
    put_le<std::uint32_t>(sys, pd::fixed_return_data, done.result);
    return {0, static_cast<std::size_t>(pd::at + offset + length)};
}

// IOCTL_STORAGE_PROTOCOL_COMMAND: only vendor-specific admin commands (opcodes 0xC0 and
// above) pass. A command the drive completes with an error still succeeds as a control: the
// return status is STORAGE_PROTOCOL_STATUS_ERROR (2), the error code word holds the NVMe
// status field, and the error-info area receives an NVMe error information entry.
LabWindowsStack::Reply LabWindowsStack::protocol_command(LabDrive& d, Buf sys, std::size_t in,
                                                         std::size_t out) {
    namespace pc = win::protocol_command;
    if (d.placement().adapter_bus_type != 17 || !d.nvme()) return {win::kErrorNotSupported, 0};
    const std::size_t command_end = pc::command + win::nvme_command::size;
    // The command must fit in both directions because the header is read from the input and status
    // is written back into the output.
    if (in < command_end || out < command_end) return {win::kErrorInvalidParameter, 0};
    if (u32(sys, pc::version) != pc::structure_version ||
        u32(sys, pc::length) != pc::structure_size)
        return {win::kErrorInvalidParameter, 0};
    if (u32(sys, pc::protocol_type) != win::protocol_data::protocol_nvme)
        return {win::kErrorNotSupported, 0};
    if (u32(sys, pc::command_length) != pc::nvme_command_length)
        return {win::kErrorInvalidParameter, 0};
    const std::uint32_t specific = u32(sys, pc::command_specific);
    if (specific == pc::specific_nvm) return {win::kErrorNotSupported, 0};
    if (specific != pc::specific_admin) return {win::kErrorInvalidParameter, 0};
    const std::uint64_t to_len = u32(sys, pc::to_device_length);
    const std::uint64_t to_off = u32(sys, pc::to_device_offset);
    const std::uint64_t from_len = u32(sys, pc::from_device_length);
    const std::uint64_t from_off = u32(sys, pc::from_device_offset);
    const std::uint64_t info_len = u32(sys, pc::error_info_length);
    const std::uint64_t info_off = u32(sys, pc::error_info_offset);
    // A data area must start after the command and fit the input (to device) or the output (from
    // device); both directions at once are refused, as is either length above max_transfer. The
    // error-info area need only fit the output.
    if ((to_len && (to_off < command_end || !within(to_off, to_len, in))) ||
        (from_len && (from_off < command_end || !within(from_off, from_len, out))) ||
        (to_len && from_len) || (info_len && !within(info_off, info_len, out)) ||
        std::max(to_len, from_len) > d.spec().max_transfer)
        return {win::kErrorInvalidParameter, 0};
    const std::uint8_t opcode = sys[pc::command + win::nvme_command::opcode];
    // Non-vendor opcodes are refused as invalid parameters, not as unsupported.
    if (opcode < 0xC0) return {win::kErrorInvalidParameter, 0};

    NvmeCommand cmd;
    cmd.opcode = opcode;
    cmd.nsid = u32(sys, pc::command + win::nvme_command::nsid);
    for (std::size_t i = 0; i < 6; ++i)
        cmd.cdw[i] = u32(sys, pc::command + win::nvme_command::cdw10 + 4 * i);
    // The request's timeout is in seconds and the command's in milliseconds, so 30 becomes 30000.
    cmd.timeout_ms = u32(sys, pc::timeout) * 1000;
    Buf data;
    // The low two opcode bits pick the area: 1 the to-device area, 2 and 3 the from-device area;
    // when the chosen length is zero the command carries no data.
    switch (opcode & 3) {
        case 0:
            break;
        case 1:
            if (to_len) data = sys.subspan(to_off, to_len);
            break;
        default:
            if (from_len) data = sys.subspan(from_off, from_len);
            break;
    }
    d.count_request();
    const NvmeCompletion done = d.nvme()->execute(cmd, data, Via::windows_native);
    // The control succeeds whatever the drive answered; the header carries the outcome.
    put_le<std::uint32_t>(sys, pc::return_status,
                          done.status ? pc::status_error : pc::status_success);
    put_le<std::uint32_t>(sys, pc::error_code, done.status);
    put_le<std::uint32_t>(sys, pc::fixed_return_data, done.result);
    // Error info is written only on failure and only when the area holds a whole entry.
    // error_count_ rises across every drive of this stack, and the status is shifted left one
    // because bit 0 of the entry's status field is the phase tag.
    if (done.status && info_len >= win::error_info::size) {
        const Buf info = sys.subspan(info_off, win::error_info::size);
        std::fill(info.begin(), info.end(), 0);
        put_le<std::uint64_t>(info, win::error_info::error_count, ++error_count_);
        put_le<std::uint16_t>(info, win::error_info::status,
                              static_cast<std::uint16_t>(done.status << 1));
        put_le<std::uint32_t>(info, win::error_info::nsid, cmd.nsid);
    }
    // Reports the whole output size as returned.
    return {0, out};
}

// IOCTL_STORAGE_FIRMWARE_DOWNLOAD: one Firmware Image Download of BufferSize bytes at byte
// Offset. The drive's refusal fails the control with ERROR_IO_DEVICE.
LabWindowsStack::Reply LabWindowsStack::firmware_download(LabDrive& d, Buf sys, std::size_t in,
                                                          RequestLogEntry& entry) {
    namespace fw = win::firmware;
    if (d.placement().adapter_bus_type != 17 || !d.nvme()) return {win::kErrorNotSupported, 0};
    // The header fields go into the log entry before validation, so refused requests still show
    // them.
    if (in < fw::image) return {win::kErrorInvalidParameter, 0};
    entry.flags = u32(sys, fw::flags);
    entry.slot = sys[fw::slot];
    entry.offset = get_le<std::uint64_t>(sys, fw::offset);
    entry.length = get_le<std::uint64_t>(sys, fw::buffer_size);
    const std::uint64_t size = u32(sys, fw::size_field);
    // The declared size may not exceed the input, the image must lie within it from fw::image,
    // offset and length must be dword multiples, the length non-zero and within max_transfer, and
    // offset / 4 must fit the 32-bit CDW11.
    if (u32(sys, fw::version) != fw::download_version || size > in || entry.length == 0 ||
        !within(fw::image, entry.length, size) || entry.offset % 4 || entry.length % 4 ||
        entry.length > d.spec().max_transfer || entry.offset / 4 > 0xFFFFFFFF)
        return {win::kErrorInvalidParameter, 0};
    NvmeCommand cmd;
    cmd.opcode = 0x11;
    // Both fields count dwords: 4096 bytes at offset 8192 give NUMD 1023 and OFST 2048.
    cmd.cdw[0] = static_cast<std::uint32_t>(entry.length / 4 - 1);
    cmd.cdw[1] = static_cast<std::uint32_t>(entry.offset / 4);
    d.count_request();
    const NvmeCompletion done =
        d.nvme()->execute(cmd, sys.subspan(fw::image, entry.length), Via::windows_native);
    return {done.status ? win::kErrorIoDevice : 0, 0};
}

// IOCTL_STORAGE_FIRMWARE_ACTIVATE: a Firmware Commit of the slot; a new image is replaced
// and activated at the next reset (immediately where the controller can), an existing one is
// switched to when the request says so.
LabWindowsStack::Reply LabWindowsStack::firmware_activate(LabDrive& d, Buf sys, std::size_t in,
                                                          RequestLogEntry& entry) {
    namespace fw = win::firmware;
    if (d.placement().adapter_bus_type != 17 || !d.nvme()) return {win::kErrorNotSupported, 0};
    if (in < fw::activate_version || u32(sys, fw::version) != fw::activate_version ||
        u32(sys, fw::size_field) < fw::activate_version)
        return {win::kErrorInvalidParameter, 0};
    entry.flags = u32(sys, fw::flags);
    entry.slot = sys[fw::slot];
    // Action 3 when bit 4 of the identity's FRMW is set, else 1; the switch-to-existing flag
    // forces 2. CDW10 holds the slot in bits 0-2 and the action from bit 3, so slot 2 with action
    // 3 gives 0x1A.
    unsigned action = (d.state().identity.frmw & 0x10) ? 3 : 1;
    if (entry.flags & fw::flag_switch_to_existing) action = 2;
    NvmeCommand cmd;
    cmd.opcode = 0x10;
    cmd.cdw[0] = (entry.slot & 7u) | action << 3;
    d.count_request();
    const NvmeCompletion done = d.nvme()->execute(cmd, {}, Via::windows_native);
    return {done.status ? win::kErrorIoDevice : 0, 0};
}

// IOCTL_SCSI_PASS_THROUGH_DIRECT: the header is buffered, the data moves directly to and
// from DataBuffer. The control succeeds whatever the SCSI status; ScsiStatus, the sense
// area (SenseInfoLength becomes the bytes written) and DataTransferLength (the bytes that
// moved) carry the outcome.
LabWindowsStack::Reply LabWindowsStack::scsi_pass_through(LabDrive& d, Buf sys, std::size_t in,
                                                          std::size_t out) {
    namespace s = win::sptd;
    // The Length field must equal the structure size, and the output must hold the header because
    // status, sense length and moved count are written back into it.
    if (in < s::size || get_le<std::uint16_t>(sys, s::length) != s::size || out < s::size)
        return {win::kErrorInvalidParameter, 0};
    const std::uint8_t cdb_len = sys[s::cdb_length];
    const std::uint8_t data_in = sys[s::data_in];
    const std::uint32_t length = u32(sys, s::data_transfer_length);
    const std::uint64_t pointer = get_le<std::uint64_t>(sys, s::data_buffer);
    const std::uint8_t sense_len = sys[s::sense_info_length];
    const std::uint32_t sense_off = u32(sys, s::sense_info_offset);
    // DataIn values above unspecified are refused, and any sense area must fit the output.
    if (cdb_len > 16 || data_in > s::data_unspecified || length > d.spec().max_transfer ||
        (sense_len && !within(sense_off, sense_len, out)))
        return {win::kErrorInvalidParameter, 0};
    // A non-zero length with a null DataBuffer gives ERROR_NOACCESS rather than an invalid
    // parameter.
    if (length && !pointer) return {win::kErrorNoAccess, 0};
    DataDir dir = DataDir::none;
    // Read and write map to their directions and unspecified to both; a zero length is no transfer
    // whatever DataIn says.
    if (length) {
        dir = data_in == s::data_read  ? DataDir::from_device
              : data_in == s::data_out ? DataDir::to_device
                                       : DataDir::both;
    }
    // The caller's buffer, as the port driver maps it for the device.
    const Buf data = length ? Buf(reinterpret_cast<std::uint8_t*>(pointer), length) : Buf();
    // Only cdb_len bytes are copied into a zeroed 16-byte array, and only those are submitted.
    std::array<std::uint8_t, 16> cdb{};
    std::copy_n(sys.begin() + s::cdb, cdb_len, cdb.begin());
    d.count_request();
    // The port driver translates ATA PASS-THROUGH for the disks on its own ports; a bridge or an
    // adapter that translates answers in its own layout.
    const ScsiResult r = d.scsi().submit(CBuf(cdb.data(), cdb_len), dir, data,
                                         u32(sys, s::timeout) * 1000, SatSense::descriptor);
    sys[s::scsi_status] = r.status;
    // Sense is cut to the smaller of what the drive gave and SenseInfoLength, so 32 bytes into an
    // 18-byte area give 18, and SenseInfoLength becomes that count.
    const std::uint8_t n = std::min<std::uint8_t>(r.sense_len, sense_len);
    std::copy_n(r.sense.begin(), n, sys.begin() + sense_off);
    sys[s::sense_info_length] = n;
    put_le<std::uint32_t>(sys, s::data_transfer_length, r.moved);
    return {0, out};
}

// IOCTL_ATA_PASS_THROUGH_DIRECT: the header is buffered, the data moves directly to and from
// DataBuffer. Only a port that speaks ATA takes it (an IDE or SATA adapter); a USB or SCSI
// adapter refuses it. The control succeeds whatever the drive answered: the task files come
// back as the drive's registers (error in the features byte, status in the command byte) and
// DataTransferLength as the bytes that moved.
LabWindowsStack::Reply LabWindowsStack::ata_pass_through(LabDrive& d, Buf sys, std::size_t in,
                                                         std::size_t out) {
    namespace a = win::aptd;
    const std::uint8_t bus = d.placement().adapter_bus_type;
    // Refused unless the drive has an ATA model, the host translates, and the adapter bus type is
    // 3, 8 or 11.
    if (!d.ata() || !d.host_translates() || (bus != 3 && bus != 8 && bus != 11))
        return {win::kErrorNotSupported, 0};
    if (in < a::size || out < a::size || get_le<std::uint16_t>(sys, a::length) != a::size)
        return {win::kErrorInvalidParameter, 0};
    const std::uint16_t flags = get_le<std::uint16_t>(sys, a::ata_flags);
    const std::uint32_t length = u32(sys, a::data_transfer_length);
    const std::uint64_t pointer = get_le<std::uint64_t>(sys, a::data_buffer);
    const bool data_in = flags & a::data_in;
    const bool data_out = flags & a::data_out;
    // The length must be a multiple of 512, and a non-zero length needs exactly one direction
    // flag; both flags are always refused.
    if ((data_in && data_out) || length > d.spec().max_transfer || length % 512 ||
        (length && !data_in && !data_out))
        return {win::kErrorInvalidParameter, 0};
    if (length && !pointer) return {win::kErrorNoAccess, 0};
    const CBuf cur = CBuf(sys).subspan(a::current_task_file, 8);
    const CBuf prev = CBuf(sys).subspan(a::previous_task_file, 8);
    AtaTaskFile tf;
    // Extended commands take the high bytes of feature, count and LBA from the previous task file;
    // otherwise LBA bits 24-27 come from the device register's low nibble, so 0x10, 0x20, 0x30,
    // 0xE5 in bytes 2-5 give LBA 0x05302010.
    tf.ext = flags & a::extended;
    tf.feature = static_cast<std::uint16_t>((tf.ext ? prev[0] << 8 : 0) | cur[0]);
    tf.count = static_cast<std::uint16_t>((tf.ext ? prev[1] << 8 : 0) | cur[1]);
    tf.lba = std::uint64_t{cur[2]} | std::uint64_t{cur[3]} << 8 | std::uint64_t{cur[4]} << 16;
    if (tf.ext)
        tf.lba |= std::uint64_t{prev[2]} << 24 | std::uint64_t{prev[3]} << 32 |
                  std::uint64_t{prev[4]} << 40;
    else
        tf.lba |= std::uint64_t{cur[5] & 0x0Fu} << 24;
    tf.device = cur[5];
    tf.command = cur[6];
    const DataDir dir = !length   ? DataDir::none
                        : data_in ? DataDir::from_device
                                  : DataDir::to_device;
    // The caller's buffer, as the port driver maps it for the device.
    const Buf data = length ? Buf(reinterpret_cast<std::uint8_t*>(pointer), length) : Buf();
    d.count_request();
    const AtaOutcome o = d.ata()->execute(tf, dir, data, u32(sys, a::timeout) * 1000);
    // Every direction but to-device, including none, adds to the from-drive byte counter.
    auto& c = d.wire().counters;
    (dir == DataDir::to_device ? c.bytes_to_drive : c.bytes_from_drive) += o.moved;

    // Both task files are zeroed and refilled with the drive's registers; the previous file gets
    // high bytes only for extended commands, and its feature byte stays zero.
    const Buf cur_out = sys.subspan(a::current_task_file, 8);
    const Buf prev_out = sys.subspan(a::previous_task_file, 8);
    std::fill(cur_out.begin(), cur_out.end(), 0);
    std::fill(prev_out.begin(), prev_out.end(), 0);
    cur_out[0] = o.error;
    cur_out[1] = static_cast<std::uint8_t>(o.count);
    cur_out[2] = static_cast<std::uint8_t>(o.lba);
    cur_out[3] = static_cast<std::uint8_t>(o.lba >> 8);
    cur_out[4] = static_cast<std::uint8_t>(o.lba >> 16);
    cur_out[5] = o.device;
    cur_out[6] = o.status;
    if (tf.ext) {
        prev_out[1] = static_cast<std::uint8_t>(o.count >> 8);
        prev_out[2] = static_cast<std::uint8_t>(o.lba >> 24);
        prev_out[3] = static_cast<std::uint8_t>(o.lba >> 32);
        prev_out[4] = static_cast<std::uint8_t>(o.lba >> 40);
    }
    put_le<std::uint32_t>(sys, a::data_transfer_length, o.moved);
    return {0, out};
}

// IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS on the system volume: one extent on the system disk.
LabWindowsStack::Reply LabWindowsStack::disk_extents(Buf sys, std::size_t out) {
    // Answers from the first system-disk drive found, present or not: one 500 GiB extent starting
    // at 1 MiB. Without a system disk the control is ERROR_INVALID_FUNCTION.
    if (out < win::extents::size) return {win::kErrorInsufficientBuffer, 0};
    for (const auto& d : core_->drives) {
        if (!d->spec().system_disk) continue;
        put_le<std::uint32_t>(sys, win::extents::count, 1);
        put_le<std::uint32_t>(sys, win::extents::disk_number,
                              static_cast<std::uint32_t>(d->placement().disk));
        put_le<std::uint64_t>(sys, win::extents::starting_offset, 1u << 20);
        put_le<std::uint64_t>(sys, win::extents::extent_length, std::uint64_t{500} << 30);
        return {0, win::extents::size};
    }
    return {win::kErrorInvalidFunction, 0};
}

// One row per present non-Cypress drive; the serial comes from the NVMe identity for NVMe-attached
// drives and from the SCSI serial otherwise, trimmed either way.
std::vector<windows::WmiObject> LabWindowsStack::disk_drives() const {
    std::vector<windows::WmiObject> rows;
    for (const auto& d : core_->drives) {
        if (!d->present() || d->cypress()) continue;  // the CyUSB driver's device is no disk
        const Placement& p = d->placement();
        const bool nvme = d->spec().attach == Attach::nvme;
        rows.push_back(
            {{"Name", disk_name(p.disk)},
             {"Index", std::to_string(p.disk)},
             {"InterfaceType", p.interface_type},
             {"Model", p.wmi_model},
             {"PNPDeviceID", p.pnp_device_id},
             {"SerialNumber", trimmed(nvme ? d->state().identity.serial : d->spec().scsi.serial)},
             {"MediaType", "Fixed hard disk media"}});
    }
    return rows;
}

// Always begins with one root-hub row. Each present non-Cypress drive on a USB port adds two rows,
// the mass-storage device and its disk, a Cypress device adds one while not gone, and the
// scenario's extra devices come last.
std::vector<windows::WmiObject> LabWindowsStack::usb_controller_devices() const {
    std::vector<windows::WmiObject> rows;
    rows.push_back(
        {{"Name", "USB Root Hub (USB 3.0)"}, {"DeviceID", "USB\\ROOT_HUB30\\4&2D8A6D5E&0&0"}});
    for (const auto& d : core_->drives) {
        const auto& u = d->spec().usb;
        if (d->placement().usb_port < 0 || !d->present()) continue;
        if (d->cypress()) {
            // The CyUSB driver's device; list_ports makes its interface path from the id.
            if (!d->cypress()->gone())
                rows.push_back({{"Name", d->placement().wmi_model},
                                {"DeviceID", d->placement().pnp_device_id}});
            continue;
        }
        char ids[32];
        // Vendor 0x1A2B and product 0x0001 give VID_1A2B&PID_0001, 17 characters for 16-bit ids,
        // well inside the buffer.
        std::snprintf(ids, sizeof ids, "VID_%04X&PID_%04X", u.vendor_id, u.product_id);
        rows.push_back({{"Name", u.driver == "uas" ? "USB Attached SCSI (UAS) Mass Storage Device"
                                                   : "USB Mass Storage Device"},
                        {"DeviceID", std::string("USB\\") + ids + "\\" + u.serial}});
        rows.push_back(
            {{"Name", d->placement().wmi_model}, {"DeviceID", d->placement().pnp_device_id}});
    }
    for (const auto& extra : core_->scenario.extra_usb_devices)
        rows.push_back(extra);
    return rows;
}

// The query is counted before anything else; a class the scenario lists as failing returns nullopt
// like an unknown class. Matching ignores case on both sides.
std::optional<std::vector<windows::WmiObject>> LabWindowsStack::wmi_query(
    const std::string& wmi_class) {
    std::lock_guard lock(core_->mutex);
    sync();
    ++core_->counters.wmi_queries;
    const std::string cls = lower(wmi_class);
    for (const auto& failing : core_->scenario.failing_wmi_classes)
        if (lower(failing) == cls) return std::nullopt;
    if (cls == "win32_diskdrive") return disk_drives();
    if (cls == "win32_usbcontrollerdevice") return usb_controller_devices();
    if (cls == "win32_baseboard")
        return std::vector<windows::WmiObject>{{{"SerialNumber", core_->scenario.board_serial},
                                                {"Manufacturer", "LAB"},
                                                {"Product", "LAB-BOARD"}}};
    return std::nullopt;  // no such class
}

// A dead host refuses before anything is counted. Otherwise the global and every drive's rescan
// counters rise, count_rescan and sync run, and the scenario's configured result is returned
// whatever the rescan found.
int LabWindowsStack::reenumerate_devices() {
    std::lock_guard lock(core_->mutex);
    constexpr int kCrFailure = 0x13;  // CR_FAILURE: a dead host rescans nothing
    if (core_->host_dead) return kCrFailure;
    ++core_->counters.windows_reenumerations;
    for (auto& d : core_->drives)
        ++d->wire().counters.rescans;
    count_rescan(*core_);
    sync();
    return core_->scenario.reenumerate_result;
}

// SystemDrive always comes from scenario.system_drive, ahead of any entry of the same name; other
// keys match case-insensitively and the first match wins.
std::optional<std::string> LabWindowsStack::environment(const std::string& name) {
    std::lock_guard lock(core_->mutex);
    const std::string key = lower(name);
    if (key == "systemdrive") return core_->scenario.system_drive;
    for (const auto& [k, v] : core_->scenario.environment)
        if (lower(k) == key) return v;
    return std::nullopt;
}

}  // namespace ssd::lab
