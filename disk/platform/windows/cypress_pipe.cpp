/*
 * Carries USB bulk and control transfers to a bridge under the CyUSB driver by laying the driver's
 * packed records into zeroed byte buffers and passing them through DeviceIo. A bulk transfer first
 * raises the endpoint's transfer size when the current size is below the data length. It then
 * sends only the header as input, with the caller's buffer as the output of an overlapped control.
 * A control transfer builds one record, the header followed by a data area, and copies data into
 * it or out of it according to the request's direction bit.
 */
#include "disk/platform/windows/cypress_pipe.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "disk/platform/windows/cyusb_records.hpp"

namespace ssd::windows {

namespace {

// 38 bytes, by the static_asserts on SINGLE_TRANSFER; the data area of a control record begins at
// this offset.
constexpr std::size_t HEADER = sizeof(SINGLE_TRANSFER);

// Copies the record's raw bytes to the start of `out` without a size check, so each caller sizes
// `out` to at least sizeof(T).
template <typename T>
void store(Buf out, const T& record) {
    std::memcpy(out.data(), &record, sizeof(T));
}

}  // namespace

WinUsbPipe::WinUsbPipe(std::shared_ptr<DeviceIo> io) : io_(std::move(io)) {}

Handle WinUsbPipe::open(const std::string& name) {
    // Overlapped, so that a bulk transfer can be waited on with a time-out and cancelled.
    return io_->open_device(name, true);
}

void WinUsbPipe::close(Handle handle) {
    io_->close_device(handle);
}

void WinUsbPipe::ensure_transfer_size(Handle handle, std::uint8_t endpoint, std::uint32_t length) {
    SET_TRANSFER_SIZE_INFO info{};
    info.EndpointAddress = endpoint;
    std::array<std::uint8_t, sizeof(SET_TRANSFER_SIZE_INFO)> record{};
    store(record, info);
    std::uint32_t current = 0;
    // The get answers into the same record; when it fails, `current` stays 0 and the set below is
    // still tried.
    if (io_->ioctl(handle, IOCTL_ADAPT_GET_TRANSFER_SIZE, record, Buf(record)) == 0)
        std::memcpy(&current, record.data() + offsetof(SET_TRANSFER_SIZE_INFO, TransferSize),
                    sizeof current);
    // The size is only ever raised: with a current size of 4096, a length of 512 returns here,
    // while a length of 65536 goes on to set 65536.
    if (current >= length) return;
    // `info` still carries the endpoint address, so storing it again writes both fields.
    info.TransferSize = length;
    store(record, info);
    io_->ioctl(handle, IOCTL_ADAPT_SET_TRANSFER_SIZE, record, Buf(record));
}

BulkOutcome WinUsbPipe::bulk(Handle handle, std::uint8_t endpoint, Buf data, unsigned timeout_ms) {
    // The transfer size is a 32-bit field, so a longer buffer is refused before any control is
    // sent.
    if (data.size() > std::numeric_limits<std::uint32_t>::max())
        return {ERROR_INVALID_PARAMETER, 0};
    ensure_transfer_size(handle, endpoint, static_cast<std::uint32_t>(data.size()));
    SINGLE_TRANSFER header{};
    header.ucEndpointAddress = endpoint;
    std::array<std::uint8_t, HEADER> record{};
    store(record, header);
    // The caller's buffer is the output for either direction and is never copied.
    auto request = io_->ioctl_overlapped(handle, IOCTL_ADAPT_SEND_NON_EP0_DIRECT, record, data);
    if (!request->wait(timeout_ms)) {
        // The driver holds `data` until the request ends: abort the endpoint, cancel, and wait
        // for it to let go before the caller may free the buffer.
        abort_pipe(handle, endpoint);
        request->cancel();
        return {BulkOutcome::TIMED_OUT, 0};
    }
    std::size_t returned = 0;
    // Read only after wait() has reported the request finished.
    if (const int error = request->result(returned)) return {error, 0};
    // A driver count larger than the buffer is clamped: 600 returned for a 512-byte buffer gives
    // 512.
    return {0, std::min(returned, data.size())};
}

int WinUsbPipe::control(Handle handle, const UsbSetup& setup, Buf data) {
    // wLength is 16 bits, so 65535 bytes is the largest data stage.
    if (data.size() > 0xFFFF) return ERROR_INVALID_PARAMETER;
    const auto length = static_cast<std::uint16_t>(data.size());
    SINGLE_TRANSFER header{};
    header.SetupPacket.bmRequest = setup.bmRequest;
    header.SetupPacket.bRequest = setup.bRequest;
    header.SetupPacket.wValue = setup.wValue;
    header.SetupPacket.wIndex = setup.wIndex;
    header.SetupPacket.wLength = length;
    header.SetupPacket.ulTimeOut = setup.timeout_ms;
    // The data area follows the header directly: an 18-byte request makes a 56-byte record with
    // offset 38 and length 18.
    header.BufferOffset = HEADER;
    header.BufferLength = length;
    Bytes record(HEADER + length, 0);
    store(record, header);
    // Bit 7 of bmRequest marks device-to-host. Outgoing data is copied in before the call;
    // incoming data is copied back only after success, so on error the caller's buffer is
    // untouched. A zero length skips both copies.
    const bool to_host = setup.bmRequest & 0x80;
    if (!to_host && length) std::memcpy(record.data() + HEADER, data.data(), length);
    if (const int error =
            io_->ioctl(handle, IOCTL_ADAPT_SEND_EP0_CONTROL_TRANSFER, record, Buf(record)))
        return error;
    if (to_host && length) std::memcpy(data.data(), record.data() + HEADER, length);
    return 0;
}

void WinUsbPipe::abort_pipe(Handle handle, std::uint8_t endpoint) {
    // The abort record is the single endpoint address byte.
    std::array<std::uint8_t, 1> address{endpoint};
    io_->ioctl(handle, IOCTL_ADAPT_ABORT_PIPE, address, Buf(address));
}

}  // namespace ssd::windows
