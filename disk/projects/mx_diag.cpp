// The diagnostic readers of MxUser: bad blocks, internal SMART, security identifiers, P/E
// counts, event log, panic log, the ECC and die tables (from the drive's diagnostic text report
// on firmware that keeps one) and health.
#include <algorithm>
#include <array>
#include <charconv>
#include <memory>
#include <optional>
#include <string_view>

#include "core/text.hpp"
#include "disk/calls/disk_cmd.hpp"
#include "disk/projects/mx_user.hpp"
#include "disk/projects/vendor_readers.hpp"
#include "disk/standard/log_records.hpp"
#include "disk/standard/smart_records.hpp"

namespace ssd {

using namespace disk_cmd;

namespace {

// Size of the reply to the report-size query, and the sector size handed to the panic log reader.
constexpr std::size_t DIAG_SECTOR = 512;
constexpr std::uint64_t MICROSECONDS_PER_HOUR = 3600000000ull;
// Two subcommands of ATA_VU_TEST_DETAILS: this one returns the report's byte count in the first
// four bytes, and the next returns the text itself.
constexpr int REPORT_SIZE_SUBCMD = 3;
constexpr int REPORT_TEXT_SUBCMD = 4;
// The binary ECC reply holds this many eight-byte values, which is two counts for each of at most
// 128 dies.
constexpr std::size_t UNECC_VALUES = 256;

// Event names of the SATA family, IDs 1 to 34; IDs 26 to 31 are reported without a name.
constexpr std::array<const char*, 34> EVENT_NAMES = {
    "UECC event",
    "Grown bad block event",
    "Program fail event",
    "Erase fail event",
    "Interface error event",
    "SATA link downgrade event",
    "Read P2L UECC event",
    "TCG-OPAL read error event",
    "TCG-OPAL write error event",
    "RAID rebuild event",
    "Error handler event",
    "Map band uecc event",
    "Map backward fail event",
    "Log read fail event",
    "PEC gap critical event",
    "ESATA command exec error event",
    "ESATA xport int event",
    "ESATA error event",
    "ESATA message log event",
    "ESATA reset event",
    "ESATA command proc error event",
    "ESATA command abort error event",
    "ESATA other error event",
    "ESATA command received error event",
    "FW non-exec error event",
    "",
    "",
    "",
    "",
    "",
    "",
    "Last recovery fail event",
    "Recover data assert event",
    "Data bad row-page event",
};

// Decoded as strict UTF-8, which can throw decode_error (read_sid catches it). std::string(1,
// '\0') is used because a "\0" literal would give an empty set and strip nothing.
std::string sid_text(const SID_INFO& info) {
    return strip_chars(utf8_strict(CBuf(info.sid, sizeof(info.sid))), std::string(1, '\0'));
}

// Packs four task-file registers with prelbal as the top byte, e.g. prelbal 0x12, lbah 0x34, lbam
// 0x56, lbal 0x78 give 0x12345678; read_pec_table uses it as the memory address.
std::uint32_t register_dword(const ATA_TASKFILE& r) {
    return std::uint32_t{r.prelbal} << 24 | std::uint32_t{r.lbah} << 16 |
           std::uint32_t{r.lbam} << 8 | r.lbal;
}

// ---- the diagnostic report text ----

[[noreturn]] void report_fault(const std::string& what) {
    // Every report fault is a report_tool_error whose message begins with this prefix.
    throw report_tool_error("the drive's diagnostic report " + what);
}

// Fields separated by runs of white space, leading and trailing space ignored.
std::vector<std::string_view> columns(std::string_view line) {
    constexpr std::string_view space = " \t\v\f";
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (true) {
        i = line.find_first_not_of(space, i);
        if (i == std::string_view::npos) return out;
        // On the last field find_first_of returns npos, which min clamps to the line's end, e.g. "
        // a  b " gives "a" and "b".
        const std::size_t end = std::min(line.find_first_of(space, i), line.size());
        out.push_back(line.substr(i, end - i));
        i = end;
    }
}

std::uint64_t decimal(std::string_view text) {
    std::uint64_t v = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // from_chars accepts neither a sign nor leading space. The end-pointer test rejects trailing
    // text such as "12x". Values above 2^64-1 fail with result_out_of_range.
    if (text.empty() || ec != std::errc{} || ptr != text.data() + text.size())
        report_fault("has \"" + excerpt(text) + "\" where a decimal number belongs");
    return v;
}

// The rows of a section: from two lines after the last line beginning with `start` up to the
// last line beginning with `end`.
std::vector<std::vector<std::string_view>> section_rows(std::string_view report,
                                                        std::string_view start,
                                                        std::string_view end,
                                                        std::size_t min_columns) {
    const auto lines = split_lines(report);
    std::optional<std::size_t> header, footer;
    // Both markers keep their last occurrence, so a repeated header or footer line selects the
    // latest one.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].starts_with(start)) header = i;
        if (lines[i].starts_with(end)) footer = i;
    }
    if (!header) report_fault("has no line beginning \"" + std::string(start) + "\"");
    if (!footer) report_fault("has no line beginning \"" + std::string(end) + "\"");
    // Skips the header line and the single line after it.
    const std::size_t first = *header + 2;
    // A footer on the first row line gives zero rows, and a footer above it faults, e.g. header 5
    // and footer 6 make first 7, which is past the footer.
    if (*footer < first)
        report_fault("ends its \"" + std::string(start) + "\" section before its rows begin");
    std::vector<std::vector<std::string_view>> rows;
    rows.reserve(*footer - first);
    for (std::size_t i = first; i < *footer; ++i) {
        auto c = columns(lines[i]);
        // Rows with extra columns are accepted, and the extra columns are ignored.
        if (c.size() < min_columns)
            report_fault("has a row \"" + excerpt(lines[i]) + "\" with fewer than " +
                         std::to_string(min_columns) + " columns");
        rows.push_back(std::move(c));
    }
    return rows;
}

std::uint8_t die_field(std::string_view text) {
    const std::uint64_t v = decimal(text);
    // The value must fit the byte of the DIE_INFO field it is stored in.
    if (v > 0xFF) report_fault("names unit " + std::to_string(v) + ", above the 255 a die holds");
    return static_cast<std::uint8_t>(v);
}

}  // namespace

// ---- firmware rules and report parsing ----

bool uses_diag_report(const std::string& firmware_version) {
    // Characters, not bytes: a version is text and may hold more than ASCII.
    std::vector<std::string_view> chars;
    const CBuf bytes(reinterpret_cast<const std::uint8_t*>(firmware_version.data()),
                     firmware_version.size());
    for (std::size_t i = 0; i < bytes.size();) {
        // Taking at least one byte keeps the loop moving when a decode reports a length of zero.
        const std::size_t n = std::max<std::size_t>(1, utf8_decode_one(bytes, i).length);
        chars.push_back(std::string_view(firmware_version).substr(i, n));
        i += n;
    }
    std::string head;
    for (std::size_t i = 0; i < chars.size() && i < 4; ++i)
        head += chars[i];
    // "M2" anywhere in the first four characters is enough, e.g. "XM2A1234" has head "XM2A".
    if (head.find("M2") != std::string::npos) return true;
    // Otherwise the third character from the end decides, e.g. "ABC1G23" gives "G" and so true;
    // versions under three characters cannot be judged and throw.
    if (chars.size() < 3)
        throw report_tool_error("firmware version \"" + excerpt(firmware_version) +
                                "\" is too short to tell how the drive reports its tables");
    const std::string_view third = chars[chars.size() - 3];
    return third == "2" || third == "3" || third == "G";
}

std::vector<std::uint64_t> report_unecc_table(std::string_view report) {
    // The table holds the third column of every row, then the second, e.g. rows "0 5 9" and "1 0
    // 3" give {9, 3, 5, 0}.
    const auto rows = section_rows(report, "Die    UNECC    ECC", "UNECC total count", 3);
    const std::size_t m = rows.size();
    std::vector<std::uint64_t> table(2 * m);
    for (std::size_t i = 0; i < m; ++i) {
        table[i] = decimal(rows[i][2]);
        table[m + i] = decimal(rows[i][1]);
    }
    return table;
}

std::vector<DIE_INFO> report_die_table(std::string_view report) {
    // Columns 1 to 3 fill chn, dev and lun, and column 0 is not read.
    const auto rows = section_rows(report, "Die    Channel    CE    LUN", "Total", 4);
    std::vector<DIE_INFO> dies;
    dies.reserve(rows.size());
    for (const auto& r : rows) {
        DIE_INFO d;
        d.chn = die_field(r[1]);
        d.dev = die_field(r[2]);
        d.lun = die_field(r[3]);
        dies.push_back(d);
    }
    return dies;
}

// ---- readers ----

Record MxUser::read_bbt(int subcmd) {
    auto table = std::make_unique<BAD_BLOCK_TABLE>();
    // The caller picks the table with subcmd, 1 for factory and 0 for total; read_vendor fills the
    // struct's bytes in place.
    read_vendor(ATA_VU_GET_BBT, subcmd, 0, as_buf(*table));
    return bad_block_table(*table);
}

Record MxUser::read_factory_bbt() {
    return read_bbt(1);
}

Record MxUser::read_total_bbt() {
    return read_bbt(0);
}

Record MxUser::read_internal_smart() {
    ATA_SMART_ATTRI_ID_DATA d;
    read_vendor(ATA_VU_INTERNAL_SMART, 0, 0, as_buf(d));
    // Fields are copied into integers by value: the record is read as bytes, not through
    // references to its members.
    auto u = [](std::uint64_t v) { return Integer(v); };
    auto i = [](std::int64_t v) { return Integer(static_cast<long long>(v)); };
    const ATA_SMART_ATTRI_ID_SATA_LINK_DOWN_GRADE_CNT total = d.totalSataLinkDowngradeCnt;
    const ATA_SMART_ATTRI_ID_SATA_LINK_DOWN_GRADE_CNT cur = d.curSataLinkDowngradeCnt;
    const ATA_SMART_ATTRI_ID_SATA_LINK_DOWN_GRADE_CNT recent = d.recentSataLinkDowngradeCnt;
    Record s;
    s.set("Last recovery CECC", u(d.lastCorrectableEccWhenRecovery));
    s.set("Last recovery UNECC", u(d.lastUnCorrectableEccWhenRecovery));
    s.set("Current recovery CECC", u(d.correctableEccWhenRecovery));
    s.set("Current recovery UNECC", u(d.unCorrectableEccWhenRecovery));
    s.set("Life time ECC", u(d.eccEvent));
    s.set("Life time CECC", u(d.CorrectableEccCnt));
    s.set("Current UNECC", u(d.eccOnTheFlyErrorCnt));
    s.set("Grown bad block count", u(d.grownBadBlkCnt));
    // Integer division drops the partial hour, e.g. 5,400,000,000 gives 1.
    s.set("Life time power-on hours", u(d.powerOnPeriod / MICROSECONDS_PER_HOUR));
    s.set("Life time power cycles", u(d.powerCycleCnt));
    s.set("Life time unexpected power loss counts", u(d.unexpectedPowerLossCnt));
    s.set("Life time program fail counts", u(d.programFailCnt));
    s.set("Life time erase fail counts", u(d.eraseFailCnt));
    // Temperatures go through the signed converter so negative readings keep their sign.
    s.set("Current board temperature", i(d.currentTemperature));
    s.set("MIN. board temperature", i(d.minTemperatureBase));
    s.set("MAX. board temperature", i(d.maxTemperatureBase));
    s.set("Permanent MIN. board temperature", i(d.minTemperature));
    s.set("Permanent MAX. board temperature", i(d.maxTemperature));
    s.set("Current CPU temperature", i(d.curCpuTemperature));
    s.set("Current MIN. CPU temperature", i(d.minCpuTemperature));
    s.set("Current MAX. CPU temperature", i(d.maxCpuTemperature));
    s.set("Life time host write sectors", u(d.lifetimeWrSector));
    s.set("Life time host read sectors", u(d.lifetimeRdSector));
    s.set("Life time SATA interface CRC errors", u(d.totalSataInterfaceCrcErrorCount));
    s.set("Current SATA interface CRC errors", u(d.curSataInterfaceCrcErrorCount));
    s.set("Last SATA interface CRC errors", u(d.recentSataInterfaceCrcErrorCount));
    s.set("Mininum PEC", u(d.minPec));
    s.set("Maxinum PEC", u(d.maxPec));
    s.set("Average PEC", u(d.averagePec));
    s.set("Life time SATA downgrade count(No-NEO)", u(total.noConnect));
    s.set("Life time SATA downgrade count(1.5G)", u(total.oneDotFiveG));
    s.set("Life time SATA downgrade count(3G)", u(total.threeG));
    s.set("Current SATA downgrade count(No-NEO)", u(cur.noConnect));
    s.set("Current SATA downgrade count(1.5G)", u(cur.oneDotFiveG));
    s.set("Current SATA downgrade count(3G)", u(cur.threeG));
    s.set("Last SATA downgrade count(No-NEO)", u(recent.noConnect));
    s.set("Last SATA downgrade count(1.5G)", u(recent.oneDotFiveG));
    s.set("Last SATA downgrade count(3G)", u(recent.threeG));
    Record r;
    r.set("internal smart", std::move(s));
    return r;
}

Record MxUser::read_sid() {
    // A failed read or an undecodable identifier yields an empty string, so one missing identifier
    // does not stop the other; subcommand 0 is psid and 1 is msid.
    auto read = [this](int subcmd) {
        try {
            SID_INFO info;
            read_vendor(ATA_VU_SID, subcmd, 0, as_buf(info));
            return sid_text(info);
        } catch (const report_error&) {
            return std::string();
        } catch (const decode_error&) {
            return std::string();
        }
    };
    Record r;
    r.set("psid", read(0));
    r.set("msid", read(1));
    return r;
}

std::vector<std::uint16_t> MxUser::read_pec_table() {
    const std::uint32_t blocks = checked_pec_blocks(read_device_configuration_info().block_number);
    ATA_TASKFILE regs;
    // The table's memory address comes back in the output registers rather than in a data buffer.
    ctrl_vendor(ATA_VU_GET_PEC_ADDR, 0, 0, &regs);
    Bytes table(aligned(std::size_t{blocks} * sizeof(std::uint16_t)));
    // With zero blocks nothing is read and pec_counts receives an empty table.
    if (!table.empty()) read_vendor(ATA_VU_READ_MEM, 0, register_dword(regs), table);
    return pec_counts(table, blocks);
}

Record MxUser::read_event_log() {
    EVENT_LOG_HEADER header;
    // This first read only learns the entry count; the same command is then repeated with a buffer
    // sized for the header slot plus every entry.
    read_vendor(ATA_VU_EVENT_LOG, 0, 0, as_buf(header));
    const std::uint32_t n = event_log_count(header);
    // The entries follow a 16-byte header slot: the log is 16 x (n + 1) bytes long.
    Bytes log(aligned(event_log_bytes(n)));
    read_vendor(ATA_VU_EVENT_LOG, 0, 0, log);
    List events;
    for (const EVENT_LOG_ENTRY& e : event_log_entries<EVENT_LOG_ENTRY>(log, n)) {
        const unsigned id = e.eventId;
        // IDs outside 1 to 34 are dropped, while IDs 26 to 31 stay in the list with an empty
        // description.
        if (id < 1 || id > EVENT_NAMES.size()) continue;
        events.emplace_back(Record{
            {"id", Integer(id)},
            {"time stamp", Integer(event_time_stamp(e.timeStamp))},
            {"param0", Integer(unsigned{e.param1})},
            {"param1", Integer(unsigned{e.param2})},
            {"desc", EVENT_NAMES[id - 1]},
        });
    }
    Record r;
    r.set("event", std::move(events));
    return r;
}

std::optional<std::string> MxUser::read_panic_log() {
    // The panic reader is given the sector size, this class's alignment rule and a read through
    // ATA_VU_PANIC_INFO.
    return read_panic_log_with(
        DIAG_SECTOR, [this](std::size_t n) { return aligned(n); },
        [this](int sub, std::uint64_t lba, Buf b) { read_vendor(ATA_VU_PANIC_INFO, sub, lba, b); });
}

std::string MxUser::read_diag_report() {
    Bytes first(DIAG_SECTOR);
    read_vendor(ATA_VU_TEST_DETAILS, REPORT_SIZE_SUBCMD, 0, first);
    // The size is the first four bytes read little-endian; zero and anything above
    // MAX_DIAG_REPORT_BYTES are refused before any buffer is sized from it.
    const std::uint32_t size = get_le<std::uint32_t>(first, 0);
    if (size == 0) report_fault("is empty");
    if (size > MAX_DIAG_REPORT_BYTES)
        report_fault("claims " + std::to_string(size) + " bytes, more than the " +
                     std::to_string(MAX_DIAG_REPORT_BYTES) + " the tool reads");
    Bytes text(aligned(size));
    read_vendor(ATA_VU_TEST_DETAILS, REPORT_TEXT_SUBCMD, 0, text);
    try {
        // Only the first `size` bytes are decoded, so the padding added by aligned is never
        // treated as text.
        return utf8_strict(CBuf(text).first(size));
    } catch (const decode_error& e) {
        // report_fault never returns, so this catch needs no return after it.
        report_fault(std::string("is not UTF-8 text: ") + e.what());
    }
}

std::vector<std::uint64_t> MxUser::read_unecc_table() {
    // Firmware that keeps a text report is parsed from it; every other version reads the binary
    // table below.
    if (uses_diag_report(firmware_version)) return report_unecc_table(read_diag_report());
    Bytes reply(UNECC_VALUES * sizeof(std::uint64_t));
    read_vendor(ATA_VU_UNECC_TABLE, 0, 0, reply);
    const std::uint32_t dies = read_device_configuration_info().die_number;
    // The reply holds ECC and UNECC counts for 128 dies; more cannot be answered truthfully.
    if (std::uint64_t{dies} * 2 > UNECC_VALUES)
        throw report_tool_error("the drive reports " + std::to_string(dies) +
                                " dies; its ECC table holds counts for " +
                                std::to_string(UNECC_VALUES / 2));
    std::vector<std::uint64_t> table;
    table.reserve(2 * dies);
    // Takes the first 2 x dies little-endian values in reply order and ignores the rest.
    for (std::size_t i = 0; i < 2 * std::size_t{dies}; ++i)
        table.push_back(get_le<std::uint64_t>(reply, i * sizeof(std::uint64_t)));
    return table;
}

std::vector<DIE_INFO> MxUser::read_die_table() {
    if (uses_diag_report(firmware_version)) return report_die_table(read_diag_report());
    // Without a report the layout is computed from the configuration's die, LUN, CE and channel
    // counts.
    const USER_DEVICE_INFO c = read_device_configuration_info();
    return die_table(c.die_number, c.lun_number, c.ce_number, c.channel_number);
}

std::string MxUser::health_conditon() {
    ATA_TASKFILE regs;
    ctrl_vendor(ATA_VU_HEALTH_CONDITION, 0, 0, &regs);
    // The verdict comes back in lbal: 0, 1 and 2 map to good, warning and bad, and any other value
    // maps to unknown.
    switch (regs.lbal) {
        case 0:
            return "good";
        case 1:
            return "warning";
        case 2:
            return "bad";
        default:
            return "unknown";
    }
}

}  // namespace ssd
