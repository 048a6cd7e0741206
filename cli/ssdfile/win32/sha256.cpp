// SHA-256 over the Windows cryptography API (CNG).
#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <algorithm>
#include <stdexcept>

#include "cli/ssdfile/sha256.hpp"

namespace ssd {

// Opens a CNG SHA-256 provider and a hash object, feeds the input, and finishes into a 32-byte
// digest. Both handles are freed before any throw, so a failure at any step leaves nothing open.
// The result is 64 lower-case hexadecimal digits.
std::string sha256_hex(CBuf bytes) {
    BCRYPT_ALG_HANDLE alg = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    unsigned char digest[32];
    bool ok =
        BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) &&
        BCRYPT_SUCCESS(BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0));
    // BCryptHashData takes a 32-bit length: large inputs go in pieces.
    for (std::size_t off = 0; ok && off < bytes.size();) {
        // Each piece is at most 2^30 bytes, well within ULONG. An empty input skips the loop, and
        // the digest of no bytes is finished.
        const std::size_t len = std::min<std::size_t>(bytes.size() - off, std::size_t{1} << 30);
        ok = BCRYPT_SUCCESS(BCryptHashData(hash, const_cast<PUCHAR>(bytes.data() + off),
                                           static_cast<ULONG>(len), 0));
        off += len;
    }
    ok = ok && BCRYPT_SUCCESS(BCryptFinishHash(hash, digest, sizeof digest, 0));
    if (hash) BCryptDestroyHash(hash);
    if (alg) BCryptCloseAlgorithmProvider(alg, 0);
    if (!ok) throw std::runtime_error("SHA-256 failed");
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * sizeof digest);
    for (unsigned char b : digest) {
        // The high nibble comes first, so byte 0xA5 gives "a5".
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 15]);
    }
    return out;
}

}  // namespace ssd
