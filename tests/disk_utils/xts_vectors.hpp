#pragma once
// The inputs of IEEE Std 1619 XTS-AES-256 vectors 10 to 14: the published keys (digits of e and
// of pi), the 512-byte plain text 00 01 .. ff 00 01 .. ff, and data unit sequence numbers ff to
// ffffffffff as the little-endian tweak.
#include "core/bytes.hpp"
#include "tests/support/bytes.hpp"

namespace ssd::test {

inline Bytes ieee1619_key() {
    return from_hex(
        "2718281828459045235360287471352662497757247093699959574966967627"
        "3141592653589793238462643383279502884197169399375105820974944592");
}

inline Bytes ieee1619_plain() {
    Bytes plain(512);
    for (std::size_t i = 0; i < plain.size(); ++i)
        plain[i] = static_cast<std::uint8_t>(i);
    return plain;
}

// Vector 9 + ff_bytes, for ff_bytes from 1 to 5.
inline Bytes ieee1619_tweak(int ff_bytes) {
    Bytes tweak(16);
    for (int i = 0; i < ff_bytes; ++i)
        tweak[static_cast<std::size_t>(i)] = 0xff;
    return tweak;
}

}  // namespace ssd::test
