#pragma once
// The SCSI pass-through primitive that each operating system offers: a command block, a data
// direction, the caller's buffer and a time-out go in; the platform's error, the SCSI status,
// the sense data and the residue come out. SG_IO on Linux, IOCTL_SCSI_PASS_THROUGH_DIRECT on
// Windows. The protocols that travel over SCSI command blocks (the ASM236X bridge, SAT) are
// written once above it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/bytes.hpp"
#include "disk/platform/platform.hpp"

namespace ssd {

enum class DataDirection { In, Out, Unspecified };

struct ScsiRequest {
    std::array<std::uint8_t, 16> cdb{};
    std::uint8_t cdb_length = 0;
    std::uint32_t transfer_length = 0;
    DataDirection direction = DataDirection::Unspecified;
};

// Sense bytes that a request reserves.
inline constexpr unsigned SCSI_SENSE_LENGTH = 32;

struct ScsiOutcome {
    // 0, or the positive system error number of a request that did not complete.
    int error = 0;
    std::uint8_t status = 0;
    Bytes sense;
    std::uint32_t residue = 0;
};

class ScsiPassThrough {
  public:
    virtual ~ScsiPassThrough() = default;
    // Opens a device by name for requests: the handle, or minus the system error number.
    virtual Handle open(const std::string& name) = 0;
    virtual void close(Handle handle) = 0;
    // Sends one request, the data moving directly between the device and `data`. A buffer
    // smaller than the transfer length is refused with invalid_parameter() before anything
    // is sent, so the platform never writes past the caller's buffer.
    virtual ScsiOutcome execute(Handle handle, const ScsiRequest& request, Buf data,
                                unsigned timeout_s) = 0;
    // The platform's error number for a request refused before sending.
    virtual int invalid_parameter() const = 0;
};

// A device opened by name for one request or a few, closed when it goes out of scope.
class OpenScsiDevice {
  public:
    OpenScsiDevice(ScsiPassThrough& scsi, const std::string& name)
        : scsi_(scsi), handle_(scsi.open(name)) {}
    ~OpenScsiDevice() {
        if (handle_ >= 0) scsi_.close(handle_);
    }
    OpenScsiDevice(const OpenScsiDevice&) = delete;
    OpenScsiDevice& operator=(const OpenScsiDevice&) = delete;
    bool ok() const { return handle_ >= 0; }
    // The positive system error number of a failed open.
    int error() const { return static_cast<int>(-handle_); }
    Handle handle() const { return handle_; }

  private:
    ScsiPassThrough& scsi_;
    Handle handle_;
};

}  // namespace ssd
