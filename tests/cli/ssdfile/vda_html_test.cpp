// ssdfile vda html: the report page, its pictures and the P/E table reader.
#include <gtest/gtest.h>

#include <fstream>

#include "cli/ssdfile/report_charts.hpp"
#include "cli/ssdfile/report_page.hpp"
#include "tests/cli/ssdfile/ssdfile_fixture.hpp"

namespace ssd {
namespace {

namespace fs = std::filesystem;

// Counts matches that may overlap, because each search restarts one character after the last hit
// rather than after its end: "aa" is counted twice in "aaa". An empty pattern matches at every
// position, so it counts text.size() + 1.
std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// The HTML of one section of the page, by its id.
std::string section_html(const std::string& page, const std::string& id) {
    // Only an opening tag written exactly as `<section id="ID">` is found. A missing section gives
    // an empty string, so every later find in the test fails instead of searching the whole page.
    const std::size_t from = page.find("<section id=\"" + id + "\">");
    if (from == std::string::npos) return "";
    // The slice runs up to, but not including, the first closing tag after the opening one. With
    // no closing tag, npos minus from exceeds the remaining length, and substr takes the rest of
    // the page.
    return page.substr(from, page.find("</section>", from) - from);
}

// Builds a bad-block table record in the shape the page reads: "factory" and "new" each map die to
// plane to block list, and "total" stays empty. Each tuple is (die, plane, blocks).
Record bad_blocks(std::initializer_list<std::tuple<int, int, List>> factory,
                  std::initializer_list<std::tuple<int, int, List>> grown) {
    // A generic lambda, so one body serves both initializer lists.
    auto table = [](auto rows) {
        Record t;
        for (const auto& [die, plane, blocks] : rows) {
            // Several rows may name the same die, so its plane record is copied out, extended and
            // stored back. Storing a fresh record instead would drop the planes of earlier rows.
            Record planes = t.contains(Integer(die)) ? t.at(Integer(die)).as_record() : Record{};
            planes.set(Integer(plane), blocks);
            t.set(Integer(die), planes);
        }
        return t;
    };
    return Record{{std::string("factory"), table(factory)},
                  {std::string("total"), Record{}},
                  {std::string("new"), table(grown)}};
}

// A worn NVMe drive's document in small: every section the page draws.
ReportDocument nvme_document(const std::string& serial, const std::string& model) {
    ReportDocument doc("0.0.1", serial);
    // This geometry of 2 dies of 2 planes is what gives the bad-block map its 4 plane groups.
    doc.set_section("info", Record{{std::string("model name"), model},
                                   {std::string("firmware version"), "N1FW0098"},
                                   {std::string("product version"), "P1.0.2"},
                                   {std::string("block number"), 64},
                                   {std::string("plane number"), 2},
                                   {std::string("total raw size"), 512},
                                   {std::string("board config"), "N1WMRN01"},
                                   {std::string("die number"), 2}});
    // The values are chosen to trip each health line: critical warning 4 is shown as
    // "reliability", spare 9 falls below its threshold of 10, and 87 percent used is a warning.
    doc.set_section(
        "smart",
        Record{
            {std::string("type"), "NVME"},
            {std::string("standard smart"), Record{{std::string("Critical warning"), 4},
                                                   {std::string("Available spare"), 9},
                                                   {std::string("Available spare threshold"), 10},
                                                   {std::string("Percentage used"), 87}}},
            {std::string("internal smart"), Record{{std::string("Average PEC"), 2675},
                                                   {std::string("Grown bad block count"), 3}}}});
    // Factory blocks 1, 2 and 30 and grown blocks 5, 7 and 8 give the 3 and 3 that the map's
    // caption counts. The four tuples cover all four (die, plane) pairs of the geometry.
    doc.set_section("bbt", bad_blocks({{0, 0, List{1}}, {1, 1, List{2, 30}}},
                                      {{0, 1, List{5}}, {1, 0, List{7, 8}}}));
    // Traced: min 2400, max 2950, average 10152 / 4 = 2538.
    doc.set_section("pec", Record{{std::string("pec"), List{2400, 2401, 2401, 2950}}});
    // Two events with distinct names give two marks on the timeline. The page labels each name
    // with how often it occurs, as in "Power on event (1)".
    doc.set_section("events", Record{{std::string("event"),
                                      List{Record{{std::string("id"), 84},
                                                  {std::string("time stamp"), 10},
                                                  {std::string("param0"), 1},
                                                  {std::string("param1"), 2},
                                                  {std::string("desc"), "Power on event"}},
                                           Record{{std::string("id"), 1},
                                                  {std::string("time stamp"), 99},
                                                  {std::string("param0"), 3},
                                                  {std::string("param1"), 4},
                                                  {std::string("desc"), "UECC event"}}}}});
    // Two lines of panic text, summarised on the page as "Panic log: 2 lines". A non-empty panic
    // log is also what the health list shows as "Fatal error: yes".
    doc.set_section("panic", Record{{std::string("panic"), "[001] cpu0: assert\n[002] halt\n"}});
    return doc;
}

// Tests that go through the command line. The page is written next to the report with its
// extension changed to .html, and its path is the only line printed.
class VdaHtml : public test::ReportFiles {
  protected:
    // On a failed run the EXPECTs record the failure and the test goes on; a missing page then
    // reads as an empty string.
    std::string page_of(const Record& document) {
        const fs::path report = write(document);
        const test::SsdfileRun r = test::run_ssdfile_args({"vda", "html", report.string()});
        EXPECT_EQ(r.status, 0) << r.err;
        const fs::path page = fs::path(report).replace_extension(".html");
        EXPECT_EQ(r.out, page.string() + "\n");
        std::ifstream in(page, std::ios::binary);
        // The extra parentheses keep the first argument from being parsed as a function
        // declaration. The braces make the end-of-stream iterator.
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }
};

TEST_F(VdaHtml, HostileTextsFromTheDriveRenderAsText) {
    // Carries every character HTML gives meaning to (angle brackets and both quotes), plus an
    // escape sequence that could drive a terminal.
    const std::string serial = "<script>alert(\"s\")</script>'\x1b[2J";
    ReportDocument doc = nvme_document(serial, "<img src=x onerror=alert(1)> \"M\" & 'Q'\x07");
    // This event has no id or parameters, so the page must also draw an event that holds only a
    // time stamp and a description.
    doc.set_section("events", Record{{std::string("event"),
                                      List{Record{{std::string("time stamp"), 1},
                                                  {std::string("desc"), "</svg><b>x</b>"}}}}});
    // Puts markup in a record key, not only in a value, and a right-to-left override in the value.
    doc.set_section("vpd", Record{{std::string("<i>key</i>"), "\u202eevil"}});
    // Built in process: such a serial names no file that every system can make.
    const std::string page = report_page(doc.document(), "report.vda");

    // Counting the literal opening tags proves that none survived as markup. The finds below then
    // prove each text is still present, with <, >, ", ' and & turned into entities and control
    // characters spelled out as backslash escapes.
    EXPECT_EQ(occurrences(page, "<script"), 0u);
    EXPECT_EQ(occurrences(page, "<img"), 0u);
    EXPECT_EQ(occurrences(page, "<b>"), 0u);
    EXPECT_EQ(occurrences(page, "<i>"), 0u);
    EXPECT_EQ(page.find('\x1b'), std::string::npos);
    EXPECT_EQ(page.find('\x07'), std::string::npos);
    EXPECT_EQ(page.find("\u202e"), std::string::npos);
    EXPECT_NE(page.find("&lt;script&gt;alert(&quot;s&quot;)&lt;/script&gt;&#39;\\x1b[2J"),
              std::string::npos);
    EXPECT_NE(page.find("&lt;img src=x onerror=alert(1)&gt; &quot;M&quot; &amp; &#39;Q&#39;\\x07"),
              std::string::npos);
    EXPECT_NE(page.find("&lt;/svg&gt;&lt;b&gt;x&lt;/b&gt;"), std::string::npos);
    EXPECT_NE(page.find("\\u202eevil"), std::string::npos);
    // The page may fetch nothing, whatever slipped through.
    EXPECT_NE(page.find("content=\"default-src 'none'; style-src 'unsafe-inline'\""),
              std::string::npos);
}

TEST_F(VdaHtml, EachSectionShowsItsFailureInPlace) {
    ReportDocument doc = nvme_document("SN", "M");
    // Error -1 with a message: the message is shown where the wear picture would be, followed by
    // the error code as a note.
    doc.set_section_message("pec", -1, "Read PEC table failed(disk not found)!");
    // Error 0, but the body starts like record text and breaks off. The bad-blocks section
    // therefore reports a damaged file instead of showing the raw text.
    doc.set_section_message("bbt", 0, "{0: [1,}");
    doc.set_section_message("events", -1, "Parse event log failed(old event format)!");
    // Error 0 with a plain message, which the page shows as a note paragraph.
    doc.set_section_message("vpd", 0, "Read VPD info NOT support!");
    const std::string page = page_of(doc.document());

    EXPECT_NE(section_html(page, "wear")
                  .find("Read PEC table failed(disk not found)! <span "
                        "class=\"note\">(error -1)</span>"),
              std::string::npos);
    EXPECT_NE(section_html(page, "bad-blocks").find("This section of the report file is damaged"),
              std::string::npos);
    EXPECT_NE(section_html(page, "events").find("Parse event log failed(old event format)!"),
              std::string::npos);
    EXPECT_NE(section_html(page, "vpd").find("<p class=\"note\">Read VPD info NOT support!"),
              std::string::npos);
    // With the P/E table and the bad-block table unread, neither picture is drawn at all, not even
    // an empty one.
    EXPECT_EQ(occurrences(page, "<svg id=\"pec-histogram\""), 0u);
    EXPECT_EQ(occurrences(page, "<svg id=\"bad-block-map\""), 0u);
    // What did read is still drawn.
    EXPECT_NE(section_html(page, "smart").find("Percentage used"), std::string::npos);
    EXPECT_NE(section_html(page, "panic").find("[002] halt"), std::string::npos);
    // nvme_document sets no "ftl" section, so the page states its absence in place.
    EXPECT_NE(section_html(page, "ftl").find("The report has no \"ftl\" section."),
              std::string::npos);
}

TEST_F(VdaHtml, DrawsTheNvmeFamilysReport) {
    const std::string page = page_of(nvme_document("SN1", "LAB N1").document());
    const std::string wear = section_html(page, "wear");
    // Counts 2400..2950, 12 to a bin: 46 bins; min, average and max marked.
    EXPECT_EQ(occurrences(wear, "<rect class=\"bin\""), 46u);
    EXPECT_NE(wear.find(">min 2400<"), std::string::npos);
    EXPECT_NE(wear.find(">avg 2538<"), std::string::npos);
    EXPECT_NE(wear.find(">max 2950<"), std::string::npos);
    // Two dies of two planes from the geometry, every one drawn, bad blocks or not.
    const std::string map = section_html(page, "bad-blocks");
    EXPECT_EQ(occurrences(map, "<g class=\"plane\">"), 4u);
    // One mark per listed factory block: 1, 2 and 30.
    EXPECT_EQ(occurrences(map, "<rect class=\"factory\""), 3u);
    EXPECT_EQ(occurrences(map, "<rect class=\"grown\""), 3u);
    EXPECT_NE(map.find("3 factory bad blocks, 3 grown in the field"), std::string::npos);
    const std::string events = section_html(page, "events");
    EXPECT_EQ(occurrences(events, "<rect class=\"event\""), 2u);
    EXPECT_NE(events.find("Power on event (1)"), std::string::npos);
    EXPECT_NE(page.find("<li class=\"bad\">Critical warning 4: reliability</li>"),
              std::string::npos);
    // Spare 9 is below its threshold of 10, hence the class "bad".
    EXPECT_NE(page.find("<li class=\"bad\">Spare 9% (threshold 10%)</li>"), std::string::npos);
    EXPECT_NE(page.find("<li class=\"warn\">87% used</li>"), std::string::npos);
    EXPECT_NE(page.find("<li class=\"bad\">Fatal error: yes</li>"), std::string::npos);
    EXPECT_NE(section_html(page, "panic").find("<details><summary>Panic log: 2 lines"),
              std::string::npos);
}

TEST_F(VdaHtml, DrawsTheSataFamilysReport) {
    ReportDocument doc = nvme_document("SN2", "LAB S1");
    // Builds one SATA SMART attribute. Flag 50 appears in the table as 0x0032, and worst is set
    // equal to nominal.
    auto attribute = [](int nominal, int raw, const char* desc) {
        return Record{{std::string("flag"), 50},
                      {std::string("nominal"), nominal},
                      {std::string("worst"), nominal},
                      {std::string("raw"), raw},
                      {std::string("desc"), desc}};
    };
    // A SATA smart record has no "type" key and numbers its standard attributes. The nominal 22 of
    // attribute 170 is read as the spare, and the nominal 13 of attribute 233 as 100 - 13 = 87
    // percent used.
    doc.set_section(
        "smart",
        Record{{std::string("standard smart"),
                Record{{Integer(170), attribute(22, 57, "Available Reserved Space")},
                       {Integer(233), attribute(13, 88211, "Media Wearout Indicator")}}},
               {std::string("internal smart"), Record{{std::string("Average PEC"), 2675}}}});
    // An empty panic record means no panic log, hence "Fatal error: no" and the note that the
    // drive holds none.
    doc.set_section("panic", Record{});
    // Sections the page draws no picture for show their record as text, as the [4412, 230] list
    // does.
    doc.set_section(
        "unecc", Record{{std::string("ecc"), List{4412, 230}}, {std::string("unecc"), List{9, 0}}});
    doc.set_section_message("ftl", -1, "Read FTL configuration info NOT support!");
    const std::string page = page_of(doc.document());

    EXPECT_NE(page.find("<li class=\"na\">Critical warning: none kept by SATA drives</li>"),
              std::string::npos);
    EXPECT_NE(page.find("<li class=\"na\">Spare 22% (no threshold kept)</li>"), std::string::npos);
    EXPECT_NE(page.find("<li class=\"warn\">87% used (Media Wearout Indicator)</li>"),
              std::string::npos);
    EXPECT_NE(page.find("<li class=\"ok\">Fatal error: no</li>"), std::string::npos);
    const std::string smart = section_html(page, "smart");
    EXPECT_NE(smart.find("<tr><td class=n>233</td><td>Media Wearout Indicator</td><td "
                         "class=n>0x0032</td><td class=n>13</td><td class=n>13</td><td "
                         "class=n>88211</td></tr>"),
              std::string::npos)
        << smart;
    EXPECT_NE(section_html(page, "unecc").find("[4412, 230]"), std::string::npos);
    EXPECT_NE(section_html(page, "ftl").find("Read FTL configuration info NOT support!"),
              std::string::npos);
    EXPECT_NE(section_html(page, "panic").find("The drive holds no panic log."), std::string::npos);
}

TEST_F(VdaHtml, WritesWhereAskedAndNeverOverTheReport) {
    const fs::path report = write(nvme_document("SN", "M").document());
    // An explicit -o path in the work folder, apart from the report.
    const fs::path page = work / "page.html";
    test::SsdfileRun r =
        test::run_ssdfile_args({"vda", "html", report.string(), "-o", page.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_regular_file(page));

    // The size is taken first, so the refused run below can be shown to have left the report
    // untouched.
    const auto size = fs::file_size(report);
    r = test::run_ssdfile_args({"vda", "html", report.string(), "-o", report.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("would replace the report itself"), std::string::npos) << r.err;
    EXPECT_EQ(fs::file_size(report), size);

    // A report that cannot be read fails with status 1 and leaves no page behind.
    r = test::run_ssdfile_args({"vda", "html", (work / "absent.vda").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(fs::exists(work / "absent.html"));
}

TEST(PecCounts, ReadsTheTableItsWriterWrites) {
    // Single and double quotes both delimit the key, whitespace may surround any token, and counts
    // span the full 0 to 4294967295 range of a uint32.
    EXPECT_EQ(read_pec_counts("{'pec': [3, 5, 4]}"), (std::vector<std::uint32_t>{3, 5, 4}));
    EXPECT_EQ(read_pec_counts("{\"pec\": []}"), std::vector<std::uint32_t>{});
    EXPECT_EQ(read_pec_counts(" {\n'pec' :[ 0 ,4294967295 ] } "),
              (std::vector<std::uint32_t>{0, 4294967295u}));
    // Rejected inputs: negative or over-range counts, a missing or trailing comma, text after the
    // object, a top level that is not an object, an unclosed object, a value that is not a list,
    // another key, and empty input. Each must throw pec_text_error rather than return a partial
    // table.
    for (const char* bad : {"{'pec': [1, -2]}", "{'pec': [1 2]}", "{'pec': [4294967296]}",
                            "{'pec': [1]} x", "{'pec': [1,]}", "[1]", "{'pec': [1]", "{'pec': 5}",
                            "{'pecs': [1]}", "{'pec': [99999999999999999999999]}", ""})
        EXPECT_THROW(read_pec_counts(bad), pec_text_error) << bad;
}

TEST(ReportCharts, MarksStayWithinThePicturesPixels) {
    // 100,000 grown blocks on one plane: one mark per pixel column at most.
    PlaneBlocks plane{Integer(0), Integer(0), {}, {}};
    for (int b = 0; b < 100000; ++b)
        plane.grown.push_back(Integer(b));
    const std::string map = bad_block_map({plane}, 100000);
    EXPECT_LE(occurrences(map, "<rect class=\"grown\""), 681u);
    EXPECT_GE(occurrences(map, "<rect class=\"grown\""), 600u);

    // 40 event names: 15 lanes of their own and one for the rest.
    List events;
    // Name i occurs i + 1 times, 820 events in all, with distinct time stamps i * 100 + n. The
    // lane for name 39 therefore counts 40.
    for (int i = 0; i < 40; ++i)
        for (int n = 0; n <= i; ++n) {
            Record event;
            event.set(std::string("time stamp"), i * 100 + n);
            event.set(std::string("desc"), "event name " + std::to_string(i));
            events.emplace_back(std::move(event));
        }
    const std::string timeline = event_timeline(events);
    // 15 names get lanes of their own, and the other 25 share a single lane labelled "other
    // events".
    EXPECT_EQ(occurrences(timeline, "<g class=\"lane\">"), 16u);
    EXPECT_NE(timeline.find(">event name 39 (40)<"), std::string::npos);
    EXPECT_NE(timeline.find(">other events ("), std::string::npos);

    // Histogram bins: one per count when few, 48 at most.
    EXPECT_EQ(occurrences(pec_histogram({7, 7, 7}), "<rect class=\"bin\""), 1u);
    EXPECT_EQ(occurrences(pec_histogram({1, 2, 3, 5}), "<rect class=\"bin\""), 5u);
    EXPECT_EQ(occurrences(pec_histogram({0, 65535, 4294967295u}), "<rect class=\"bin\""), 48u);
}

TEST(ReportCharts, MapRowsComeFromTheTablesAndTheGeometry) {
    std::size_t left_out = 0;
    // Factory block 1 on die 3 plane 0, outside the 2-by-2 geometry passed below, and grown block
    // 2 on die 0 plane 1, inside it.
    const Record bbt = bad_blocks({{3, 0, List{1}}}, {{0, 1, List{2}}});
    // One row per (die, plane): the 4 from the geometry plus die 3's row from the table, which
    // comes last. rows[1] is die 0 plane 1.
    auto rows = bad_block_rows(bbt, Integer(2), Integer(2), left_out);
    ASSERT_EQ(rows.size(), 5u);  // dies 0 and 1 of the geometry, and die 3 of the table
    EXPECT_EQ(rows.back().die, Integer(3));
    EXPECT_EQ(rows[1].grown, std::vector<Integer>{Integer(2)});
    EXPECT_EQ(left_out, 0u);
    // A geometry too large to draw adds nothing; the tables' own rows are capped.
    rows = bad_block_rows(bbt, Integer(1), Integer(1000000), left_out);
    EXPECT_EQ(rows.size(), 2u);
    Record many_dies;
    for (int d = 0; d < 300; ++d)
        many_dies.set(Integer(d), Record{{Integer(0), List{1}}});
    // With no geometry and only a "factory" table, 300 rows are named. MAP_MAX_ROWS of them are
    // kept and the rest are counted in left_out.
    rows = bad_block_rows(Record{{std::string("factory"), many_dies}}, std::nullopt, std::nullopt,
                          left_out);
    EXPECT_EQ(rows.size(), MAP_MAX_ROWS);
    EXPECT_EQ(left_out, 300 - MAP_MAX_ROWS);
}

}  // namespace
}  // namespace ssd
