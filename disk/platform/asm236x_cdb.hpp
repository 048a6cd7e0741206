#pragma once
// The ASM236X bridge's command blocks, sent through the SCSI pass-through primitive of each
// operating system.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "disk/platform/scsi_pass_through.hpp"

namespace ssd::asm236x {

using Direction = DataDirection;
using Request = ScsiRequest;

// Seconds that each bridge request may take.
inline constexpr unsigned TIMEOUT_S = 16;
// Sense bytes that a request reserves.
inline constexpr unsigned SENSE_LENGTH = SCSI_SENSE_LENGTH;

// The data direction of a request: data-in when `flag` has bit 2 set or equals the
// namespace-identify value 8, else data-out when it has bit 4 set, else unspecified.
Direction direction_of(int flag);

// The request for one pass-through call; nullopt for a command the bridge does not know.
std::optional<Request> request_for(int cmd, int feature, std::size_t buf_size, int flag);

// The request for one pass-through call, or report_tool_error for a call the transport cannot
// send: a command the bridge does not know, or a buffer shorter than the transfer. Such a call
// is the program's own mistake, not the platform's: it fails at once and is never retried.
Request request_or_refuse(int cmd, int feature, std::size_t buf_size, int flag);

// The device-control requests (addressed by device name, not by an open handle).
Request status_read_request();  // is_disk_connected: 4096 bytes in
Request reset_request();        // reset: no data
Request power_down_request();   // power_down: no data

// The direction code of a tunnelled command in CDB byte 4: 2 data to the drive (0xF1),
// 1 data from the drive (0xF2), 0 otherwise.
std::uint8_t direction_code(int feature);

}  // namespace ssd::asm236x
