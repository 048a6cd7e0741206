/*
 * Builds the SCSI command blocks that the ASM236X bridge understands. request_for maps a command
 * code, feature, buffer size and flag to a 16- or 6-byte CDB, together with its direction and
 * transfer length. request_or_refuse turns an unknown code or a too-small buffer into
 * report_tool_error. An NVMe command is tunnelled as three requests in this order: the 64-byte
 * command, the data, then the 16-byte completion. The device-control requests are built
 * separately, with fixed lengths.
 */
#include "disk/platform/asm236x_cdb.hpp"

#include <limits>
#include <string>

#include "disk/calls/disk_cmd.hpp"
#include "disk/calls/errors.hpp"

namespace ssd::asm236x {

using namespace disk_cmd;

// Checked in this order, so a flag with both the data-in and data-out bits set is data-in, and the
// namespace-identify value counts as data-in even without the data-in bit.
Direction direction_of(int flag) {
    if ((flag & NVME_FLAGS_DATA_IN) != 0 || flag == NVME_FLAGS_NAMESPACE_IDENTIFY)
        return Direction::In;
    if ((flag & NVME_FLAGS_DATA_OUT) != 0) return Direction::Out;
    return Direction::Unspecified;
}

std::uint8_t direction_code(int feature) {
    if (feature == NVME_VENDOR_OPCODE_WRITE) return 2;
    if (feature == NVME_VENDOR_OPCODE_READ) return 1;
    return 0;
}

namespace {
// The common form of the reset and power-down blocks: the bytes after byte 3 stay zero and no
// transfer length is set here, so no data moves.
Request bridge_control(std::uint8_t op, std::uint8_t byte3, Direction d) {
    Request r;
    r.cdb_length = 16;
    r.cdb[0] = 0xEA;
    r.cdb[1] = 0x5A;
    r.cdb[2] = op;
    r.cdb[3] = byte3;
    r.direction = d;
    return r;
}

// Writes v most significant byte first into cdb[at..at+3]; a 4096-byte transfer written at 10
// gives 00 00 10 00.
void put_be32(std::array<std::uint8_t, 16>& cdb, std::size_t at, std::uint32_t v) {
    cdb[at] = static_cast<std::uint8_t>(v >> 24);
    cdb[at + 1] = static_cast<std::uint8_t>(v >> 16);
    cdb[at + 2] = static_cast<std::uint8_t>(v >> 8);
    cdb[at + 3] = static_cast<std::uint8_t>(v);
}
}  // namespace

std::optional<Request> request_for(int cmd, int feature, std::size_t buf_size, int flag) {
    // A size that does not fit the 32-bit length field also gives nullopt, which request_or_refuse
    // then reports as an unknown command.
    if (buf_size > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    const auto size = static_cast<std::uint32_t>(buf_size);
    Request r;
    r.direction = direction_of(flag);
    r.cdb_length = 16;
    auto& c = r.cdb;
    switch (cmd) {
        case NVME_BRIDGE_INQUIRY:  // SCSI INQUIRY
            r.cdb_length = 6;
            c[0] = 0x12;
            c[4] = 0x26;
            r.transfer_length = 38;
            break;
        case NVME_SMART:  // NVMe health log, log page 2: 0x03FF dwords minus one
            c[0] = 0xE6;
            c[1] = 0x02;
            c[3] = 0x02;
            c[6] = 0x03;
            c[7] = 0xFF;
            r.transfer_length = 4096;
            break;
        case NVME_ADMIN_IDENTIFY:  // NVMe identify: namespace 1 (CNS 0) for flag 8, else the
                                   // controller (CNS 1)
            c[0] = 0xE6;
            c[1] = 0x06;
            if (flag == NVME_FLAGS_NAMESPACE_IDENTIFY)
                c[2] = 0x01;
            else
                c[3] = 0x01;
            r.transfer_length = 4096;
            break;
        case NVME_BRIDGE_POWER_DOWN:
        case NVME_BRIDGE_RESET:
        case NVME_BRIDGE_RELINK:
            c[0] = 0xEA;
            c[1] = 0x5A;
            // The code itself becomes byte 2, so the byte sent is the code's low eight bits.
            c[2] = static_cast<std::uint8_t>(cmd);
            break;
        case NVME_BRIDGE_STATUS:  // bridge status read
            c[0] = 0xEB;
            c[1] = 0x5A;
            c[2] = 0x02;
            c[13] = 0x40;
            r.transfer_length = 64;
            break;
        case NVME_BRIDGE_SEND_COMMAND:  // tunnel step 1: the 64-byte NVMe command
            c[0] = 0xEA;
            c[1] = 0x5A;
            c[2] = 0x80;
            c[4] = direction_code(feature);
            c[13] = 0x40;
            r.transfer_length = 64;
            break;
        case NVME_BRIDGE_DATA:  // tunnel step 2: the data, in the direction chosen from the flag
            c[1] = 0x5A;
            c[2] = 0x81;
            if (r.direction == Direction::Out) {
                c[0] = 0xEA;
                c[4] = 2;
                // Only this case takes its transfer from the caller's buffer size: a 512-byte read
                // puts 00 00 02 00 in bytes 10 to 13 and moves 512 bytes.
                put_be32(c, 10, size);
                r.transfer_length = size;
            } else if (r.direction == Direction::In) {
                c[0] = 0xEB;
                c[4] = 1;
                put_be32(c, 10, size);
                r.transfer_length = size;
            } else {
                c[0] = 0xEB;
            }
            break;
        case NVME_BRIDGE_COMPLETION:  // tunnel step 3: the 16-byte completion
            c[0] = 0xEB;
            c[1] = 0x5A;
            c[2] = 0x82;
            c[4] = direction_code(feature);
            c[13] = 0x10;
            r.transfer_length = 16;
            break;
        default:
            return std::nullopt;
    }
    return r;
}

Request request_or_refuse(int cmd, int feature, std::size_t buf_size, int flag) {
    const auto request = request_for(cmd, feature, buf_size, flag);
    if (!request)
        throw report_tool_error("the ASM236X bridge has no command " + std::to_string(cmd));
    // Holds every fixed length against the caller's buffer: a health-log request with a 512-byte
    // buffer wants 4096 bytes and is refused before anything is sent.
    if (request->transfer_length > buf_size)
        throw report_tool_error("ASM236X bridge command " + std::to_string(cmd) + " moves " +
                                std::to_string(request->transfer_length) +
                                " bytes, more than its buffer of " + std::to_string(buf_size));
    return *request;
}

// Unlike the status case in request_for, which moves 64 bytes, this read moves 4096 bytes and is
// always data-in.
Request status_read_request() {
    Request r;
    r.cdb_length = 16;
    r.cdb[0] = 0xEB;
    r.cdb[1] = 0x5A;
    r.cdb[2] = 0x02;
    r.cdb[13] = 0x40;
    r.transfer_length = 4096;
    r.direction = Direction::In;
    return r;
}

Request reset_request() {
    return bridge_control(0x01, 0, Direction::Out);
}
Request power_down_request() {
    return bridge_control(0x01, 0x01, Direction::Out);
}

}  // namespace ssd::asm236x
