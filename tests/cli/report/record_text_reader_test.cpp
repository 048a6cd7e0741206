/*
 * Checks read_record_text against record_text. Values the writer produces must read back equal.
 * Hand-written texts in forms the writer never emits must still read to the expected value.
 * Malformed texts must raise record_text_error, whose message gives the reason and, in most cases,
 * a byte offset. Each test walks a table of cases, so adding a case means adding a row, and the
 * case label or text is streamed into any failure message.
 */
#include "cli/report/record_text_reader.hpp"

#include <gtest/gtest.h>

#include "cli/report/record_text.hpp"

namespace ssd {
namespace {

// Wraps the characters of s, one byte each, as a byte-string value, for cases that must come out
// as bytearray(b'...').
Value bytes(std::string_view s) {
    return ByteString{Bytes(s.begin(), s.end())};
}

// A byte string holding each byte value from 0 to 255 once, in order, so one round trip meets
// every escape the byte-string writer can pick.
Value all_bytes() {
    Bytes b;
    for (int i = 0; i < 256; ++i)
        b.push_back(static_cast<std::uint8_t>(i));
    return ByteString{b};
}

// Every kind of value the writer produces comes back unchanged.
TEST(RecordTextReader, ReadsBackWhatTheWriterWrites) {
    // Integer keys nesting down to lists of integers, the shape of a bad block table.
    const Record bbt{{Integer(0), Record{{Integer(0), List{12, 40}}}},
                     {Integer(1), Record{{Integer(1), List{7}}}}};
    // The rows cover both quote choices, integers at the 128-bit bound in both signs, control and
    // non-ASCII characters, keys of both kinds including the empty text, and empty containers at
    // every level.
    const std::vector<std::pair<const char*, Value>> cases = {
        {"pec record", Record{{std::string("pec"), List{3, 5, 4}}}},
        {"empty record", Record{}},
        {"bad block table", bbt},
        {"nested empties", Record{{std::string("a"), Record{}}, {std::string("b"), List{List{}}}}},
        {"negative", -2},
        {"2^128-1", Integer::from_halves(~0ull, ~0ull)},
        {"minus 2^128+1",
         Integer::from_sign_magnitude(true, Integer::from_halves(~0ull, ~0ull).magnitude())},
        {"int64 min", Integer(INT64_MIN)},
        {"it's", "it's"},
        {"a\"b", "a\"b"},
        {"both quotes and backslashes", "it's \"x\" \\ \\'"},
        {"controls", std::string("\t\n\r\x7f\x1b\0", 6)},
        {"printable and escaped above ASCII",
         "\u00e9\U0001F600\u200b\ue000\u00a0\u0085\u2028\U000f0000\xcd\xb8"},
        {"integer and text keys",
         Record{{std::string("it's"), 1}, {Integer(-3), "x"}, {std::string(""), 2}}},
        {"byte string with a single quote", bytes("'")},
        {"byte string with both quotes", bytes("'\"")},
        {"all 256 bytes", all_bytes()},
        {"empty byte string", bytes("")},
        {"mixed list", List{1, "t", bytes("z"), Record{}, List{}}},
    };
    // The text comes from the writer, so a failure can lie on either side; printing the text shows
    // which side it is.
    for (const auto& [what, value] : cases) {
        const std::string text = record_text(value);
        EXPECT_EQ(read_record_text(text), value) << what << ": " << text;
    }
}

TEST(RecordTextReader, EscapesNameCodePointsAndBlanksMayStandBetweenParts) {
    // The repeated-key row fixes the merge rule: 'a' keeps first place and takes the later value
    // 3, so the record has two entries, not three. '-0' reads as the integer 0.
    const std::vector<std::tuple<const char*, std::string, Value>> cases = {
        {"\\x above 0x7f is a character", "'\\xe9'", "\u00e9"},
        {"\\u and \\U", "'\\u6f22\\U0001f600'", "\u6f22\U0001F600"},
        {"upper-case hex digits", "'\\xE9'", "\u00e9"},
        {"escaped double quote in single quotes", "'a\\\"b'", "a\"b"},
        {"byte string \\x is a byte", "bytearray(b'\\xe9')", bytes("\xe9")},
        {"blanks", " { 'a' :\t[ 1 ,2 ] ,\n0 : 'b' } ",
         Record{{std::string("a"), List{1, 2}}, {Integer(0), "b"}}},
        {"a repeated key keeps its place and takes the later value", "{'a': 1, 'b': 2, 'a': 3}",
         Record{{std::string("a"), 3}, {std::string("b"), 2}}},
        {"minus zero is zero", "-0", 0},
    };
    for (const auto& [what, text, value] : cases)
        EXPECT_EQ(read_record_text(text), value) << what;
}

// Each row pairs a text with a piece of the expected message; find is used instead of equality, so
// the message may say more around that piece.
TEST(RecordTextReader, RefusesWhatIsNoRecordTextAndSaysWhere) {
    // Offsets count bytes from the start of the text. For example, in {'a' 1} offset 5 is the 1
    // where ':' was due. The long integer is 2^128, one past the largest magnitude. The 65
    // brackets are one level past the limit of 64.
    const std::vector<std::tuple<std::string, std::string>> cases = {
        {"", "missing value at offset 0"},
        {"{", "a record key must be a text or an integer at offset 1"},
        {"{'a' 1}", "expected ':' at offset 5"},
        {"{'a': 1,}", "a record key must be a text or an integer at offset 8"},
        {"[1 2]", "expected ',' or ']' at offset 3"},
        {"{[1]: 2}", "a record key must be a text or an integer at offset 1"},
        {"'abc", "unterminated text"},
        {"'a\\", "unterminated text"},
        {"'\\q'", "unknown escape at offset 2"},
        {"'\\x4'", "expected a hexadecimal digit at offset 4"},
        {"'\\ud800'", "escape names no character at offset 3"},
        {"'\\U00110000'", "escape names no character"},
        {"340282366920938463463374607431768211456", "integer of more than 128 bits"},
        {"-", "expected a digit at offset 1"},
        {"1 2", "text after the value at offset 2"},
        {"True", "unexpected character at offset 0"},
        {"bytearray(b'\\u0041')", "unknown escape"},
        {"bytearray(b'\xc3\xa9')", "a byte string holds only ASCII characters"},
        {"bytearray(b'a'", "expected ')'"},
        {"bytearray(bx)", "expected a quote"},
        {std::string(65, '[') + std::string(65, ']'), "nested deeper than 64 levels"},
    };
    for (const auto& [text, message] : cases) {
        // Reaching ADD_FAILURE means the text was accepted. An exception of any other type escapes
        // the loop and fails the test.
        try {
            read_record_text(text);
            ADD_FAILURE() << "read: " << text;
        } catch (const record_text_error& e) {
            EXPECT_NE(std::string(e.what()).find(message), std::string::npos)
                << text << " -> " << e.what();
        }
    }
    // The deepest nesting allowed still reads.
    EXPECT_NO_THROW(read_record_text(std::string(64, '[') + std::string(64, ']')));
}

}  // namespace
}  // namespace ssd
