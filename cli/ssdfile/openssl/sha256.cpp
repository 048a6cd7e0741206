/*
 * Hashes a byte range with OpenSSL's one-shot EVP_Digest into lowercase hexadecimal, throwing
 * std::runtime_error when OpenSSL reports failure.
 */
#include "cli/ssdfile/sha256.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace ssd {

std::string sha256_hex(CBuf bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 failed");
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        // High nibble first: byte 0xA5 becomes "a5", so a 32-byte digest gives 64 characters.
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 15]);
    }
    return out;
}

}  // namespace ssd
