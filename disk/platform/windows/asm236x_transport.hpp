#pragma once
// The ASM236X USB-to-NVMe bridge over the direct SCSI pass-through control: every operation
// is one request carrying one of the bridge's command blocks, the data moving directly between
// the drive and the caller's buffer. Also the bridge's device controls, which address the
// device by name.
#include <memory>
#include <optional>
#include <string>

#include "disk/platform/asm236x_cdb.hpp"
#include "disk/platform/platform.hpp"
#include "disk/platform/windows/device_io.hpp"

namespace ssd::windows {

inline constexpr int ERROR_INVALID_PARAMETER = 87;

// Sends one bridge request on an open handle: 0, or the positive system error number. `buf`
// must hold the request's transfer length (checked by the callers). Neither the SCSI status
// nor the sense data is examined.
int send_bridge_request(DeviceIo& io, Handle handle, const asm236x::Request& request, Buf buf);

class WinAsm236xTransport : public NvmeTransport {
  public:
    explicit WinAsm236xTransport(std::shared_ptr<DeviceIo> io);

    // 0 or the positive system error number. A code outside the bridge's table, or a buffer
    // smaller than the transfer length, is refused with ERROR_INVALID_PARAMETER and nothing is
    // sent: the platform would otherwise move data past the end of the caller's buffer.
    int pass_through(Handle handle, int cmd, int feature, std::uint64_t lba, Buf buf,
                     int flag) override;

  private:
    std::shared_ptr<DeviceIo> io_;
};

class WinAsm236xControls : public DeviceControls {
  public:
    // Seconds the bridge needs after a reset or power-down before it answers again.
    static constexpr double SETTLE_S = 4.0;

    explicit WinAsm236xControls(std::shared_ptr<DeviceIo> io);

    // Resets the bridge, then waits SETTLE_S whatever the outcome. 0 or the system error
    // number (also when the device cannot be opened).
    std::optional<int> reset(const std::string& name) override;
    // Powers the drive down through the bridge, then waits SETTLE_S. 0 or the error number.
    int power_down(const std::string& name);
    // True when the bridge's status read succeeds and reports a drive (byte 48 is 1).
    bool is_disk_connected(const std::string& name) override;
    // The bridge's port digits taken from the name; nullopt where the number would be -1.
    std::optional<std::string> get_uid(const std::string& name) override;
    // The name itself; nothing is sent.
    std::optional<std::string> get_disk_name(const std::string& name) override;

  private:
    int control_and_settle(const std::string& name, const asm236x::Request& request);

    std::shared_ptr<DeviceIo> io_;
};

}  // namespace ssd::windows
