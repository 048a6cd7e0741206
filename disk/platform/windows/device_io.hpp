#pragma once
// The Windows kernel boundary. The Windows transports and device module never call
// CreateFileW/DeviceIoControl/WMI/the configuration manager directly; they call these
// interfaces. The real implementations (built for Windows only, under win32/) are thin
// forwards; the virtual drive lab implements them by decoding the same records byte for byte,
// so all of the Windows record building runs in tests on Linux.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/bytes.hpp"
#include "disk/platform/platform.hpp"

namespace ssd::windows {

// One overlapped DeviceIoControl in flight, on a handle opened for overlapped use. The records
// it names stay borrowed until it has finished: destroying a request still in flight cancels
// it and waits until the platform has let go of them.
class OverlappedRequest {
  public:
    virtual ~OverlappedRequest() = default;
    // Waits on the request's event (WaitForSingleObject) up to `timeout_ms`: true when it has
    // finished.
    virtual bool wait(unsigned timeout_ms) = 0;
    // The outcome of a finished request (GetOverlappedResult): 0 or the system error number,
    // with the byte count the platform returned in `returned`.
    virtual int result(std::size_t& returned) = 0;
    // CancelIoEx of this request, then waits until it has finished.
    virtual void cancel() = 0;
};

// Kernel32: file handles and device controls.
class DeviceIo {
  public:
    virtual ~DeviceIo() = default;
    // CreateFileW with GENERIC_READ|GENERIC_WRITE, FILE_SHARE_READ|FILE_SHARE_WRITE,
    // OPEN_EXISTING and flags 0 (or FILE_FLAG_OVERLAPPED). The handle, or minus the system
    // error number.
    virtual Handle open_device(const std::string& name, bool overlapped = false) = 0;
    // CreateFileW for reading only (the system volume). The handle, or minus the error number.
    virtual Handle open_read_only(const std::string& name) = 0;
    // 0, or -1 when the close fails.
    virtual int close_device(Handle handle) = 0;
    // DeviceIoControl with the whole input record and the whole output record (or none).
    // `input` and `output` may be the same memory, as with the pass-through records. 0 on
    // success, else the system error number (GetLastError).
    // On a handle opened for overlapped use it waits until the control has finished.
    virtual int ioctl(Handle handle, std::uint32_t code, CBuf input, std::optional<Buf> output) = 0;
    // DeviceIoControl with an OVERLAPPED record whose event is made for this request
    // (automatic reset, not signalled). A submission the platform refuses at once is a request
    // that has finished with that error.
    virtual std::unique_ptr<OverlappedRequest> ioctl_overlapped(Handle handle, std::uint32_t code,
                                                                CBuf input, Buf output) = 0;
};

// One WMI object: property name to its text value.
using WmiObject = std::map<std::string, std::string>;

// WMI (with COM initialisation), the configuration manager and the process environment.
class Services {
  public:
    virtual ~Services() = default;
    // Enumerates a WMI class (win32_DiskDrive, Win32_USBControllerDevice, Win32_BaseBoard) in
    // the order WMI returns the objects; nullopt when the query fails. For
    // Win32_USBControllerDevice each object carries the dependent device's "Name" and
    // "DeviceID".
    virtual std::optional<std::vector<WmiObject>> wmi_query(const std::string& wmi_class) = 0;
    // CM_Locate_DevNodeW of the root then CM_Reenumerate_DevNode: 0, or the non-zero answer.
    virtual int reenumerate_devices() = 0;
    virtual std::optional<std::string> environment(const std::string& name) = 0;
    // GetSystemPowerStatus: whether the computer runs on battery power; nullopt when unknown.
    virtual std::optional<bool> on_battery_power() { return std::nullopt; }
};

}  // namespace ssd::windows
