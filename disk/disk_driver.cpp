/*
 * Opens a device, asks the platform for its bus, and binds the NVMe-shaped or ATA-shaped transport
 * that the bus's traits name, closing the opened handle if construction then fails. Each
 * pass_through wraps the transport call in with_io_retry and turns its integer result into success
 * or an error kind through raise_for. DeviceDriver reaches per-bus controls by name without a
 * handle, and the free functions forward to the platform's device module.
 */
#include "disk/disk_driver.hpp"

#include <algorithm>

#include "core/clock.hpp"

namespace ssd {

namespace {

// A negative handle means the open failed; its negation becomes the driver error's positive code.
Handle open_or_raise(const std::string& name) {
    const Handle h = platform().device->open_device(name);
    if (h < 0) throw report_driver_error(-h);
    return h;
}

// A throwing query would otherwise leak the handle, since no DiskDriver exists yet whose
// destructor could close it.
std::string bus_of(const std::string& name, Handle h) {
    try {
        auto t = platform().device->query_bus_type(name, h);
        return t ? *t : std::string("None");
    } catch (...) {
        platform().device->close_device(h);
        throw;
    }
}

// The bus of a text the platform gave, or report_tool_error (after closing the handle) for a
// text no transport serves.
BusType bus_or_close(const std::string& text, Handle h) {
    if (const auto bus = bus_from_text(text)) return *bus;
    platform().device->close_device(h);
    throw report_tool_error("unsupported driver(" + text + ")");
}

// The slots split between the two shapes, so for any bus at least one of this and ata_transport_of
// returns null.
NvmeTransport* nvme_transport_of(BusType bus) {
    PlatformModules& p = platform();
    switch (traits(bus).transport) {
        case TransportSlot::Nvme:
            return p.nvme;
        case TransportSlot::Asm236x:
            return p.asm236x;
        case TransportSlot::Scsi:
        case TransportSlot::Ata:
        case TransportSlot::Cypress:
            break;
    }
    return nullptr;
}

AtaTransport* ata_transport_of(BusType bus) {
    PlatformModules& p = platform();
    switch (traits(bus).transport) {
        case TransportSlot::Scsi:
            return p.scsi;
        case TransportSlot::Ata:
            return p.ata;
        case TransportSlot::Cypress:
            return p.cypress;
        case TransportSlot::Nvme:
        case TransportSlot::Asm236x:
            break;
    }
    return nullptr;
}

DeviceControls* controls_of(BusType bus) {
    PlatformModules& p = platform();
    switch (traits(bus).controls) {
        case ControlsSlot::Nvme:
            return p.nvme_controls;
        case ControlsSlot::Asm236x:
            return p.asm236x_controls;
        case ControlsSlot::Cypress:
            return p.cypress_controls;
        case ControlsSlot::None:
            break;
    }
    return nullptr;
}

bool is_encrypter_status(int r) {
    return std::find(std::begin(ENCRYPTER_STATUSES), std::end(ENCRYPTER_STATUSES), r) !=
           std::end(ENCRYPTER_STATUSES);
}

// Repeats a whole call that ends in report_io_error, up to IO_RETRY_CALLS calls in all.
template <typename F>
void with_io_retry(F&& call) {
    // With IO_RETRY_CALLS at 45 this makes at most 45 calls and 44 pauses of 2 seconds, about 88
    // seconds of waiting; any other exception leaves at once.
    for (int attempt = 1;; ++attempt) {
        try {
            call();
            return;
        } catch (const report_io_error&) {
            if (attempt >= IO_RETRY_CALLS) throw;
        }
        clock().sleep_for(IO_RETRY_PAUSE_S);
    }
}

}  // namespace

// Delegation runs open, then the bus query, then member setup, so each step gets the handle that
// the step before it made.
DiskDriver::DiskDriver(const std::string& name) : DiskDriver(name, open_or_raise(name)) {}

DiskDriver::DiskDriver(const std::string& name, Handle handle)
    : DiskDriver(name, handle, bus_of(name, handle)) {}

// bus_type is declared before bus, so bus_or_close reads a text that is already initialised.
DiskDriver::DiskDriver(const std::string& name, Handle handle, std::string bus_text)
    : bus_type(std::move(bus_text)),
      bus(bus_or_close(bus_type, handle)),
      name_(name),
      handle_(handle),
      nvme_(nvme_transport_of(bus)),
      ata_(ata_transport_of(bus)) {
    // A constructor that throws runs no destructor, so the handle is closed here by hand.
    if (!nvme_ && !ata_) {
        platform().device->close_device(handle_);
        handle_ = -1;
        throw report_tool_error("unsupported driver(" + bus_type + ")");
    }
}

DiskDriver::~DiskDriver() {
    // A negative handle_ means nothing is open; close errors are swallowed so that the destructor
    // never throws.
    if (handle_ >= 0) {
        try {
            platform().device->close_device(handle_);
        } catch (...) {
            // a failure while closing is ignored
        }
    }
}

bool DiskDriver::is_nvme_shape() const {
    return nvme_ != nullptr;
}

bool DiskDriver::marks_last_segment() const {
    return nvme_ != nullptr && nvme_->marks_last_segment();
}

// Zero is success. Example: -2 raises report_device_error(-2); 5 raises report_io_error on a bus
// whose traits retry platform errors, else report_driver_error(5).
void DiskDriver::raise_for(int result) const {
    if (result < 0) throw report_device_error(result);
    if (result > 0) {
        if (traits().platform_errors_retried) throw report_io_error(result);
        throw report_driver_error(result);
    }
}

int DiskDriver::call_nvme(int cmd, int feature, std::uint64_t lba, Buf buf, int flag) {
    int result = nvme_->pass_through(handle_, cmd, feature, lba, buf, flag);
    // Example: status bytes 0x0C and 0x80 give 0x800C >> 1 = 16390, an encrypter status, which is
    // kept as the result; the shift drops bit 0, the NVMe phase tag.
    if (traits().tunnelled && cmd == ASM236X_COMPLETION_READ) {
        // The bridge's own result is replaced by the completion entry's status field: a lost
        // completion leaves the caller's zeroed entry, which reads as done. A status the drive
        // set is a refusal, so that a refused read never hands back its empty buffer as data.
        const int b14 = buf.size() > 14 ? buf[14] : 0;
        const int b15 = buf.size() > 15 ? buf[15] : 0;
        const int status = ((b15 << 8) + b14) >> 1;
        if (is_encrypter_status(status))
            result = status;
        else
            result = status == 0 ? 0 : DRIVE_REFUSED_RESULT;
    }
    return result;
}

void DiskDriver::pass_through(int cmd, int feature, std::uint64_t lba, Buf buf, int flag) {
    if (!nvme_) throw report_tool_error("NVMe command on a " + bus_type + " device");
    with_io_retry([&] {
        const int result = call_nvme(cmd, feature, lba, buf, flag);
        // Encrypter statuses are positive, so they must be caught before raise_for would class
        // them as platform errors; they are not retried.
        if (is_encrypter_status(result)) throw report_encrypter_error(result);
        raise_for(result);
    });
}

void DiskDriver::pass_through(int cmd, int feature, int devhead, std::uint64_t lba, Buf buf,
                              int flag, ATA_TASKFILE* taskfile, unsigned timeout_s) {
    if (!ata_) throw report_tool_error("ATA command on a " + bus_type + " device");
    with_io_retry([&] {
        // ATA results get no encrypter check; only a report_io_error from raise_for leads to a
        // retry.
        raise_for(ata_->pass_through(handle_, cmd, feature, devhead, lba, buf, flag, taskfile,
                                     timeout_s));
    });
}

std::optional<std::string> DiskDriver::get_port_name(const std::optional<std::string>& name) const {
    // ASM236X also has an NVMe transport but gets no port name; only the NVME bus does.
    if (bus != BusType::NVME || !nvme_) return std::nullopt;
    return nvme_->get_port_name(name ? *name : name_);
}

// No handle is opened; a missing bus text or one that names no known bus leaves controls_ null, so
// every query below returns nullopt.
DeviceDriver::DeviceDriver(const std::string& name)
    : name_(name), bus_type_(platform().device->query_bus_type(name, std::nullopt)) {
    if (const auto b = bus()) controls_ = controls_of(*b);
}

std::optional<int> DeviceDriver::reset() {
    return controls_ ? controls_->reset(name_) : std::nullopt;
}
std::optional<std::string> DeviceDriver::get_uid() {
    return controls_ ? controls_->get_uid(name_) : std::nullopt;
}
std::optional<bool> DeviceDriver::is_disk_connected() {
    if (!controls_) return std::nullopt;
    return controls_->is_disk_connected(name_);
}
std::optional<std::string> DeviceDriver::get_disk_name() {
    return controls_ ? controls_->get_disk_name(name_) : std::nullopt;
}
std::optional<std::string> DeviceDriver::get_disk_serial() {
    // A serial also needs the controls to report has_disk_serial; otherwise nullopt comes back
    // without calling get_disk_serial.
    if (!controls_ || !controls_->has_disk_serial()) return std::nullopt;
    return controls_->get_disk_serial(name_);
}

int scan_device(const std::string& port) {
    return platform().device->scan_device(port);
}
std::vector<std::string> list_disks() {
    return platform().device->list_disks();
}
std::vector<std::string> list_ports() {
    return platform().device->list_ports();
}
std::string get_disk_drive_number() {
    return platform().device->get_disk_drive_number();
}
std::string get_main_board_id() {
    return platform().device->get_main_board_id();
}
std::optional<int> remove_device() {
    return platform().device->remove_device();
}

}  // namespace ssd
