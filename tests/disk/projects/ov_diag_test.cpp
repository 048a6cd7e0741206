// OvUser's diagnostic readers over a scripted drive, including replies whose counts, sizes
// and offsets lie.
#include <gtest/gtest.h>

#include <tuple>

#include "disk/calls/disk_cmd.hpp"
#include "disk/projects/vendor_readers.hpp"
#include "disk/standard/device_records.hpp"
#include "disk/standard/log_records.hpp"
#include "disk/standard/smart_records.hpp"
#include "tests/disk/projects/ov_fixture.hpp"

namespace ssd::test {
namespace {

using namespace disk_cmd;

class OvDiag : public OvFixture {
  protected:
    // The single session opened here serves every test of this fixture. Tests that need another
    // bus or fresh scripts open their own.
    void SetUp() override { session = open(); }
    std::unique_ptr<OvUser> session;
};

// ---- bad-block tables ----

struct Entry {
    // Fields in the order the cases list them. bbt_reply stores them in BAD_BLOCK_INFO order, with
    // rsvd first.
    std::uint32_t die, plane, block, rsvd = 0;
};

// Builds a zeroed table and fills only the listed slots, so every unlisted slot reads as an
// all-zero entry.
Bytes bbt_reply(const std::vector<std::pair<std::size_t, Entry>>& entries) {
    BAD_BLOCK_TABLE t{};
    for (const auto& [i, e] : entries)
        t[i] = BAD_BLOCK_INFO{e.rsvd, e.die, e.plane, e.block};
    return bytes_of(t);
}

// die -> plane -> blocks, in the order given.
using Expected = std::vector<
    std::pair<std::uint32_t, std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>>>>;

// Builds the expected die-to-plane-to-block record in the given insertion order, because the walk
// must keep the order in which dies and planes first appear.
Record bbt_record(const Expected& e) {
    Record dies;
    for (const auto& [die, planes] : e) {
        Record p;
        for (const auto& [plane, blocks] : planes)
            p.set(Integer(plane), List(blocks.begin(), blocks.end()));
        dies.set(Integer(die), p);
    }
    return dies;
}

TEST_F(OvDiag, BadBlockTableWalk) {
    std::vector<std::pair<std::size_t, Entry>> full;
    std::vector<std::uint32_t> all_4096;
    for (std::uint32_t i = 0; i < 4096; ++i) {
        full.push_back({i, Entry{0, 0, i + 1}});
        all_4096.push_back(i + 1);
    }
    // Rules covered by the cases: two zero entries in a row, or a zero entry in the last slot, end
    // the table. A zero entry followed by a real one is kept as die 0, plane 0, block 0. rsvd is
    // ignored when deciding whether an entry is zero.
    auto zero_at_4094 = full;
    zero_at_4094[4094].second = Entry{0, 0, 0};
    std::vector<std::uint32_t> with_zero = all_4096;
    with_zero[4094] = 0;
    auto zero_last = full;
    zero_last[4095].second = Entry{0, 0, 0};
    const std::vector<std::uint32_t> first_4095(all_4096.begin(), all_4096.end() - 1);

    struct Case {
        const char* name;
        std::vector<std::pair<std::size_t, Entry>> entries;
        Expected expected;
    };
    const Case cases[] = {
        {"first two entries zero", {{2, Entry{1, 1, 1}}}, {}},
        {"zero entry 0 then a real entry",
         {{1, Entry{1, 0, 5}}},
         {{0, {{0, {0}}}}, {1, {{0, {5}}}}}},
        {"rsvd is never looked at", {{0, Entry{0, 0, 0, 9}}, {2, Entry{3, 3, 3}}}, {}},
        {"order of first appearance, same plane keeps order",
         {{0, Entry{2, 1, 10}}, {1, Entry{0, 0, 3}}, {2, Entry{2, 1, 7}}, {3, Entry{2, 0, 4}}},
         {{2, {{1, {10, 7}}, {0, {4}}}}, {0, {{0, {3}}}}}},
        {"a full table: all 4,096 entries", full, {{0, {{0, all_4096}}}}},
        {"a lone zero entry at 4094 is block 0", zero_at_4094, {{0, {{0, with_zero}}}}},
        {"a zero last entry ends the table", zero_last, {{0, {{0, first_4095}}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        drive.reply(NVME_VU_GET_BBT, 0, bbt_reply(c.entries));
        // Each case rescripts the same reply and reads through the shared session, so one reply
        // per case is enough.
        EXPECT_EQ(session->read_total_bbt(), bbt_record(c.expected));
    }
}

TEST_F(OvDiag, FactoryAndTotalTablesUseTheirSubCommands) {
    drive.reply(NVME_VU_GET_BBT, 1, bbt_reply({{0, Entry{0, 1, 11}}}));
    drive.reply(NVME_VU_GET_BBT, 0, bbt_reply({{0, Entry{0, 1, 22}}}));
    // The factory table is requested with subcommand 1 and the total table with 0. The distinct
    // blocks 11 and 22 show which reply each reader got.
    EXPECT_EQ(session->read_factory_bbt(), bbt_record({{0, {{1, {11}}}}}));
    EXPECT_EQ(session->read_total_bbt(), bbt_record({{0, {{1, {22}}}}}));
    const auto calls = drive.calls_of(NVME_VU_GET_BBT);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].subcmd, 1);
    EXPECT_EQ(calls[1].subcmd, 0);
    EXPECT_EQ(calls[0].size, 65536u);
    // Both tables arrive in one 65536-byte data-in transfer.
    EXPECT_EQ(calls[0].flag, NVME_FLAGS_DATA_IN);
}

// ---- internal SMART ----

TEST_F(OvDiag, InternalSmartHasTheFiftySixKeysInOrder) {
    NVME_SMART_ATTRI_ID_DATA d;
    d.minTemperature = 1, d.maxTemperature = 2, d.curTemperature = 3;
    d.warningTempTime = 4, d.criticalTempTime = 5, d.powerCycleCnt = 6;
    // The power-on period is the one field that is converted. 7,199,999,999 is expected to come
    // out as 1.
    d.unexpectedPowerLossCnt = 7, d.powerOnPeriod = 7199999999ull;
    d.controlBusyTime1 = 9, d.controlBusyTime2 = 10, d.lifetimeRdSector = 11;
    d.lifetimeWrSector = 12, d.hostReadCommand = 13, d.hostWriteCommand = 14;
    d.errorCountLog = 15, d.minPec = 16, d.maxPec = 17, d.averagePec = 18;
    d.grownBadBlkCnt = 19, d.totalEccCount = 20, d.correctableEccCnt = 21;
    d.uncorrectableEccCount = 22, d.programFailCnt = 23, d.eraseFailCnt = 24;
    d.correctableEccWhenRecovery = 25, d.unCorrectableEccWhenRecovery = 26;
    d.lastCorrectableEccWhenRecovery = 27, d.lastUnCorrectableEccWhenRecovery = 28;
    d.totalCorrectableEccInAllRecovery = 29, d.totalUncorrectableEccInAllRecovery = 30;
    d.TotalPCIelinkdowncount = 31, d.TotalPCIelinktrainingtoGen1count = 32;
    d.TotalPCIelinktrainingtoGen2count = 33, d.TotalPCIelinktrainingtoGen3count = 34;
    d.TotalPCIelinktrainingtoGen4count = 35;
    d.unsafePowerLossProtectionFailtureCycleCount = 36;
    d.CurrentCPUtemperature = 37, d.MaximumCPUtemperature = 38, d.MinimumCPUtemperature = 39;
    d.grownBadBlockCountInThisPowerOn = 40, d.totalBadBlockCountInLifeTime = 41;
    d.hostBadAUCountInLifeTime = 42, d.spareBlockRatio = 43, d.availableReservedSpace = 44;
    d.opAuCount = 45, d.grownBadAuCount = 46, d.sumOfPec = 47;
    d.programeFailCountInThisPowerOn = 48, d.eraseFailCountInThisPowerOn = 49;
    d.correctableEccInThisPowerOn = 50, d.unCorrectableEccInThisPowerOn = 51;
    d.correctableMPECCAUCountInThisPowerOn = 52, d.uncorrectableMPECCAUCountInThisPowerOn = 53;
    d.totalErrHLBAAUCountInThisPowerOn = 54, d.writeNandPlanePageCount = 55;
    d.readNandAuCount = 0xFFFFFFFFFFFFFFFFull;  // a full 64-bit counter stays whole
    // Fields the record leaves out must not leak into it.
    d.resv44 = 999, d.mediaAndDataIntegrityErrors = 999, d.unrecoveredReadCommandCount = 999;
    drive.reply(NVME_VU_INTERNAL_SMART, 0, bytes_of(d));

    const Record r = session->read_internal_smart();
    // The result wraps a single "internal smart" sub-record.
    ASSERT_EQ(keys_of(r), std::vector<std::string>{"internal smart"});
    const Record& s = r.at(std::string("internal smart")).as_record();
    const std::vector<std::string> keys = {"Mininum temperature",
                                           "Maxinum temperature",
                                           "Current temperature",
                                           "Warning temperature time",
                                           "Critical temperature time",
                                           "Power cycle count",
                                           "Unsafe power cycle time",
                                           "Power on Period",
                                           "Controller busy time1",
                                           "Controller busy time2",
                                           "Host data units read count",
                                           "Host data units write count",
                                           "Host read command count",
                                           "Host write command count",
                                           "Error count for error log",
                                           "Mininum PEC",
                                           "Maxinum PEC",
                                           "Average PEC",
                                           "Grown bad block count",
                                           "Total ECC count",
                                           "Correctable ECC count",
                                           "Uncorrectable ECC count",
                                           "Program fail count",
                                           "Erase fail count",
                                           "Correctable ECC when recovery",
                                           "Uncorrectable ECC when recovery",
                                           "Last correctable ECC when recovery",
                                           "Last uncorrectable ECC when recovery",
                                           "Total Correctable Ecc In All Recovery",
                                           "Total Uncorrectable Ecc In All Recovery",
                                           "Total PCIe Link Down Count",
                                           "Total PCIe Link Training To Gen1 Count",
                                           "Total PCIe Link Training To Gen2 Count",
                                           "Total PCIe Link Training To Gen3 Count",
                                           "Total PCIe Link Training To Gen4 Count",
                                           "Unsafe Power Loss Protection Failure Cycle Count",
                                           "Current CPU Temperature",
                                           "Maximum CPU Temperature",
                                           "Minimum CPU Temperature",
                                           "Grown Bad Block Count In This Power On",
                                           "Total Bad Block Count In Life Time",
                                           "Host Bad AU Count In Life Time",
                                           "Spare Block Ratio",
                                           "Available Reserved Space",
                                           "Op Au Count",
                                           "Grown Bad Au Count",
                                           "Sum Of Pec",
                                           "Program Fail Count In This Power On",
                                           "Erase Fail Count In This Power On",
                                           "Correctable Ecc In This Power On",
                                           "UnCorrectable Ecc In This Power On",
                                           "Correctable MPECCAU Count In This Power On",
                                           "Uncorrectable MPECCAU Count In This Power On",
                                           "Total Er rHLBAAU Count In This Power On",
                                           "Write Nand Plane Page Count",
                                           "Read Nand Au Count"};
    // The key list is compared exactly, so the order and spelling of all 56 keys are fixed,
    // misspellings included.
    ASSERT_EQ(keys_of(s), keys);
    // Field k of the table holds k + 1, but for the converted power-on period and the last.
    for (std::size_t k = 0; k + 1 < keys.size(); ++k) {
        SCOPED_TRACE(keys[k]);
        // Index 7 is the converted power-on period. Every other field was set to its index plus
        // one.
        EXPECT_EQ(s.at(keys[k]).as_int(), Integer(k == 7 ? 1 : static_cast<int>(k + 1)));
    }
    // The top 64-bit value is compared whole, so the counter is not narrowed on its way into the
    // record.
    EXPECT_EQ(s.at(keys.back()).as_int(), Integer(0xFFFFFFFFFFFFFFFFull));
}

// ---- security identifiers ----

TEST_F(OvDiag, SecurityIdentifiers) {
    struct Case {
        const char* name;
        std::string psid, msid;  // 32-byte fields
        bool refuse_msid;
        std::string want_psid, want_msid;
    };
    // In the NUL-padded case, leading and trailing NULs are trimmed while the inner NUL and space
    // stay, so "\0\0MSID\0 x" reads "MSID\0 x". A refused MSID, or a PSID that is not UTF-8,
    // empties both fields rather than raising.
    const Case cases[] = {
        {"NUL-padded", "PSID-1234", std::string("\0\0MSID\0 x", 9), false, "PSID-1234",
         std::string("MSID\0 x", 7)},
        {"MSID refused", "PSID", "MSID", true, "", ""},
        {"PSID not UTF-8", "PS\xFFID", "MSID", false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A separate NVMe responder and session for each case, so each case's refusal and replies
        // affect only its own reads.
        VendorResponder d(fake, DRIVE, "NVME");
        auto s = open();
        SID_INFO p, m;
        std::memcpy(p.sid, c.psid.data(), c.psid.size());
        std::memcpy(m.sid, c.msid.data(), c.msid.size());
        d.reply(NVME_VU_SID, 0, bytes_of(p));
        d.reply(NVME_VU_SID, 1, bytes_of(m));
        if (c.refuse_msid) d.refuse(NVME_VU_SID, 1);
        const Record r = s->read_sid();
        EXPECT_EQ(keys_of(r), (std::vector<std::string>{"psid", "msid"}));
        EXPECT_EQ(r.at(std::string("psid")).as_text(), c.want_psid);
        EXPECT_EQ(r.at(std::string("msid")).as_text(), c.want_msid);
        // Each identifier is fetched with a 512-byte transfer.
        for (const auto& call : d.calls_of(NVME_VU_SID))
            EXPECT_EQ(call.size, 512u);
    }
}

// ---- P/E-count table ----

Bytes config_reply(std::uint32_t blocks, std::uint32_t dies = 0, std::uint32_t luns = 0,
                   std::uint32_t ces = 0, std::uint32_t channels = 0) {
    // Only the block count and the die, LUN, CE and channel counts are set. The PEC and die-table
    // readers use nothing else from this reply.
    USER_DEVICE_INFO c;
    c.block_number = blocks;
    c.die_number = dies, c.lun_number = luns, c.ce_number = ces, c.channel_number = channels;
    return bytes_of(c);
}

TEST_F(OvDiag, PecTableReadsTheCountsAtTheDrivesAddress) {
    // The address is the little-endian word at bytes 4 to 7, so 78 56 34 12 gives 0x12345678. The
    // first four bytes are ignored.
    drive.reply(NVME_VU_GET_PEC_ADDR, 0, Bytes{0xAA, 0xBB, 0xCC, 0xDD, 0x78, 0x56, 0x34, 0x12});
    drive.reply(NVME_VU_GET_DEVICE_CONFIGURATION_INFO, 0, config_reply(2049));
    // Fills every 16-bit slot of the transfer with its index plus 100, so count k reads k + 100.
    drive.reply(NVME_VU_READ_MEM, 0, [](const VendorCall&, Buf b) {
        for (std::size_t i = 0; i + 1 < b.size(); i += 2)
            put_le<std::uint16_t>(b, i, static_cast<std::uint16_t>(i / 2 + 100));
        return 0;
    });
    const auto counts = session->read_pec_table();
    ASSERT_EQ(counts.size(), 2049u);
    EXPECT_EQ(counts.front(), 100);
    // 2049 blocks give counts 100 to 2148, and the table is cut to the block count, not to the
    // transfer size.
    EXPECT_EQ(counts.back(), 2148);
    const auto mem = drive.calls_of(NVME_VU_READ_MEM);
    ASSERT_EQ(mem.size(), 1u);
    EXPECT_EQ(mem[0].lba, 0x12345678u);
    EXPECT_EQ(mem[0].size, 8192u);  // 4098 bytes rounded up
}

TEST_F(OvDiag, PecTableRefusesAHugeBlockCountBeforeReading) {
    // A count of 0xFFFFFFFF, or one past MAX_PEC_TABLE_BLOCKS, is refused before any memory is
    // read.
    for (std::uint32_t blocks : {0xFFFFFFFFu, MAX_PEC_TABLE_BLOCKS + 1}) {
        SCOPED_TRACE(blocks);
        drive.reply(NVME_VU_GET_DEVICE_CONFIGURATION_INFO, 0, config_reply(blocks));
        EXPECT_THROW(session->read_pec_table(), report_tool_error);
        EXPECT_TRUE(drive.calls_of(NVME_VU_READ_MEM).empty());
    }
    drive.reply(NVME_VU_GET_DEVICE_CONFIGURATION_INFO, 0, config_reply(0));
    // A block count of 0 returns an empty table without raising.
    EXPECT_TRUE(session->read_pec_table().empty());
}

// ---- event log ----

struct Event {
    // Raw ticks. The reader turns them into time stamps as ticks * 65536 / 1000.
    std::uint32_t time;
    std::uint16_t id;
    std::uint32_t p1 = 0, p2 = 0;
};

// A log of `n` entry slots: the header slot, then `events` from slot 1 on, the rest zero.
VendorResponder::Reader event_log(std::uint32_t n, std::vector<Event> events,
                                  std::uint16_t signature = EVENT_LOG_SIGNATURE) {
    // Writes the header into the first 16-byte slot and the events into the slots after it. Events
    // that would not fit the transfer are dropped, so a short first read holds only what fits.
    return [=](const VendorCall&, Buf b) {
        EVENT_LOG_HEADER h;
        h.signature = signature;
        h.maxSupportedLogEntryCnt = n;
        // The min keeps a transfer shorter than 16 bytes from being overrun.
        std::memcpy(b.data(), &h, std::min(b.size(), std::size_t{16}));
        for (std::size_t i = 0; i < events.size(); ++i) {
            const std::size_t at = (i + 1) * 16;
            if (at + 16 > b.size()) break;
            N1_EVENT_LOG_ENTRY e;
            e.timeStamp = events[i].time;
            e.eventId = events[i].id;
            e.param1 = events[i].p1;
            e.param2 = events[i].p2;
            std::memcpy(b.data() + at, &e, sizeof e);
        }
        return 0;
    };
}

TEST_F(OvDiag, EventLogFiltersIdsAndConvertsTimeStamps) {
    // Only ids 1, 22, 81 and 98 are kept. The ids 0, 23, 80, 99 and 0xFFFF are filtered out.
    drive.reply(NVME_VU_EVENT_LOG, 0,
                event_log(10, {{1000, 1, 7, 8},
                               {5, 0},
                               {65536000, 22, 1, 2},
                               {6, 23},
                               {7, 80},
                               {0xFFFFFFFF, 81},
                               {3, 98},
                               {8, 99},
                               {9, 0xFFFF}}));
    const Record r = session->read_event_log();
    ASSERT_EQ(keys_of(r), std::vector<std::string>{"event"});
    const List& events = r.at(std::string("event")).as_list();
    ASSERT_EQ(events.size(), 4u);
    const Record& first = events[0].as_record();
    EXPECT_EQ(keys_of(first),
              (std::vector<std::string>{"id", "time stamp", "param0", "param1", "desc"}));
    EXPECT_EQ(first.at(std::string("id")).as_int(), Integer(1));
    // 1000 ticks * 65536 / 1000 gives 65536.
    EXPECT_EQ(first.at(std::string("time stamp")).as_int(), Integer(65536));
    EXPECT_EQ(first.at(std::string("param0")).as_int(), Integer(7));
    EXPECT_EQ(first.at(std::string("param1")).as_int(), Integer(8));
    EXPECT_EQ(first.at(std::string("desc")).as_text(), "UECC event");

    // 65,536,000 * 65536 / 1000 is 2^32, so the product is kept past 32 bits. 3 * 65536 / 1000 =
    // 196.6 truncates to 196.
    const std::tuple<int, unsigned long long, const char*> want[] = {
        {1, 65536ull, "UECC event"},
        {22, 4294967296ull, "Unexpect flash event"},  // past 32 bits, not cut back
        {81, 0xFFFFFFFFull * 65536 / 1000, "Read scrub start event"},
        {98, 196ull, "Host journal"},
    };
    for (std::size_t i = 0; i < events.size(); ++i) {
        const Record& e = events[i].as_record();
        EXPECT_EQ(e.at(std::string("id")).as_int(), Integer(std::get<0>(want[i])));
        EXPECT_EQ(e.at(std::string("time stamp")).as_int(), Integer(std::get<1>(want[i])));
        EXPECT_EQ(e.at(std::string("desc")).as_text(), std::get<2>(want[i]));
    }
}

TEST_F(OvDiag, EventLogHeaderRules) {
    // A header with zero entry slots yields an empty list, and the event scripted in slot 1 is
    // ignored.
    drive.reply(NVME_VU_EVENT_LOG, 0, event_log(0, {{1, 1}}));
    EXPECT_TRUE(session->read_event_log().at(std::string("event")).as_list().empty());

    // The call log is cleared so the count below covers only the rejected read.
    drive.calls.clear();
    drive.reply(NVME_VU_EVENT_LOG, 0, event_log(5, {{1, 1}}, 0xEB91));
    try {
        session->read_event_log();
        FAIL();
    } catch (const report_tool_error& e) {
        // An unknown signature fails after the header read alone, with this exact message.
        EXPECT_STREQ(e.what(), "Tool report error(Unknown event log header)");
    }
    EXPECT_EQ(drive.calls_of(NVME_VU_EVENT_LOG).size(), 1u);
}

TEST_F(OvDiag, EventLogTransferHoldsTheLastEntry) {
    // 256 entries: 16 x 256 is a whole page, but the entries end at byte 4112.
    std::vector<Event> events(256, Event{1, 2});
    events.back() = Event{1000, 3, 0xAB, 0xCD};
    // The header slot plus 256 events end at byte 4112, one slot past a 4096-byte page.
    drive.reply(NVME_VU_EVENT_LOG, 0, event_log(256, events));
    const Record log = session->read_event_log();
    const List& list = log.at(std::string("event")).as_list();
    ASSERT_EQ(list.size(), 256u);
    EXPECT_EQ(list.back().as_record().at(std::string("id")).as_int(), Integer(3));
    EXPECT_EQ(list.back().as_record().at(std::string("param0")).as_int(), Integer(0xAB));
    const auto reads = drive.calls_of(NVME_VU_EVENT_LOG);
    ASSERT_EQ(reads.size(), 2u);
    // The first read is a 4096-byte header page. The second is 8192 bytes, long enough to reach
    // the 256th event, whose id and param are checked above.
    EXPECT_EQ(reads[0].size, 4096u);
    EXPECT_EQ(reads[1].size, 8192u);
}

TEST_F(OvDiag, EventLogRefusesAHugeEntryCountBeforeReading) {
    // An entry count above MAX_EVENT_LOG_ENTRIES is refused after the header page and before any
    // second read.
    for (std::uint32_t n : {0xFFFFFFFFu, MAX_EVENT_LOG_ENTRIES + 1}) {
        SCOPED_TRACE(n);
        drive.calls.clear();
        drive.reply(NVME_VU_EVENT_LOG, 0, event_log(n, {}));
        EXPECT_THROW(session->read_event_log(), report_tool_error);
        EXPECT_EQ(drive.calls_of(NVME_VU_EVENT_LOG).size(), 1u);
    }
    // The bound itself is still read, in one transfer.
    drive.calls.clear();
    drive.reply(NVME_VU_EVENT_LOG, 0, event_log(MAX_EVENT_LOG_ENTRIES, {{1000, 4}}));
    EXPECT_EQ(session->read_event_log().at(std::string("event")).as_list().size(), 1u);
    // At the bound the body read is entries * 16 plus the 4096-byte page, in a single call.
    EXPECT_EQ(drive.calls_of(NVME_VU_EVENT_LOG).back().size,
              std::size_t{MAX_EVENT_LOG_ENTRIES} * 16 + 4096);
}

// ---- panic log ----

struct Section {
    // One section header as the test describes it, written into the image as a 20-byte
    // PANIC_SECTION_HEADER.
    std::uint32_t type, offset, size;
};

// A panic image of `size` bytes (the size word says `declared`), with a section table of
// `entries` headers at `table_offset`, the first `sections.size()` of them given.
struct PanicImage {
    // Size word served by the size query. It may differ from the bytes actually served, to test
    // bounds.
    std::uint32_t declared;
    // Bytes actually served. Reads past it are left unfilled.
    std::size_t size;
    std::uint32_t entries;
    // Where the section table sits in the image. The header's entry count may claim more headers
    // than sections lists.
    std::uint32_t table_offset;
    std::vector<Section> sections;
    // Text placed at the given offsets, so a section's data reads back as that text.
    std::vector<std::pair<std::size_t, std::string>> data;

    Bytes bytes() const {
        Bytes b(size);
        PANIC_HEADER h;
        h.sectionEntries = entries;
        h.sectionTableOffset = table_offset;
        // The min keeps a header wider than a tiny image from overrunning it.
        std::memcpy(b.data(), &h, std::min(size, std::size_t{64}));
        for (std::size_t i = 0; i < sections.size(); ++i) {
            PANIC_SECTION_HEADER s;
            s.type = sections[i].type;
            s.dataOffset = sections[i].offset;
            s.dataSize = sections[i].size;
            // The caller must keep table_offset + 20 * sections inside size. PanicLogFailures
            // clears sections when they would not fit.
            std::memcpy(b.data() + table_offset + i * 20, &s, 20);
        }
        for (const auto& [at, text] : data)
            std::memcpy(b.data() + at, text.data(), text.size());
        return b;
    }
};

void serve_panic(VendorResponder& d, const PanicImage& p) {
    Bytes size(4096);
    // The size query answers a 4096-byte page whose first little-endian word is the declared size.
    put_le<std::uint32_t>(size, 0, p.declared);
    d.reply(NVME_VU_PANIC_INFO, 0, size);
    d.reply(NVME_VU_PANIC_INFO, 1, [image = p.bytes()](const VendorCall& c, Buf b) {
        // Chunk reads are addressed in 512-byte units, so LBA 128 starts at byte 65536.
        const std::size_t at = c.lba * 512;
        if (at < image.size())
            std::copy_n(image.begin() + at, std::min(b.size(), image.size() - at), b.begin());
        return 0;
    });
}

TEST_F(OvDiag, PanicLogChunksAndSections) {
    using Chunks = std::vector<std::pair<std::uint64_t, std::size_t>>;  // (lba, bytes)
    struct Case {
        const char* name;
        PanicImage image;
        std::optional<std::string> text;
        Chunks chunks;
    };
    // Declared 0 means no panic, giving nullopt and no chunk read. Any size up to 4096 takes one
    // 4096-byte chunk. 65537 takes a full 65536-byte chunk at LBA 0 and a 4096-byte one at LBA
    // 128. Type-4 sections are the ones whose text is returned, and the first of them wins. A
    // section reaching past the image is cut at byte 4096, leaving "abcdef".
    const Case cases[] = {
        {"no panic", {0, 4096, 0, 64, {}, {}}, std::nullopt, {}},
        {"size 1: one page",
         {1, 4096, 1, 64, {{4, 200, 5}}, {{200, "boom!"}}},
         "boom!",
         {{0, 4096}}},
        {"trailing NULs stay",
         {100, 4096, 1, 64, {{4, 300, 6}}, {{300, "ab"}}},
         std::string("ab\0\0\0\0", 6),
         {{0, 4096}}},
        {"size 65537: a full chunk then one page",
         {65537, 69632, 2, 64, {{1, 0, 10}, {4, 69000, 4}}, {{69000, "tail"}}},
         "tail",
         {{0, 65536}, {128, 4096}}},
        {"two log sections: the first counts",
         {4096, 4096, 3, 64, {{4, 500, 3}, {4, 600, 3}}, {{500, "one"}, {600, "two"}}},
         "one",
         {{0, 4096}}},
        {"no log section", {4096, 4096, 1, 64, {{2, 500, 3}}, {}}, PANIC_WITHOUT_LOG, {{0, 4096}}},
        {"log section reaching past the image is cut at its end",
         {4096, 4096, 1, 64, {{4, 4090, 0xFFFFFFFF}}, {{4090, "abcdef"}}},
         "abcdef",
         {{0, 4096}}},
        {"no sections at all", {4096, 4096, 0, 64, {}, {}}, PANIC_WITHOUT_LOG, {{0, 4096}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VendorResponder d(fake, DRIVE, "NVME");
        auto s = open();
        serve_panic(d, c.image);
        // The text keeps the section's full size, so trailing NULs inside it are returned.
        EXPECT_EQ(s->read_panic_log(), c.text);
        Chunks chunks;
        for (const auto& call : d.calls_of(NVME_VU_PANIC_INFO)) {
            // Every size query is one 4096-byte read at LBA 0. Only subcommand 1 calls count as
            // chunks.
            if (call.subcmd == 0) {
                EXPECT_EQ(call.size, 4096u);
                EXPECT_EQ(call.lba, 0u);
            } else {
                chunks.emplace_back(call.lba, call.size);
            }
        }
        EXPECT_EQ(chunks, c.chunks);
    }
}

TEST_F(OvDiag, PanicLogFailures) {
    struct Case {
        const char* name;
        PanicImage image;
        bool fetched;  // whether any chunk may be read
    };
    // A declared size above MAX_PANIC_BYTES is refused before any chunk is read. The section-table
    // and section bounds, and the UTF-8 check, are found only after fetching. With 2 entries at
    // 4076, the table ends at 4116, past the 4096-byte image.
    const Case cases[] = {
        {"size far beyond any drive", {0xFFFFFFFF, 4096, 0, 64, {}, {}}, false},
        {"size one past the bound",
         {static_cast<std::uint32_t>(MAX_PANIC_BYTES + 1), 4096, 0, 64, {}, {}},
         false},
        {"section table count past the image", {4096, 4096, 0x10000000, 64, {}, {}}, true},
        {"section table one entry past the image", {4096, 4096, 2, 4096 - 20, {}, {}}, true},
        {"section table offset past the image", {4096, 4096, 1, 5000, {}, {}}, true},
        {"log section starting past the image", {4096, 4096, 1, 64, {{4, 4097, 1}}, {}}, true},
        {"log section not UTF-8", {4096, 4096, 1, 64, {{4, 100, 2}}, {{100, "\xC3("}}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VendorResponder d(fake, DRIVE, "NVME");
        auto s = open();
        PanicImage image = c.image;
        // Section headers that would not fit the image are not written. The header still claims
        // the bad entry count and offset that the reader must reject.
        if (image.table_offset + image.sections.size() * 20 > image.size) image.sections.clear();
        serve_panic(d, image);
        EXPECT_THROW(s->read_panic_log(), report_tool_error);
        bool any_chunk = false;
        for (const auto& call : d.calls_of(NVME_VU_PANIC_INFO))
            any_chunk |= call.subcmd == 1;
        EXPECT_EQ(any_chunk, c.fetched);
    }
}

TEST_F(OvDiag, PanicLogOfTheLargestAllowedSizeIsFetchedInFullChunks) {
    serve_panic(
        drive,
        {static_cast<std::uint32_t>(MAX_PANIC_BYTES), 4096, 1, 64, {{4, 100, 2}}, {{100, "ok"}}});
    EXPECT_EQ(session->read_panic_log(), "ok");
    const auto calls = drive.calls_of(NVME_VU_PANIC_INFO);
    // Exactly MAX_PANIC_BYTES takes one size query plus MAX_PANIC_BYTES / 65536 full chunks. The
    // bytes past the 4096 served are just left unfilled.
    ASSERT_EQ(calls.size(), 1 + MAX_PANIC_BYTES / 65536);
    // The last chunk starts one full chunk before the end, counted in 512-byte units.
    EXPECT_EQ(calls.back().lba, (MAX_PANIC_BYTES - 65536) / 512);
}

// ---- the other readers ----

TEST_F(OvDiag, UneccTableIsRefusedWithoutACommand) {
    // The table is refused with code -2 by the session itself. The call count does not change, so
    // no command reaches the drive.
    const std::size_t before = drive.calls.size();
    try {
        session->read_unecc_table();
        FAIL();
    } catch (const report_device_error& e) {
        EXPECT_EQ(e.code, -2);
    }
    EXPECT_EQ(drive.calls.size(), before);
}

TEST_F(OvDiag, DieTableFillOrder) {
    using Dies = std::vector<std::tuple<int, int, int>>;  // (chn, dev, lun)
    struct Case {
        std::uint32_t dies, luns, ces, channels;
        Dies expected;
    };
    // The channel index advances fastest, then the CE (dev), then the LUN. With 4 dies, 1 LUN, 2
    // CEs and 2 channels this gives (0,0,0), (1,0,0), (0,1,0), (1,1,0). Dies beyond the LUN × CE ×
    // channel combinations, or all dies when a count is 0, stay all-zero.
    const Case cases[] = {
        {4, 1, 2, 2, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}}},
        {6, 2, 1, 2, {{0, 0, 0}, {1, 0, 0}, {0, 0, 1}, {1, 0, 1}, {0, 0, 0}, {0, 0, 0}}},
        {2, 0, 4, 4, {{0, 0, 0}, {0, 0, 0}}},
        {0, 0, 0, 0, {}},
        {256, 1, 1, 256, {}},  // checked below by its last entry
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dies);
        drive.reply(NVME_VU_GET_DEVICE_CONFIGURATION_INFO, 0,
                    config_reply(0, c.dies, c.luns, c.ces, c.channels));
        const auto table = session->read_die_table();
        ASSERT_EQ(table.size(), c.dies);
        if (c.dies == 256) {
            // 256 channels still fit the table, so the last die gets channel 255.
            EXPECT_EQ(table.back().chn, 255);
            continue;
        }
        Dies got;
        for (const DIE_INFO& d : table)
            got.emplace_back(d.chn, d.dev, d.lun);
        EXPECT_EQ(got, c.expected);
    }
}

TEST_F(OvDiag, DieTableRefusesCountsItCannotHold) {
    struct Case {
        const char* name;
        std::uint32_t dies, luns, ces, channels;
    };
    // 2 × 2 × 2 = 8 combinations exceed 4 dies. 0x10000 × 0x10000 × 2 = 2^33 overflows 32 bits.
    // 2^31 × 2^31 × 4 = 2^64 wraps to 0 and is still refused. Die counts above MAX_DIE_NUMBER and
    // a channel number of 300, beyond 8 bits, are refused as well.
    const Case cases[] = {
        {"more combinations than dies", 4, 2, 2, 2},
        {"combinations overflow 32 bits", 8, 0x10000, 0x10000, 2},
        {"combinations wrap 64 bits to zero", 4, 0x80000000, 0x80000000, 4},
        {"die count far beyond any drive", 0xFFFFFFFF, 1, 1, 1},
        {"die count one past the bound", MAX_DIE_NUMBER + 1, 1, 1, 1},
        {"channel number past 8 bits", 300, 1, 1, 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        drive.reply(NVME_VU_GET_DEVICE_CONFIGURATION_INFO, 0,
                    config_reply(0, c.dies, c.luns, c.ces, c.channels));
        EXPECT_THROW(session->read_die_table(), report_tool_error);
    }
}

TEST_F(OvDiag, HealthVpdPowerLevelAndReadOnlyStatus) {
    const std::pair<std::uint8_t, const char*> health[] = {
        {0, "good"}, {1, "warning"}, {2, "bad"}, {3, "Unknown"}, {255, "Unknown"}};
    for (const auto& [byte, text] : health) {
        Bytes reply(4096);
        // Byte 4 selects the text: 0 is good, 1 is warning, 2 is bad, and any other value is
        // "Unknown".
        reply[4] = byte;
        reply[0] = 2;  // only byte 4 counts
        drive.reply(NVME_VU_HEALTH_CONDITION, 0, reply);
        EXPECT_EQ(session->health_conditon(), text);
    }

    Bytes vpd(4096);
    for (std::size_t i = 0; i < vpd.size(); ++i)
        vpd[i] = static_cast<std::uint8_t>(255 - i % 256);
    drive.reply(NVME_VU_GET_VPD_INFO, 0, vpd);
    // The VPD page comes back as the raw 4096 bytes, unchanged.
    EXPECT_EQ(session->get_get_vpd_info(), vpd);

    drive.reply(NVME_VU_GET_POWER_LEVEL, 0, Bytes{200, 1, 2, 3, 4, 5, 6, 7});
    // The power level is the first byte of an 8-byte reply.
    EXPECT_EQ(session->get_power_level(), 200);
    EXPECT_EQ(drive.calls_of(NVME_VU_GET_POWER_LEVEL).back().size, 8u);

    // The read-only status is checked only for its command shape, a no-data call of size 0 at LBA
    // 0 with subcommand 0.
    session->get_read_only_status();
    const VendorCall& ro = drive.calls.back();
    EXPECT_EQ(ro.code, NVME_VU_GET_READ_ONLY_MODE);
    EXPECT_EQ(ro.subcmd, 0);
    EXPECT_EQ(ro.lba, 0u);
    EXPECT_EQ(ro.flag, NVME_FLAGS_DATA_NONE);
    EXPECT_EQ(ro.size, 0u);
}

}  // namespace
}  // namespace ssd::test
