// AES-256-ECB over OpenSSL's EVP interface (Linux).
#include "disk_utils/aes_backend.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>
#include <string>

namespace ssd {
namespace aes_backend {

namespace {

[[noreturn]] void fail(const std::string& what) {
    // Leave no stale entries in OpenSSL's per-thread error queue for an unrelated later call.
    ERR_clear_error();
    throw cipher_error(what);
}

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

Ctx make_ctx(CBuf key, int encrypting) {
    Ctx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) fail("cannot create an AES cipher context");
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_ecb(), nullptr, key.data(), nullptr, encrypting) !=
            1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1)
        fail("cannot set up AES-256-ECB");
    return ctx;
}

}  // namespace

// One context per direction, each holding the expanded key.
struct Key {
    Ctx enc;
    Ctx dec;
};

void KeyFree::operator()(Key* key) const {
    delete key;
}

Key* make_key(CBuf key) {
    return new Key{make_ctx(key, 1), make_ctx(key, 0)};
}

void ecb(Key& key, bool encrypting, const std::uint8_t* in, std::uint8_t* out, std::size_t len) {
    int written = 0;
    if (EVP_CipherUpdate(encrypting ? key.enc.get() : key.dec.get(), out, &written, in,
                         static_cast<int>(len)) != 1 ||
        written != static_cast<int>(len))
        fail("AES-256-ECB operation failed");
}

}  // namespace aes_backend
}  // namespace ssd
