/*
 * Fixes the exact text record_text writes for each kind of value. Records and lists keep insertion
 * order, with ', ' between entries and ': ' after keys. Integers are written in decimal up to 128
 * bits. Texts and byte strings are quoted with the escapes each row shows. Every test hands a
 * table of Case rows to check, which compares whole strings, so any change in spacing, quoting or
 * escaping fails a row.
 */
#include "cli/report/record_text.hpp"

#include <gtest/gtest.h>

namespace ssd {
namespace {

// Builds a list of integers from plain int literals, to keep the table rows short.
Value ints(std::initializer_list<int> values) {
    List l;
    for (int v : values)
        l.emplace_back(v);
    return l;
}

// Wraps the characters of s, one byte each, as a byte-string value.
Value bytes_value(std::string_view s) {
    return ByteString{Bytes(s.begin(), s.end())};
}

// One table row: a label shown on failure, the value given to record_text, and the exact text
// expected.
struct Case {
    const char* what;
    Value value;
    std::string text;
};

// Each row is compared on its own, so one wrong row does not hide the others.
void check(const std::vector<Case>& cases) {
    for (const Case& c : cases)
        EXPECT_EQ(record_text(c.value), c.text) << c.what;
}

// The quote rule as these rows show it: a text with only a single quote goes in double quotes, and
// one with only a double quote goes in single quotes. A line feed becomes \n and a zero byte \x00.
TEST(RecordText, ReferenceExamples) {
    const Record bbt{{Integer(0), Record{{Integer(0), ints({12, 40})}}},
                     {Integer(1), Record{{Integer(1), ints({7})}}}};
    check({
        {"pec record", Record{{std::string("pec"), ints({3, 5, 4})}}, "{'pec': [3, 5, 4]}"},
        {"empty record", Record{}, "{}"},
        {"bad block table", bbt, "{0: {0: [12, 40]}, 1: {1: [7]}}"},
        {"minus two", -2, "-2"},
        {"single quote only", "it's", "\"it's\""},
        {"double quote only", "a\"b", "'a\"b'"},
        {"line feed and zero", std::string("a\nb\0", 4), "'a\\nb\\x00'"},
        {"eight bytes", bytes_value(std::string_view("\x01\x02\x03\0\0\0\0\0", 8)),
         "bytearray(b'\\x01\\x02\\x03\\x00\\x00\\x00\\x00\\x00')"},
    });
}

TEST(RecordText, Structure) {
    const Record nested{{std::string("a"), Record{}},
                        {std::string("b"), List{}},
                        {std::string("c"), List{List{}, Record{}}}};
    // Keys are written the same way as values: it's takes double quotes, -3 stands bare, and the
    // empty text becomes ''.
    const Record keys{{std::string("it's"), 1}, {Integer(-3), "x"}, {std::string(""), 2}};
    check({
        {"nested empties", nested, "{'a': {}, 'b': [], 'c': [[], {}]}"},
        {"keys written as values", keys, "{\"it's\": 1, -3: 'x', '': 2}"},
        {"empty list", List{}, "[]"},
        {"list of mixed kinds", List{1, "t", bytes_value("z")}, "[1, 't', bytearray(b'z')]"},
        {"entries in insertion order",
         Record{{std::string("z"), 1}, {std::string("a"), 2}, {std::string("m"), 3}},
         "{'z': 1, 'a': 2, 'm': 3}"},
    });
}

// Bounds of the integer range. 2^64 needs the high half, from_halves(0, 1). Both halves all ones
// give 2^128-1. INT64_MIN has a magnitude that int64 cannot hold.
TEST(RecordText, Integers) {
    check({
        {"zero", 0, "0"},
        {"2^64", Integer::from_halves(0, 1), "18446744073709551616"},
        {"2^128-1", Integer::from_halves(~0ull, ~0ull), "340282366920938463463374607431768211455"},
        {"uint64 max", Integer(~0ull), "18446744073709551615"},
        {"int64 min", Integer(INT64_MIN), "-9223372036854775808"},
    });
}

// A text holding both quotes takes single quotes, and only the single quote is escaped, as \'. A
// backslash is doubled inside either kind of quote.
TEST(RecordText, TextQuotesAndEscapes) {
    check({
        {"both quotes: single quotes, ' escaped", "it's \"x\"", "'it\\'s \"x\"'"},
        {"backslash", "a\\b", "'a\\\\b'"},
        {"backslash inside double quotes", "it's\\", "\"it's\\\\\""},
        {"tab, carriage return, DEL, escape", "a\tb\rc\x7f\x1b", "'a\\tb\\rc\\x7f\\x1b'"},
        {"empty text", "", "''"},
        {"ASCII stands as itself", " ~/{}:,", "' ~/{}:,'"},
    });
}

TEST(RecordText, CharactersAboveAscii) {
    check({
        {"printable Latin", "\u00e9", "'\u00e9'"},
        {"printable emoji beyond the BMP", "\U0001F600", "'\U0001F600'"},
        {"printable CJK", "\u6f22", "'\u6f22'"},
        {"zero width space (Cf)", "\u200b", "'\\u200b'"},
        {"private use (Co)", "\ue000", "'\\ue000'"},
        {"no-break space (Zs)", "\u00a0", "'\\xa0'"},
        {"C1 control (Cc)", "\u0085", "'\\x85'"},
        {"line separator (Zl)", "\u2028", "'\\u2028'"},
        {"ideographic space (Zs)", "\u3000", "'\\u3000'"},
        {"unassigned (Cn)", "\xcd\xb8", "'\\u0378'"},
        {"private use beyond the BMP", "\U000f0000", "'\\U000f0000'"},
        {"format character beyond the BMP", "\U000e0001", "'\\U000e0001'"},
    });
}

// Bytes that do not form valid UTF-8 each become one \x escape, and reading resumes at the next
// byte. This holds for a truncated tail and an encoded surrogate too, and a valid character right
// after a bad byte still stands as itself.
TEST(RecordText, InvalidUtf8BytesAreEscapedOneByOne) {
    check({
        {"stray byte",
         "a\xff"
         "b",
         "'a\\xffb'"},
        {"truncated sequence at the end", "x\xc3", "'x\\xc3'"},
        {"encoded surrogate", "\xed\xa0\x80", "'\\xed\\xa0\\x80'"},
        {"valid character after a bad byte", "\x80\u00e9", "'\\x80\u00e9'"},
    });
}

// Bytes are written inside bytearray(b...). DEL, high bytes and the zero byte become \x escapes,
// tab, line feed and carriage return take \t, \n and \r, and printable ASCII such as blank and ~
// stands as itself.
TEST(RecordText, ByteStrings) {
    check({
        {"single quote: double quotes, still escaped", bytes_value("'"), "bytearray(b\"\\'\")"},
        {"double quote: single quotes", bytes_value("\""), "bytearray(b'\"')"},
        {"both quotes", bytes_value("'\""), "bytearray(b'\\'\"')"},
        {"backslash", bytes_value("\\"), "bytearray(b'\\\\')"},
        {"controls and high bytes", bytes_value(std::string_view("\x7f\x80\xff\t\n\r\0 ~", 9)),
         "bytearray(b'\\x7f\\x80\\xff\\t\\n\\r\\x00 ~')"},
        {"empty", bytes_value(""), "bytearray(b'')"},
    });
}

}  // namespace
}  // namespace ssd
