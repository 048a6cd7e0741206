#pragma once
// The platform's AES-256-ECB under `AES`: OpenSSL EVP on Linux (disk_utils/openssl/), CNG on
// Windows (disk_utils/win32/). `AES` checks sizes and overlap before it calls in here.
#include <cstddef>
#include <cstdint>

#include "core/bytes.hpp"
#include "disk_utils/aes.hpp"

namespace ssd::aes_backend {

// A key schedule for both directions; `key` is 32 bytes. cipher_error when the platform
// refuses.
Key* make_key(CBuf key);

// ECB over `len` bytes, a multiple of 16 and at most 2^30; `out` is `in` or does not overlap it.
// cipher_error when the platform refuses.
void ecb(Key& key, bool encrypting, const std::uint8_t* in, std::uint8_t* out, std::size_t len);

}  // namespace ssd::aes_backend
