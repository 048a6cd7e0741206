/*
 * Checks the core value and text helpers with no device involved: 128-bit Integer printing and
 * narrowing, Record key order and copying, UTF-8 checks in strict, lossy and yes-or-no forms, and
 * little-endian access that refuses to reach past a buffer. Each test builds its input in place
 * and compares against literal results.
 */
#include <gtest/gtest.h>

#include "core/text.hpp"
#include "core/value.hpp"

namespace ssd {
namespace {

TEST(Integer, FullRangeDecimal) {
    EXPECT_EQ(Integer(0).to_string(), "0");
    EXPECT_EQ(Integer(-2).to_string(), "-2");
    EXPECT_EQ(Integer(INT64_MIN).to_string(), "-9223372036854775808");
    // from_halves takes the low half first: (0, 1) is 2^64, one past the largest unsigned 64-bit
    // value, and to_i64 gives nullopt for it.
    EXPECT_EQ(Integer::from_halves(~0ull, ~0ull).to_string(),
              "340282366920938463463374607431768211455");
    EXPECT_EQ(Integer::from_halves(0, 1).to_string(), "18446744073709551616");
    EXPECT_EQ(Integer(INT64_MIN).to_i64(), INT64_MIN);
    EXPECT_EQ(Integer::from_halves(0, 1).to_i64(), std::nullopt);
    EXPECT_LT(Integer(-5), Integer(-4));
    // A signed and an unsigned Integer compare by value, so -1 sorts below 0.
    EXPECT_LT(Integer(-1), Integer(0u));
}

TEST(Record, KeepsInsertionOrderAndReplacesInPlace) {
    Record r;
    r.set(std::string("b"), 1).set(Integer(0), "x").set(std::string("a"), 2);
    // Setting an existing key replaces its value where it stands: "b" stays first, now holding 3.
    r.set(std::string("b"), 3);
    std::vector<Key> keys;
    for (const auto& e : r)
        keys.push_back(e.first);
    EXPECT_EQ(keys, (std::vector<Key>{std::string("b"), Integer(0), std::string("a")}));
    EXPECT_EQ(r.at(std::string("b")), Value(3));
    EXPECT_THROW(r.at(std::string("zz")), std::out_of_range);
    Record copy = r;
    copy.set(std::string("a"), 9);  // copy-on-write leaves the original alone
    EXPECT_EQ(r.at(std::string("a")), Value(2));
}

// Long texts are checked eight ASCII bytes at a time: a bad byte or a multi-byte character at
// any place in or after such a run is still found.
TEST(TextRules, BadBytesAndCharactersAnywhereInLongRuns) {
    // 21 bytes make two full runs of eight plus a tail of five, so the bad byte is tried inside
    // each run and in the tail.
    for (std::size_t at = 0; at < 21; ++at) {
        SCOPED_TRACE(at);
        Bytes text(21, 'x');
        Bytes bad = text;
        bad[at] = 0x80;  // a lone continuation byte
        EXPECT_TRUE(utf8_valid(text));
        EXPECT_FALSE(utf8_valid(bad));
        try {
            utf8_strict(bad);
            ADD_FAILURE() << "no error";
        } catch (const decode_error& e) {
            EXPECT_NE(std::string(e.what()).find("0x80 at position " + std::to_string(at)),
                      std::string::npos)
                << e.what();
        }
        // The lossy form drops the bad byte, leaving 20 of the 21.
        EXPECT_EQ(utf8_lossy(bad), std::string(20, 'x'));

        Bytes wide = text;  // é spread over bytes at and at+1
        wide[at] = 0xC3;
        if (at + 1 < wide.size()) {
            wide[at + 1] = 0xA9;
            EXPECT_TRUE(utf8_valid(wide));
            EXPECT_EQ(utf8_strict(wide), std::string(wide.begin(), wide.end()));
        } else {
            EXPECT_FALSE(utf8_valid(wide));  // cut short at the end
            EXPECT_EQ(utf8_lossy(wide), std::string(20, 'x'));
        }
    }
}

TEST(TextRules, StrictLossyAndSwapped) {
    const Bytes good = {'a', 0xC3, 0xA9, 'b'};
    const Bytes bad = {'a', 0xFF, 'b', 0xC3};
    EXPECT_EQ(utf8_strict(good),
              "a\xC3\xA9"
              "b");
    EXPECT_THROW(utf8_strict(bad), decode_error);
    EXPECT_EQ(utf8_lossy(bad), "ab");
    const Bytes overlong = {0xC0, 0xAF, 0xED, 0xA0, 0x80};  // overlong '/', a surrogate
    EXPECT_FALSE(utf8_valid(overlong));
    // Bytes are swapped in pairs, and an odd last byte stays where it is.
    EXPECT_EQ(byte_swapped(Bytes{'B', 'A', 'D', 'C', 'E'}), (Bytes{'A', 'B', 'C', 'D', 'E'}));
    const Bytes field = {' ', 'S', 'N', '\t', 0, 'x'};
    // The field is cut at its first NUL, dropping the x after it, then the leading space and
    // trailing tab are stripped.
    const CBuf t = strip_ascii_space(until_nul(field));
    EXPECT_EQ(std::string(t.begin(), t.end()), "SN");
}

TEST(Bytes, CheckedAccessRefusesReachingPastTheBuffer) {
    Bytes b(8, 0);
    put_le<std::uint32_t>(b, 4, 0x11223344);
    EXPECT_EQ(get_le<std::uint32_t>(b, 4), 0x11223344u);
    EXPECT_THROW(get_le<std::uint32_t>(b, 5), bounds_error);
    // An offset near SIZE_MAX, where offset plus size would wrap around, is still refused.
    EXPECT_THROW(get_le<std::uint64_t>(b, SIZE_MAX - 2), bounds_error);
    EXPECT_THROW(slice(b, 4, 5), bounds_error);
    // A zero-length slice at the very end of the buffer is allowed.
    EXPECT_EQ(slice(b, 8, 0).size(), 0u);
}

}  // namespace
}  // namespace ssd
