// The analysis of a SATA-family drive, end to end: what only this family's drives do (the
// whole report of a drive of either family is in analysis_e2e_test.cpp).
#include <gtest/gtest.h>

#include <tuple>

#include "tests/e2e/e2e_support.hpp"

namespace ssd::e2e {
namespace {

using json = nlohmann::ordered_json;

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

// Firmware that keeps a diagnostic report: its ECC and die tables come from the report text,
// which here lists dies the configuration would place elsewhere.
TEST(SataAnalysisEndToEnd, TablesFromTheDiagnosticReport) {
    for (const Stack& s : {SATA_STACKS[0], SATA_STACKS[4]}) {
        SCOPED_TRACE(describe(s));
        WorkDir dir;
        Drive d(s.attach);
        d.firmware_version = "S1FWAG12";  // third character from the end: G
        d.sata.diag_report =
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
        const Analysed run = analyse(dir, d, s);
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
    for (const Stack& s : {SATA_STACKS[0], SATA_STACKS[4]}) {
        SCOPED_TRACE(describe(s));
        WorkDir dir;
        Drive d(s.attach);
        d.faults = json::array({
            vendor_fault(0x23, 1),  // the factory bad-block table
            vendor_fault(0x28, 0),  // the P/E table's address
            vendor_fault(0x46, 0),  // the ECC table: a device error
            vendor_fault(0x51, 0),  // the event log
            vendor_fault(0x13, 0),  // the panic size
        });
        const Analysed run = analyse(dir, d, s);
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
    for (const Stack& s : {SATA_STACKS[0], SATA_STACKS[4]}) {
        SCOPED_TRACE(describe(s));
        WorkDir dir;
        Drive d(s.attach);
        d.patches = json::array({
            // The event log header claims 4 Gi entries.
            {{"code", 0x51}, {"sub", 0}, {"offset", 12}, {"hex", "ffffffff"}},
            // The panic image is said to be 4 GiB long.
            {{"code", 0x13}, {"sub", 0}, {"offset", 0}, {"hex", "ffffffff"}},
        });
        // The build text's length register says 0: there is no text.
        d.sata.returned_lba = json::array({{{"code", 0x14}, {"sub", 0}, {"value", 0x20000000}}});
        const Analysed run = analyse(dir, d, s);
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
