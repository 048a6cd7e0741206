#pragma once
// The firmware image format of the virtual drive lab's drives.
//
// A lab drive accepts any downloaded image. When the activated image starts with this header,
// the drive reports the header's version as its firmware version from then on; any other image
// leaves the firmware version as it was. `ssdfile fwb pack --lab-image` writes the header and
// the lab firmware reads it, each with its own code: this file only describes the layout, so
// that neither side includes the other's encoder or decoder.
//
// Layout, 24 bytes, then the payload:
//   offset  0, 8 bytes: magic, the ASCII letters "SSDLABFW" (no terminator)
//   offset  8, 8 bytes: firmware version, ASCII, zero bytes after the text (8 letters fill it)
//   offset 16, 8 bytes: payload length, unsigned little-endian: the bytes after the header
//   offset 24:          the payload
// An image counts as a lab image only when it is at least 24 bytes long, starts with the magic
// and its length is exactly 24 + the payload length.
#include <cstddef>
#include <cstdint>

namespace ssd::lab {

struct LAB_FIRMWARE_HEADER {
    char magic[8];
    char version[8];
    std::uint8_t payload_length[8];  // little-endian
};

inline constexpr char LAB_FIRMWARE_MAGIC[8] = {'S', 'S', 'D', 'L', 'A', 'B', 'F', 'W'};
inline constexpr std::size_t LAB_FIRMWARE_VERSION_SIZE = 8;

static_assert(offsetof(LAB_FIRMWARE_HEADER, magic) == 0);
static_assert(offsetof(LAB_FIRMWARE_HEADER, version) == 8);
static_assert(offsetof(LAB_FIRMWARE_HEADER, payload_length) == 16);
static_assert(sizeof(LAB_FIRMWARE_HEADER) == 24);

}  // namespace ssd::lab
