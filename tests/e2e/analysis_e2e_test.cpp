// The analysis, end to end: the built ssdlab program over scenarios written by the test, the
// report it writes deciphered and compared whole with what the scenario implies. What only
// the SATA family's drives do is in sata_analysis_e2e_test.cpp.
#include <gtest/gtest.h>

#include <fstream>
#include <span>

#include "core/os.hpp"
#include "tests/e2e/e2e_support.hpp"

namespace ssd::e2e {
namespace {

using json = nlohmann::ordered_json;

json fault(const char* kind, json match, json more = json::object()) {
    json f = {{"kind", kind}, {"match", std::move(match)}, {"times", 0}};
    for (auto& [k, v] : more.items())
        f[k] = v;
    return f;
}

json vendor(unsigned code, unsigned sub = 0) {
    return {{"vendor_code", code}, {"vendor_sub", sub}};
}

// A healthy drive of either family, on every stack that reaches it: the summary and the whole
// report.
TEST(AnalysisEndToEnd, WholeReportOnEveryStackOfBothFamilies) {
    for (const auto& stacks :
         {std::span<const Stack>(NVME_STACKS), std::span<const Stack>(SATA_STACKS)}) {
        for (const Stack& s : stacks) {
            SCOPED_TRACE(describe(s));
            WorkDir dir;
            const Drive d(s.attach);
            const Analysed run = analyse(dir, d, s);
            EXPECT_EQ(run.result.status, 0);
            EXPECT_EQ(run.result.err, "");
            // The P/E count and the grown bad-block count are the internal SMART record's.
            EXPECT_EQ(run.result.out,
                      expected_summary(std::to_string(d.internal.at("averagePec")),
                                       std::to_string(d.internal.at("grownBadBlkCnt")), "yes"));
            ASSERT_EQ(run.reports.size(), 1u);
            EXPECT_EQ(run.reports[0].filename(), d.serial + ".vda");
            EXPECT_EQ(run.reports[0].parent_path().filename().string().rfind("VDA-", 0), 0u);
            expect_document(run.document, expected_document(d));
        }
    }
}

TEST(AnalysisEndToEnd, DriveWithoutPanicOrVpdAndWithNoEvents) {
    WorkDir dir;
    Drive d;
    d.panic.reset();
    d.nvme.vpd_supported = false;
    d.events.clear();
    d.grown.clear();
    d.internal["grownBadBlkCnt"] = 0;
    const Analysed run = analyse(dir, d, NVME_STACKS[0]);
    EXPECT_EQ(run.result.status, 0);
    EXPECT_EQ(run.result.out, expected_summary("123", "0", "no"));
    ASSERT_EQ(run.reports.size(), 1u);
    Record expected = expected_document(d);
    EXPECT_EQ(expected.at(std::string("vpd")), section(0, "Read VPD info NOT support!"));
    EXPECT_EQ(expected.at(std::string("panic")), section(0, Record{}));
    expect_document(run.document, expected);
}

// One reader fails with each error kind the transport driver raises: each section stores its
// fixed message and the chain goes on to the next step.
TEST(AnalysisEndToEnd, ReadersFailingWithEachErrorKindOnNativeNvme) {
    for (const Stack& s : {NVME_STACKS[0], NVME_STACKS[1]}) {
        SCOPED_TRACE(describe(s));
        WorkDir dir;
        Drive d;
        d.faults = json::array({
            // Build information refused with a cipher status: an encrypter error.
            fault("nvme_status", vendor(15), {{"nvme_status", 0x4020}}),
            // The factory bad-block table refused: a device error.
            fault("nvme_status", vendor(224, 1)),
            // The PEC address read fails in the kernel: a driver error.
            fault("platform_error", vendor(9)),
            // The die table's configuration read (the second; the first is the "info" step's)
            // refused: a device error, which the die step takes as "not offered".
            json{{"kind", "nvme_status"}, {"match", vendor(225)}, {"after", 1}, {"times", 1}},
            // The panic size read refused with a cipher status: an encrypter error.
            fault("nvme_status", vendor(14), {{"nvme_status", 0x4006}}),
            // The FTL configuration refused: a device error.
            fault("nvme_status", vendor(134)),
            // The VPD read fails in the kernel: a driver error.
            fault("platform_error", vendor(60), {{"linux_errno", 110}, {"windows_error", 121}}),
        });
        // The event log in the older format: the reader's own check fails (a tool error).
        d.old_event_log = true;
        const Analysed run = analyse(dir, d, s);
        EXPECT_EQ(run.result.status, 0);
        EXPECT_EQ(run.result.err, "");
        EXPECT_EQ(run.result.out, expected_summary("123", "4", "unknown"));
        ASSERT_EQ(run.reports.size(), 1u);

        Record expected = expected_document(d);
        expected.set(std::string("info"),
                     section(-1, "Read disk information failed(disk not found)!"));
        expected.set(std::string("bbt"),
                     section(-1, "Read bad block table faild(disk not found)!"));
        expected.set(std::string("pec"), section(-1, "Read PEC table failed(disk not found)!"));
        expected.set(std::string("die"), section(0, Record{}));
        expected.set(std::string("events"), section(-1, "Read event log failed(disk not found)"));
        expected.set(std::string("panic"), section(-1, "Read panic log failed(disk not found)!"));
        expected.set(std::string("ftl"), section(-1, "Read FTL configuration info NOT support!"));
        expected.set(std::string("vpd"), section(-1, "Read VPD info failed!"));
        expect_document(run.document, expected);
    }
}

// Behind the bridge a platform failure is an I/O error, which is retried: a short outage is
// ridden out, a lasting one fails its section after the retries. Of the statuses in a tunnelled
// command's completion only the cipher statuses count: they are encrypter errors.
TEST(AnalysisEndToEnd, BridgeFailuresOnBothStacks) {
    for (const Stack& s : {NVME_STACKS[2], NVME_STACKS[3]}) {
        SCOPED_TRACE(describe(s));
        WorkDir dir;
        Drive d("asm236x");
        json ftl_command = vendor(134);
        ftl_command["bridge_step"] = 0x80;
        json total_bbt_data = vendor(224, 0);
        total_bbt_data["bridge_step"] = 0x81;
        d.faults = json::array({
            // The FTL configuration command never gets through: an I/O error after every retry.
            fault("platform_error", ftl_command),
            // The total bad-block table's data step fails twice, then passes.
            json{{"kind", "platform_error"}, {"match", total_bbt_data}, {"times", 2}},
            // The panic size read ends with a cipher status: an encrypter error.
            fault("nvme_status", vendor(14), {{"nvme_status", 0x4006}}),
        });
        const Analysed run = analyse(dir, d, s);
        EXPECT_EQ(run.result.status, 0);
        EXPECT_EQ(run.result.out, expected_summary("123", "4", "unknown"));
        ASSERT_EQ(run.reports.size(), 1u);
        Record expected = expected_document(d);
        expected.set(std::string("panic"), section(-1, "Read panic log failed(disk not found)!"));
        expected.set(std::string("ftl"), section(-1, "Read FTL configuration info NOT support!"));
        expect_document(run.document, expected);
    }
}

// A bridge drive that refuses the bad-block read: the completion's status is the drive's
// answer, so the section fails instead of holding the zeroed buffer as an empty table.
TEST(AnalysisEndToEnd, BridgeDriveRefusingTheBadBlockReadFailsTheSection) {
    for (const Stack& s : {NVME_STACKS[2], NVME_STACKS[3]}) {
        SCOPED_TRACE(describe(s));
        WorkDir dir;
        Drive d("asm236x");
        d.faults = json::array({fault("nvme_status", vendor(224, 1))});
        const Analysed run = analyse(dir, d, s);
        EXPECT_EQ(run.result.status, 0);
        EXPECT_EQ(run.result.out, expected_summary("123", "4", "yes"));
        ASSERT_EQ(run.reports.size(), 1u);
        Record expected = expected_document(d);
        expected.set(std::string("bbt"),
                     section(-1, "Read bad block table faild(disk not found)!"));
        expect_document(run.document, expected);
    }
}

// A table that fills all 4,096 entries is reported whole, its last block included.
TEST(AnalysisEndToEnd, AFullBadBlockTableIsReportedWhole) {
    WorkDir dir;
    Drive d;
    d.factory.clear();
    for (std::uint32_t i = 0; d.factory.size() + d.grown.size() < 4096; ++i)
        d.factory.push_back({i % 4, (i / 4) % 2, 100 + i / 8});
    const Analysed run = analyse(dir, d, NVME_STACKS[0]);
    EXPECT_EQ(run.result.status, 0);
    ASSERT_EQ(run.reports.size(), 1u);
    expect_document(run.document, expected_document(d));
}

// The SMART log refused: the report is still written, but there is no summary.
TEST(AnalysisEndToEnd, FailedSmartStepWritesTheReportButNoSummary) {
    for (const Stack& s : {NVME_STACKS[0], NVME_STACKS[3]}) {
        SCOPED_TRACE(describe(s));
        WorkDir dir;
        Drive d(s.attach);
        // Natively the drive refuses Get Log Page (the SMART / Health Information log). The
        // bridge answers that log itself, so there the internal SMART read ends with a cipher
        // status, which fails the whole section as well.
        d.faults = json::array({std::string(s.attach) == "nvme"
                                    ? fault("nvme_status", {{"nvme_opcode", 0x02}})
                                    : fault("nvme_status", vendor(13), {{"nvme_status", 0x4020}})});
        const Analysed run = analyse(dir, d, s);
        EXPECT_EQ(run.result.status, 0);
        EXPECT_EQ(run.result.out, "Analysis fail\n");
        ASSERT_EQ(run.reports.size(), 1u);
        Record expected = expected_document(d);
        expected.set(std::string("smart"),
                     section(-1, "Read SMART information failed(disk not found)!"));
        expect_document(run.document, expected);
    }
}

// A serial number that Windows cannot take as a file name still gives a report there; on
// Linux only the separators and control characters are replaced.
TEST(AnalysisEndToEnd, SerialNumbersThatWindowsReservesNameAReport) {
    struct Case {
        std::string serial;
        const char* linux_name;
        const char* windows_name;
    };
    const Case cases[] = {
        {"CON", "CON.vda", "_CON.vda"},
        {"nul.1", "nul.1.vda", "_nul.1.vda"},
        {"COM1.", "COM1..vda", "COM1_.vda"},
        {"lpt9.x", "lpt9.x.vda", "_lpt9.x.vda"},
        {"a<b>c:d\"e|f?g*h.", "a<b>c:d\"e|f?g*h..vda", "a_b_c_d_e_f_g_h_.vda"},
    };
    for (const Case& c : cases) {
        for (const Stack& s : {NVME_STACKS[0], NVME_STACKS[1]}) {
            SCOPED_TRACE(c.serial + " " + describe(s));
            WorkDir dir;
            Drive d;
            d.serial = c.serial;
            const Analysed run = analyse(dir, d, s);
            EXPECT_EQ(run.result.out, expected_summary("123", "4", "yes")) << run.result.err;
            ASSERT_EQ(run.reports.size(), 1u);
            // Windows' names for the Windows stack, and for any stack on a Windows host.
            const bool windows =
                std::string(s.os) == "windows" || std::string(os::system_name()) == "Windows";
            EXPECT_EQ(run.reports[0].filename(), windows ? c.windows_name : c.linux_name);
            // The report keeps the drive's own text.
            EXPECT_EQ(run.document.at(std::string("serial number")).as_text(), c.serial);
        }
    }
}

// A report folder that cannot be made gives the workflow's message and, on the error stream,
// which folder and why.
TEST(AnalysisEndToEnd, AReportFolderThatCannotBeMadeIsNamed) {
    WorkDir dir;
    std::ofstream(dir.path() / "analysis") << "a file where the folder belongs";
    const Analysed run = analyse(dir, Drive{}, NVME_STACKS[0]);
    EXPECT_EQ(run.result.status, 0);
    EXPECT_EQ(run.result.out, "Analysis fail\n");
    EXPECT_NE(run.result.err.find("cannot create the folder " + (dir.path() / "analysis").string()),
              std::string::npos)
        << run.result.err;
}

}  // namespace
}  // namespace ssd::e2e
