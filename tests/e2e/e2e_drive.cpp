/*
 * Describes the drive each end-to-end test runs against, and the report the analysis should write
 * for it. A Drive built from an attach name takes its firmware family from that name and is filled
 * with that family's fixed contents by describe_nvme or describe_sata; a test then changes fields
 * as its scenario needs. scenario_json turns the Drive into the simulator's scenario text.
 * expected_document and expected_summary derive, from the same Drive, the report and the printed
 * summary the tests compare against. Both sides read only the Drive and a few static tables, so a
 * field changed before scenario_json reaches the drive and the expectation alike.
 */
#include "tests/e2e/e2e_drive.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <set>
#include <stdexcept>

namespace ssd::e2e {

namespace {

using json = nlohmann::ordered_json;

// Counters wider than 64 bits go into the scenario as decimal text, so values such as 2^64 or
// 2^128 - 1 keep every bit.
std::string u128_text(unsigned __int128 v) {
    return Integer::from_u128(v).to_string();
}

// Two lowercase hex digits per byte, in order: {0x0A, 0xFF} gives "0aff", and no bytes give an
// empty string.
std::string hex(CBuf bytes) {
    std::string out;
    for (std::uint8_t b : bytes)
        out += fmt::format("{:02x}", b);
    return out;
}

// Each block becomes a [die, plane, block] triple, in list order with repeats kept.
json block_list(const std::vector<Block>& blocks) {
    json out = json::array();
    for (const Block& b : blocks)
        out.push_back({b.die, b.plane, b.block});
    return out;
}

// ---- What each family's drive holds ----

void describe_nvme(Drive& d) {
    // The values are picked to reach edge cases: a grown block that is also a factory block,
    // events the report leaves out, two events with the same time stamp, and a time stamp whose
    // converted value needs more than 32 bits.
    d.serial = "E2E0000000000000001";
    d.model = "LAB E2E NVMe 512GB";
    d.product_version = "P2.1.0";
    d.firmware_version = "E2FW210";  // 7 characters: the 8-byte field ends with NUL
    d.blocks = 48;
    d.total_raw_size = 256;
    d.planes = 2;
    d.raid_config = 1;
    d.flash_id = {0x98, 0x3C, 0x98, 0xB3, 0x76};
    d.config_id = "E2\rC\r01";  // a carriage return in the board configuration
    d.factory = {{0, 0, 12}, {0, 0, 40}, {1, 1, 7}};
    // {0, 0, 12} is already in the factory list, so expected_bbt puts it in "total" twice but
    // never in "new".
    d.grown = {{0, 0, 5}, {1, 0, 3}, {0, 0, 12}};
    // 37 and 48 share no factor, so (i * 37) % 48 takes each value from 0 to 47 exactly once over
    // the 48 blocks. The counts therefore run from 20 to 67, the internal record's minPec and
    // maxPec.
    for (std::uint32_t i = 0; i < d.blocks; ++i)
        d.pec.push_back(static_cast<std::uint16_t>(20 + (i * 37) % 48));
    // Sixteen slots and seven entries, so the log has unused slots after the entries.
    d.event_slots = 16;
    d.events = {
        {3000, 1, 2, 84},      // Power on event
        {1000, 10, 20, 1},     // UECC event
        {2000, 0, 0, 0},       // not reported: id 0
        {1000, 11, 21, 2},     // Grown bad block event, same time as the UECC event
        {70000000, 5, 6, 97},  // Temp overheat event: its time stamp exceeds 32 bits
        {500, 7, 8, 50},       // not reported: id 50
        {4000, 9, 9, 99},      // not reported: id 99
    };
    d.panic = "PANIC at 0x0040a2c4\nassert: ftl.c:1203 'x'\n";
    d.build_text =
        "** e2e/main-branch\n* Version: release\n* Compiling time: 2024-03-01 10:20:30\n";
    // Fields missing here read as 0 in the expected internal SMART record. powerOnPeriod
    // 7199999999 truncates to 1 whole hour.
    d.internal = {{"minTemperature", 21},
                  {"maxTemperature", 66},
                  {"curTemperature", 39},
                  {"powerCycleCnt", 112},
                  {"unexpectedPowerLossCnt", 3},
                  {"powerOnPeriod", 7199999999},
                  {"minPec", 20},
                  {"maxPec", 67},
                  {"averagePec", 123},
                  {"grownBadBlkCnt", 4},
                  {"totalEccCount", 17},
                  {"sumOfPec", 5904},
                  {"readNandAuCount", 4242},
                  {"totalBadBlockCountInLifeTime", 7}};
}

void describe_sata(Drive& d) {
    d.serial = "E2ESATA000000000001";
    d.model = "LAB E2E SATA 480GB";
    d.product_version = "SP1.0.2";  // the identify's firmware revision, 8 bytes
    d.firmware_version = "S1FW0102";
    d.blocks = 40;
    d.total_raw_size = 480;
    d.flash_id = {0x45, 0x3C, 0x98, 0xB3, 0x76};
    d.config_id = "S1E2\rE01";
    d.factory = {{0, 0, 11}, {2, 1, 30}};
    // {0, 0, 11} repeats a factory block, as in the NVMe drive.
    d.grown = {{1, 0, 4}, {0, 1, 9}, {0, 0, 11}};
    // 29 and 60 are coprime, so the 40 counts are distinct. The count 1 comes at i = 0 and the
    // count 60 at i = 31, matching minPec 1 and maxPec 60.
    for (std::uint32_t i = 0; i < d.blocks; ++i)
        d.pec.push_back(static_cast<std::uint16_t>(1 + (i * 29) % 60));
    d.event_slots = 300;  // the log is longer than the first 4096-byte read
    // Only ids 1 to 34 are reported for this family, which drops ids 35 and 0. Id 28 is reported
    // with an empty name.
    d.events = {
        {3000, 1, 2, 16},    // ESATA command exec error event
        {1000, 10, 20, 1},   // UECC event
        {1000, 11, 21, 28},  // reported without a name
        {2000, 0, 0, 35},    // not reported
        {500, 7, 8, 34},     // Data bad row-page event
        {4000, 9, 9, 0},     // not reported
    };
    d.panic = "SATA PANIC at 0x1000\nassert: nand.c:12\n";
    d.build_text = "** e2e/sata-branch\n* Version: debug\n* Compiling time: 2024-06-07 08:09:10\n";
    // Dotted keys are looked up whole by sata_internal_smart_fields, so the dots are part of the
    // name. The negative temperature checks that signed values survive. powerOnPeriod 7200000001
    // gives 2 hours.
    d.internal = {
        {"powerOnPeriod", 7200000001},
        {"powerCycleCnt", 41},
        {"unexpectedPowerLossCnt", 2},
        {"eccOnTheFlyErrorCnt", 3},
        {"grownBadBlkCnt", 3},
        {"currentTemperature", -5},
        {"maxTemperature", 71},
        {"curCpuTemperature", 48},
        {"minPec", 1},
        {"maxPec", 60},
        {"averagePec", 31},
        {"totalSataLinkDowngradeCnt.threeG", 2},
        {"recentSataLinkDowngradeCnt.noConnect", 1},
    };
}

// ---- The scenario ----

// The panic image: the log section with the panic text among sections the reader passes over
// (an NVMe-family image has a second log section after it).
json panic_image(const Drive& d) {
    // Without panic text the image is JSON null, and expected_panic expects an empty record.
    if (!d.panic) return nullptr;
    const json log = {{"type", 4}, {"text", *d.panic}};
    // The report is expected to hold only the drive's panic text. The SATA image hides it behind a
    // type-2 section; the NVMe image puts another type-4 section after it, whose text must not
    // appear.
    if (d.family == FirmwareFamily::sata)
        return {{"sections", json::array({json{{"type", 2}, {"text", "registers"}}, log})}};
    return {{"sections", json::array({json{{"type", 1}, {"text", "another section"}}, log,
                                      json{{"type", 4}, {"text", "a second log section"}}})}};
}

// The firmware's tables: those both families keep, then those of the drive's own family.
json firmware_tables(const Drive& d) {
    // Events go in the drive's order, unsorted; expected_event_log sorts the expected entries by
    // converted time stamp.
    json events = json::array();
    for (const Event& e : d.events)
        events.push_back({{"time_stamp", e.time_stamp},
                          {"param1", e.param1},
                          {"param2", e.param2},
                          {"event_id", e.id}});
    json internal = json::object();
    for (const auto& [name, value] : d.internal)
        internal[name] = value;
    // The tables both families keep. The event log's format switches to "old" when a test sets
    // old_event_log.
    json f = {
        {"firmware_version", d.firmware_version},
        {"configuration",
         {{"channels", d.channels},
          {"ces", d.ces},
          {"luns", d.luns},
          {"blocks", d.blocks},
          {"pages", d.pages},
          {"page_size", d.page_size},
          {"spare_page_size", d.spare_page_size},
          {"bit_per_cell", d.bit_per_cell},
          {"total_raw_size", d.total_raw_size},
          {"flash_id", d.flash_id},
          {"config_id", d.config_id},
          {"au_size", d.au_size},
          {"raid_config", d.raid_config},
          {"planes", d.planes}}},
        {"bad_blocks", {{"factory", block_list(d.factory)}, {"grown", block_list(d.grown)}}},
        {"pec", {{"values", d.pec}}},
        {"event_log",
         {{"format", d.old_event_log ? "old" : "current"},
          {"max_entries", d.event_slots},
          {"entries", events}}},
        {"panic", panic_image(d)},
        {"build_info", {{"text", d.build_text}}},
        {"internal_smart", internal},
        {"activation",
         {{"drop_grown_bad_blocks", d.activation_drops_grown_bad_blocks},
          {"from", d.activation_from},
          {"to", d.activation_to}}},
    };
    // Patches appear only when a test adds some.
    if (!d.patches.empty()) f["patches"] = d.patches;
    // Only the NVMe family gets device information, the FTL configuration and the VPD text. The
    // SATA family gets ECC and UNECC tables instead, plus the optional diagnostic report and
    // returned LBAs when set.
    if (d.family == FirmwareFamily::nvme) {
        const NvmePart& n = d.nvme;
        // The MCU version goes in as hex text, two digits per byte.
        f["device_info"] = {{"mcu_version", hex(n.mcu_version)}, {"support", n.tcg_support}};
        f["ftl"] = {{"major", n.ftl_major},
                    {"minor", n.ftl_minor},
                    {"slc_cache", n.slc_cache},
                    {"total_row_block_count", n.total_row_block_count},
                    {"good_block_threshold", n.good_block_threshold},
                    {"extended_good_block_threshold", n.extended_good_block_threshold},
                    {"extended_row_block_start", n.extended_row_block_start},
                    {"performance_guarantee", n.performance_guarantee},
                    {"map_band", n.map_band},
                    {"cache_band", n.cache_band}};
        f["vpd"] = {{"text", n.vpd}};
    } else {
        f["ecc"] = d.sata.ecc;
        f["unecc"] = d.sata.unecc;
        if (d.sata.diag_report) f["diag_report"] = *d.sata.diag_report;
        if (!d.sata.returned_lba.empty()) f["returned_lba"] = d.sata.returned_lba;
    }
    return f;
}

// The SMART / Health Information log.
json health_log(const NvmePart& n) {
    // The NVMe health log. Its 128-bit counters are written as decimal text by u128_text.
    json smart = {{"critical_warning", n.critical_warning},
                  {"temperature", n.temperature},
                  {"available_spare", n.available_spare},
                  {"spare_threshold", n.spare_threshold},
                  {"percentage_used", n.percentage_used}};
    const char* counter_names[] = {
        "data_units_read",      "data_units_written", "host_read_commands", "host_write_commands",
        "controller_busy_time", "power_cycles",       "power_on_hours",     "unsafe_shutdowns",
        "media_errors",         "error_log_entries"};
    // Counters are named by position, so counters must not hold more entries than the ten names
    // here.
    for (std::size_t i = 0; i < n.counters.size(); ++i)
        smart[counter_names[i]] = u128_text(n.counters[i]);
    return smart;
}

// The SATA attribute table, one object per attribute in the drive's order.
json attribute_table(const SataPart& s) {
    json smart = json::array();
    for (const auto& a : s.smart)
        smart.push_back({{"id", a.id},
                         {"flags", a.flags},
                         {"current", a.current},
                         {"worst", a.worst},
                         {"raw", a.raw}});
    return smart;
}

// Native NVMe and the Cypress bridge have their own nodes; every other attach, asm236x included,
// is /dev/sdb.
const char* linux_node(const std::string& attach) {
    if (attach == "nvme") return "/dev/nvme0";
    if (attach == "cypress") return CYPRESS_LINUX_NODE;
    return "/dev/sdb";
}

// ---- The expected report ----

using SmartFields = std::vector<std::pair<const char*, const char*>>;

// The internal SMART record of each family: its keys in order, and the record field each one
// takes.
const SmartFields& nvme_internal_smart_fields() {
    // Each pair is a report key and the internal field it takes, set into the record in this
    // order. The keys are compared as text, so each must match the report's label exactly as
    // written.
    static const SmartFields fields = {
        {"Mininum temperature", "minTemperature"},
        {"Maxinum temperature", "maxTemperature"},
        {"Current temperature", "curTemperature"},
        {"Warning temperature time", "warningTempTime"},
        {"Critical temperature time", "criticalTempTime"},
        {"Power cycle count", "powerCycleCnt"},
        {"Unsafe power cycle time", "unexpectedPowerLossCnt"},
        {"Power on Period", "powerOnPeriod"},
        {"Controller busy time1", "controlBusyTime1"},
        {"Controller busy time2", "controlBusyTime2"},
        {"Host data units read count", "lifetimeRdSector"},
        {"Host data units write count", "lifetimeWrSector"},
        {"Host read command count", "hostReadCommand"},
        {"Host write command count", "hostWriteCommand"},
        {"Error count for error log", "errorCountLog"},
        {"Mininum PEC", "minPec"},
        {"Maxinum PEC", "maxPec"},
        {"Average PEC", "averagePec"},
        {"Grown bad block count", "grownBadBlkCnt"},
        {"Total ECC count", "totalEccCount"},
        {"Correctable ECC count", "correctableEccCnt"},
        {"Uncorrectable ECC count", "uncorrectableEccCount"},
        {"Program fail count", "programFailCnt"},
        {"Erase fail count", "eraseFailCnt"},
        {"Correctable ECC when recovery", "correctableEccWhenRecovery"},
        {"Uncorrectable ECC when recovery", "unCorrectableEccWhenRecovery"},
        {"Last correctable ECC when recovery", "lastCorrectableEccWhenRecovery"},
        {"Last uncorrectable ECC when recovery", "lastUnCorrectableEccWhenRecovery"},
        {"Total Correctable Ecc In All Recovery", "totalCorrectableEccInAllRecovery"},
        {"Total Uncorrectable Ecc In All Recovery", "totalUncorrectableEccInAllRecovery"},
        {"Total PCIe Link Down Count", "TotalPCIelinkdowncount"},
        {"Total PCIe Link Training To Gen1 Count", "TotalPCIelinktrainingtoGen1count"},
        {"Total PCIe Link Training To Gen2 Count", "TotalPCIelinktrainingtoGen2count"},
        {"Total PCIe Link Training To Gen3 Count", "TotalPCIelinktrainingtoGen3count"},
        {"Total PCIe Link Training To Gen4 Count", "TotalPCIelinktrainingtoGen4count"},
        {"Unsafe Power Loss Protection Failure Cycle Count",
         "unsafePowerLossProtectionFailtureCycleCount"},
        {"Current CPU Temperature", "CurrentCPUtemperature"},
        {"Maximum CPU Temperature", "MaximumCPUtemperature"},
        {"Minimum CPU Temperature", "MinimumCPUtemperature"},
        {"Grown Bad Block Count In This Power On", "grownBadBlockCountInThisPowerOn"},
        {"Total Bad Block Count In Life Time", "totalBadBlockCountInLifeTime"},
        {"Host Bad AU Count In Life Time", "hostBadAUCountInLifeTime"},
        {"Spare Block Ratio", "spareBlockRatio"},
        {"Available Reserved Space", "availableReservedSpace"},
        {"Op Au Count", "opAuCount"},
        {"Grown Bad Au Count", "grownBadAuCount"},
        {"Sum Of Pec", "sumOfPec"},
        {"Program Fail Count In This Power On", "programeFailCountInThisPowerOn"},
        {"Erase Fail Count In This Power On", "eraseFailCountInThisPowerOn"},
        {"Correctable Ecc In This Power On", "correctableEccInThisPowerOn"},
        {"UnCorrectable Ecc In This Power On", "unCorrectableEccInThisPowerOn"},
        {"Correctable MPECCAU Count In This Power On", "correctableMPECCAUCountInThisPowerOn"},
        {"Uncorrectable MPECCAU Count In This Power On", "uncorrectableMPECCAUCountInThisPowerOn"},
        {"Total Er rHLBAAU Count In This Power On", "totalErrHLBAAUCountInThisPowerOn"},
        {"Write Nand Plane Page Count", "writeNandPlanePageCount"},
        {"Read Nand Au Count", "readNandAuCount"},
    };
    return fields;
}

const SmartFields& sata_internal_smart_fields() {
    // The SATA family's keys. The dotted field names are matched whole against Drive::internal.
    static const SmartFields fields = {
        {"Last recovery CECC", "lastCorrectableEccWhenRecovery"},
        {"Last recovery UNECC", "lastUnCorrectableEccWhenRecovery"},
        {"Current recovery CECC", "correctableEccWhenRecovery"},
        {"Current recovery UNECC", "unCorrectableEccWhenRecovery"},
        {"Life time ECC", "eccEvent"},
        {"Life time CECC", "CorrectableEccCnt"},
        {"Current UNECC", "eccOnTheFlyErrorCnt"},
        {"Grown bad block count", "grownBadBlkCnt"},
        {"Life time power-on hours", "powerOnPeriod"},
        {"Life time power cycles", "powerCycleCnt"},
        {"Life time unexpected power loss counts", "unexpectedPowerLossCnt"},
        {"Life time program fail counts", "programFailCnt"},
        {"Life time erase fail counts", "eraseFailCnt"},
        {"Current board temperature", "currentTemperature"},
        {"MIN. board temperature", "minTemperatureBase"},
        {"MAX. board temperature", "maxTemperatureBase"},
        {"Permanent MIN. board temperature", "minTemperature"},
        {"Permanent MAX. board temperature", "maxTemperature"},
        {"Current CPU temperature", "curCpuTemperature"},
        {"Current MIN. CPU temperature", "minCpuTemperature"},
        {"Current MAX. CPU temperature", "maxCpuTemperature"},
        {"Life time host write sectors", "lifetimeWrSector"},
        {"Life time host read sectors", "lifetimeRdSector"},
        {"Life time SATA interface CRC errors", "totalSataInterfaceCrcErrorCount"},
        {"Current SATA interface CRC errors", "curSataInterfaceCrcErrorCount"},
        {"Last SATA interface CRC errors", "recentSataInterfaceCrcErrorCount"},
        {"Mininum PEC", "minPec"},
        {"Maxinum PEC", "maxPec"},
        {"Average PEC", "averagePec"},
        {"Life time SATA downgrade count(No-NEO)", "totalSataLinkDowngradeCnt.noConnect"},
        {"Life time SATA downgrade count(1.5G)", "totalSataLinkDowngradeCnt.oneDotFiveG"},
        {"Life time SATA downgrade count(3G)", "totalSataLinkDowngradeCnt.threeG"},
        {"Current SATA downgrade count(No-NEO)", "curSataLinkDowngradeCnt.noConnect"},
        {"Current SATA downgrade count(1.5G)", "curSataLinkDowngradeCnt.oneDotFiveG"},
        {"Current SATA downgrade count(3G)", "curSataLinkDowngradeCnt.threeG"},
        {"Last SATA downgrade count(No-NEO)", "recentSataLinkDowngradeCnt.noConnect"},
        {"Last SATA downgrade count(1.5G)", "recentSataLinkDowngradeCnt.oneDotFiveG"},
        {"Last SATA downgrade count(3G)", "recentSataLinkDowngradeCnt.threeG"},
    };
    return fields;
}

// The labels of the SATA family's SMART attributes.
const char* attribute_label(unsigned id) {
    // An id missing from this map is labelled "Vendor specific".
    static const std::map<unsigned, const char*> labels = {
        {1, "Raw Read Error Rate"},   {9, "Power On Hours Count"}, {12, "Power Cycle Count"},
        {167, "Average Erase Count"}, {194, "Temperature"},        {241, "Host Write Count(GB)"},
    };
    const auto it = labels.find(id);
    return it == labels.end() ? "Vendor specific" : it->second;
}

// The names of the events each family reports.
const char* nvme_event_name(std::uint16_t id) {
    // nullptr marks an id with no name. expected_event_log throws for a reported id that gets
    // nullptr, so any id a test adds within the reported ranges needs an entry here.
    static const std::map<std::uint16_t, const char*> names = {
        {1, "UECC event"},      {2, "Grown bad block event"}, {3, "Program fail event"},
        {84, "Power on event"}, {85, "Admin CMD event"},      {97, "Temp overheat event"},
        {98, "Host journal"},
    };
    const auto it = names.find(id);
    return it == names.end() ? nullptr : it->second;
}

const char* sata_event_name(std::uint16_t id) {
    // Id 28 maps to "", not nullptr: it is reported, with an empty description.
    static const std::map<std::uint16_t, const char*> names = {
        {1, "UECC event"},
        {16, "ESATA command exec error event"},
        {28, ""},
        {34, "Data bad row-page event"},
    };
    const auto it = names.find(id);
    return it == names.end() ? nullptr : it->second;
}

// The drive's list of bad blocks as the readers return it: die -> plane -> blocks, in order.
Record bad_block_table(const std::vector<Block>& blocks) {
    // Dies and planes are keyed in order of first appearance, and blocks keep list order, repeats
    // included. Factory blocks {0,0,12}, {0,0,40}, {1,1,7} give {0: {0: [12, 40]}, 1: {1: [7]}}.
    Record table;
    for (const Block& b : blocks) {
        const Key die = Integer(b.die), plane = Integer(b.plane);
        if (!table.contains(die)) table.set(die, Record{});
        Record& planes = table.find(die)->as_record();
        if (!planes.contains(plane)) planes.set(plane, List{});
        planes.find(plane)->as_list().push_back(Integer(b.block));
    }
    return table;
}

// The internal SMART record: each key takes its field, 0 where the drive leaves it out.
Record internal_smart(const Drive& d, const SmartFields& fields) {
    // An absent field counts as 0, and powerOnPeriod is divided with truncation. 7199999999 /
    // 3600000000 gives 1, and 7200000001 gives 2.
    Record internal;
    for (const auto& [key, field] : fields) {
        const auto it = d.internal.find(field);
        std::int64_t v = it == d.internal.end() ? 0 : it->second;
        if (std::string(field) == "powerOnPeriod") v /= 3600000000ll;  // whole hours
        internal.set(std::string(key), Integer(static_cast<long long>(v)));
    }
    return internal;
}

Record expected_smart(const Drive& d) {
    // SATA attributes are keyed by their numeric id and carry the label from attribute_label.
    // Unlike the NVMe record, this one has no "type" key.
    if (d.family == FirmwareFamily::sata) {
        Record standard;
        for (const auto& a : d.sata.smart)
            standard.set(Integer(a.id), Record{{std::string("flag"), a.flags},
                                               {std::string("nominal"), a.current},
                                               {std::string("worst"), a.worst},
                                               {std::string("raw"), Integer(a.raw)},
                                               {std::string("desc"), attribute_label(a.id)}});
        return Record{
            {std::string("standard smart"), standard},
            {std::string("internal smart"), internal_smart(d, sata_internal_smart_fields())}};
    }
    const NvmePart& n = d.nvme;
    const char* labels[] = {"Data units read",      "Data units written",
                            "Host read commands",   "Host write commands",
                            "Controller busy time", "Power cycles",
                            "Power on hours",       "Unsafe shutdowns",
                            "Media errors",         "Error info log entry count"};
    // Only the low five bits of the critical warning are expected, so 0x3F reads as 0x1F.
    Record standard{{std::string("Critical warning"), n.critical_warning & 0x1F},
                    {std::string("Temperature"), n.temperature},
                    {std::string("Available spare"), n.available_spare},
                    {std::string("Available spare threshold"), n.spare_threshold},
                    {std::string("Percentage used"), n.percentage_used}};
    // As in health_log, the counter list must not be longer than the ten labels.
    for (std::size_t i = 0; i < n.counters.size(); ++i)
        standard.set(std::string(labels[i]), Integer::from_u128(n.counters[i]));
    return Record{{std::string("type"), "NVME"},
                  {std::string("standard smart"), standard},
                  {std::string("internal smart"), internal_smart(d, nvme_internal_smart_fields())}};
}

Record expected_pec(const Drive& d) {
    // One count per block, in block order.
    List pec;
    for (std::uint16_t p : d.pec)
        pec.emplace_back(static_cast<unsigned>(p));
    return Record{{std::string("pec"), pec}};
}

// The ECC and UNECC counts, one per die.
Record expected_unecc(const Drive& d) {
    // One ECC and one UNECC entry per die, channels × CEs × LUNs of them. Missing entries read as
    // 0, and entries past the last die are dropped. With 2 × 2 × 1 dies and ecc {5}, the list is
    // [5, 0, 0, 0].
    const std::size_t m = d.channels * d.ces * d.luns;
    List ecc, unecc;
    for (std::size_t i = 0; i < m; ++i) {
        ecc.emplace_back(Integer(i < d.sata.ecc.size() ? d.sata.ecc[i] : 0));
        unecc.emplace_back(Integer(i < d.sata.unecc.size() ? d.sata.unecc[i] : 0));
    }
    return Record{{std::string("ecc"), ecc}, {std::string("unecc"), unecc}};
}

Record expected_die(const Drive& d) {
    List dies;
    // The channel varies fastest, then the CE, then the LUN. Two channels, one CE and one LUN give
    // (0,0,0) then (1,0,0).
    for (std::uint32_t lun = 0; lun < d.luns; ++lun)
        for (std::uint32_t ce = 0; ce < d.ces; ++ce)
            for (std::uint32_t ch = 0; ch < d.channels; ++ch)
                dies.push_back(Record{{std::string("Channel"), ch},
                                      {std::string("CE"), ce},
                                      {std::string("LUN"), lun}});
    return Record{{std::string("die"), dies}};
}

// The event section: the entries whose id `reported_id` accepts, named by `name_of`, in
// time-stamp order (equal stamps keep their order).
Record expected_event_log(const std::vector<Event>& events,
                          const std::function<bool(std::uint16_t)>& reported_id,
                          const std::function<const char*(std::uint16_t)>& name_of) {
    // Each expected record is paired with its converted stamp, so the list can be sorted by it.
    std::vector<std::pair<std::uint64_t, Record>> reported;
    for (const Event& e : events) {
        if (!reported_id(e.id)) continue;
        const char* name = name_of(e.id);
        if (!name)
            throw std::logic_error("the test's event table lacks id " + std::to_string(e.id));
        // The 64-bit product keeps large stamps from overflowing. 1000 becomes 65536, 500 becomes
        // 32768, and 70000000 becomes 4,587,520,000, which is above 2^32.
        const std::uint64_t stamp = std::uint64_t{e.time_stamp} * 65536 / 1000;
        // The report's param0 and param1 take the event's param1 and param2.
        reported.emplace_back(
            stamp, Record{{std::string("id"), static_cast<unsigned>(e.id)},
                          {std::string("time stamp"), static_cast<unsigned long long>(stamp)},
                          {std::string("param0"), e.param1},
                          {std::string("param1"), e.param2},
                          {std::string("desc"), name}});
    }
    // stable_sort keeps entries with equal stamps in drive order, so the UECC event at 1000 stays
    // before the grown bad block event at 1000.
    std::stable_sort(reported.begin(), reported.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    List list;
    for (auto& [stamp, record] : reported)
        list.push_back(record);
    return Record{{std::string("event"), list}};
}

Record expected_events(const Drive& d) {
    // SATA reports ids 1 to 34, and NVMe ids 1 to 22 and 81 to 98. So the NVMe drive's ids 0, 50
    // and 99 are dropped, and the SATA drive's 0 and 35.
    if (d.family == FirmwareFamily::sata)
        return expected_event_log(
            d.events, [](std::uint16_t id) { return id >= 1 && id <= 34; }, sata_event_name);
    return expected_event_log(
        d.events, [](std::uint16_t id) { return (id >= 1 && id <= 22) || (id >= 81 && id <= 98); },
        nvme_event_name);
}

Record expected_panic(const Drive& d) {
    // A missing panic and an empty panic text both give an empty record.
    if (!d.panic || d.panic->empty()) return Record{};
    return Record{{std::string("panic"), *d.panic}};
}

Record expected_ftl(const NvmePart& n) {
    // The block counts are the pools' sizes, and the pools are listed in full.
    List map, cache;
    for (std::uint32_t b : n.map_band)
        map.emplace_back(b);
    for (std::uint32_t b : n.cache_band)
        cache.emplace_back(b);
    return Record{
        {std::string("FTL major version"), n.ftl_major},
        {std::string("FTL minor version"), n.ftl_minor},
        {std::string("Map Band Block Count"), static_cast<unsigned>(n.map_band.size())},
        {std::string("Cache Band Block Count"), static_cast<unsigned>(n.cache_band.size())},
        {std::string("Is SLC Cache Enabled"), n.slc_cache},
        {std::string("Total Row Block Count"), n.total_row_block_count},
        {std::string("Good Block Threshold"), n.good_block_threshold},
        {std::string("Extended Good Block Threshold"), n.extended_good_block_threshold},
        {std::string("Extended Row Block Start Id"), n.extended_row_block_start},
        {std::string("Performance Guarantee"), n.performance_guarantee},
        {std::string("Map Band Block Pool"), map},
        {std::string("Cache Band Block Pool"), cache},
    };
}

Record expected_vpd(const NvmePart& n) {
    List bytes;
    // Always 257 entries: shorter VPD text is padded with zeros and longer text is cut. Going
    // through unsigned char keeps bytes of 0x80 and above from turning negative.
    for (std::size_t i = 0; i < 257; ++i)
        bytes.emplace_back(
            i < n.vpd.size() ? static_cast<unsigned>(static_cast<unsigned char>(n.vpd[i])) : 0u);
    return Record{{std::string("vpd"), bytes}};
}

}  // namespace

FirmwareFamily family_of(const std::string& attach) {
    // Only "nvme" and "asm236x" are NVMe; any other attach name, unknown ones too, counts as SATA.
    return attach == "nvme" || attach == "asm236x" ? FirmwareFamily::nvme : FirmwareFamily::sata;
}

NvmePart::NvmePart() {
    // Ten counters, one per name in health_log. The first puts 1 in the upper 64-bit word with a
    // zero lower word, the third sets all 128 bits, and the fifth is 3·2^64 + 5, so both words of
    // the 128-bit counters are checked.
    counters = {
        (static_cast<unsigned __int128>(1) << 64),  // data units read: upper word 1, lower 0
        2210934,
        ~static_cast<unsigned __int128>(0),  // host read commands: all 128 bits set
        70221321,
        (static_cast<unsigned __int128>(3) << 64) + 5,
        112,
        438,
        3,
        0,
        1,
    };
}

// The family is fixed here. Switching attach to the other family afterwards makes scenario_json
// throw, so a drive for another attach must be built with that attach.
Drive::Drive(const std::string& attach_) : attach(attach_), family(family_of(attach_)) {
    if (family == FirmwareFamily::nvme)
        describe_nvme(*this);
    else
        describe_sata(*this);
}

std::string scenario_json(const Drive& d) {
    // This guards against a Drive whose contents belong to one family but whose attach belongs to
    // the other.
    if (family_of(d.attach) != d.family)
        throw std::logic_error("the attach \"" + d.attach +
                               "\" is of the other family: make the drive with it");
    json drive = {
        {"id", "drive"},
        {"attach", d.attach},
        {"linux", {{"node", linux_node(d.attach)}}},
        {"windows", d.attach == "cypress" ? json::object() : json{{"disk", 1}}},
    };
    if (d.family == FirmwareFamily::nvme) {
        drive["identity"] = {{"serial", d.serial},
                             {"model", d.model},
                             {"product_version", d.product_version},
                             // Bit 6 (NVMe-MI) tells that the drive offers its VPD block.
                             {"oacs", d.nvme.vpd_supported ? 0x46 : 0x06}};
        drive["smart"] = health_log(d.nvme);
        drive["firmware"] = firmware_tables(d);
    } else {
        drive["ata"] = {{"serial", d.serial},
                        {"model", d.model},
                        {"firmware_rev", d.product_version},
                        {"smart_attributes", attribute_table(d.sata)},
                        {"firmware", firmware_tables(d)}};
    }
    // The test's fault rules are passed through unchanged.
    drive["faults"] = d.faults;
    if (d.attach == "cypress") drive["usb"] = {{"serial", CYPRESS_USB_SERIAL}};
    // Relocation is written only when a test sets it.
    if (!d.relocation.is_null()) drive["relocation"] = d.relocation;
    // The scenario holds two drives: a SATA system disk first, then the drive under test.
    json scenario = {
        {"name", "e2e"},
        {"description", "end-to-end test drive"},
        {"drives",
         {{{"id", "system"},
           {"attach", "sata"},
           {"system_disk", true},
           {"scsi", {{"product", "LAB SYSTEM SSD"}, {"serial", "LABSYS0001"}}}},
          drive}},
    };
    return scenario.dump(2);
}

std::string board_config(const Drive& d) {
    // Carriage returns become 'M': "E2\rC\r01" gives "E2MCM01", and "S1E2\rE01" gives "S1E2ME01".
    std::string board = d.config_id;
    std::replace(board.begin(), board.end(), '\r', 'M');
    return board;
}

Record expected_info(const Drive& d) {
    // The info section, built from the same geometry fields firmware_tables writes. The die number
    // is channels × CEs × LUNs, as in expected_die.
    const bool nvme = d.family == FirmwareFamily::nvme;
    List flash_id;
    for (std::uint32_t w : d.flash_id)
        flash_id.emplace_back(w);
    Record r{
        {std::string("model name"), d.model},
        {std::string("firmware version"), d.firmware_version},
        {std::string("product version"), d.product_version},
        {std::string("channel number"), d.channels},
        {std::string("ce number"), d.ces},
        {std::string("lun number"), d.luns},
        {std::string("block number"), d.blocks},
        // A SATA-family drive's 0 reads as 2.
        {std::string("plane number"), !nvme && d.planes == 0 ? 2u : d.planes},
        {std::string("page number"), d.pages},
        {std::string("page size"), d.page_size},
        {std::string("spare page size"), d.spare_page_size},
        {std::string("bit per cell"), d.bit_per_cell},
        {std::string("total raw size"), d.total_raw_size},
        {std::string("flash id"), flash_id},
        {std::string("board config"), board_config(d)},
        {std::string("die number"), d.channels * d.ces * d.luns},
        {std::string("au size"), d.au_size},
        {std::string("raid config"), d.raid_config},
    };
    // Each family's build text: its first line without the leading asterisks and blanks, and
    // the last "* Version:" and "* Compiling time:" lines.
    r.set(std::string("firmware type"), nvme ? "release" : "debug");
    // These three values are fixed to the build texts that describe_nvme and describe_sata set, so
    // a test that changes build_text must also set them in its expectation.
    r.set(std::string("firmware branch"), nvme ? "e2e/main-branch" : "e2e/sata-branch");
    r.set(std::string("firmware compile time"),
          nvme ? "2024-03-01 10:20:30" : "2024-06-07 08:09:10");
    // The MCU version and TCG support are expected only on the native NVMe attach, not behind the
    // asm236x bridge.
    if (d.attach == "nvme") {
        r.set(std::string("mcu version"), ByteString{d.nvme.mcu_version});
        r.set(std::string("TCG OPAL support or not"), d.nvme.tcg_support);
    }
    return r;
}

Record expected_bbt(const Drive& d) {
    // "total" lists factory then grown blocks, repeats kept. For each die and plane, "new" holds
    // total's blocks missing from the factory list, ascending and without repeats, and it leaves
    // out dies and planes with none. For the NVMe drive, die 0 plane 0 total [12, 40, 5, 12] gives
    // new [5], and die 1 plane 0 gives [3]. Die 1 plane 1 gains nothing, so new is {0: {0: [5]},
    // 1: {0: [3]}}.
    std::vector<Block> total = d.factory;
    total.insert(total.end(), d.grown.begin(), d.grown.end());
    const Record factory = bad_block_table(d.factory);
    const Record total_table = bad_block_table(total);
    Record fresh;
    for (const auto& [die, planes] : total_table) {
        for (const auto& [plane, blocks] : planes.as_record()) {
            std::set<Integer> known;
            if (const Value* f = factory.find(die))
                if (const Value* p = f->as_record().find(plane))
                    for (const Value& b : p->as_list())
                        known.insert(b.as_int());
            std::set<Integer> added;
            for (const Value& b : blocks.as_list())
                if (!known.count(b.as_int())) added.insert(b.as_int());
            if (added.empty()) continue;
            List list(added.begin(), added.end());
            if (!fresh.contains(die)) fresh.set(die, Record{});
            fresh.find(die)->as_record().set(plane, list);
        }
    }
    return Record{{std::string("factory"), factory},
                  {std::string("total"), total_table},
                  {std::string("new"), fresh}};
}

// A report section: its error code (0 on success and -1 on failure in these tests) and its payload
// or message.
Record section(int error, Value info) {
    return Record{{std::string("error"), error}, {std::string("info"), std::move(info)}};
}

Record expected_document(const Drive& d) {
    const bool nvme = d.family == FirmwareFamily::nvme;
    // The SATA family keeps no FTL configuration, and its identify data has no VPD flag; the
    // NVMe family keeps no ECC table.
    Record vpd = section(-1, "Read VPD info failed!");
    // SATA always expects the failure message. NVMe expects error 0 either way: the VPD bytes when
    // the identify data offers them, otherwise the "NOT support" message.
    if (nvme)
        vpd = d.nvme.vpd_supported ? section(0, expected_vpd(d.nvme))
                                   : section(0, "Read VPD info NOT support!");
    // The healthy-drive document. Tests replace single sections with set when a fault changes
    // them. The NVMe family's "unecc" section is an empty record, and the SATA family's "ftl"
    // section is the failure message.
    return Record{
        {std::string("version"), "0.0.1"},
        {std::string("serial number"), d.serial},
        {std::string("info"), section(0, expected_info(d))},
        {std::string("smart"), section(0, expected_smart(d))},
        {std::string("bbt"), section(0, expected_bbt(d))},
        {std::string("pec"), section(0, expected_pec(d))},
        {std::string("unecc"), section(0, nvme ? Record{} : expected_unecc(d))},
        {std::string("die"), section(0, expected_die(d))},
        {std::string("events"), section(0, expected_events(d))},
        {std::string("panic"), section(0, expected_panic(d))},
        {std::string("ftl"), nvme ? section(0, expected_ftl(d.nvme))
                                  : section(-1, "Read FTL configuration info NOT support!")},
        {std::string("vpd"), vpd},
    };
}

// The P/E count is left-aligned and padded to 27 characters, then a space: "123" is followed by 25
// blanks before "Grown". fatal is passed as the tests expect it, for example "yes", "no" or
// "unknown".
std::string expected_summary(const std::string& pec, const std::string& grown,
                             const std::string& fatal) {
    return fmt::format("P/E Count: {:<27} Grown Bad Block Count: {}\n", pec, grown) +
           "Fatal Error: " + fatal + "\n\nThe data has saved in \"analysis\" folder\n\n";
}

}  // namespace ssd::e2e
