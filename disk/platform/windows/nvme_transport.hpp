#pragma once
// The NVMe transport over the Windows storage controls: identify and the health log by
// protocol-specific property query, vendor admin commands by protocol command, firmware by the
// storage firmware download and activate controls.
#include <memory>

#include "disk/platform/platform.hpp"
#include "disk/platform/windows/device_io.hpp"
#include "disk/platform/windows/line_sink.hpp"

namespace ssd::windows {

class WinNvmeTransport : public NvmeTransport {
  public:
    WinNvmeTransport(std::shared_ptr<DeviceIo> io, LineSink print = stdout_sink());

    // cmd 2 health log, 6 identify, 17 download segment, 16 activate, 255 vendor command; any
    // other code succeeds without reaching the drive. 0, a positive system error number, or -1
    // when the request is refused here or the platform reports a protocol error.
    int pass_through(Handle handle, int cmd, int feature, std::uint64_t lba, Buf buf,
                     int flag) override;
    // The firmware-download control flags the last segment.
    bool marks_last_segment() const override { return true; }

    // Windows keeps no table from device names to ports, so the port is never known; a rescan
    // of the whole device tree finds the drive instead.
    std::optional<std::string> get_port_name(const std::string& name) override;

  private:
    int health_log(Handle handle, Buf buf);
    int identify(Handle handle, Buf buf, int flag);
    int vendor_command(Handle handle, int feature, std::uint64_t lba, Buf buf, int flag);
    int download_segment(Handle handle, int feature, std::uint64_t lba, Buf buf);
    int activate(Handle handle);

    std::shared_ptr<DeviceIo> io_;
    LineSink print_;
};

// Property identifiers and data types of the protocol-specific queries.
inline constexpr std::uint32_t StorageAdapterProtocolSpecificProperty = 49;
inline constexpr std::uint32_t StorageDeviceProtocolSpecificProperty = 50;
inline constexpr std::uint32_t PropertyStandardQuery = 0;
inline constexpr std::uint32_t NVMeDataTypeIdentify = 1;
inline constexpr std::uint32_t NVMeDataTypeLogPage = 2;
inline constexpr std::uint32_t NVME_LOG_PAGE_HEALTH_INFO = 2;
// The protocol-error value of a protocol command's return status.
inline constexpr std::uint32_t STORAGE_PROTOCOL_STATUS_ERROR = 2;
// An activation answered with this number has taken the new image: it counts as success.
inline constexpr int FIRMWARE_ACTIVATE_DONE_STATUS = 197127;

}  // namespace ssd::windows
