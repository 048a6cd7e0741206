#include "lab/firmware/handshake.hpp"

#include <openssl/evp.h>

#include <cstdlib>
#include <memory>

#ifndef SSD_LAB_DIR
#define SSD_LAB_DIR "lab"
#endif

namespace ssd::lab {

namespace {

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

}  // namespace

std::filesystem::path lab_keys_path() {
    if (const char* env = std::getenv("SSDFIELD_KEYS"); env && *env) return env;
    return std::filesystem::path(SSD_LAB_DIR) / "lab.keys";
}

HandshakeKeys HandshakeKeys::load() {
    const KeySettings s = KeySettings::load_file(lab_keys_path());
    return HandshakeKeys{s.get(KeySettings::nvme_xts_key), s.get(KeySettings::nvme_xts_tweak)};
}

std::optional<Bytes> xts_encrypt(const HandshakeKeys& keys, CBuf data) {
    if (keys.key.size() != 64 || keys.tweak.size() != 16 || data.size() < 16) return std::nullopt;
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return std::nullopt;
    Bytes out(data.size());
    int n = 0, tail = 0;
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_xts(), nullptr, keys.key.bytes().data(),
                           keys.tweak.bytes().data()) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out.data(), &n, data.data(), static_cast<int>(data.size())) !=
            1 ||
        EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &tail) != 1 ||
        static_cast<std::size_t>(n + tail) != data.size())
        return std::nullopt;
    return out;
}

}  // namespace ssd::lab
