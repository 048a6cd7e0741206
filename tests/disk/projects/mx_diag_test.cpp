// MxUser's diagnostic readers over a scripted SATA-family drive, including replies whose
// counts, sizes and offsets lie, and the diagnostic report text.
#include <gtest/gtest.h>

#include "disk/calls/disk_cmd.hpp"
#include "disk/projects/vendor_readers.hpp"
#include "disk/standard/device_records.hpp"
#include "disk/standard/log_records.hpp"
#include "disk/standard/smart_records.hpp"
#include "tests/disk/projects/mx_fixture.hpp"
#include "tests/disk/projects/ov_fixture.hpp"

namespace ssd::test {
namespace {

using namespace disk_cmd;

// session() notes how many vendor commands opening took, so since_open() returns only the commands
// sent by the method under test.
class MxDiag : public MxFixture {
  protected:
    std::unique_ptr<MxUser> session() {
        auto s = open();
        sent = drive.calls.size();
        return s;
    }
    // Vendor commands sent since the session opened.
    std::vector<AtaVendorCall> since_open() const {
        return {drive.calls.begin() + static_cast<std::ptrdiff_t>(sent), drive.calls.end()};
    }
    // Scripts the configuration reply that the readers use to size the PEC and die tables; the
    // defaults describe 2 channels, 2 CEs and 1 LUN.
    void configuration(std::uint32_t blocks, std::uint32_t dies, std::uint32_t channels = 2,
                       std::uint32_t ces = 2, std::uint32_t luns = 1) {
        ATA_USER_DEVICE_INFO c;
        c.block_number = blocks;
        c.die_number = dies;
        c.channel_number = channels;
        c.ce_number = ces;
        c.lun_number = luns;
        drive.reply(ATA_VU_GET_DEVICE_CONFIGURATION_INFO, 0, bytes_of(c));
    }
    std::size_t sent = 0;
};

// Returns the message of the first report_tool_error; any other exception escapes.
std::string report_failure(const std::function<void()>& f) {
    try {
        f();
    } catch (const report_tool_error& e) {
        return e.what();
    }
    ADD_FAILURE() << "no tool error";
    return "";
}

// The factory table (sub-command 1) is read whole at 65536 bytes. Decoding stops at the first zero
// entry after index 0, so the entry at 4095 is ignored. The total table (sub-command 0) has no
// reply, reads as zeros and gives an empty record.
TEST_F(MxDiag, BadBlockTablesReadTheWholeTable) {
    BAD_BLOCK_TABLE t{};
    t[0] = BAD_BLOCK_INFO{0, 0, 0, 0};  // block 0 of plane 0 of die 0: an entry follows
    t[1] = BAD_BLOCK_INFO{0, 1, 1, 9};
    t[4095] = BAD_BLOCK_INFO{0, 2, 0, 4};  // the last entry, after zero entries: not read
    drive.reply(ATA_VU_GET_BBT, 1, bytes_of(t));
    auto s = session();
    const Record r = s->read_factory_bbt();
    // There are two outer keys, 0 from the first entry and 1 from the second.
    EXPECT_EQ(r.size(), 2u);
    EXPECT_EQ(r.at(Integer(0)).as_record().at(Integer(0)).as_list(), List{Integer(0)});
    EXPECT_EQ(r.at(Integer(1)).as_record().at(Integer(1)).as_list(), List{Integer(9)});
    EXPECT_TRUE(s->read_total_bbt().empty());
    const auto reads = since_open();
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0].subcmd, 1);
    EXPECT_EQ(reads[1].subcmd, 0);
    EXPECT_EQ(reads[0].size, 65536u);
}

TEST_F(MxDiag, InternalSmartKeysConversionsAndSignedTemperatures) {
    ATA_SMART_ATTRI_ID_DATA d;
    // 7,200,000,000 comes out as 2 power-on hours, so the reader divides this field by
    // 3,600,000,000.
    d.powerOnPeriod = 7200000000ull;
    d.grownBadBlkCnt = 6;
    d.currentTemperature = -10;  // 0xF6
    d.minTemperatureBase = 5;
    d.maxTemperature = 90;
    d.curCpuTemperature = -300;
    d.averagePec = 123;
    d.eccOnTheFlyErrorCnt = 1ull << 40;
    d.totalSataLinkDowngradeCnt.threeG = 3;
    d.recentSataLinkDowngradeCnt.noConnect = 7;
    drive.reply(ATA_VU_INTERNAL_SMART, 0, bytes_of(d));
    const Record r = session()->read_internal_smart();
    // Compared as whole key lists, so the order of the keys matters as much as their names.
    ASSERT_EQ(keys_of(r), std::vector<std::string>{"internal smart"});
    const Record& s = r.at("internal smart").as_record();
    const std::vector<std::string> expected_keys = {
        "Last recovery CECC",
        "Last recovery UNECC",
        "Current recovery CECC",
        "Current recovery UNECC",
        "Life time ECC",
        "Life time CECC",
        "Current UNECC",
        "Grown bad block count",
        "Life time power-on hours",
        "Life time power cycles",
        "Life time unexpected power loss counts",
        "Life time program fail counts",
        "Life time erase fail counts",
        "Current board temperature",
        "MIN. board temperature",
        "MAX. board temperature",
        "Permanent MIN. board temperature",
        "Permanent MAX. board temperature",
        "Current CPU temperature",
        "Current MIN. CPU temperature",
        "Current MAX. CPU temperature",
        "Life time host write sectors",
        "Life time host read sectors",
        "Life time SATA interface CRC errors",
        "Current SATA interface CRC errors",
        "Last SATA interface CRC errors",
        "Mininum PEC",
        "Maxinum PEC",
        "Average PEC",
        "Life time SATA downgrade count(No-NEO)",
        "Life time SATA downgrade count(1.5G)",
        "Life time SATA downgrade count(3G)",
        "Current SATA downgrade count(No-NEO)",
        "Current SATA downgrade count(1.5G)",
        "Current SATA downgrade count(3G)",
        "Last SATA downgrade count(No-NEO)",
        "Last SATA downgrade count(1.5G)",
        "Last SATA downgrade count(3G)",
    };
    EXPECT_EQ(keys_of(s), expected_keys);
    EXPECT_EQ(s.at("Life time power-on hours"), Value(2));
    EXPECT_EQ(s.at("Grown bad block count"), Value(6));
    // -10 and -300 come back negative, so these temperature fields are read as signed.
    EXPECT_EQ(s.at("Current board temperature"), Value(-10));
    EXPECT_EQ(s.at("MIN. board temperature"), Value(5));
    EXPECT_EQ(s.at("Permanent MAX. board temperature"), Value(90));
    EXPECT_EQ(s.at("Current CPU temperature"), Value(-300));
    EXPECT_EQ(s.at("Average PEC"), Value(123));
    EXPECT_EQ(s.at("Current UNECC"), Value(1ull << 40));
    EXPECT_EQ(s.at("Life time SATA downgrade count(3G)"), Value(3));
    EXPECT_EQ(s.at("Last SATA downgrade count(No-NEO)"), Value(7));
}

// Each identifier is checked on its own: a refused MSID read blanks only msid. In the second half
// a responder installed on top answers the next session, and a PSID starting with 0xFF is blanked
// while the MSID is kept.
TEST_F(MxDiag, SecurityIdentifiersAreGuardedEachByItself) {
    SID_INFO psid;
    std::memcpy(psid.sid, "PSID-TEXT", 9);
    drive.reply(ATA_VU_SID, 0, bytes_of(psid));
    drive.refuse(ATA_VU_SID, 1);
    Record r = session()->read_sid();
    EXPECT_EQ(r.at("psid").as_text(), "PSID-TEXT");
    EXPECT_EQ(r.at("msid").as_text(), "");

    AtaResponder d(fake, SATA_DRIVE);
    SID_INFO bad;
    bad.sid[0] = 0xFF;
    d.reply(ATA_VU_SID, 0, bytes_of(bad));
    d.reply(ATA_VU_SID, 1, bytes_of(psid));
    r = open()->read_sid();
    EXPECT_EQ(r.at("psid").as_text(), "");
    EXPECT_EQ(r.at("msid").as_text(), "PSID-TEXT");
}

// The reads are the configuration, then the PEC address from the registers as a non-data command
// (size 0), then 600 bytes of 16-bit counts (300 blocks × 2). Those counts are read at the
// address's low 32 bits and rounded up to 1024 bytes. Entry 299 is 299 × 3 = 897.
TEST_F(MxDiag, PecTableFromDriveMemoryAtTheRegisteredAddress) {
    configuration(300, 4);
    drive.registers(ATA_VU_GET_PEC_ADDR, 0, 0xAB12345678ull);  // bits 32+ are not address
    Bytes mem(1024, 0);
    for (std::size_t i = 0; i < 300; ++i)
        put_le<std::uint16_t>(mem, 2 * i, static_cast<std::uint16_t>(i * 3));
    drive.reply(ATA_VU_READ_MEM, 0, mem);
    auto s = session();
    const auto pec = s->read_pec_table();
    ASSERT_EQ(pec.size(), 300u);
    EXPECT_EQ(pec[299], 897);
    const auto calls = since_open();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].code, ATA_VU_GET_DEVICE_CONFIGURATION_INFO);
    EXPECT_EQ(calls[1].code, ATA_VU_GET_PEC_ADDR);
    EXPECT_EQ(calls[1].size, 0u);
    EXPECT_EQ(calls[2].lba, 0x12345678u);
    EXPECT_EQ(calls[2].size, 1024u);  // 600 bytes rounded up to sectors
}

// A block count above MAX_PEC_TABLE_BLOCKS is rejected from the configuration alone, before any
// memory read.
TEST_F(MxDiag, HostileBlockCountFailsBeforeTheMemoryRead) {
    configuration(MAX_PEC_TABLE_BLOCKS + 1, 4);
    auto s = session();
    EXPECT_THROW(s->read_pec_table(), report_tool_error);
    EXPECT_TRUE(drive.calls_of(ATA_VU_READ_MEM).empty());
}

// Builds a log with a 16-bit signature at 0 and a 32-bit slot count at 12. Each 16-byte entry from
// offset 16 holds a 32-bit time, a 16-bit id and two 32-bit parameters at +0, +4, +8 and +12. The
// buffer is never shorter than 4096 bytes.
Bytes event_log(
    std::uint16_t signature, std::uint32_t slots,
    const std::vector<std::tuple<std::uint32_t, std::uint16_t, std::uint32_t, std::uint32_t>>&
        entries) {
    Bytes log(std::max<std::size_t>(4096, 16 * (slots + 1)), 0);
    put_le<std::uint16_t>(log, 0, signature);
    put_le<std::uint32_t>(log, 12, slots);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& [time, id, p1, p2] = entries[i];
        const std::size_t at = 16 * (i + 1);
        put_le<std::uint32_t>(log, at, time);
        put_le<std::uint16_t>(log, at + 4, id);
        put_le<std::uint32_t>(log, at + 8, p1);
        put_le<std::uint32_t>(log, at + 12, p2);
    }
    return log;
}

// A 4096-byte header read comes first, then a read sized from the slot count. Five scripted
// entries give three events, and the last of them keeps the fifth entry's param1 of 8.
TEST_F(MxDiag, EventLogInTheSataLayoutWithItsNames) {
    drive.reply(ATA_VU_EVENT_LOG, 0,
                event_log(0xEB90, 300,
                          {{1000, 28, 1, 2},
                           {2000, 35, 0, 0},
                           {3000, 16, 5, 6},
                           {4000, 0, 0, 0},
                           {5000, 34, 7, 8}}));
    auto s = session();
    const Record r = s->read_event_log();
    const List& events = r.at("event").as_list();
    ASSERT_EQ(events.size(), 3u);
    const Record& first = events[0].as_record();
    EXPECT_EQ(keys_of(first),
              (std::vector<std::string>{"id", "time stamp", "param0", "param1", "desc"}));
    EXPECT_EQ(first.at("id"), Value(28));
    EXPECT_EQ(first.at("desc").as_text(), "");
    EXPECT_EQ(first.at("time stamp"), Value(65536));
    EXPECT_EQ(events[1].as_record().at("desc").as_text(), "ESATA command exec error event");
    EXPECT_EQ(events[2].as_record().at("desc").as_text(), "Data bad row-page event");
    EXPECT_EQ(events[2].as_record().at("param1"), Value(8));
    const auto reads = since_open();
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0].size, 4096u);
    EXPECT_EQ(reads[1].size, 5120u);  // 16 x 301 = 4816 bytes, rounded up to sectors
}

// An unknown signature and a slot count of 0xFFFFFFFF both fail after the header read, so only two
// reads are sent in all.
TEST_F(MxDiag, EventLogHeadersThatLie) {
    drive.reply(ATA_VU_EVENT_LOG, 0, event_log(0xA55A, 4, {}));
    auto s = session();
    EXPECT_EQ(report_failure([&] { s->read_event_log(); }),
              "Tool report error(Unknown event log header)");
    drive.reply(ATA_VU_EVENT_LOG, 0, event_log(0xEB90, 0xFFFFFFFF, {}));
    EXPECT_THROW(s->read_event_log(), report_tool_error);
    EXPECT_EQ(drive.calls_of(ATA_VU_EVENT_LOG).size(), 2u);  // no second read either time
}

// The image has one section-table entry at 4096 whose type 4 points at offset 4160 with the log's
// length; the log text starts there.
Bytes panic_image(const std::string& log) {
    Bytes image(4096 + 64 + log.size(), 0);
    put_le<std::uint32_t>(image, 20, 1);     // sectionEntries
    put_le<std::uint32_t>(image, 24, 4096);  // sectionTableOffset
    put_le<std::uint32_t>(image, 4096, 4);   // type: the log
    put_le<std::uint32_t>(image, 4096 + 8, 4096 + 64);
    put_le<std::uint32_t>(image, 4096 + 12, static_cast<std::uint32_t>(log.size()));
    std::memcpy(image.data() + 4096 + 64, log.data(), log.size());
    return image;
}

// A 512-byte read of sub-command 0 gives the image size. The image is then read through
// sub-command 1 in 65536-byte chunks addressed by sector, so the second chunk starts at LBA 128
// (65536 / 512). The 74160 bytes (70000 of log plus 4160 before it) take two chunks.
TEST_F(MxDiag, PanicLogInChunksAfterAOneSectorSizeRead) {
    const Bytes image = panic_image(std::string(70000, 'p'));
    Bytes size(512, 0);
    put_le<std::uint32_t>(size, 0, static_cast<std::uint32_t>(image.size()));
    drive.reply(ATA_VU_PANIC_INFO, 0, size);
    drive.reply(ATA_VU_PANIC_INFO, 1, [&](const AtaVendorCall& c, Buf buf) {
        const std::size_t at = c.lba * 512;
        std::copy_n(image.begin() + at, std::min(buf.size(), image.size() - at), buf.begin());
        return 0;
    });
    auto s = session();
    const auto log = s->read_panic_log();
    ASSERT_TRUE(log);
    EXPECT_EQ(*log, std::string(70000, 'p'));
    const auto reads = since_open();
    ASSERT_EQ(reads.size(), 3u);
    EXPECT_EQ(reads[0].size, 512u);
    EXPECT_EQ(reads[1].lba, 0u);
    EXPECT_EQ(reads[1].size, 65536u);
    EXPECT_EQ(reads[2].lba, 128u);
}

// With no reply the size word reads 0 and the log is absent. 0xFFFFFFFF is rejected without
// reading the image, so only the two size reads are sent.
TEST_F(MxDiag, PanicSizeWordsZeroAndHostile) {
    auto s = session();
    EXPECT_EQ(s->read_panic_log(), std::nullopt);
    Bytes size(512, 0);
    put_le<std::uint32_t>(size, 0, 0xFFFFFFFF);
    drive.reply(ATA_VU_PANIC_INFO, 0, size);
    EXPECT_THROW(s->read_panic_log(), report_tool_error);
    EXPECT_EQ(drive.calls_of(ATA_VU_PANIC_INFO).size(), 2u);
}

// ---- ECC and die tables ----

const std::string REPORT =
    "Diagnostic report\n"
    "Die    UNECC    ECC\n"
    "-------------------\n"
    "0    5    100\n"
    "  1\t0   7  \n"
    "UNECC total count: 5\n"
    "\n"
    "Die    Channel    CE    LUN\n"
    "--------------------------\n"
    "0    0    0    0\n"
    "1    1    0    0\n"
    "Total: 2\n";

// Sub-command 3 answers the report size in its first word (the text length unless `size` is
// given); sub-command 4 answers the text.
void serve_report(AtaResponder& d, const std::string& text,
                  std::optional<std::uint32_t> size = {}) {
    Bytes first(512, 0);
    put_le<std::uint32_t>(first, 0, size.value_or(static_cast<std::uint32_t>(text.size())));
    d.reply(ATA_VU_TEST_DETAILS, 3, first);
    d.reply(ATA_VU_TEST_DETAILS, 4, Bytes(text.begin(), text.end()));
}

// With this firmware text the session reads the tables from the report and never sends the UNECC
// table command. Each table costs a size read and a text read, four reads in all.
TEST_F(MxDiag, TablesFromTheDiagnosticReport) {
    drive.firmware = "MX1AAG12";
    serve_report(drive, REPORT + "trailing bytes past the size");
    Bytes size(512, 0);
    put_le<std::uint32_t>(size, 0, static_cast<std::uint32_t>(REPORT.size()));
    // The size reply is replaced so the text read stops before the trailing bytes.
    drive.reply(ATA_VU_TEST_DETAILS, 3, size);
    auto s = session();
    // The rows give ECC 100 and 7, then UNECC 5 and 0, die by die. The second row shows that tabs
    // and extra spaces are accepted.
    EXPECT_EQ(s->read_unecc_table(), (std::vector<std::uint64_t>{100, 7, 5, 0}));
    const auto dies = s->read_die_table();
    ASSERT_EQ(dies.size(), 2u);
    EXPECT_EQ(std::tuple(dies[0].chn, dies[0].dev, dies[0].lun), std::tuple(0, 0, 0));
    EXPECT_EQ(std::tuple(dies[1].chn, dies[1].dev, dies[1].lun), std::tuple(1, 0, 0));
    const auto reads = since_open();
    ASSERT_EQ(reads.size(), 4u);
    EXPECT_EQ(reads[0].size, 512u);
    EXPECT_EQ(reads[1].subcmd, 4);
    EXPECT_EQ(reads[1].size, (REPORT.size() + 511) / 512 * 512);
    EXPECT_TRUE(drive.calls_of(ATA_VU_UNECC_TABLE).empty());
}

// Each failing text must give a tool error containing the listed phrase; negative, non-digit and
// overflowing values are all refused as not decimal numbers.
TEST(MxReport, TextsThatFail) {
    const std::pair<std::string, const char*> unecc_cases[] = {
        {"no markers\n", "has no line beginning \"Die    UNECC    ECC\""},
        {"Die    UNECC    ECC\n--\n0 1 2\n", "has no line beginning \"UNECC total count\""},
        {"UNECC total count\nDie    UNECC    ECC\n--\n", "before its rows begin"},
        {"Die    UNECC    ECC\nUNECC total count\n", "before its rows begin"},
        {"Die    UNECC    ECC\n--\n0 1\nUNECC total count\n", "fewer than 3 columns"},
        {"Die    UNECC    ECC\n--\n0 1 x2\nUNECC total count\n", "decimal number"},
        {"Die    UNECC    ECC\n--\n0 -1 2\nUNECC total count\n", "decimal number"},
        {"Die    UNECC    ECC\n--\n0 1 99999999999999999999\nUNECC total count\n",
         "decimal number"},
    };
    for (const auto& c : unecc_cases) {
        SCOPED_TRACE(c.first);
        EXPECT_NE(report_failure([&] { report_unecc_table(c.first); }).find(c.second),
                  std::string::npos);
    }
    const std::pair<std::string, const char*> die_cases[] = {
        {"Die    Channel    CE    LUN\n--\n0 0 0\nTotal\n", "fewer than 4 columns"},
        {"Die    Channel    CE    LUN\n--\n0 256 0 0\nTotal\n", "above the 255"},
        {"Die    Channel    CE\n--\n0 0 0 0\nTotal\n", "has no line beginning"},
    };
    for (const auto& c : die_cases) {
        SCOPED_TRACE(c.first);
        EXPECT_NE(report_failure([&] { report_die_table(c.first); }).find(c.second),
                  std::string::npos);
    }
    // The last header counts, and CR LF ends lines as LF does.
    EXPECT_EQ(report_unecc_table("Die    UNECC    ECC\r\n--\r\n9 9 9\r\nDie    UNECC    ECC\r\n"
                                 "--\r\n0 3 4\r\nUNECC total count\r\n"),
              (std::vector<std::uint64_t>{4, 3}));
    // A header with no rows gives an empty table rather than an error.
    EXPECT_TRUE(report_unecc_table("Die    UNECC    ECC\n--\nUNECC total count\n").empty());
}

// Sizes of 0, above MAX_DIAG_REPORT_BYTES and 0xFFFFFFFF fail after the size read alone. The last
// case has a valid size but a byte 0xFF in a value column.
TEST_F(MxDiag, HostileReportSizes) {
    drive.firmware = "MX1AAG12";
    struct Case {
        std::string text;
        std::optional<std::uint32_t> size;
    };
    const Case cases[] = {
        {REPORT, 0u},
        {REPORT, MAX_DIAG_REPORT_BYTES + 1},
        {REPORT, 0xFFFFFFFFu},
        {"Die    UNECC    ECC\n--\n0 5 \xFF\nUNECC total count\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size.value_or(0));
        AtaResponder d(fake, SATA_DRIVE);
        d.firmware = "MX1AAG12";
        serve_report(d, c.text, c.size);
        auto s = open();
        EXPECT_THROW(s->read_unecc_table(), report_tool_error);
        if (c.size) {
            EXPECT_EQ(d.calls_of(ATA_VU_TEST_DETAILS).size(), 1u);  // no text read
        }
    }
}

// Without the report firmware the UNECC table comes from its own command: 4 dies take 8 of the 256
// scripted values. The die table has one entry for each channel and CE pair (2 × 2 = 4), the last
// being channel 1, CE 1.
TEST_F(MxDiag, TablesFromTheDriveWhereTheFirmwareKeepsNoReport) {
    Bytes values(2048, 0);
    for (std::size_t i = 0; i < 256; ++i)
        put_le<std::uint64_t>(values, 8 * i, i + 1);
    drive.reply(ATA_VU_UNECC_TABLE, 0, values);
    configuration(100, 4, 2, 2, 1);
    auto s = session();
    EXPECT_EQ(s->read_unecc_table(), (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    const auto dies = s->read_die_table();
    ASSERT_EQ(dies.size(), 4u);
    EXPECT_EQ(dies[3].chn, 1);
    EXPECT_EQ(dies[3].dev, 1);
    EXPECT_TRUE(drive.calls_of(ATA_VU_TEST_DETAILS).empty());

    configuration(100, 129, 1, 1, 1);  // counts for more dies than the reply holds
    // 129 dies need 258 values, but the 2048-byte reply holds only 256.
    EXPECT_THROW(s->read_unecc_table(), report_tool_error);
}

// Health comes from the low register bits: 0 good, 1 warning, 2 bad, other values unknown. 0x100
// also reads as good, so bits from 8 up are ignored.
TEST_F(MxDiag, HealthFromTheStatusRegister) {
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "good"}, {1, "warning"}, {2, "bad"}, {5, "unknown"}, {0x100, "good"}};
    auto s = session();
    for (const auto& [lba, text] : cases) {
        drive.registers(ATA_VU_HEALTH_CONDITION, 0, lba);
        EXPECT_EQ(s->health_conditon(), text);
    }
}

}  // namespace
}  // namespace ssd::test
