// The Cypress USB driver (CyUSB) in the lab's Windows stack: its controls decoded byte for byte
// from the driver's records, and its bulk transfers as overlapped requests.
//   IOCTL_ADAPT_SEND_EP0_CONTROL_TRANSFER (buffered): a 38-byte SINGLE_TRANSFER whose setup
//     packet describes the control transfer and whose BufferOffset (38) and BufferLength
//     (wLength) name the data behind the header in the same record; the answer comes back in
//     place.
//   IOCTL_ADAPT_GET_TRANSFER_SIZE / IOCTL_ADAPT_SET_TRANSFER_SIZE (buffered): a 5-byte
//     SET_TRANSFER_SIZE_INFO. A bulk transfer larger than its endpoint's transfer size fails
//     (ERROR_INVALID_PARAMETER), so the host raises it first; it starts at 4096 bytes.
//   IOCTL_ADAPT_ABORT_PIPE (buffered): one byte, the endpoint. Its pending transfers end
//     with ERROR_OPERATION_ABORTED and its halt is cleared.
//   IOCTL_ADAPT_SEND_NON_EP0_DIRECT (neither): a 38-byte SINGLE_TRANSFER header naming the
//     endpoint (every other field but the setup packet zero) as input, the data as output.
// A transfer the bridge answers finishes at once; one it never answers stays pending until
// the host cancels it, aborts its pipe or closes its handle. The platform's errors: a STALL
// ERROR_GEN_FAILURE, a bridge that left the bus ERROR_DEVICE_NOT_CONNECTED, a malformed record
// ERROR_INVALID_PARAMETER.
#include <algorithm>
#include <atomic>

#include "core/clock.hpp"
#include "lab/kernel/lab_windows_stack.hpp"
#include "lab/kernel/windows_records.hpp"

namespace ssd::lab {

namespace {

constexpr unsigned kInfinite = 0xFFFFFFFF;
constexpr int kErrorIoPending = 997;

std::uint32_t u32(CBuf b, std::size_t at) {
    return get_le<std::uint32_t>(b, at);
}

int platform_error(UsbStatus s) {
    switch (s) {
        case UsbStatus::ok:
            return 0;
        case UsbStatus::stall:
            return win::kErrorGenFailure;
        case UsbStatus::gone:
            return win::kErrorDeviceNotConnected;
        case UsbStatus::no_answer:
            return win::kErrorSemTimeout;
    }
    return win::kErrorGenFailure;
}

// A request the stack ended at once.
class FinishedRequest : public windows::OverlappedRequest {
  public:
    FinishedRequest(int error, std::size_t returned) : error_(error), returned_(returned) {}
    bool wait(unsigned) override { return true; }
    int result(std::size_t& returned) override {
        returned = returned_;
        return error_;
    }
    void cancel() override {}

  private:
    int error_;
    std::size_t returned_;
};

}  // namespace

// One CyUSB bulk transfer. Every member takes the lab's lock except those marked.
class LabWindowsStack::UsbRequest : public windows::OverlappedRequest {
  public:
    UsbRequest(std::shared_ptr<LabCore> core, std::shared_ptr<PendingTransfers> pending, Handle h,
               std::size_t drive, std::uint64_t epoch, std::uint8_t endpoint)
        : core_(std::move(core)),
          pending_(std::move(pending)),
          handle_(h),
          drive_(drive),
          epoch_(epoch),
          endpoint_(endpoint) {}

    // The platform keeps using the records of a request in flight: destroying one before it
    // has ended hands the driver freed memory. The lab counts it and lets go.
    ~UsbRequest() override {
        // An ended request stays ended: that one needs no lock (the stack may hold it).
        if (!in_flight_) return;
        std::lock_guard lock(core_->mutex);
        if (!in_flight_) return;
        ++drive().wire().counters.usb_requests_abandoned;
        leave();
    }

    bool wait(unsigned timeout_ms) override {
        {
            std::lock_guard lock(core_->mutex);
            check_device();
            if (!in_flight_) return true;
            if (timeout_ms == kInfinite) {
                // A real caller would wait for ever here.
                ++drive().wire().counters.usb_requests_hung;
                return false;
            }
        }
        if (timeout_ms) clock().sleep_for(timeout_ms / 1000.0);
        std::lock_guard lock(core_->mutex);
        check_device();
        return !in_flight_;
    }

    int result(std::size_t& returned) override {
        std::lock_guard lock(core_->mutex);
        check_device();
        returned = in_flight_ ? 0 : returned_;
        return in_flight_ ? win::kErrorIoIncomplete : error_;
    }

    void cancel() override {
        std::lock_guard lock(core_->mutex);
        if (!in_flight_) return;
        ++drive().wire().counters.usb_requests_aborted;
        finish(win::kErrorOperationAborted, 0);
    }

    // With the lab's lock held.
    void finish(int error, std::size_t returned) {
        error_ = error;
        returned_ = returned;
        if (in_flight_) leave();
        in_flight_ = false;
    }
    void hold() {
        in_flight_ = true;
        pending_->requests.push_back(this);
    }
    bool in_flight() const { return in_flight_; }
    int error() const { return error_; }
    std::size_t returned() const { return returned_; }
    Handle handle() const { return handle_; }
    std::size_t drive_index() const { return drive_; }
    std::uint8_t endpoint() const { return endpoint_; }

  private:
    LabDrive& drive() { return *core_->drives[drive_]; }
    void leave() {
        auto& v = pending_->requests;
        v.erase(std::remove(v.begin(), v.end(), this), v.end());
    }
    // A request on a device that left the bus ends as the platform ends it.
    void check_device() {
        if (!in_flight_) return;
        LabDrive& d = drive();
        if (!d.present() || d.epoch() != epoch_ || (d.cypress() && d.cypress()->gone()))
            finish(win::kErrorDeviceNotConnected, 0);
    }

    std::shared_ptr<LabCore> core_;
    std::shared_ptr<PendingTransfers> pending_;
    Handle handle_;
    std::size_t drive_;
    std::uint64_t epoch_;
    std::uint8_t endpoint_;
    std::atomic<bool> in_flight_ = false;
    int error_ = 0;
    std::size_t returned_ = 0;
};

LabWindowsStack::Reply LabWindowsStack::cyusb_control(LabDrive& d, std::uint32_t code, Buf sys,
                                                      std::size_t in, std::size_t out) {
    switch (code) {
        case win::kCyControlTransfer:
            return control_transfer(d, sys, in, out);
        case win::kCyGetTransferSize:
            return get_transfer_size(d, sys, in, out);
        case win::kCySetTransferSize:
            return set_transfer_size(d, sys, in, out);
        case win::kCyAbortPipe:
            return abort_pipe(d, sys, in);
        default:
            return {win::kErrorInvalidFunction, 0};
    }
}

LabWindowsStack::Reply LabWindowsStack::control_transfer(LabDrive& d, Buf sys, std::size_t in,
                                                         std::size_t out) {
    namespace st = win::single_transfer;
    if (in < st::size) return {win::kErrorInvalidParameter, 0};
    UsbSetupPacket setup;
    setup.bmRequestType = sys[st::bm_request];
    setup.bRequest = sys[st::b_request];
    setup.wValue = get_le<std::uint16_t>(sys, st::w_value);
    setup.wIndex = get_le<std::uint16_t>(sys, st::w_index);
    setup.wLength = get_le<std::uint16_t>(sys, st::w_length);
    const std::uint32_t offset = u32(sys, st::buffer_offset);
    const std::uint32_t length = u32(sys, st::buffer_length);
    const bool to_host = setup.bmRequestType & 0x80;
    // The data follows the header in the same record, as long as the setup packet says; an
    // answer needs room in the output record.
    if (sys[st::endpoint_address] != 0 || u32(sys, st::iso_packet_offset) ||
        u32(sys, st::iso_packet_length) || offset != st::size || length != setup.wLength ||
        in < st::size + std::size_t{length} || (to_host && out < st::size + std::size_t{length}))
        return {win::kErrorInvalidParameter, 0};
    const UsbReply r = d.cypress()->control(setup, sys.subspan(st::size, length));
    if (r.status == UsbStatus::no_answer) {
        // A control transfer's time-out is the packet's, in seconds.
        const std::uint32_t seconds = u32(sys, st::ul_time_out);
        if (seconds == 0) ++d.wire().counters.usb_requests_hung;
        clock().sleep_for(seconds);
    }
    if (r.status != UsbStatus::ok) return {platform_error(r.status), 0};
    return {0, st::size + std::min<std::size_t>(r.moved, length)};
}

LabWindowsStack::Reply LabWindowsStack::get_transfer_size(LabDrive& d, Buf sys, std::size_t in,
                                                          std::size_t out) {
    namespace ts = win::transfer_size;
    if (in != ts::size || out < ts::size) return {win::kErrorInvalidParameter, 0};
    const std::uint8_t endpoint = sys[ts::endpoint_address];
    if (!CypressBridge::has_endpoint(endpoint)) return {win::kErrorInvalidParameter, 0};
    const auto& sizes = d.usb_host().transfer_size;
    const auto it = sizes.find(endpoint);
    put_le<std::uint32_t>(sys, ts::transfer_size,
                          it == sizes.end() ? kDefaultTransferSize : it->second);
    return {0, ts::size};
}

LabWindowsStack::Reply LabWindowsStack::set_transfer_size(LabDrive& d, Buf sys, std::size_t in,
                                                          std::size_t out) {
    namespace ts = win::transfer_size;
    if (in != ts::size || (out && out < ts::size)) return {win::kErrorInvalidParameter, 0};
    const std::uint8_t endpoint = sys[ts::endpoint_address];
    const std::uint32_t size = u32(sys, ts::transfer_size);
    if (!CypressBridge::has_endpoint(endpoint) || size == 0 || size > kMaxTransferSize)
        return {win::kErrorInvalidParameter, 0};
    d.usb_host().transfer_size[endpoint] = size;
    return {0, out ? ts::size : 0};
}

LabWindowsStack::Reply LabWindowsStack::abort_pipe(LabDrive& d, Buf sys, std::size_t in) {
    if (in != 1 || !CypressBridge::has_endpoint(sys[0])) return {win::kErrorInvalidParameter, 0};
    for (std::size_t i = 0; i < core_->drives.size(); ++i)
        if (core_->drives[i].get() == &d)
            end_transfers(i, std::nullopt, sys[0], win::kErrorOperationAborted);
    d.cypress()->clear_halt(sys[0]);
    return {0, 0};
}

void LabWindowsStack::end_transfers(std::size_t drive, std::optional<Handle> handle,
                                    std::optional<std::uint8_t> endpoint, int error) {
    const std::vector<UsbRequest*> pending = pending_->requests;
    for (UsbRequest* r : pending) {
        if (r->drive_index() != drive || (handle && r->handle() != *handle) ||
            (endpoint && r->endpoint() != *endpoint))
            continue;
        ++core_->drives[drive]->wire().counters.usb_requests_aborted;
        r->finish(error, 0);
    }
}

std::unique_ptr<LabWindowsStack::UsbRequest> LabWindowsStack::bulk_transfer(Handle h,
                                                                            const Target& t,
                                                                            CBuf header, Buf data) {
    namespace st = win::single_transfer;
    LabDrive& d = *core_->drives[t.drive];
    const std::uint8_t endpoint =
        header.size() > st::endpoint_address ? header[st::endpoint_address] : 0;
    auto request = std::make_unique<UsbRequest>(core_, pending_, h, t.drive, t.epoch, endpoint);
    ++d.wire().counters.requests;
    RequestLogEntry entry;
    entry.api = Api::windows_ioctl;
    entry.code = win::kCyBulkTransfer;
    entry.length = data.size();

    const auto& sizes = d.usb_host().transfer_size;
    const auto it = sizes.find(endpoint);
    const std::uint32_t limit = it == sizes.end() ? kDefaultTransferSize : it->second;
    if (header.size() != st::size || !CypressBridge::has_endpoint(endpoint) ||
        u32(header, st::iso_packet_offset) || u32(header, st::iso_packet_length) ||
        u32(header, st::buffer_offset) || u32(header, st::buffer_length) || data.empty() ||
        data.size() > limit) {
        request->finish(win::kErrorInvalidParameter, 0);
    } else if (const Fault* f = d.faults().hit(FaultKind::platform_error, RequestInfo{})) {
        ++d.wire().counters.platform_errors;
        entry.injected = true;
        request->finish(static_cast<int>(f->windows_error), 0);
    } else {
        CypressBridge& bridge = *d.cypress();
        d.count_request();
        // The driver moves the data straight to and from the caller's buffer, and no further.
        const UsbReply r = (endpoint & 0x80) ? bridge.bulk_in(endpoint, data)
                                             : bridge.bulk_out(endpoint, CBuf(data));
        if (r.status == UsbStatus::no_answer)
            request->hold();
        else
            request->finish(platform_error(r.status), std::min(r.moved, data.size()));
        settle_bus(*core_);
    }
    entry.result = request->in_flight() ? kErrorIoPending : request->error();
    if (d.wire().enabled) d.wire().requests.push_back(entry);
    return request;
}

int LabWindowsStack::bulk_ioctl(Handle h, const Target& t, CBuf header, std::optional<Buf> data) {
    auto request = bulk_transfer(h, t, header, data.value_or(Buf{}));
    if (request->in_flight()) {
        // The synchronous call would wait for ever for a transfer nobody answers.
        ++core_->drives[t.drive]->wire().counters.usb_requests_hung;
        request->finish(win::kErrorSemTimeout, 0);
    }
    return request->error();
}

std::unique_ptr<windows::OverlappedRequest> LabWindowsStack::ioctl_overlapped(Handle h,
                                                                              std::uint32_t code,
                                                                              CBuf input,
                                                                              Buf output) {
    std::lock_guard lock(core_->mutex);
    sync();
    const Target* t = target(h);
    if (t && !t->volume && code == win::kCyBulkTransfer) {
        LabDrive& d = *core_->drives[t->drive];
        if (!host_reaches(*core_, d) || !d.present() || d.epoch() != t->epoch ||
            (d.cypress() && d.cypress()->gone()))
            return std::make_unique<FinishedRequest>(win::kErrorDeviceNotConnected, 0);
        if (d.cypress()) {
            auto request = bulk_transfer(h, *t, input, output);
            if (request->in_flight() && !t->overlapped) {
                // On a handle opened for synchronous I/O DeviceIoControl returns only once the
                // transfer has finished, whatever OVERLAPPED record it was given: for ever.
                ++d.wire().counters.usb_requests_hung;
                request->finish(win::kErrorSemTimeout, 0);
            }
            sync();
            after_request(*core_, d);
            return request;
        }
    }
    // Any other control finishes before the call returns.
    const Reply r = ioctl_locked(h, code, input, Buf(output));
    return std::make_unique<FinishedRequest>(r.error, r.returned);
}

}  // namespace ssd::lab
