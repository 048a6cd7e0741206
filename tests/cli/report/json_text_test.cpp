#include "cli/report/json_text.hpp"

#include <gtest/gtest.h>

#include "cli/report/record_text.hpp"

namespace ssd {
namespace {

// Builds a section entry: an error code with an info text.
Record entry(int error, std::string info) {
    return Record{{std::string("error"), error}, {std::string("info"), std::move(info)}};
}

TEST(JsonText, SectionEntries) {
    const Record pec{{std::string("pec"), List{3, 5, 4}}};
    // A section's info is the record_text of its record, carried inside JSON as an ordinary
    // string.
    EXPECT_EQ(json_text(entry(0, record_text(pec))),
              "{\"error\": 0, \"info\": \"{'pec': [3, 5, 4]}\"}");
    EXPECT_EQ(json_text(entry(-1, "Read PEC table failed(disk not found)!")),
              "{\"error\": -1, \"info\": \"Read PEC table failed(disk not found)!\"}");
}

TEST(JsonText, DocumentShape) {
    // Keys keep their insertion order rather than being sorted, so "zz" comes out before "aa".
    const Record doc{{std::string("version"), "0.0.1"},
                     {std::string("serial number"), "SN1"},
                     {std::string("zz"), entry(0, "{}")},
                     {std::string("aa"), Record{}}};
    EXPECT_EQ(json_text(doc),
              "{\"version\": \"0.0.1\", \"serial number\": \"SN1\", "
              "\"zz\": {\"error\": 0, \"info\": \"{}\"}, \"aa\": {}}");
    // from_halves(0, 1) puts 1 in the upper 64-bit half, giving 2^64 = 18446744073709551616, one
    // past the uint64 range, which still prints exactly.
    EXPECT_EQ(json_text(Integer::from_halves(0, 1)), "18446744073709551616");
    EXPECT_EQ(json_text(Integer(INT64_MIN)), "-9223372036854775808");
}

TEST(JsonText, TextEscapes) {
    struct Case {
        const char* what;
        std::string text;
        std::string json;
    } cases[] = {
        {"quotes of a record text", record_text("it's"), "\"\\\"it's\\\"\""},
        {"backslash of a record text", record_text("a\nb"), "\"'a\\\\nb'\""},
        {"named escapes", "\\\"\n\r\t\b\f", "\"\\\\\\\"\\n\\r\\t\\b\\f\""},
        {"other controls and DEL", std::string("\0\x01\x1f\x7f", 4),
         "\"\\u0000\\u0001\\u001f\\u007f\""},
        {"ASCII stands, slash included", " ~/'{}", "\" ~/'{}\""},
        {"Latin character", "\u00e9", "\"\\u00e9\""},
        {"record text of a Latin character", record_text("\u00e9"), "\"'\\u00e9'\""},
        {"BMP character, lowercase hex", "\ufeff\u200b", "\"\\ufeff\\u200b\""},
        {"surrogate pair beyond the BMP", "\U0001F600", "\"\\ud83d\\ude00\""},
        {"last code point", "\U0010FFFF", "\"\\udbff\\udfff\""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(json_text(c.text), c.json) << c.what;
}

// Long texts are scanned eight bytes at a time: a character that needs an escape is found at
// any place within or after such a run.
TEST(JsonText, EscapesAnywhereInLongRuns) {
    // Each special paired with its expected JSON form; space and "~" need no escape, so they check
    // that plain bytes at run boundaries are left as they are.
    const std::pair<std::string, std::string> specials[] = {
        {"\"", "\\\""}, {"\\", "\\\\"},        {"\x1f", "\\u001f"},        {"\x7f", "\\u007f"},
        {"\n", "\\n"},  {"\u00e9", "\\u00e9"}, {std::string(1, ' '), " "}, {"~", "~"},
    };
    // The special goes at every offset from 0 to 20 inside a 21-character filler, which covers
    // positions inside an eight-byte run, on its edges and in the tail after it.
    for (std::size_t at = 0; at <= 20; ++at)
        for (const auto& [special, escaped] : specials) {
            const std::string text = std::string(at, 'a') + special + std::string(20 - at, 'b');
            EXPECT_EQ(json_text(text),
                      "\"" + std::string(at, 'a') + escaped + std::string(20 - at, 'b') + "\"")
                << "at " << at << ", " << escaped;
        }
}

TEST(JsonText, OutputIsAscii) {
    const std::string out = json_text(Record{{std::string("\u00e9"), "\U0001F600\u6f22\x7f"}});
    for (char c : out)
        EXPECT_TRUE(c >= 0x20 && c < 0x7f) << static_cast<int>(static_cast<unsigned char>(c));
}

// Refused: a List value inside a record, byte strings, a non-text key, and text or keys that are
// not valid UTF-8.
TEST(JsonText, RefusesWhatTheDocumentCannotHold) {
    EXPECT_THROW(json_text(Record{{std::string("a"), List{1}}}), json_text_error);
    EXPECT_THROW(json_text(ByteString{Bytes{1}}), json_text_error);
    EXPECT_THROW(json_text(Record{{Integer(0), 1}}), json_text_error);
    EXPECT_THROW(json_text("a\xff"), json_text_error);
    EXPECT_THROW(json_text(Record{{std::string("bad\xc3"), 1}}), json_text_error);
}

}  // namespace
}  // namespace ssd
