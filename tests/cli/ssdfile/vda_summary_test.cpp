// ssdfile vda summary: one row per report over folders of reports.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "tests/cli/ssdfile/ssdfile_fixture.hpp"

namespace ssd {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// The few facts about a drive that the summary's columns draw on.
struct Drive {
    std::string serial, model;
    std::optional<int> used;  // NVMe "Percentage used"; nullopt: the SMART step failed
    // pe becomes "Average PEC" and grown becomes "Grown bad block count" in the internal SMART
    // record.
    int pe = 0, grown = 0;
    bool panic = false;
    bool sata = false;
};

Record document(const Drive& d) {
    ReportDocument doc("0.0.1", d.serial);
    doc.set_section("info", Record{{std::string("model name"), d.model},
                                   {std::string("firmware version"), "FW01"}});
    const Record internal{{std::string("Average PEC"), d.pe},
                          {std::string("Grown bad block count"), d.grown}};
    // No SMART record at all: the section holds only the failed step's message.
    if (!d.used) {
        doc.set_section_message("smart", -1, "Read SMART information failed(disk not found)!");
    } else if (d.sata) {
        doc.set_section(
            "smart",
            Record{{std::string("standard smart"),
                    Record{{Integer(170), Record{{std::string("nominal"), 40}}},
                           {Integer(233), Record{{std::string("nominal"), 100 - *d.used}}}}},
                   {std::string("internal smart"), internal}});
    } else {
        // Every NVMe drive here reports critical warning 4 and spare 100; only percentage used
        // varies.
        doc.set_section("smart", Record{{std::string("type"), "NVME"},
                                        {std::string("standard smart"),
                                         Record{{std::string("Critical warning"), 4},
                                                {std::string("Available spare"), 100},
                                                {std::string("Percentage used"), *d.used}}},
                                        {std::string("internal smart"), internal}});
    }
    // A non-empty panic log is what the summary reports as "fatal error: yes".
    doc.set_section("panic", d.panic ? Record{{std::string("panic"), "boom"}} : Record{});
    return doc.document();
}

class VdaSummary : public test::ReportFiles {};

TEST_F(VdaSummary, ListsEveryReportWorstWearFirstAndUnreadableOnesWithTheirError) {
    // The reports go into separate folders, one of them nested deeply, so the search must descend
    // into subfolders.
    write(document({"A-worn", "LAB N1", 87, 2675, 37, true}), work / "site-a");
    write(document({"B-new", "LAB N1", 10, 300, 0}), work / "site-b" / "deep" / "er");
    write(document({"C-sata", "LAB S1", 50, 1500, 4, false, true}), work / "site-b");
    write(document({"D-nosmart", "LAB N1", std::nullopt}), work / "site-c");
    // A .vda file that does not decipher gets an error row. notes.txt yields no row, since six
    // rows are expected from four reports, this file and the missing folder.
    std::ofstream(work / "site-c" / "garbage.vda", std::ios::binary) << std::string(32, 'x');
    std::ofstream(work / "site-c" / "notes.txt") << "not a report";

    // The missing folder also becomes an error row, and the error rows make the exit status 1.
    const test::SsdfileRun r = test::run_ssdfile_args(
        {"vda", "summary", work.string(), (work / "absent").string(), "--json"});
    EXPECT_EQ(r.status, 1);
    const json rows = json::parse(r.out);
    ASSERT_EQ(rows.size(), 6u) << r.out;
    std::vector<std::string> order;
    // Error rows carry no serial, so they are identified by file name.
    for (const json& row : rows)
        order.push_back(row.contains("serial")
                            ? row["serial"].get<std::string>()
                            : fs::path(row["file"].get<std::string>()).filename().string());
    // Rows run from most to least percentage used, then the drive whose SMART step failed, then
    // the error rows.
    EXPECT_EQ(order, (std::vector<std::string>{"A-worn", "C-sata", "B-new", "D-nosmart", "absent",
                                               "garbage.vda"}));
    // The report date comes from the VDA-2024-05-01 folder the writer puts the report in.
    EXPECT_EQ(
        rows[0].dump(),
        json({{"file", (work / "site-a" / "analysis" / "VDA-2024-05-01" / "A-worn.vda").string()},
              {"serial", "A-worn"},
              {"model", "LAB N1"},
              {"firmware", "FW01"},
              {"report date", "2024-05-01"},
              {"P/E average", 2675},
              {"grown bad blocks", 37},
              {"spare", 100},
              {"percentage used", 87},
              {"critical warning", 4},
              {"fatal error", "yes"}})
            .dump());
    // For SATA, spare and percentage used come from attributes 170 and 233, and no critical
    // warning is kept.
    EXPECT_EQ(rows[1]["spare"], 40);
    EXPECT_EQ(rows[1]["percentage used"], 50);
    EXPECT_TRUE(rows[1]["critical warning"].is_null());
    EXPECT_TRUE(rows[3]["percentage used"].is_null());
    EXPECT_EQ(rows[3]["fatal error"], "no");
    EXPECT_EQ(rows[4]["error"], "no such file or folder");
    EXPECT_NE(rows[5]["error"].get<std::string>().find("does not decipher to a report"),
              std::string::npos);
}

TEST_F(VdaSummary, TableAndCsvKeepHostileTextsInert) {
    const fs::path report =
        write(document({"=HYPERLINK(1)", "a,\"b\"\x1b[2J", 20, 900, 1}), work / "site");
    // A report kept outside its dated folder is dated by the file's last change.
    fs::copy_file(report, work / "loose.vda");
    const auto today = local_today();

    test::SsdfileRun r = test::run_ssdfile_args({"vda", "summary", work.string(), "--csv"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(r.out.substr(0, r.out.find("\r\n")),
              "file,serial,model,firmware,report date,P/E average,grown bad blocks,spare,"
              "percentage used,critical warning,fatal error,error");
    // CSV prefixes the serial with an apostrophe, quotes the model and doubles its quotes, spells
    // ESC as \x1b and ends each row with CRLF. The empty last field is the error column.
    EXPECT_NE(r.out.find(",'=HYPERLINK(1),\"a,\"\"b\"\"\\x1b[2J\",FW01,2024-05-01,"
                         "900,1,100,20,4,no,\r\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(
        r.out.find(fmt::format("loose.vda,'=HYPERLINK(1),\"a,\"\"b\"\"\\x1b[2J\","
                               "FW01,{:04}-{:02}-{:02},",
                               static_cast<int>(today.year()), static_cast<unsigned>(today.month()),
                               static_cast<unsigned>(today.day()))),
        std::string::npos)
        << r.out;

    // Without --csv or --json a plain table is printed, with the same escaping of control
    // characters.
    r = test::run_ssdfile_args({"vda", "summary", work.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')).substr(0, 4), "file");
    EXPECT_NE(r.out.find("a,\"b\"\\x1b[2J"), std::string::npos) << r.out;
}

TEST_F(VdaSummary, SaysSoWhenThereIsNothingToList) {
    // An empty folder yields no rows, which is itself a failure.
    fs::create_directories(work / "empty");
    const test::SsdfileRun r =
        test::run_ssdfile_args({"vda", "summary", (work / "empty").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ssdfile: no report (*.vda) found\n");
    EXPECT_EQ(test::run_ssdfile_args({"vda", "summary", work.string(), "--csv", "--json"}).status,
              108);  // CLI11: the two forms exclude each other
}

}  // namespace
}  // namespace ssd
