#pragma once
// AES-256 on the platform's cipher (OpenSSL EVP on Linux, CNG on Windows: both constant-time
// and hardware-accelerated), and the XTS mode of the NVMe-family unlock handshake written over
// it.
//
// XTS is our own rather than EVP's: the drive accepts a data key equal to the tweak key, which
// OpenSSL's XTS refuses.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include "core/bytes.hpp"

namespace ssd {

// The platform's AES-256-ECB (disk_utils/openssl/, disk_utils/win32/), known here only by name
// so that users of this header need none of the platform's headers.
namespace aes_backend {
struct Key;
struct KeyFree {
    void operator()(Key* key) const;
};
}  // namespace aes_backend

// The platform cipher failed (a context could not be made or an operation was refused), or a
// data length does not fit the cipher.
class cipher_error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

using Block = std::array<std::uint8_t, 16>;

// AES-256 with a key fixed at construction.
//
// The object owns the platform's key state for its whole life. That state may be working state
// inside the platform's library, so an object is used by one thread at a time, like the session
// that holds it.
class AES {
  public:
    static constexpr std::size_t block_size = 16;
    static constexpr std::size_t key_size = 32;

    // `key` must be exactly 32 bytes (AES-256); anything else is std::invalid_argument.
    explicit AES(CBuf key);
    ~AES();
    AES(AES&&) noexcept;
    AES& operator=(AES&&) noexcept;
    AES(const AES&) = delete;
    AES& operator=(const AES&) = delete;

    // One block; `block` must be 16 bytes (std::invalid_argument otherwise).
    Block encrypt(CBuf block) const;
    Block decrypt(CBuf block) const;

    // ECB over many blocks at once: each 16-byte block on its own, no padding. `in` and `out`
    // have the same size, a multiple of 16 (cipher_error otherwise); they may be the very same
    // buffer but must not overlap otherwise (std::invalid_argument).
    void encrypt_blocks(CBuf in, Buf out) const;
    void decrypt_blocks(CBuf in, Buf out) const;

  private:
    void ecb(CBuf in, Buf out, bool encrypting) const;

    std::unique_ptr<aes_backend::Key, aes_backend::KeyFree> key_;
};

// XTS-AES-256 over one data unit, with ciphertext stealing for a tail shorter than a block.
class XTSAES {
  public:
    static constexpr std::size_t key_size = 64;    // data key, then tweak key
    static constexpr std::size_t tweak_size = 16;  // the 128-bit tweak, little-endian

    // `key` must be 64 bytes and `tweak` 16 bytes (std::invalid_argument otherwise). The key's
    // value is not checked: equal halves are allowed.
    XTSAES(CBuf key, CBuf tweak);
    ~XTSAES();
    XTSAES(XTSAES&&) noexcept;
    XTSAES& operator=(XTSAES&&) noexcept;

    // A whole data unit of 16 bytes or more (std::invalid_argument for less). Every call starts
    // from the same initial tweak, so calls are independent of each other.
    Bytes encrypt(CBuf data) const;
    Bytes decrypt(CBuf data) const;
    // The same into a caller's buffer of equal size; `out` may be `data` itself.
    void encrypt(CBuf data, Buf out) const;
    void decrypt(CBuf data, Buf out) const;

  private:
    void run(CBuf data, Buf out, bool encrypting) const;

    AES data_cipher_;
    Block t0_{};
};

}  // namespace ssd
