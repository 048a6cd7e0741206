#include "disk/platform/windows/asm236x_transport.hpp"

#include <algorithm>
#include <cstring>

#include "core/clock.hpp"
#include "disk/disk_cmd.hpp"
#include "disk/platform/windows/discovery_rules.hpp"
#include "disk/platform/windows/storage_records.hpp"

namespace ssd::windows {

namespace {

static_assert(sizeof(void*) == sizeof(SCSI_PASS_THROUGH_DIRECT::DataBuffer),
              "the direct pass-through record is laid out for 64-bit addresses");

constexpr std::uint8_t PATH_ID = 0;
constexpr std::uint8_t TARGET_ID = 1;
constexpr std::uint8_t LUN = 0;
constexpr std::size_t STATUS_READ_SIZE = 4096;
constexpr std::size_t DISK_PRESENT_AT = 48;

std::uint8_t data_in_code(asm236x::Direction d) {
    switch (d) {
        case asm236x::Direction::In:
            return SCSI_IOCTL_DATA_IN;
        case asm236x::Direction::Out:
            return SCSI_IOCTL_DATA_OUT;
        case asm236x::Direction::Unspecified:
            break;
    }
    return SCSI_IOCTL_DATA_UNSPECIFIED;
}

// Closes a handle that was opened for one device control.
class OpenDevice {
  public:
    OpenDevice(DeviceIo& io, const std::string& name) : io_(io), handle_(io.open_device(name)) {}
    ~OpenDevice() {
        if (handle_ >= 0) io_.close_device(handle_);
    }
    OpenDevice(const OpenDevice&) = delete;
    OpenDevice& operator=(const OpenDevice&) = delete;
    bool ok() const { return handle_ >= 0; }
    // The positive system error number of a failed open.
    int error() const { return static_cast<int>(-handle_); }
    Handle handle() const { return handle_; }

  private:
    DeviceIo& io_;
    Handle handle_;
};

}  // namespace

int send_bridge_request(DeviceIo& io, Handle handle, const asm236x::Request& request, Buf buf) {
    if (buf.size() < request.transfer_length) return ERROR_INVALID_PARAMETER;
    SCSI_PASS_THROUGH_DIRECT_WITH_BUFFER r{};
    auto& s = r.sptd;
    s.Length = sizeof(SCSI_PASS_THROUGH_DIRECT);
    s.PathId = PATH_ID;
    s.TargetId = TARGET_ID;
    s.Lun = LUN;
    s.TimeOutValue = asm236x::TIMEOUT_S;
    s.SenseInfoLength = SPT_SENSE_LENGTH;
    s.SenseInfoOffset = offsetof(SCSI_PASS_THROUGH_DIRECT_WITH_BUFFER, ucSenseBuf);
    s.DataIn = data_in_code(request.direction);
    if (!buf.empty()) s.DataBuffer = reinterpret_cast<std::uintptr_t>(buf.data());
    s.DataTransferLength = request.transfer_length;
    s.CdbLength = request.cdb_length;
    std::copy(request.cdb.begin(), request.cdb.end(), s.Cdb);

    Bytes record(sizeof(r), 0);
    std::memcpy(record.data(), &r, sizeof(r));
    return io.ioctl(handle, disk_cmd::IOCTL_SCSI_PASS_THROUGH_DIRECT, record, Buf(record));
}

WinAsm236xTransport::WinAsm236xTransport(std::shared_ptr<DeviceIo> io) : io_(std::move(io)) {}

int WinAsm236xTransport::pass_through(Handle handle, int cmd, int feature, std::uint64_t, Buf buf,
                                      int flag) {
    return send_bridge_request(*io_, handle,
                               asm236x::request_or_refuse(cmd, feature, buf.size(), flag), buf);
}

WinAsm236xControls::WinAsm236xControls(std::shared_ptr<DeviceIo> io) : io_(std::move(io)) {}

int WinAsm236xControls::control_and_settle(const std::string& name,
                                           const asm236x::Request& request) {
    int result = 0;
    {
        OpenDevice device(*io_, name);
        result =
            device.ok() ? send_bridge_request(*io_, device.handle(), request, {}) : device.error();
    }
    // The bridge drops off the bus for a moment, whether or not it answered.
    clock().sleep_for(SETTLE_S);
    return result;
}

std::optional<int> WinAsm236xControls::reset(const std::string& name) {
    return control_and_settle(name, asm236x::reset_request());
}

int WinAsm236xControls::power_down(const std::string& name) {
    return control_and_settle(name, asm236x::power_down_request());
}

bool WinAsm236xControls::is_disk_connected(const std::string& name) {
    OpenDevice device(*io_, name);
    if (!device.ok()) return false;
    Bytes status(STATUS_READ_SIZE, 0);
    if (send_bridge_request(*io_, device.handle(), asm236x::status_read_request(), status) != 0)
        return false;
    return status[DISK_PRESENT_AT] == 1;
}

std::optional<std::string> WinAsm236xControls::get_uid(const std::string& name) {
    return get_usb_port_number(name);
}

std::optional<std::string> WinAsm236xControls::get_disk_name(const std::string& name) {
    return name;
}

}  // namespace ssd::windows
