// The tool's XTS mode and the lab's against OpenSSL's own XTS-AES-256 (Linux only: the Windows
// build has no OpenSSL).
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

#include "disk_utils/aes.hpp"
#include "lab/firmware/handshake.hpp"
#include "tests/disk_utils/xts_vectors.hpp"
#include "tests/support/bytes.hpp"

namespace ssd {
namespace {

using test::from_hex;
using test::random_bytes;

// OpenSSL's own XTS-AES-256, a validated IEEE 1619 implementation, as the reference. It refuses
// equal data and tweak keys, so it serves only for distinct keys.
Bytes openssl_xts(CBuf key, CBuf tweak, CBuf in, bool encrypting) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    Bytes out(in.size() + 16);
    int len = 0, fin = 0;
    if (!ctx ||
        EVP_CipherInit_ex(ctx.get(), EVP_aes_256_xts(), nullptr, key.data(), tweak.data(),
                          encrypting ? 1 : 0) != 1 ||
        EVP_CipherUpdate(ctx.get(), out.data(), &len, in.data(), static_cast<int>(in.size())) !=
            1 ||
        EVP_CipherFinal_ex(ctx.get(), out.data() + len, &fin) != 1)
        throw std::runtime_error("OpenSSL XTS reference failed");
    out.resize(static_cast<std::size_t>(len + fin));
    return out;
}

// IEEE Std 1619 XTS-AES-256 vectors 10 to 14 (inputs in xts_vectors.hpp). The cipher text is
// checked against OpenSSL's XTS, a validated IEEE 1619 implementation, rather than copied here.
TEST(XtsAesTest, Ieee1619Vectors10To14InputsAgreeWithOpenSslXts) {
    const Bytes key = test::ieee1619_key();
    const Bytes plain = test::ieee1619_plain();
    for (int ff_bytes = 1; ff_bytes <= 5; ++ff_bytes) {
        const Bytes tweak = test::ieee1619_tweak(ff_bytes);
        const XTSAES xts(key, tweak);
        const Bytes expected = openssl_xts(key, tweak, plain, true);
        EXPECT_EQ(xts.encrypt(plain), expected) << ff_bytes << " bytes of ff";
        EXPECT_EQ(xts.decrypt(expected), plain) << ff_bytes << " bytes of ff";
    }
}

TEST(XtsAesTest, EveryLengthFrom16To600AgreesWithOpenSslXts) {
    const Bytes key = random_bytes(64, 3);
    const Bytes tweak = random_bytes(16, 4);
    const Bytes data = random_bytes(600, 5);
    const XTSAES xts(key, tweak);
    for (std::size_t n = 16; n <= 600; ++n) {
        const CBuf unit = CBuf(data).first(n);
        const Bytes expected = openssl_xts(key, tweak, unit, true);
        ASSERT_EQ(xts.encrypt(unit), expected) << n << " bytes";
        ASSERT_EQ(xts.decrypt(expected), Bytes(unit.begin(), unit.end())) << n << " bytes";
    }
}

TEST(XtsAesTest, LabXtsAgreesWithOpenSslXts) {
    const Bytes key = random_bytes(64, 9);
    const Bytes tweak = random_bytes(16, 10);
    const Bytes data = random_bytes(100, 11);
    const lab::HandshakeKeys keys{Secret(key), Secret(tweak)};
    for (std::size_t n : {16u, 17u, 31u, 32u, 33u, 48u, 100u}) {
        const CBuf unit = CBuf(data).first(n);
        EXPECT_EQ(lab::xts_encrypt(keys, unit), openssl_xts(key, tweak, unit, true)) << n;
    }
    // Equal key halves are refused, as OpenSSL refuses them.
    Bytes equal = random_bytes(32, 12);
    equal.insert(equal.end(), equal.begin(), equal.end());
    EXPECT_EQ(lab::xts_encrypt({Secret(equal), Secret(tweak)}, data), std::nullopt);
}

}  // namespace
}  // namespace ssd
