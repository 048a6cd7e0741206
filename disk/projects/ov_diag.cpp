// The diagnostic readers of OvUser: bad blocks, internal SMART, security identifiers, P/E
// counts, event log, panic log, dies, health, VPD, power level and read-only status.
#include <array>
#include <memory>

#include "core/text.hpp"
#include "disk/calls/disk_cmd.hpp"
#include "disk/projects/ov_user.hpp"
#include "disk/projects/vendor_readers.hpp"
#include "disk/standard/log_records.hpp"
#include "disk/standard/smart_records.hpp"

namespace ssd {

using namespace disk_cmd;

namespace {

// Reply size of the fixed-size vendor reads in this file: the PEC address, the health condition
// and the VPD page.
constexpr std::size_t DIAG_PAGE = 4096;
// The power-level read transfers 8 bytes, but get_power_level returns only the first of them.
constexpr std::size_t POWER_LEVEL_BYTES = 8;
// Byte offset of the little-endian 32-bit drive-memory address in the PEC address reply;
// read_pec_table passes that address to the memory read.
constexpr std::size_t PEC_ADDRESS_OFFSET = 4;
// Offset of the health byte in the health reply; its values 0, 1 and 2 map to "good", "warning"
// and "bad".
constexpr std::size_t HEALTH_OFFSET = 4;
// Dividing powerOnPeriod by this gives whole hours with the remainder dropped: 7,200,000,000 gives
// 2, and 7,199,999,999 gives 1.
constexpr std::uint64_t MICROSECONDS_PER_HOUR = 3600000000ull;

// Event names of the NVMe family: IDs 1 to 22 (errors) and 81 to 98 (notifications).
constexpr std::array<const char*, 22> ERROR_EVENTS = {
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
    "Last recovery fail event",
    "Recover data assert event",
    "Data bad row-page event",
    "Idfy rebuild event",
    "Smart info rebuild event",
    "SEQ change event",
    "Unexpect flash event",
};
// Indexed by ID minus 81, so ID 81 is "Read scrub start event" and ID 98 is "Host journal".
constexpr std::array<const char*, 18> NOTIFICATION_EVENTS = {
    "Read scrub start event",   "Free miss match event", "Map scrub start event",
    "Power on event",           "Admin CMD event",       "Tcg opal check event",
    "Security erase event",     "VPC rebuild event",     "Cleanshutdownlog event",
    "Sanitize start event",     "Bg trim start event",   "TCG set range event",
    "Temperate throttle event", "Recovery time event",   "VPC error",
    "Folding meet enpty event", "Temp overheat event",   "Host journal",
};
// ID of the first notification name; IDs 23 to 80 have no name.
constexpr unsigned FIRST_NOTIFICATION = 81;

// The name of a reported event, or nullptr for an ID the log reader leaves out.
const char* event_name(unsigned id) {
    // Error IDs 1 to 22 map to entries 0 to 21; checking id >= 1 first keeps ID 0 from wrapping to
    // a huge index.
    if (id >= 1 && id <= ERROR_EVENTS.size()) return ERROR_EVENTS[id - 1];
    // The subtraction cannot wrap because id >= 81 is tested first; ID 98 gives 17, and ID 99
    // gives 18, which is out of range.
    if (id >= FIRST_NOTIFICATION && id - FIRST_NOTIFICATION < NOTIFICATION_EVENTS.size())
        return NOTIFICATION_EVENTS[id - FIRST_NOTIFICATION];
    // For ID 0, IDs 23 to 80 and IDs above 98, read_event_log drops the entry.
    return nullptr;
}

// The whole fixed-size sid field is decoded as strict UTF-8, and then its NUL characters are
// stripped.
std::string sid_text(const SID_INFO& info) {
    return strip_chars(utf8_strict(CBuf(info.sid, sizeof(info.sid))), std::string(1, '\0'));
}

}  // namespace

// The table is read into a heap-allocated BAD_BLOCK_TABLE under the given sub-command, and
// bad_block_table turns it into a record.
Record OvUser::read_bbt(int subcmd) {
    auto table = std::make_unique<BAD_BLOCK_TABLE>();
    read_vendor(NVME_VU_GET_BBT, subcmd, 0, as_buf(*table));
    return bad_block_table(*table);
}

// Sub-command 1 selects the factory table.
Record OvUser::read_factory_bbt() {
    return read_bbt(1);
}

// Sub-command 0 selects the total table.
Record OvUser::read_total_bbt() {
    return read_bbt(0);
}

// A single vendor read fills the whole structure, and then each field is set under its display
// key. The keys are used exactly as spelled ("Mininum", "Er rHLBAAU"), so editing one changes the
// record's key.
Record OvUser::read_internal_smart() {
    NVME_SMART_ATTRI_ID_DATA d;
    read_vendor(NVME_VU_INTERNAL_SMART, 0, 0, as_buf(d));
    // Fields are copied into integers by value: the record is read as bytes, not through
    // references to its members.
    Record s;
    s.set("Mininum temperature", Integer(unsigned{d.minTemperature}));
    s.set("Maxinum temperature", Integer(unsigned{d.maxTemperature}));
    s.set("Current temperature", Integer(unsigned{d.curTemperature}));
    s.set("Warning temperature time", Integer(std::uint64_t{d.warningTempTime}));
    s.set("Critical temperature time", Integer(std::uint64_t{d.criticalTempTime}));
    s.set("Power cycle count", Integer(std::uint64_t{d.powerCycleCnt}));
    s.set("Unsafe power cycle time", Integer(std::uint64_t{d.unexpectedPowerLossCnt}));
    // This is the only converted field: the stored value is whole hours, not the raw count.
    s.set("Power on Period", Integer(std::uint64_t{d.powerOnPeriod / MICROSECONDS_PER_HOUR}));
    s.set("Controller busy time1", Integer(std::uint64_t{d.controlBusyTime1}));
    s.set("Controller busy time2", Integer(std::uint64_t{d.controlBusyTime2}));
    s.set("Host data units read count", Integer(std::uint64_t{d.lifetimeRdSector}));
    s.set("Host data units write count", Integer(std::uint64_t{d.lifetimeWrSector}));
    s.set("Host read command count", Integer(std::uint64_t{d.hostReadCommand}));
    s.set("Host write command count", Integer(std::uint64_t{d.hostWriteCommand}));
    s.set("Error count for error log", Integer(std::uint64_t{d.errorCountLog}));
    s.set("Mininum PEC", Integer(unsigned{d.minPec}));
    s.set("Maxinum PEC", Integer(unsigned{d.maxPec}));
    s.set("Average PEC", Integer(unsigned{d.averagePec}));
    s.set("Grown bad block count", Integer(std::uint64_t{d.grownBadBlkCnt}));
    s.set("Total ECC count", Integer(std::uint64_t{d.totalEccCount}));
    s.set("Correctable ECC count", Integer(std::uint64_t{d.correctableEccCnt}));
    s.set("Uncorrectable ECC count", Integer(std::uint64_t{d.uncorrectableEccCount}));
    s.set("Program fail count", Integer(std::uint64_t{d.programFailCnt}));
    s.set("Erase fail count", Integer(std::uint64_t{d.eraseFailCnt}));
    s.set("Correctable ECC when recovery", Integer(std::uint64_t{d.correctableEccWhenRecovery}));
    s.set("Uncorrectable ECC when recovery",
          Integer(std::uint64_t{d.unCorrectableEccWhenRecovery}));
    s.set("Last correctable ECC when recovery",
          Integer(std::uint64_t{d.lastCorrectableEccWhenRecovery}));
    s.set("Last uncorrectable ECC when recovery",
          Integer(std::uint64_t{d.lastUnCorrectableEccWhenRecovery}));
    s.set("Total Correctable Ecc In All Recovery",
          Integer(std::uint64_t{d.totalCorrectableEccInAllRecovery}));
    s.set("Total Uncorrectable Ecc In All Recovery",
          Integer(std::uint64_t{d.totalUncorrectableEccInAllRecovery}));
    s.set("Total PCIe Link Down Count", Integer(std::uint64_t{d.TotalPCIelinkdowncount}));
    s.set("Total PCIe Link Training To Gen1 Count",
          Integer(std::uint64_t{d.TotalPCIelinktrainingtoGen1count}));
    s.set("Total PCIe Link Training To Gen2 Count",
          Integer(std::uint64_t{d.TotalPCIelinktrainingtoGen2count}));
    s.set("Total PCIe Link Training To Gen3 Count",
          Integer(std::uint64_t{d.TotalPCIelinktrainingtoGen3count}));
    s.set("Total PCIe Link Training To Gen4 Count",
          Integer(std::uint64_t{d.TotalPCIelinktrainingtoGen4count}));
    s.set("Unsafe Power Loss Protection Failure Cycle Count",
          Integer(std::uint64_t{d.unsafePowerLossProtectionFailtureCycleCount}));
    s.set("Current CPU Temperature", Integer(unsigned{d.CurrentCPUtemperature}));
    s.set("Maximum CPU Temperature", Integer(unsigned{d.MaximumCPUtemperature}));
    s.set("Minimum CPU Temperature", Integer(unsigned{d.MinimumCPUtemperature}));
    s.set("Grown Bad Block Count In This Power On",
          Integer(unsigned{d.grownBadBlockCountInThisPowerOn}));
    s.set("Total Bad Block Count In Life Time", Integer(unsigned{d.totalBadBlockCountInLifeTime}));
    s.set("Host Bad AU Count In Life Time", Integer(unsigned{d.hostBadAUCountInLifeTime}));
    s.set("Spare Block Ratio", Integer(unsigned{d.spareBlockRatio}));
    s.set("Available Reserved Space", Integer(unsigned{d.availableReservedSpace}));
    s.set("Op Au Count", Integer(unsigned{d.opAuCount}));
    s.set("Grown Bad Au Count", Integer(unsigned{d.grownBadAuCount}));
    s.set("Sum Of Pec", Integer(unsigned{d.sumOfPec}));
    s.set("Program Fail Count In This Power On",
          Integer(unsigned{d.programeFailCountInThisPowerOn}));
    s.set("Erase Fail Count In This Power On", Integer(unsigned{d.eraseFailCountInThisPowerOn}));
    s.set("Correctable Ecc In This Power On", Integer(unsigned{d.correctableEccInThisPowerOn}));
    s.set("UnCorrectable Ecc In This Power On", Integer(unsigned{d.unCorrectableEccInThisPowerOn}));
    s.set("Correctable MPECCAU Count In This Power On",
          Integer(unsigned{d.correctableMPECCAUCountInThisPowerOn}));
    s.set("Uncorrectable MPECCAU Count In This Power On",
          Integer(unsigned{d.uncorrectableMPECCAUCountInThisPowerOn}));
    s.set("Total Er rHLBAAU Count In This Power On",
          Integer(unsigned{d.totalErrHLBAAUCountInThisPowerOn}));
    s.set("Write Nand Plane Page Count", Integer(std::uint64_t{d.writeNandPlanePageCount}));
    s.set("Read Nand Au Count", Integer(std::uint64_t{d.readNandAuCount}));
    // The fields are returned nested under the one key "internal smart".
    Record r;
    r.set("internal smart", std::move(s));
    return r;
}

// The psid comes from sub-command 0 and the msid from sub-command 1. A report or decode failure in
// either read clears both strings, so the record always carries both keys, either both filled or
// both empty.
Record OvUser::read_sid() {
    std::string psid, msid;
    try {
        SID_INFO info;
        read_vendor(NVME_VU_SID, 0, 0, as_buf(info));
        psid = sid_text(info);
        // The buffer from the psid read is cleared before it is reused for the msid read.
        info = SID_INFO{};
        read_vendor(NVME_VU_SID, 1, 0, as_buf(info));
        msid = sid_text(info);
    } catch (const report_error&) {
        psid.clear(), msid.clear();
    } catch (const decode_error&) {
        psid.clear(), msid.clear();
    }
    Record r;
    r.set("psid", psid);
    r.set("msid", msid);
    return r;
}

// Three steps, in order: the first read gives the memory address of the table, the device
// configuration gives the block count, and the memory read at that address fetches two bytes per
// block, which pec_counts decodes.
std::vector<std::uint16_t> OvUser::read_pec_table() {
    Bytes reply(DIAG_PAGE);
    read_vendor(NVME_VU_GET_PEC_ADDR, 0, 0, reply);
    const std::uint32_t address = get_le<std::uint32_t>(reply, PEC_ADDRESS_OFFSET);

    const std::uint32_t blocks = checked_pec_blocks(read_device_configuration_info().block_number);
    // Each block takes two bytes, rounded up by aligned; for example, 1000 blocks need 2000 bytes
    // before rounding.
    Bytes table(aligned(std::size_t{blocks} * sizeof(std::uint16_t)));
    // For NVME_VU_READ_MEM the LBA parameter carries the drive-memory address, not a disk LBA.
    read_vendor(NVME_VU_READ_MEM, 0, address, table);
    return pec_counts(table, blocks);
}

// Always fails with device error code -2, so callers see the same failure a drive refusal would
// give.
std::vector<std::uint64_t> OvUser::read_unecc_table() {
    // The NVMe family keeps no ECC table the tool can read.
    throw report_device_error(-2);
}

// The die table is built from the counts in the device configuration.
std::vector<DIE_INFO> OvUser::read_die_table() {
    const USER_DEVICE_INFO c = read_device_configuration_info();
    return die_table(c.die_number, c.lun_number, c.ce_number, c.channel_number);
}

// The log is read twice with the same command: the first read fetches only the header to learn the
// entry count n, and the second fetches header plus entries in one transfer.
Record OvUser::read_event_log() {
    EVENT_LOG_HEADER header;
    read_vendor(NVME_VU_EVENT_LOG, 0, 0, as_buf(header));
    const std::uint32_t n = event_log_count(header);

    // The entries follow a 16-byte header slot, so the log is 16 x (n + 1) bytes long; a
    // transfer of only 16 x n bytes would lose the last entry whenever that is a whole
    // number of pages.
    Bytes log(aligned(event_log_bytes(n)));
    read_vendor(NVME_VU_EVENT_LOG, 0, 0, log);
    List events;
    // Entries whose ID has no name are skipped, so the list can be shorter than n; an entry with
    // ID 50, for example, never appears.
    for (const N1_EVENT_LOG_ENTRY& e : event_log_entries<N1_EVENT_LOG_ENTRY>(log, n)) {
        const char* name = event_name(e.eventId);
        if (!name) continue;
        // The keys are shifted from the field names: param1 is reported as "param0" and param2 as
        // "param1".
        events.emplace_back(Record{
            {"id", Integer(unsigned{e.eventId})},
            {"time stamp", Integer(event_time_stamp(e.timeStamp))},
            {"param0", Integer(unsigned{e.param1})},
            {"param1", Integer(unsigned{e.param2})},
            {"desc", name},
        });
    }
    Record r;
    r.set("event", std::move(events));
    return r;
}

// Reads in 4096-byte pages with sizes rounded by aligned; each sub-command and LBA that the shared
// reader asks for goes to NVME_VU_PANIC_INFO.
std::optional<std::string> OvUser::read_panic_log() {
    return read_panic_log_with(
        DIAG_PAGE, [this](std::size_t n) { return aligned(n); },
        [this](int sub, std::uint64_t lba, Buf b) {
            read_vendor(NVME_VU_PANIC_INFO, sub, lba, b);
        });
}

// Only byte 4 of the 4096-byte reply is used; any value other than 0, 1 or 2 gives "Unknown".
std::string OvUser::health_conditon() {
    Bytes reply(DIAG_PAGE);
    read_vendor(NVME_VU_HEALTH_CONDITION, 0, 0, reply);
    switch (reply[HEALTH_OFFSET]) {
        case 0:
            return "good";
        case 1:
            return "warning";
        case 2:
            return "bad";
        default:
            return "Unknown";
    }
}

// The 4096-byte VPD reply is returned raw, without parsing.
Bytes OvUser::get_get_vpd_info() {
    Bytes reply(DIAG_PAGE);
    read_vendor(NVME_VU_GET_VPD_INFO, 0, 0, reply);
    return reply;
}

// Only the first reply byte is returned, widened to int, so the result is in 0 to 255.
int OvUser::get_power_level() {
    Bytes reply(POWER_LEVEL_BYTES);
    read_vendor(NVME_VU_GET_POWER_LEVEL, 0, 0, reply);
    return reply[0];
}

// Nothing is returned; the only outcome is whether ctrl_vendor completes or throws.
void OvUser::get_read_only_status() {
    ctrl_vendor(NVME_VU_GET_READ_ONLY_MODE, 0, 0);
}

}  // namespace ssd
