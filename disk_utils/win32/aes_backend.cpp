// AES-256-ECB over the Windows cryptography API (CNG, bcrypt.dll), present on every Windows
// since Vista: no library ships beside the program.
#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <cstdio>
#include <memory>
#include <string>

#include "disk_utils/aes_backend.hpp"

namespace ssd {
namespace aes_backend {

namespace {

[[noreturn]] void fail(const std::string& what, NTSTATUS status) {
    char code[16];
    std::snprintf(code, sizeof code, "%08lX", static_cast<unsigned long>(status));
    throw cipher_error(what + " (CNG status 0x" + code + ")");
}

// The AES provider set to ECB, opened once for the process. CNG's algorithm handles may be
// shared between threads.
BCRYPT_ALG_HANDLE aes_ecb_provider() {
    static const BCRYPT_ALG_HANDLE provider = [] {
        BCRYPT_ALG_HANDLE h = nullptr;
        NTSTATUS st = BCryptOpenAlgorithmProvider(&h, BCRYPT_AES_ALGORITHM, nullptr, 0);
        if (!BCRYPT_SUCCESS(st)) fail("cannot open the AES provider", st);
        st =
            BCryptSetProperty(h, BCRYPT_CHAINING_MODE,
                              reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_ECB)),
                              sizeof(BCRYPT_CHAIN_MODE_ECB), 0);
        if (!BCRYPT_SUCCESS(st)) {
            BCryptCloseAlgorithmProvider(h, 0);
            fail("cannot set the AES provider to ECB", st);
        }
        return h;
    }();
    return provider;
}

}  // namespace

// CNG keeps the expanded key behind the handle, for both directions.
struct Key {
    BCRYPT_KEY_HANDLE handle = nullptr;
    ~Key() {
        if (handle) BCryptDestroyKey(handle);
    }
};

void KeyFree::operator()(Key* key) const {
    delete key;
}

Key* make_key(CBuf key) {
    auto k = std::make_unique<Key>();
    const NTSTATUS st = BCryptGenerateSymmetricKey(aes_ecb_provider(), &k->handle, nullptr, 0,
                                                   const_cast<PUCHAR>(key.data()),
                                                   static_cast<ULONG>(key.size()), 0);
    if (!BCRYPT_SUCCESS(st)) fail("cannot set up AES-256-ECB", st);
    return k.release();
}

void ecb(Key& key, bool encrypting, const std::uint8_t* in, std::uint8_t* out, std::size_t len) {
    ULONG done = 0;
    const auto n = static_cast<ULONG>(len);
    const NTSTATUS st = encrypting ? BCryptEncrypt(key.handle, const_cast<PUCHAR>(in), n, nullptr,
                                                   nullptr, 0, out, n, &done, 0)
                                   : BCryptDecrypt(key.handle, const_cast<PUCHAR>(in), n, nullptr,
                                                   nullptr, 0, out, n, &done, 0);
    if (!BCRYPT_SUCCESS(st)) fail("AES-256-ECB operation failed", st);
    if (done != n) throw cipher_error("AES-256-ECB operation returned a short result");
}

}  // namespace aes_backend
}  // namespace ssd
