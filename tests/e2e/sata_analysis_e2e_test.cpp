// The analysis of a SATA-family drive, end to end: the built ssdlab program over scenarios
// written by the test, on every stack that reaches such a drive, the report deciphered and
// compared whole with what the scenario implies.
#include <gtest/gtest.h>

#include "tests/e2e/e2e_support.hpp"
#include "tests/e2e/sata_drive.hpp"

namespace ssd::e2e {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

struct SataAnalysisStack {
    const char* os;
    const char* attach;
    const char* device;
};

// Linux: libata's SAT, a USB-SATA bridge's, and the Cypress bridge over usbfs; Windows: the
// port driver's SAT, a USB-SATA bridge's, the direct ATA pass-through of an IDE disk, and the
// Cypress bridge under its USB driver.
constexpr SataAnalysisStack SATA_STACKS[] = {
    {"linux", "sata", "/dev/sdb"},
    {"linux", "usb", "/dev/sdb"},
    {"linux", "cypress", CYPRESS_LINUX_NODE},
    {"windows", "sata", "1"},
    {"windows", "usb", "1"},
    {"windows", "ide", "1"},
    {"windows", "cypress", CYPRESS_WINDOWS_PATH},
};

std::string describe_sata(const SataAnalysisStack& s) {
    return std::string(s.attach) + " on " + s.os;
}

struct SataAnalysed {
    test::ProgramResult result;
    std::vector<fs::path> reports;
    Record document;
};

SataAnalysed analyse(const WorkDir& dir, const SataDrive& d, const SataAnalysisStack& s) {
    const fs::path scenario = write_scenario(dir.path(), d);
    SataAnalysed run;
    run.result = ssdlab({"--scenario-file", scenario.string(), "--os", s.os, s.device, "analysis"},
                        dir.path());
    run.reports = reports(dir.path());
    if (run.reports.size() == 1) run.document = read_back(run.reports[0]);
    return run;
}

List numbers(std::initializer_list<unsigned> values) {
    List l;
    for (unsigned v : values)
        l.emplace_back(v);
    return l;
}

json vendor_fault(unsigned code, unsigned sub, json more = json::object()) {
    json f = {{"kind", "ata_status"},
              {"match", {{"ata_command", 0xFF}, {"vendor_feature", code << 8 | sub}}},
              {"times", 0}};
    for (auto& [k, v] : more.items())
        f[k] = v;
    return f;
}

TEST(SataAnalysisEndToEnd, WholeReportOnEveryStack) {
    for (const SataAnalysisStack& s : SATA_STACKS) {
        SCOPED_TRACE(describe_sata(s));
        WorkDir dir;
        SataDrive d;
        d.attach = s.attach;
        const SataAnalysed run = analyse(dir, d, s);
        EXPECT_EQ(run.result.status, 0);
        EXPECT_EQ(run.result.err, "");
        EXPECT_EQ(run.result.out, expected_summary("31", "3", "yes"));
        ASSERT_EQ(run.reports.size(), 1u);
        EXPECT_EQ(run.reports[0].filename(), d.serial + ".vda");
        expect_document(run.document, expected_document(d));
    }
}

// Firmware that keeps a diagnostic report: its ECC and die tables come from the report text,
// which here lists dies the configuration would place elsewhere.
TEST(SataAnalysisEndToEnd, TablesFromTheDiagnosticReport) {
    for (const SataAnalysisStack& s : {SATA_STACKS[0], SATA_STACKS[4]}) {
        SCOPED_TRACE(describe_sata(s));
        WorkDir dir;
        SataDrive d;
        d.attach = s.attach;
        d.firmware_version = "S1FWAG12";  // third character from the end: G
        d.diag_report =
            "Drive diagnostic report\r\n"
            "Die    UNECC    ECC\r\n"
            "------------------\r\n"
            "0    9    250\r\n"
            "1    0    17\r\n"
            "2    4    0\r\n"
            "UNECC total count: 13\r\n"
            "\r\n"
            "Die    Channel    CE    LUN\r\n"
            "---------------------------\r\n"
            "0    3    1    0\r\n"
            "1    2    0    1\r\n"
            "2    0    2    0\r\n"
            "Total: 3 dies\r\n";
        const SataAnalysed run = analyse(dir, d, s);
        ASSERT_EQ(run.result.status, 0) << run.result.err;
        Record expected = expected_document(d);
        expected.set(std::string("unecc"),
                     section(0, Record{{std::string("ecc"), numbers({250, 17, 0})},
                                       {std::string("unecc"), numbers({9, 0, 4})}}));
        List dies;
        for (auto [chn, ce, lun] :
             {std::tuple(3, 1, 0), std::tuple(2, 0, 1), std::tuple(0, 2, 0)}) {
            Record die;
            die.set(std::string("Channel"), chn);
            die.set(std::string("CE"), ce);
            die.set(std::string("LUN"), lun);
            dies.emplace_back(std::move(die));
        }
        expected.set(std::string("die"), section(0, Record{{std::string("die"), dies}}));
        Record info = expected_info(d);
        info.set(std::string("firmware version"), d.firmware_version);
        expected.set(std::string("info"), section(0, info));
        expect_document(run.document, expected);
    }
}

// Readers the drive refuses: each section stores its fixed message (or, for the ECC table,
// the empty record of a table the drive does not keep) and the chain goes on.
TEST(SataAnalysisEndToEnd, RefusedReadersOnEachFamilyOfStack) {
    for (const SataAnalysisStack& s : {SATA_STACKS[0], SATA_STACKS[4]}) {
        SCOPED_TRACE(describe_sata(s));
        WorkDir dir;
        SataDrive d;
        d.attach = s.attach;
        d.faults = json::array({
            vendor_fault(0x23, 1),  // the factory bad-block table
            vendor_fault(0x28, 0),  // the P/E table's address
            vendor_fault(0x46, 0),  // the ECC table: a device error
            vendor_fault(0x51, 0),  // the event log
            vendor_fault(0x13, 0),  // the panic size
        });
        const SataAnalysed run = analyse(dir, d, s);
        ASSERT_EQ(run.result.status, 0) << run.result.err;
        // Without the panic section the summary cannot tell whether the drive panicked.
        EXPECT_EQ(run.result.out, expected_summary("31", "3", "unknown"));
        Record expected = expected_document(d);
        expected.set(std::string("bbt"),
                     section(-1, "Read bad block table faild(disk not found)!"));
        expected.set(std::string("pec"), section(-1, "Read PEC table failed(disk not found)!"));
        expected.set(std::string("unecc"), section(0, Record{}));
        expected.set(std::string("events"), section(-1, "Read event log failed(disk not found)"));
        expected.set(std::string("panic"), section(-1, "Read panic log failed(disk not found)!"));
        expect_document(run.document, expected);
    }
}

// Replies whose lengths, counts and sizes lie fail only their own sections.
TEST(SataAnalysisEndToEnd, HostileRepliesFailOnlyTheirSections) {
    for (const SataAnalysisStack& s : {SATA_STACKS[0], SATA_STACKS[4]}) {
        SCOPED_TRACE(describe_sata(s));
        WorkDir dir;
        SataDrive d;
        d.attach = s.attach;
        d.patches = json::array({
            // The event log header claims 4 Gi entries.
            {{"code", 0x51}, {"sub", 0}, {"offset", 12}, {"hex", "ffffffff"}},
            // The panic image is said to be 4 GiB long.
            {{"code", 0x13}, {"sub", 0}, {"offset", 0}, {"hex", "ffffffff"}},
        });
        // The build text's length register says 0: there is no text.
        d.returned_lba = json::array({{{"code", 0x14}, {"sub", 0}, {"value", 0x20000000}}});
        const SataAnalysed run = analyse(dir, d, s);
        ASSERT_EQ(run.result.status, 0) << run.result.err;
        EXPECT_EQ(run.result.out, expected_summary("31", "3", "unknown"));
        Record expected = expected_document(d);
        expected.set(std::string("info"),
                     section(-1, "Read disk information failed(disk not found)!"));
        expected.set(std::string("events"), section(-1, "Read event log failed(disk not found)"));
        expected.set(std::string("panic"), section(-1, "Read panic log failed(disk not found)!"));
        expect_document(run.document, expected);
    }
}

}  // namespace
}  // namespace ssd::e2e
