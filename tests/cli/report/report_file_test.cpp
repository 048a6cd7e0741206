/*
 * Tests write_report and its helpers in a fresh working folder from ReportFolderTest. A report
 * lands at the absolute path <work>/analysis/VDA-<date>/<name>.vda. Its content is the JSON text
 * padded with blanks to a multiple of 16 bytes and then handed to the cipher callback. Most tests
 * pass plain so the content can be read back directly; one deciphers real output instead. tree()
 * lists everything left under the folder, which is how the tests show that no temporary file or
 * stray folder survives success or failure.
 */
#include "cli/report/report_file.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "cli/report/json_text.hpp"
#include "cli/report/replace_file.hpp"
#include "cli/report/text_escape.hpp"
#include "disk_utils/data_cipher.hpp"
#include "tests/cli/report/report_fixture.hpp"

namespace ssd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

constexpr year_month_day date = test::report_date;
using test::plain;

// Forwards to the fixture's document, which holds version, serial number and one pec section.
Record document(std::string serial) {
    return test::report_document(std::move(serial));
}

// Reads the whole file as raw bytes; binary mode keeps padding and cipher output byte for byte.
std::string read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

class ReportFile : public test::ReportFolderTest {};

TEST_F(ReportFile, WritesPaddedJsonIntoTheDatedFolder) {
    const Record doc = document("SN1");
    const fs::path path = write_report(doc, plain, work, date);
    EXPECT_EQ(path, fs::absolute(work / "analysis" / "VDA-2021-03-09" / "SN1.vda"));
    EXPECT_TRUE(path.is_absolute());
    const std::string json = json_text(doc);
    // Padding adds 1 to 16 blanks. A text whose length is already a multiple of 16 gains a full
    // 16, never none.
    EXPECT_EQ(read_file(path), json + std::string(16 - json.size() % 16, ' '));
    EXPECT_EQ(tree(), (std::vector<std::string>{"analysis", "analysis/VDA-2021-03-09",
                                                "analysis/VDA-2021-03-09/SN1.vda"}));
}

// Measures the JSON with an empty serial, then lengthens the serial so the JSON is exactly 320 or
// 321 bytes. At 320, already whole blocks, it still gains 16 blanks; at 321 it gains 15. Both give
// 336.
TEST_F(ReportFile, PadsToWholeBlocks) {
    const std::size_t base = json_text(document("")).size();
    for (auto [length, blanks] : {std::pair{320u, 16u}, {321u, 15u}}) {
        const Record doc = document(std::string(length - base, 'S'));
        ASSERT_EQ(json_text(doc).size(), length);
        const std::string content = read_file(write_report(doc, plain, work, date));
        EXPECT_EQ(content.size(), 336u) << length;
        EXPECT_EQ(content.substr(length), std::string(blanks, ' ')) << length;
    }
}

// The file is deciphered with decrypt_data under the same key and must equal the padded JSON. The
// key text "serial number" must not appear in the raw file, which shows the content is not stored
// plain.
TEST_F(ReportFile, EnciphersUnderTheReportKey) {
    Bytes key(32);
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint8_t>(i);  // the FIPS-197 C.3 example key
    const Record doc = document("SN1");
    const std::string content =
        read_file(write_report(doc, report_encipher(Secret(key)), work, date));
    const std::string json = json_text(doc);
    ASSERT_EQ(content.size() % 16, 0u);
    EXPECT_EQ(content.find("serial number"), std::string::npos);
    const Bytes back = decrypt_data(
        CBuf(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()), key);
    EXPECT_EQ(std::string(back.begin(), back.end()), pad(json));
}

// A second report for the same serial and date goes to the same path and replaces the old content
// whole, leaving only that one file.
TEST_F(ReportFile, ReplacesAnEarlierReportLeavingNoTemporaryFile) {
    const fs::path first = write_report(document("SN1"), plain, work, date);
    const Record later{{std::string("version"), "0.0.1"}, {std::string("serial number"), "SN1"}};
    const fs::path second = write_report(later, plain, work, date);
    EXPECT_EQ(first, second);
    EXPECT_EQ(read_file(second), pad(json_text(later)));
    EXPECT_EQ(tree(), (std::vector<std::string>{"analysis", "analysis/VDA-2021-03-09",
                                                "analysis/VDA-2021-03-09/SN1.vda"}));
}

// A report that another program holds open (a viewer, an editor) is replaced where the system
// allows it (Linux) or, where the open file keeps its name (Windows), left whole with an error
// that names it: never half a report and never a stray temporary file.
TEST_F(ReportFile, AReportHeldOpenIsReplacedOrLeftWhole) {
    const fs::path first = write_report(document("SN1"), plain, work, date);
    const std::string before = read_file(first);
    // Held open for reading through the second write.
    std::ifstream held(first, std::ios::binary);
    ASSERT_TRUE(held.is_open());
    const Record later{{std::string("version"), "0.0.1"}, {std::string("serial number"), "SN1"}};
    // Either outcome passes, each with its own check. Success must leave the new content. Failure
    // must give an error naming the file and leave the old content untouched.
    try {
        write_report(later, plain, work, date);
        EXPECT_EQ(read_file(first), pad(json_text(later)));
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find(first.filename().string()), std::string::npos)
            << e.what();
        EXPECT_EQ(read_file(first), before);
    }
    held.close();
    // Checked after both branches: whichever way the write went, no temporary file remains.
    EXPECT_EQ(tree(), (std::vector<std::string>{"analysis", "analysis/VDA-2021-03-09",
                                                "analysis/VDA-2021-03-09/SN1.vda"}));
}

// report_file_name turns '/', '\\', line feeds, zero bytes, DEL and C1 controls into '_'. Blanks,
// dots and non-ASCII letters stay. So ".." becomes "...vda", a file inside the dated folder, never
// a step up out of it.
TEST_F(ReportFile, UnsafeSerialsStayInsideTheFolder) {
    const struct {
        std::string serial;
        std::string file;
    } cases[] = {
        {"a/b", "a_b.vda"},
        {"..", "...vda"},
        {"../x", ".._x.vda"},
        {"../../../etc/passwd", ".._.._.._etc_passwd.vda"},
        {"/abs", "_abs.vda"},
        {"a\\b", "a_b.vda"},
        {"x\ny", "x_y.vda"},
        {std::string("n\0l", 3), "n_l.vda"},
        {"del\x7f", "del_.vda"},
        {"c1\u0085", "c1_.vda"},
        {"", ".vda"},
        {"SN 1", "SN 1.vda"},
        {"S/N-\u00e9.1", "S_N-\u00e9.1.vda"},
    };
    // Serials are decoded strictly, so invalid UTF-8 never reaches a document; the name rule
    // still keeps it out of the path.
    EXPECT_EQ(report_file_name("bad\xff\xc3", false), "bad__.vda");
    const fs::path folder = work / "analysis" / "VDA-2021-03-09";
    for (const auto& c : cases) {
        EXPECT_EQ(report_file_name(c.serial, false), c.file);
        const fs::path path = write_report(document(c.serial), plain, work, date, false);
        // The parent path of every result is the dated folder, even for serials with .. or a
        // leading /.
        EXPECT_EQ(path.parent_path(), fs::absolute(folder)) << c.file;
        EXPECT_EQ(path.filename().string(), c.file);
        EXPECT_TRUE(fs::is_regular_file(path)) << c.file;
    }
    // Nothing but the report files, all in the dated folder.
    std::size_t files = 0;
    // Walks the whole working folder, so a file written anywhere outside the dated folder is
    // caught.
    for (const auto& e : fs::recursive_directory_iterator(work)) {
        if (!e.is_regular_file()) continue;
        ++files;
        EXPECT_EQ(e.path().parent_path(), folder) << e.path();
    }
    EXPECT_EQ(files, std::size(cases) - 1);  // "a/b" and "a\\b" name the same file
}

// A file where the analysis folder belongs, or a document without a serial number, raises
// report_file_error. A folder standing at the report's own path raises file_write_error.
TEST_F(ReportFile, FailuresRaise) {
    std::ofstream(work / "analysis") << "a file where the folder belongs";
    EXPECT_THROW(write_report(document("SN1"), plain, work, date), report_file_error);

    fs::remove(work / "analysis");
    fs::create_directories(work / "analysis" / "VDA-2021-03-09" / "SN1.vda");  // a folder
    EXPECT_THROW(write_report(document("SN1"), plain, work, date), file_write_error);
    // The three entries are analysis, the dated folder and the SN1.vda folder; a fourth would be
    // the temporary file.
    EXPECT_EQ(tree().size(), 3u) << "the temporary file is removed";

    Record no_serial{{std::string("version"), "0.0.1"}};
    EXPECT_THROW(write_report(no_serial, plain, work, date), report_file_error);

    // A cipher failure passes unchanged and writes nothing, not even the folders.
    fs::remove_all(work / "analysis");
    // The cipher runs before the disk is touched, so its exception passes out unchanged and leaves
    // the tree empty.
    const auto refuse = [](Buf) { throw std::runtime_error("cipher"); };
    EXPECT_THROW(write_report(document("SN2"), refuse, work, date), std::runtime_error);
    EXPECT_TRUE(tree().empty());
}

// A three-digit year is written with four digits, 0987. local_today must return a valid calendar
// date.
TEST(ReportFolder, DateDigits) {
    EXPECT_EQ(report_folder("w", year_month_day{year{987}, month{12}, day{31}}),
              fs::path("w") / "analysis" / "VDA-0987-12-31");
    EXPECT_TRUE(local_today().ok());
}

}  // namespace
}  // namespace ssd
