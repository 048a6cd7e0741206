// ssdfile vda show over reports written by the report writer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli/report/report_document.hpp"
#include "cli/report/report_file.hpp"
#include "cli/ssdfile/ssdfile.hpp"
#include "core/settings.hpp"
#include "disk_utils/data_cipher.hpp"
#include "lab/tree_paths.hpp"
#include "tests/cli/ssdfile/ssdfile_fixture.hpp"
#include "tests/support/process.hpp"

namespace ssd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// The key file in the source tree. The fixture loads it before each test so reports can be
// enciphered and read with the named keys.
const std::string LAB_KEYS = std::string(ssd::tree::source_dir()) + "/lab/lab.keys";

// The exit status and both captured streams of one ssdfile run.
struct Shown {
    int status;
    std::string out, err;
};

class VdaShow : public ::testing::Test {
  protected:
    // Key settings are process-wide, so they are loaded for each test here and cleared in
    // TearDown. Without the clearing, a later test would see these keys.
    void SetUp() override {
        work = test::make_temp_dir("ssd-vda-show");
        set_key_settings(KeySettings::load_file(LAB_KEYS));
    }
    void TearDown() override {
        set_key_settings(std::nullopt);
        fs::remove_all(work);
    }

    // Enciphers with the named key, vda_key unless another is given, and dates the report
    // 2024-05-01 so the result is fixed.
    fs::path write(const Record& document, const std::string& key = KeySettings::vda_key) {
        const Secret k = key_settings().get(key);
        return write_report(document, report_encipher(k), work,
                            year_month_day{year{2024}, month{5}, day{1}});
    }

    // Runs "vda show" on the file, adding --json for the JSON form.
    static Shown show(const fs::path& file, bool json) {
        std::vector<std::string> args{"vda", "show", file.string()};
        if (json) args.push_back("--json");
        const test::SsdfileRun r = test::run_ssdfile_args(args);
        return {r.status, r.out, r.err};
    }

    fs::path work;
};

// A document with every kind of value the sections hold.
ReportDocument sample() {
    // The apostrophe in the serial makes the readable form quote it with double quotes instead of
    // single ones.
    ReportDocument doc("0.0.1", "SN'1");
    // Covers non-ASCII text (é and an emoji beyond the 16-bit range), a list of integers and a
    // byte string.
    doc.set_section(
        "info", Record{{std::string("model name"), "it's \u00e9\U0001F600"},
                       {std::string("flash id"), List{152, 60}},
                       {std::string("board config"), "N1CFGM01"},
                       {std::string("mcu version"), ByteString{Bytes{0x12, 0x03, 0x27, 0x00}}}});
    doc.set_section("smart",
                    Record{{std::string("type"), "NVME"},
                           {std::string("standard smart"),
                            Record{{std::string("Data units read"), Integer::from_halves(0, 1)},
                                   {std::string("Temperature"), 310}}},
                           {std::string("internal smart"), Record{}}});
    doc.set_section("bbt", Record{{std::string("factory"),
                                   Record{{Integer(0), Record{{Integer(1), List{7, 9}}}}}},
                                  {std::string("total"), Record{}},
                                  {std::string("new"), Record{}}});
    // A failed step keeps its message as the section's info string.
    doc.set_section_message("pec", -1, "Read PEC table failed(disk not found)!");
    // Error 0 with the text "{}" is read as an empty record, while vpd's plain message under error
    // 0 stays a string.
    doc.set_section_message("unecc", 0, "{}");
    doc.set_section(
        "events",
        Record{{std::string("event"),
                List{Record{{std::string("id"), 84}, {std::string("desc"), "Power on event"}},
                     Record{{std::string("id"), 1}, {std::string("desc"), "UECC event"}}}}});
    // A newline and a tab: JSON escapes both, while the readable form prints a literal block of
    // lines and spells the tab as \t.
    doc.set_section("panic", Record{{std::string("panic"), "line 1\nline\t2\n"}});
    doc.set_section_message("vpd", 0, "Read VPD info NOT support!");
    return doc;
}

TEST_F(VdaShow, JsonTurnsEveryRecordTextIntoJsonValues) {
    const fs::path file = write(sample().document());
    const Shown r = show(file, true);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "{\"version\": \"0.0.1\", \"serial number\": \"SN'1\", "
              "\"info\": {\"error\": 0, \"info\": {\"model name\": \"it's \\u00e9\\ud83d\\ude00\", "
              "\"flash id\": [152, 60], \"board config\": \"N1CFGM01\", "
              "\"mcu version\": [18, 3, 39, 0]}}, "
              "\"smart\": {\"error\": 0, \"info\": {\"type\": \"NVME\", \"standard smart\": "
              "{\"Data units read\": 18446744073709551616, \"Temperature\": 310}, "
              "\"internal smart\": {}}}, "
              "\"bbt\": {\"error\": 0, \"info\": {\"factory\": {\"0\": {\"1\": [7, 9]}}, "
              "\"total\": {}, \"new\": {}}}, "
              "\"pec\": {\"error\": -1, \"info\": \"Read PEC table failed(disk not found)!\"}, "
              "\"unecc\": {\"error\": 0, \"info\": {}}, "
              "\"events\": {\"error\": 0, \"info\": {\"event\": [{\"id\": 84, \"desc\": \"Power "
              "on event\"}, {\"id\": 1, \"desc\": \"UECC event\"}]}}, "
              "\"panic\": {\"error\": 0, \"info\": {\"panic\": \"line 1\\nline\\t2\\n\"}}, "
              "\"vpd\": {\"error\": 0, \"info\": \"Read VPD info NOT support!\"}}\n");
}

TEST_F(VdaShow, ReadableShowsEachSectionsErrorAndRecord) {
    const fs::path file = write(sample().document());
    const Shown r = show(file, false);
    ASSERT_EQ(r.status, 0) << r.err;
    // Strings are single-quoted unless they hold an apostrophe, records nest two spaces deeper,
    // empty records show as {}, and list elements that are records start with "- ".
    EXPECT_EQ(r.out,
              "version: '0.0.1'\n"
              "serial number: \"SN'1\"\n"
              "\n"
              "info: error 0\n"
              "  model name: \"it's \u00e9\U0001F600\"\n"
              "  flash id: [152, 60]\n"
              "  board config: 'N1CFGM01'\n"
              "  mcu version: bytearray(b\"\\x12\\x03\\'\\x00\")\n"
              "\n"
              "smart: error 0\n"
              "  type: 'NVME'\n"
              "  standard smart:\n"
              "    Data units read: 18446744073709551616\n"
              "    Temperature: 310\n"
              "  internal smart: {}\n"
              "\n"
              "bbt: error 0\n"
              "  factory:\n"
              "    0:\n"
              "      1: [7, 9]\n"
              "  total: {}\n"
              "  new: {}\n"
              "\n"
              "pec: error -1\n"
              "  Read PEC table failed(disk not found)!\n"
              "\n"
              "unecc: error 0\n"
              "  {}\n"
              "\n"
              "events: error 0\n"
              "  event:\n"
              "    - id: 84\n"
              "      desc: 'Power on event'\n"
              "    - id: 1\n"
              "      desc: 'UECC event'\n"
              "\n"
              "panic: error 0\n"
              "  panic: |\n"
              "    line 1\n"
              "    line\\t2\n"
              "\n"
              "vpd: error 0\n"
              "  Read VPD info NOT support!\n");
}

TEST_F(VdaShow, ReadableWrapsLongListsAndEscapesTerminalControls) {
    ReportDocument doc("0.0.1", "SN");
    List pec;
    for (int i = 0; i < 40; ++i)
        pec.push_back(1000 + i);
    doc.set_section("pec", Record{{std::string("pec"), pec}});
    // An escape sequence in a key, and in a value a title sequence ending in BEL. Both must come
    // out as \x1b and \x07 text, never as raw bytes.
    doc.set_section("info", Record{{std::string("model\x1b[31m"), "\x1b]0;x\x07"}});
    const Shown r = show(write(doc.document()), false);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
    EXPECT_NE(r.out.find("  model\\x1b[31m: '\\x1b]0;x\\x07'\n"), std::string::npos) << r.out;
    // 40 items of 6 characters: 16 on each line of at most 100 columns.
    std::string expected = "pec: error 0\n  pec: (40 items)\n";
    // Each item such as " 1000," is 6 characters. After a 3-space indent, 16 fit on a line (3 + 96
    // = 99 columns), so 40 items take lines of 16, 16 and 8, and the last item has no comma.
    for (int line = 0; line < 3; ++line) {
        expected += "   ";
        for (int i = line * 16; i < std::min(40, line * 16 + 16); ++i)
            expected += " " + std::to_string(1000 + i) + (i == 39 ? "" : ",");
        expected += "\n";
    }
    EXPECT_NE(r.out.find(expected), std::string::npos) << r.out;
}

TEST_F(VdaShow, FilesThatAreNoReportFailClearly) {
    const fs::path truncated = work / "truncated.vda";
    {
        std::ifstream in(write(sample().document()), std::ios::binary);
        std::string content((std::istreambuf_iterator<char>(in)), {});
        // Cutting the last 3 bytes leaves a length that no longer fills whole cipher blocks.
        std::ofstream(truncated, std::ios::binary) << content.substr(0, content.size() - 3);
    }
    // The same report under another key.
    const fs::path other_key = work / "other.vda";
    // Written under fwb_key and copied to a name of its own. Read with vda_key, it deciphers to
    // nothing that forms a report.
    fs::copy_file(write(sample().document(), KeySettings::fwb_key), other_key);
    const fs::path empty = work / "empty.vda";
    std::ofstream(empty).close();

    ReportDocument broken("0.0.1", "SN");
    // A section name holding ESC, with broken record text. The error must name the section with
    // the ESC escaped.
    broken.set_section_message("bbt\x1b", 0, "{0: [1,}");
    const fs::path broken_file = write(broken.document());

    // A number that no integer or float holds: the JSON reader's own message would quote it.
    const fs::path huge_number = work / "huge-number.vda";
    {
        // Enciphered by hand, outside the report writer, because 1E400 exceeds any double. The
        // expected message reports the range error without quoting the number.
        const Bytes file = encrypt_data(pad(R"({"version": "0.0.1", "serial number": 1E400})"),
                                        key_settings().get(KeySettings::vda_key));
        std::ofstream(huge_number, std::ios::binary)
            .write(reinterpret_cast<const char*>(file.data()),
                   static_cast<std::streamsize>(file.size()));
    }

    std::vector<std::pair<fs::path, std::string>> cases = {
        {huge_number, "is not a report's JSON text (a number out of range)"},
        {other_key, "does not decipher to a report with the key vda_key"},
        {truncated, "is not a whole number of cipher blocks"},
        {empty, "0 bytes is not a whole number of cipher blocks"},
        {work / "missing.vda", "cannot read report file"},
        {work, "is not a regular file"},
        {broken_file, "section 'bbt\\x1b': record text: "},
    };
    // Only where the platform can make a FIFO; it must be refused as not a regular file.
    if (const fs::path fifo = work / "fifo.vda"; test::make_fifo(fifo))
        cases.emplace_back(fifo, "is not a regular file");
    for (const auto& [file, message] : cases) {
        // Both output forms must fail alike: status 1, nothing on stdout, and the message on
        // stderr.
        for (bool json : {false, true}) {
            const Shown r = show(file, json);
            EXPECT_EQ(r.status, 1) << file;
            EXPECT_EQ(r.out, "") << file;
            EXPECT_NE(r.err.find(message), std::string::npos) << file << ": " << r.err;
            // Deciphered garbage never reaches the terminal.
            for (char c : r.err)
                EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7F)) << file << ": " << r.err;
        }
    }
}

}  // namespace
}  // namespace ssd
