#pragma once
// Made-up bytes for tests: published vectors written in hex, seeded noise, and a counting
// pattern that shows a shifted, truncated or zero-filled copy.
#include <cstddef>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/bytes.hpp"

namespace ssd::test {

// "00ff10" -> {0x00, 0xFF, 0x10}; std::invalid_argument on an odd length or a non-hex digit.
inline Bytes from_hex(std::string_view hex) {
    const auto digit = [](char c) -> unsigned {
        if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
        if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
        if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
        throw std::invalid_argument(std::string("not a hex digit: ") + c);
    };
    if (hex.size() % 2 != 0) throw std::invalid_argument("odd number of hex digits");
    Bytes out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(digit(hex[i]) << 4 | digit(hex[i + 1])));
    return out;
}

// Bytes that look random, the same for the same seed: keys and data where no published
// vector is needed.
inline Bytes random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    Bytes out(n);
    for (auto& b : out)
        b = static_cast<std::uint8_t>(gen());
    return out;
}

// seed, seed + 7, seed + 14, ... (mod 256): neighbouring bytes differ and every value comes
// round once in 256 bytes, so no two offsets within that distance hold the same byte.
inline Bytes pattern(std::size_t n, std::uint8_t seed = 1) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>(seed + i * 7);
    return b;
}

}  // namespace ssd::test
