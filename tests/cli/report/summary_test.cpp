/*
 * Tests summary_lines and print_summary, which turn the smart and panic section records into the
 * lines printed after an analysis. Those lines give a P/E count padded to a fixed field, the grown
 * bad block count, a fatal-error verdict and a closing note. summary_lines takes pointers to the
 * two records, and a null pointer means that section has no record. print_summary takes them from
 * a ReportDocument, whose section_record is null for a section set by message. Without usable
 * SMART values, summary_error is raised and nothing is printed.
 */
#include "cli/report/summary.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace ssd {
namespace {

// A smart section record with standard smart left empty and the given value as internal smart.
Record smart_with(Value internal) {
    return Record{{std::string("type"), "NVME"},
                  {std::string("standard smart"), Record{}},
                  {std::string("internal smart"), std::move(internal)}};
}

// Internal SMART holding just the two values the summary reads, under the exact key spellings it
// uses.
Record internal(Integer pec, Integer grown) {
    return Record{{std::string("Average PEC"), pec}, {std::string("Grown bad block count"), grown}};
}

const Record no_panic{};
// The P/E count field is 27 characters wide: 'unknown' (7) plus 20 blanks, '123' plus 24, '7' plus
// 26. A single blank then precedes the grown count.
const std::string pe_unknown =
    "P/E Count: unknown" + std::string(20, ' ') + " Grown Bad Block Count: 0";

TEST(Summary, Lines) {
    const Record smart = smart_with(internal(123, 4));
    const std::vector<std::string> expected = {
        "P/E Count: 123" + std::string(24, ' ') + " Grown Bad Block Count: 4",
        "Fatal Error: no",
        "",
        "The data has saved in \"analysis\" folder",
        "",
    };
    EXPECT_EQ(summary_lines(&smart, &no_panic), expected);
}

// A missing or empty internal smart record makes the P/E count unknown instead of raising, and the
// grown count then shows 0.
TEST(Summary, WearValues) {
    const Record no_internal{{std::string("standard smart"), Record{}}};
    const Record empty_internal = smart_with(Record{});
    EXPECT_EQ(summary_lines(&no_internal, &no_panic)[0], pe_unknown);
    EXPECT_EQ(summary_lines(&empty_internal, &no_panic)[0], pe_unknown);

    // A count longer than the field is written in full, never cut.
    const Record huge = smart_with(internal(Integer::from_halves(~0ull, ~0ull), 0));
    EXPECT_EQ(summary_lines(&huge, &no_panic)[0],
              "P/E Count: 340282366920938463463374607431768211455 Grown Bad Block Count: 0");
}

// The verdict is yes only for a non-empty panic text. An empty text or no panic key gives no, and
// a null panic record gives unknown.
TEST(Summary, FatalError) {
    const Record smart = smart_with(internal(1, 0));
    const Record panic{{std::string("panic"), "assert at 0x1234"}};
    const Record empty_text{{std::string("panic"), ""}};
    EXPECT_EQ(summary_lines(&smart, &panic)[1], "Fatal Error: yes");
    EXPECT_EQ(summary_lines(&smart, &no_panic)[1], "Fatal Error: no");
    EXPECT_EQ(summary_lines(&smart, &empty_text)[1], "Fatal Error: no");
    EXPECT_EQ(summary_lines(&smart, nullptr)[1], "Fatal Error: unknown");
}

// Raises with no smart record, with Average PEC missing from a present internal record, or with
// Average PEC given as a text, even one of digits. A wholly missing internal record, by contrast,
// prints unknown.
TEST(Summary, NoSummaryWithoutSmartValues) {
    EXPECT_THROW(summary_lines(nullptr, &no_panic), summary_error);
    const Record without_pec = smart_with(Record{{std::string("Grown bad block count"), 1}});
    EXPECT_THROW(summary_lines(&without_pec, &no_panic), summary_error);
    const Record text_pec = smart_with(
        Record{{std::string("Average PEC"), "5"}, {std::string("Grown bad block count"), 1}});
    EXPECT_THROW(summary_lines(&text_pec, &no_panic), summary_error);
}

// A console over string streams, so printed lines can be compared, and a document for version
// 0.0.1 and serial SN1.
struct PrintedSummary : ::testing::Test {
    std::istringstream in;
    std::ostringstream out, err;
    Console console{in, out, err, false};
    ReportDocument doc{"0.0.1", "SN1"};
};

TEST_F(PrintedSummary, FromTheSectionRecords) {
    doc.set_section("smart", smart_with(internal(7, 2)));
    doc.set_section("panic", Record{{std::string("panic"), "boom"}});
    print_summary(console, doc);
    // Each summary line is printed with a line feed, the empty ones included.
    EXPECT_EQ(out.str(), "P/E Count: 7" + std::string(26, ' ') +
                             " Grown Bad Block Count: 2\nFatal Error: yes\n\n"
                             "The data has saved in \"analysis\" folder\n\n");
}

TEST_F(PrintedSummary, FailedPanicStepIsUnknown) {
    doc.set_section("smart", smart_with(internal(7, 2)));
    // A section set by message has no record, so the summary sees a null panic record and prints
    // unknown.
    doc.set_section_message("panic", -1, "Read panic log failed(disk not found)!");
    print_summary(console, doc);
    EXPECT_NE(out.str().find("\nFatal Error: unknown\n"), std::string::npos) << out.str();
}

TEST_F(PrintedSummary, FailedSmartStepPrintsNothing) {
    doc.set_section("smart", smart_with(internal(7, 2)));  // replaced below
    // Setting a message under the same name replaces the record, so section_record("smart")
    // becomes null.
    doc.set_section_message("smart", -1, "Read SMART information failed(disk not found)!");
    doc.set_section("panic", Record{});
    // The error comes before any line is written, so nothing is printed.
    EXPECT_THROW(print_summary(console, doc), summary_error);
    EXPECT_EQ(out.str(), "");
}

// A section set by record is stored as error 0 with info holding that record's record_text. A
// section set by message holds the given code and the message as info. Entries follow version and
// serial number in the order the calls were made, and only record sections give a section_record.
TEST(ReportDocumentTest, SectionEntriesAndRecords) {
    ReportDocument doc("0.0.1", "SN1");
    const Record pec{{std::string("pec"), List{3, 5, 4}}};
    doc.set_section("pec", pec);
    doc.set_section_message("vpd", 0, "Read VPD info NOT support!");
    const Record expected{
        {std::string("version"), "0.0.1"},
        {std::string("serial number"), "SN1"},
        {std::string("pec"),
         Record{{std::string("error"), 0}, {std::string("info"), "{'pec': [3, 5, 4]}"}}},
        {std::string("vpd"),
         Record{{std::string("error"), 0}, {std::string("info"), "Read VPD info NOT support!"}}},
    };
    EXPECT_EQ(doc.document(), expected);
    ASSERT_NE(doc.section_record("pec"), nullptr);
    EXPECT_EQ(*doc.section_record("pec"), pec);
    EXPECT_EQ(doc.section_record("vpd"), nullptr);
    EXPECT_EQ(doc.section_record("smart"), nullptr);
}

}  // namespace
}  // namespace ssd
