/*
 * Tests pad, which adds blanks by counting UTF-8 characters, and encrypt_data and decrypt_data,
 * which apply AES-256 to each 16-byte block on its own. It checks the string, byte, Secret key and
 * in-place forms against the FIPS-197 vector and per-block AES. Wrong data or key lengths throw,
 * and a failed in-place call leaves the buffer unchanged.
 */
#include "disk_utils/data_cipher.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/bytes.hpp"

namespace ssd {
namespace {

using test::from_hex;
using test::random_bytes;

// FIPS-197 Appendix C.3, AES-256.
const Bytes cipher_fips_key =
    from_hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
const Bytes cipher_fips_plain = from_hex("00112233445566778899aabbccddeeff");
const Bytes cipher_fips_cipher = from_hex("8ea2b7ca516745bfeafc49904b496089");

// The blank count is 16 minus the character count mod 16. For example 0 gives 16, 15 gives 1, 16
// gives 16 and 17 gives 15.
TEST(PadTest, AddsOneToSixteenBlanksCountedInCharacters) {
    struct Case {
        std::string text;
        std::size_t blanks;
    };
    const std::string e_acute = "\xc3\xa9";        // 2 bytes, 1 character
    const std::string emoji = "\xf0\x9f\x98\x80";  // 4 bytes, 1 character
    std::string fifteen_e_acute;
    for (int i = 0; i < 15; ++i)
        fifteen_e_acute += e_acute;
    // Fifteen two-byte characters take 1 blank despite 30 bytes. The emoji case is 16 characters,
    // so it takes 16 blanks.
    const Case cases[] = {
        {"", 16},
        {std::string(15, 'a'), 1},
        {std::string(16, 'a'), 16},
        {std::string(17, 'a'), 15},
        {std::string(32, 'a'), 16},
        {fifteen_e_acute, 1},                       // 30 bytes
        {"ab" + emoji + std::string(13, 'c'), 16},  // 16 characters, 19 bytes
    };
    for (const auto& c : cases) {
        const std::string padded = pad(c.text);
        EXPECT_EQ(padded, c.text + std::string(c.blanks, ' ')) << c.text.size() << "-byte text";
        // pad_in_place must give the same string as pad.
        std::string in_place = c.text;
        pad_in_place(in_place);
        EXPECT_EQ(in_place, padded) << c.text.size() << "-byte text";
    }
}

TEST(PadTest, InvalidUtf8IsRefused) {
    // The byte 0xFF is never valid UTF-8, and a lone 0xC3 is a lead byte with no continuation.
    EXPECT_THROW(pad("ab\xff"), std::invalid_argument);
    EXPECT_THROW(pad("\xc3"), std::invalid_argument);
    std::string text = "ab\xff";
    EXPECT_THROW(pad_in_place(text), std::invalid_argument);
}

TEST(DataCipherTest, Fips197AppendixC3BothWays) {
    const std::string text(cipher_fips_plain.begin(), cipher_fips_plain.end());
    // Raw key bytes and a Secret must give the same result.
    const Secret key{cipher_fips_key};
    EXPECT_EQ(encrypt_data(text, cipher_fips_key), cipher_fips_cipher);
    EXPECT_EQ(encrypt_data(text, key), cipher_fips_cipher);
    EXPECT_EQ(encrypt_data(CBuf(cipher_fips_plain), key), cipher_fips_cipher);
    EXPECT_EQ(decrypt_data(cipher_fips_cipher, cipher_fips_key), cipher_fips_plain);
    EXPECT_EQ(decrypt_data(cipher_fips_cipher, key), cipher_fips_plain);
    Bytes buf = cipher_fips_cipher;
    decrypt_data_in_place(buf, key);
    EXPECT_EQ(buf, cipher_fips_plain);
    encrypt_data_in_place(buf, key);
    EXPECT_EQ(buf, cipher_fips_cipher);
}

TEST(DataCipherTest, EqualPlainBlocksGiveEqualCipherBlocks) {
    const Bytes key = random_bytes(32, 1);
    // Two equal plain blocks give equal cipher blocks, which shows that no chaining carries from
    // one block into the next.
    const Bytes out = encrypt_data(std::string(16, 'x') + std::string(16, 'x'), key);
    ASSERT_EQ(out.size(), 32u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 16), Bytes(out.begin() + 16, out.end()));
    EXPECT_NE(Bytes(out.begin(), out.begin() + 16), Bytes(16, 'x'));
}

// Large inputs go through in pieces; every block must still be its own AES block.
TEST(DataCipherTest, LargeDataMatchesBlockByBlockAes) {
    const Bytes key = random_bytes(32, 2);
    // About 200 KiB plus three blocks, each block checked against a separate AES decryption.
    const Bytes cipher = random_bytes(200 * 1024 + 48, 3);
    const Bytes plain = decrypt_data(cipher, key);
    ASSERT_EQ(plain.size(), cipher.size());
    const AES aes(key);
    for (std::size_t off = 0; off < cipher.size(); off += 16) {
        const Block b = aes.decrypt(CBuf(cipher).subspan(off, 16));
        ASSERT_EQ(Bytes(b.begin(), b.end()), Bytes(plain.begin() + off, plain.begin() + off + 16))
            << "block at " << off;
    }
    Bytes buf = cipher;
    decrypt_data_in_place(buf, key);
    EXPECT_EQ(buf, plain);
    EXPECT_EQ(encrypt_data(CBuf(plain), key), cipher);
    encrypt_data_in_place(buf, key);
    EXPECT_EQ(buf, cipher);
}

TEST(DataCipherTest, PaddedTextRoundTripsWithBlanksKept) {
    const Bytes key = random_bytes(32, 4);
    const std::string text = pad(R"({"a": 1})");
    const Bytes plain = decrypt_data(encrypt_data(text, key), key);
    EXPECT_EQ(std::string(plain.begin(), plain.end()), text);
}

TEST(DataCipherTest, LengthNotMultipleOf16FailsAndReturnsNothing) {
    const Bytes key = random_bytes(32, 5);
    // A 20-byte input is a cipher_error, and the in-place forms leave the buffer untouched.
    EXPECT_THROW(decrypt_data(Bytes(20), key), cipher_error);
    EXPECT_THROW(encrypt_data(Bytes(20), key), cipher_error);
    const Bytes original = random_bytes(20, 6);
    Bytes buf = original;
    EXPECT_THROW(decrypt_data_in_place(buf, key), cipher_error);
    EXPECT_EQ(buf, original);
    EXPECT_THROW(encrypt_data_in_place(buf, key), cipher_error);
    EXPECT_EQ(buf, original);
    // Characters and bytes differ for non-ASCII text: its padded form need not fit the blocks.
    std::string text;
    for (int i = 0; i < 15; ++i)
        text += "\xc3\xa9";
    // Fifteen two-byte characters pad with 1 blank to 31 bytes, which is not a whole number of
    // blocks.
    EXPECT_THROW(encrypt_data(pad(text), key), cipher_error);
}

TEST(DataCipherTest, KeyOfWrongLengthIsError) {
    // A wrong key length throws invalid_argument, unlike a wrong data length, which throws
    // cipher_error.
    EXPECT_THROW(decrypt_data(Bytes(16), Bytes(16)), std::invalid_argument);
    EXPECT_THROW(encrypt_data(std::string(16, 'a'), Secret(Bytes(31))), std::invalid_argument);
}

}  // namespace
}  // namespace ssd
