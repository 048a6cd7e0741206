/*
 * Sends ASM236X bridge requests through the shared SCSI pass-through. The transport builds each
 * request with request_or_refuse and sends it on the caller's handle. The controls open the device
 * by name on each call.
 */
#include "disk/platform/asm236x_transport.hpp"

#include "core/clock.hpp"

namespace ssd {

namespace {
constexpr std::size_t STATUS_READ_SIZE = 4096;
constexpr std::size_t DISK_PRESENT_AT = 48;
}  // namespace

int send_bridge_request(ScsiPassThrough& scsi, Handle handle, const asm236x::Request& request,
                        Buf buf) {
    // Only the pass-through's error number is returned; whatever SCSI status or sense the execute
    // call reports is dropped here.
    return scsi.execute(handle, request, buf, asm236x::TIMEOUT_S).error;
}

Asm236xTransport::Asm236xTransport(std::shared_ptr<ScsiPassThrough> scsi)
    : scsi_(std::move(scsi)) {}

int Asm236xTransport::pass_through(Handle handle, int cmd, int feature, std::uint64_t /*lba*/,
                                   Buf buf, int flag) {
    // The lba is not used: every bridge block is fully set by the command, feature, buffer size
    // and flag.
    const asm236x::Request request = asm236x::request_or_refuse(cmd, feature, buf.size(), flag);
    return send_bridge_request(*scsi_, handle, request, buf);
}

Asm236xControls::Asm236xControls(std::shared_ptr<ScsiPassThrough> scsi) : scsi_(std::move(scsi)) {}

int Asm236xControls::control_and_settle(const std::string& name, const asm236x::Request& request) {
    int result = 0;
    {
        OpenScsiDevice device(*scsi_, name);
        result = device.ok() ? send_bridge_request(*scsi_, device.handle(), request, {})
                             : device.error();
    }
    // The bridge drops off the bus for a moment, whether or not it answered.
    clock().sleep_for(SETTLE_S);
    return result;
}

std::optional<int> Asm236xControls::reset(const std::string& name) {
    return control_and_settle(name, asm236x::reset_request());
}

int Asm236xControls::power_down(const std::string& name) {
    return control_and_settle(name, asm236x::power_down_request());
}

bool Asm236xControls::is_disk_connected(const std::string& name) {
    OpenScsiDevice device(*scsi_, name);
    if (!device.ok()) return false;
    Bytes status(STATUS_READ_SIZE, 0);
    if (send_bridge_request(*scsi_, device.handle(), asm236x::status_read_request(), status) != 0)
        return false;
    // Any value other than 1 at the drive-present byte, like a failed read, counts as no drive.
    return status[DISK_PRESENT_AT] == 1;
}

}  // namespace ssd
