#pragma once
// The ASM236X USB-to-NVMe bridge, written once over the SCSI pass-through primitive: every
// operation is one request carrying one of the bridge's command blocks, the data moving
// directly between the drive and the caller's buffer. Also the bridge's device controls, which
// address the device by name. Each operating system supplies the primitive and the rule for
// the bridge's USB identifier.
#include <memory>
#include <optional>
#include <string>

#include "disk/platform/asm236x_cdb.hpp"
#include "disk/platform/platform.hpp"
#include "disk/platform/scsi_pass_through.hpp"

namespace ssd {

// One bridge request on an open handle: 0, or the positive system error number. Neither the
// SCSI status nor the sense data is judged: the bridge reports its outcome in the data.
int send_bridge_request(ScsiPassThrough& scsi, Handle handle, const asm236x::Request& request,
                        Buf buf);

class Asm236xTransport : public NvmeTransport {
  public:
    explicit Asm236xTransport(std::shared_ptr<ScsiPassThrough> scsi);
    // The bridge's commands (the catalogue's bridge codes, health log and identify) as single
    // requests: 0 or the positive system error number. A code outside the bridge's table, or
    // a buffer smaller than the transfer length, is refused with report_tool_error and
    // nothing is sent. (The command set tunnels firmware download and commit itself.)
    int pass_through(Handle handle, int cmd, int feature, std::uint64_t lba, Buf buf,
                     int flag) override;

  private:
    std::shared_ptr<ScsiPassThrough> scsi_;
};

class Asm236xControls : public DeviceControls {
  public:
    // Seconds the bridge needs after a reset or power-down before it answers again.
    static constexpr double SETTLE_S = 4.0;

    explicit Asm236xControls(std::shared_ptr<ScsiPassThrough> scsi);

    // Resets the bridge, then waits SETTLE_S whatever the outcome. 0 or the system error
    // number (also when the device cannot be opened).
    std::optional<int> reset(const std::string& name) override;
    // Powers the drive down through the bridge, then waits SETTLE_S. 0 or the error number.
    int power_down(const std::string& name);
    // True when the bridge's 4096-byte status read succeeds and reports a drive (byte 48 is 1).
    bool is_disk_connected(const std::string& name) override;
    // The name itself; nothing is sent.
    std::optional<std::string> get_disk_name(const std::string& name) override { return name; }

  private:
    int control_and_settle(const std::string& name, const asm236x::Request& request);

    std::shared_ptr<ScsiPassThrough> scsi_;
};

}  // namespace ssd
