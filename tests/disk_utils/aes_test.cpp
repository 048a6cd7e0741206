/*
 * Checks the AES-256 block cipher and XTS-AES-256 against known answers and against each other.
 * AES is tested on the FIPS-197 vector, on bulk calls agreeing with single-block calls (in place
 * too), and on the key and buffer sizes it refuses. XTSAES is tested on the IEEE 1619 vectors and
 * a run of lengths through SHA-256 digests, and on a first block built by hand from two AES
 * objects. It is also tested on ciphertext stealing, on equal key halves, on calls not affecting
 * each other, and on its refusals.
 */
#include "disk_utils/aes.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cli/ssdfile/sha256.hpp"
#include "tests/disk_utils/xts_vectors.hpp"
#include "tests/support/bytes.hpp"

namespace ssd {
namespace {

using test::from_hex;
using test::random_bytes;

// Turns a Block into Bytes so EXPECT_EQ compares values of one type.
Bytes block_bytes(const Block& b) {
    return Bytes(b.begin(), b.end());
}

// FIPS-197 Appendix C.3, AES-256.
const Bytes fips_key = from_hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
const Bytes fips_plain = from_hex("00112233445566778899aabbccddeeff");
const Bytes fips_cipher = from_hex("8ea2b7ca516745bfeafc49904b496089");

TEST(AesTest, Fips197AppendixC3BothWays) {
    const AES aes(fips_key);
    EXPECT_EQ(block_bytes(aes.encrypt(fips_plain)), fips_cipher);
    EXPECT_EQ(block_bytes(aes.decrypt(fips_cipher)), fips_plain);
}

TEST(AesTest, BulkBlocksMatchSingleBlocksAndWorkInPlace) {
    const AES aes(random_bytes(32, 1));
    const Bytes plain = random_bytes(16 * 37, 2);
    Bytes cipher(plain.size());
    aes.encrypt_blocks(plain, cipher);
    for (std::size_t off = 0; off < plain.size(); off += 16)
        EXPECT_EQ(block_bytes(aes.encrypt(CBuf(plain).subspan(off, 16))),
                  Bytes(cipher.begin() + off, cipher.begin() + off + 16))
            << "block at " << off;
    Bytes buf = cipher;
    // The same buffer is both input and output, so bulk decryption must work in place.
    aes.decrypt_blocks(buf, buf);
    EXPECT_EQ(buf, plain);
}

TEST(AesTest, WrongSizesAreErrors) {
    // Only 32-byte keys are accepted, so 16 and 24 bytes are errors too.
    for (std::size_t n : {0u, 16u, 24u, 31u, 33u, 64u})
        EXPECT_THROW(AES(Bytes(n)), std::invalid_argument) << n << "-byte key";
    const AES aes(fips_key);
    for (std::size_t n : {0u, 15u, 17u, 32u}) {
        EXPECT_THROW(aes.encrypt(Bytes(n)), std::invalid_argument) << n << "-byte block";
        EXPECT_THROW(aes.decrypt(Bytes(n)), std::invalid_argument) << n << "-byte block";
    }
    // A length that is not a whole number of blocks is a cipher_error. Input and output of
    // different sizes are an invalid_argument instead.
    Bytes in(20), out(20);
    EXPECT_THROW(aes.encrypt_blocks(in, out), cipher_error);
    Bytes one(16), two(32);
    EXPECT_THROW(aes.encrypt_blocks(one, two), std::invalid_argument);
    // A shifted overlap would read blocks already overwritten.
    Bytes shared(48);
    EXPECT_THROW(aes.decrypt_blocks(CBuf(shared).first(32), Buf(shared).subspan(16)),
                 std::invalid_argument);
}

// IEEE Std 1619 XTS-AES-256 vectors 10 to 14 (inputs in xts_vectors.hpp). The cipher texts are held
// as their SHA-256 digests, taken from OpenSSL's XTS (a validated IEEE 1619 implementation), so
// that the Windows build, which has no OpenSSL, checks its cipher against the same values;
// openssl/aes_reference_test.cpp compares with OpenSSL itself on Linux.
TEST(XtsAesTest, Ieee1619Vectors10To14) {
    const Bytes key = test::ieee1619_key();
    const char* digests[] = {
        "e97e974fa393af794f7a4684395814cf820de60a01eaec677d87b452e316b364",
        "def4fad29e95dfe1a24b1ad4620f86d7be094cced5b19e0b121aa82d9e6baf98",
        "8bf44861a081dd660d91ce615b5cdfb4d5df9d72c3025c12e67cc0ae097fa5d5",
        "c706140a11affda7402234f5e6331eacbfeb687d8e80d83962691823bb3636f0",
        "afba71abc4e95b186d89a63a5437c1bafcfd1a18ca273970c534aba4f8d05282",
    };
    const Bytes plain = test::ieee1619_plain();
    // ff_bytes from 1 to 5 selects vectors 10 to 14 and the digest at index ff_bytes - 1.
    for (int ff_bytes = 1; ff_bytes <= 5; ++ff_bytes) {
        const Bytes tweak = test::ieee1619_tweak(ff_bytes);
        const XTSAES xts(key, tweak);
        const Bytes cipher = xts.encrypt(plain);
        EXPECT_EQ(sha256_hex(cipher), digests[ff_bytes - 1]) << ff_bytes << " bytes of ff";
        EXPECT_EQ(xts.decrypt(cipher), plain) << ff_bytes << " bytes of ff";
    }
}

// Every unit length from 16 to 600 bytes, ciphertext stealing included: the cipher texts one
// after the other have the digest that OpenSSL's XTS gives for the same keys and data.
TEST(XtsAesTest, EveryLengthFrom16To600) {
    const Bytes key = random_bytes(64, 3);
    const Bytes tweak = random_bytes(16, 4);
    const Bytes data = random_bytes(600, 5);
    const XTSAES xts(key, tweak);
    Bytes all;
    // Covers 585 lengths. Each round trip is asserted on its own, and all cipher texts are joined
    // for one digest.
    for (std::size_t n = 16; n <= 600; ++n) {
        const CBuf unit = CBuf(data).first(n);
        const Bytes cipher = xts.encrypt(unit);
        ASSERT_EQ(xts.decrypt(cipher), Bytes(unit.begin(), unit.end())) << n << " bytes";
        all.insert(all.end(), cipher.begin(), cipher.end());
    }
    EXPECT_EQ(sha256_hex(all), "17a046ad8933a9d2c92ac1b67ad7da5145639e1dbab74262d55a026ec92ad6e3");
}

TEST(XtsAesTest, SixteenBytesIsOneBlockStepWithInitialTweak) {
    const Bytes key = random_bytes(64, 6);
    const Bytes tweak = random_bytes(16, 7);
    const Bytes plain = random_bytes(16, 8);
    // The tweak key is the second 32 bytes of the 64-byte key. It encrypts the tweak into the
    // first block's mask t0.
    const Block t0 = AES(CBuf(key).subspan(32)).encrypt(tweak);
    Block x;
    for (int i = 0; i < 16; ++i)
        x[i] = plain[i] ^ t0[i];
    // The data key is the first 32 bytes. For a single block, XTS is mask, encrypt, mask with t0.
    x = AES(CBuf(key).first(32)).encrypt(x);
    for (int i = 0; i < 16; ++i)
        x[i] ^= t0[i];
    EXPECT_EQ(XTSAES(key, tweak).encrypt(plain), block_bytes(x));
}

// With one full block and a tail, the output tail is the stolen head of the full block's own
// cipher text, and the unit deciphers back.
TEST(XtsAesTest, SeventeenAndThirtyOneBytesStealAndRoundTrip) {
    const XTSAES xts(random_bytes(64, 9), random_bytes(16, 10));
    const Bytes data = random_bytes(31, 11);
    // Encrypting only the first 16 bytes gives that block's cipher text under t0, which stealing
    // then moves to the tail.
    const Bytes first_block = xts.encrypt(CBuf(data).first(16));
    for (std::size_t n : {17u, 31u}) {
        const CBuf unit = CBuf(data).first(n);
        const Bytes out = xts.encrypt(unit);
        ASSERT_EQ(out.size(), n);
        EXPECT_EQ(Bytes(out.begin() + 16, out.end()),
                  Bytes(first_block.begin(), first_block.begin() + (n - 16)))
            << n << " bytes";
        // The first output block changes because it now enciphers the tail joined with stolen
        // bytes.
        EXPECT_NE(Bytes(out.begin(), out.begin() + 16), first_block) << n << " bytes";
        EXPECT_EQ(xts.decrypt(out), Bytes(unit.begin(), unit.end())) << n << " bytes";
    }
}

TEST(XtsAesTest, EqualDataAndTweakKeysWork) {
    const Bytes half = random_bytes(32, 12);
    // A 64-byte key made of two equal halves must be accepted, and its first block must match the
    // hand-built one from a single AES object.
    Bytes key = half;
    key.insert(key.end(), half.begin(), half.end());
    const Bytes tweak = random_bytes(16, 13);
    const XTSAES xts(key, tweak);

    const AES aes(half);
    const Block t0 = aes.encrypt(tweak);
    const Bytes plain = random_bytes(4096, 14);
    Block x;
    for (int i = 0; i < 16; ++i)
        x[i] = plain[i] ^ t0[i];
    x = aes.encrypt(x);
    for (int i = 0; i < 16; ++i)
        x[i] ^= t0[i];

    const Bytes out = xts.encrypt(plain);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 16), block_bytes(x));
    EXPECT_EQ(xts.decrypt(out), plain);
}

TEST(XtsAesTest, CallsAreIndependentAndInPlaceMatches) {
    const XTSAES xts(random_bytes(64, 15), random_bytes(16, 16));
    const Bytes plain = random_bytes(4096 + 5, 17);
    const Bytes first = xts.encrypt(plain);
    // A call of another length in between must not change the next result, so no tweak state
    // carries over between calls.
    xts.encrypt(random_bytes(100, 18));
    EXPECT_EQ(xts.encrypt(plain), first);
    Bytes buf = plain;
    // Encrypting and decrypting in place must give the same bytes as the copying forms.
    xts.encrypt(buf, buf);
    EXPECT_EQ(buf, first);
    xts.decrypt(buf, buf);
    EXPECT_EQ(buf, plain);
}

TEST(XtsAesTest, WrongSizesAreErrors) {
    const Bytes tweak(16);
    // XTSAES needs exactly 64 key bytes, so 32 is refused like the others.
    for (std::size_t n : {0u, 32u, 63u, 65u})
        EXPECT_THROW(XTSAES(Bytes(n), tweak), std::invalid_argument) << n << "-byte key";
    for (std::size_t n : {0u, 15u, 17u})
        EXPECT_THROW(XTSAES(random_bytes(64, 19), Bytes(n)), std::invalid_argument)
            << n << "-byte tweak";
    const XTSAES xts(random_bytes(64, 20), tweak);
    // Lengths below one block are refused, since stealing needs at least one whole block.
    for (std::size_t n : {0u, 1u, 15u}) {
        EXPECT_THROW(xts.encrypt(Bytes(n)), std::invalid_argument) << n << " bytes";
        EXPECT_THROW(xts.decrypt(Bytes(n)), std::invalid_argument) << n << " bytes";
    }
    // The output buffer must be as long as the input.
    Bytes in(32), out(31);
    EXPECT_THROW(xts.encrypt(in, out), std::invalid_argument);
}

}  // namespace
}  // namespace ssd
