#pragma once
// The firmware image format of the virtual drive lab's drives. It sits here, below the tool and
// the lab, because `ssdfile fwb pack` writes it, `ssdfile fwb show` reads it and the lab's
// firmware reads it, all with the one parser below.
//
// A lab drive accepts any downloaded image. When the activated image starts with this header,
// the drive reports the header's version as its firmware version from then on; any other image
// leaves the firmware version as it was. `ssdfile fwb pack --lab-image` writes the header and
// the lab firmware reads it.
//
// Layout, 24 bytes, then the payload:
//   offset  0, 8 bytes: magic, the ASCII letters "SSDLABFW" (no terminator)
//   offset  8, 8 bytes: firmware version, ASCII, zero bytes after the text (8 letters fill it)
//   offset 16, 8 bytes: payload length, unsigned little-endian: the bytes after the header
//   offset 24:          the payload
// An image counts as a valid lab image only when it is at least 24 bytes long, starts with the
// magic and its payload length does not reach past the image.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "core/bytes.hpp"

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

namespace ssd::lab_image {

inline constexpr std::size_t kHeaderSize = sizeof(lab::LAB_FIRMWARE_HEADER);
inline constexpr std::size_t kVersionSize = lab::LAB_FIRMWARE_VERSION_SIZE;

enum class Kind {
    other,   // no lab header: the version stays
    valid,   // a lab image whose payload is all there
    broken,  // a lab header whose payload length reaches past the image
};

struct Parsed {
    Kind kind = Kind::other;
    std::string version;  // the header's text up to its first NUL (valid images)
    std::uint64_t payload_length = 0;
};

// The header and payload as one image; a version longer than 8 bytes is refused.
inline Bytes make(const std::string& version, CBuf payload) {
    if (version.size() > kVersionSize)
        throw std::invalid_argument("lab firmware version '" + version +
                                    "' is longer than 8 bytes");
    Bytes image(kHeaderSize + payload.size(), 0);
    std::memcpy(image.data(), lab::LAB_FIRMWARE_MAGIC, sizeof lab::LAB_FIRMWARE_MAGIC);
    std::memcpy(image.data() + offsetof(lab::LAB_FIRMWARE_HEADER, version), version.data(),
                version.size());
    put_le<std::uint64_t>(image, offsetof(lab::LAB_FIRMWARE_HEADER, payload_length),
                          payload.size());
    if (!payload.empty()) std::memcpy(image.data() + kHeaderSize, payload.data(), payload.size());
    return image;
}

inline Parsed parse(CBuf image) {
    Parsed p;
    if (image.size() < kHeaderSize ||
        std::memcmp(image.data(), lab::LAB_FIRMWARE_MAGIC, sizeof lab::LAB_FIRMWARE_MAGIC) != 0)
        return p;
    p.payload_length =
        get_le<std::uint64_t>(image, offsetof(lab::LAB_FIRMWARE_HEADER, payload_length));
    if (p.payload_length > image.size() - kHeaderSize) {
        p.kind = Kind::broken;
        return p;
    }
    const auto* text =
        reinterpret_cast<const char*>(image.data() + offsetof(lab::LAB_FIRMWARE_HEADER, version));
    p.version.assign(text, strnlen(text, kVersionSize));
    p.kind = Kind::valid;
    return p;
}

}  // namespace ssd::lab_image
