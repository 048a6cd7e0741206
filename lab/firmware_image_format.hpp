#pragma once
// The lab's firmware image: a 32-byte header in front of the payload, so that a virtual drive
// knows which firmware version an image brings. A bundle tool writes it (`ssdfile fwb pack
// --lab-image`); the lab's NVMe-family firmware reads it when an image is committed. An image
// without the header is accepted too and leaves the firmware version as it was.
//
//   offset  0   8 bytes  magic "SSDLABFW"
//   offset  8   8 bytes  firmware version text, NUL-padded (8 characters at most)
//   offset 16   8 bytes  payload length in bytes, unsigned little-endian
//   offset 24   8 bytes  reserved, zero
//   offset 32            the payload (any bytes)
//
// Header only and free of lab types, so that a tool outside the lab can include it.
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/bytes.hpp"

namespace ssd::lab_image {

inline constexpr char kMagic[8] = {'S', 'S', 'D', 'L', 'A', 'B', 'F', 'W'};
inline constexpr std::size_t kHeaderSize = 32;
inline constexpr std::size_t kVersionSize = 8;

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
    std::memcpy(image.data(), kMagic, sizeof kMagic);
    std::memcpy(image.data() + 8, version.data(), version.size());
    put_le<std::uint64_t>(image, 16, payload.size());
    if (!payload.empty()) std::memcpy(image.data() + kHeaderSize, payload.data(), payload.size());
    return image;
}

inline Parsed parse(CBuf image) {
    Parsed p;
    if (image.size() < kHeaderSize || std::memcmp(image.data(), kMagic, sizeof kMagic) != 0)
        return p;
    p.payload_length = get_le<std::uint64_t>(image, 16);
    if (p.payload_length > image.size() - kHeaderSize) {
        p.kind = Kind::broken;
        return p;
    }
    const auto* text = reinterpret_cast<const char*>(image.data() + 8);
    p.version.assign(text, strnlen(text, kVersionSize));
    p.kind = Kind::valid;
    return p;
}

}  // namespace ssd::lab_image
