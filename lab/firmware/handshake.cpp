/*
 * Encrypts a challenge the way the lab drive expects it back for the NVMe-family unlock, using XTS
 * over AES-256 as one data unit. Each 16-byte block is passed through xex with the current tweak
 * value, which times_x then advances. A partial last block is handled by ciphertext stealing. The
 * key and tweak come from the lab key file named by lab_keys_path.
 */
#include "lab/firmware/handshake.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/os.hpp"
#include "disk_utils/aes.hpp"
#include "lab/tree_paths.hpp"

namespace ssd::lab {

namespace {

// Multiplication of the tweak by x in GF(2^128), the tweak taken little-endian.
void times_x(Block& t) {
    // The shift runs from t[0] upward, so the high bit of each byte carries into the next byte's
    // low bit.
    std::uint8_t carry = 0;
    for (auto& b : t) {
        const std::uint8_t next = static_cast<std::uint8_t>(b >> 7);
        b = static_cast<std::uint8_t>(b << 1 | carry);
        carry = next;
    }
    // A bit carried out of t[15] is reduced by x^128 = x^7 + x^2 + x + 1, which is 0x87 folded
    // into the lowest byte.
    if (carry) t[0] ^= 0x87;
}

// One XEX step: the input is whitened with the tweak, encrypted, then whitened again with the same
// tweak.
Block xex(const AES& cipher, const std::uint8_t* in, const Block& t) {
    Block x;
    for (std::size_t i = 0; i < 16; ++i)
        x[i] = in[i] ^ t[i];
    x = cipher.encrypt(x);
    for (std::size_t i = 0; i < 16; ++i)
        x[i] ^= t[i];
    return x;
}

}  // namespace

std::filesystem::path lab_keys_path() {
    if (auto env = os::environment_path("SSDFIELD_KEYS")) return *env;
    return std::filesystem::path(ssd::tree::lab_dir()) / "lab.keys";
}

HandshakeKeys HandshakeKeys::load() {
    const KeySettings s = KeySettings::load_file(lab_keys_path());
    return HandshakeKeys{s.get(KeySettings::nvme_xts_key), s.get(KeySettings::nvme_xts_tweak)};
}

std::optional<Bytes> xts_encrypt(const HandshakeKeys& keys, CBuf data) {
    // data.size() >= 16 guarantees at least one full block, which the ciphertext stealing below
    // needs for `full - 1`.
    if (keys.key.size() != 64 || keys.tweak.size() != 16 || data.size() < 16) return std::nullopt;
    const CBuf key = keys.key.bytes();
    if (std::equal(key.begin(), key.begin() + 32, key.begin() + 32)) return std::nullopt;
    const AES cipher(key.first(32));
    // The initial tweak value is the configured tweak encrypted under the second key half.
    Block t = AES(key.subspan(32)).encrypt(keys.tweak.bytes());
    const std::size_t full = data.size() / 16, tail = data.size() % 16;
    Bytes out(data.size());
    for (std::size_t i = 0; i < full; ++i) {
        const Block c = xex(cipher, data.data() + 16 * i, t);
        std::memcpy(out.data() + 16 * i, c.data(), 16);
        times_x(t);
    }
    if (tail != 0) {
        // Ciphertext stealing: the last full block's cipher text gives its head to the partial
        // block and is replaced by the encryption of the tail padded with its own end.
        std::uint8_t* last = out.data() + 16 * (full - 1);
        Block pp;
        std::memcpy(pp.data(), data.data() + 16 * full, tail);
        std::memcpy(pp.data() + tail, last + tail, 16 - tail);
        std::memcpy(out.data() + 16 * full, last, tail);
        const Block c = xex(cipher, pp.data(), t);
        std::memcpy(last, c.data(), 16);
    }
    return out;
}

}  // namespace ssd::lab
