#include "tests/e2e/e2e_drive.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <set>

namespace ssd::e2e {

namespace {

using json = nlohmann::ordered_json;

std::string u128_text(unsigned __int128 v) {
    return Integer::from_u128(v).to_string();
}

std::string hex(CBuf bytes) {
    std::string out;
    for (std::uint8_t b : bytes)
        out += fmt::format("{:02x}", b);
    return out;
}

json block_list(const std::vector<Block>& blocks) {
    json out = json::array();
    for (const Block& b : blocks)
        out.push_back({b.die, b.plane, b.block});
    return out;
}

// The internal SMART record: its keys in order, and the record field each one takes.
const std::vector<std::pair<const char*, const char*>>& internal_smart_fields() {
    static const std::vector<std::pair<const char*, const char*>> fields = {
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

const char* event_name(std::uint16_t id) {
    static const std::map<std::uint16_t, const char*> names = {
        {1, "UECC event"},      {2, "Grown bad block event"}, {3, "Program fail event"},
        {84, "Power on event"}, {85, "Admin CMD event"},      {97, "Temp overheat event"},
        {98, "Host journal"},
    };
    const auto it = names.find(id);
    return it == names.end() ? nullptr : it->second;
}

// The drive's list of bad blocks as the readers return it: die -> plane -> blocks, in order.
Record bad_block_table(const std::vector<Block>& blocks) {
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

}  // namespace

Drive::Drive() {
    for (std::uint32_t i = 0; i < blocks; ++i)
        pec.push_back(static_cast<std::uint16_t>(20 + (i * 37) % 48));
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

std::string scenario_json(const Drive& d) {
    json smart = {{"critical_warning", d.critical_warning},
                  {"temperature", d.temperature},
                  {"available_spare", d.available_spare},
                  {"spare_threshold", d.spare_threshold},
                  {"percentage_used", d.percentage_used}};
    const char* counter_names[] = {
        "data_units_read",      "data_units_written", "host_read_commands", "host_write_commands",
        "controller_busy_time", "power_cycles",       "power_on_hours",     "unsafe_shutdowns",
        "media_errors",         "error_log_entries"};
    for (std::size_t i = 0; i < d.counters.size(); ++i)
        smart[counter_names[i]] = u128_text(d.counters[i]);

    json events = json::array();
    for (const Event& e : d.events)
        events.push_back({{"time_stamp", e.time_stamp},
                          {"param1", e.param1},
                          {"param2", e.param2},
                          {"event_id", e.id}});
    json internal = json::object();
    for (const auto& [name, value] : d.internal)
        internal[name] = value;

    json firmware = {
        {"firmware_version", d.firmware_version},
        {"device_info", {{"mcu_version", hex(d.mcu_version)}, {"support", d.tcg_support}}},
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
        {"panic", d.panic ? json{{"sections",
                                  {{{"type", 1}, {"text", "another section"}},
                                   {{"type", 4}, {"text", *d.panic}},
                                   {{"type", 4}, {"text", "a second log section"}}}}}
                          : json(nullptr)},
        {"build_info", {{"text", d.build_text}}},
        {"ftl",
         {{"major", d.ftl_major},
          {"minor", d.ftl_minor},
          {"slc_cache", d.slc_cache},
          {"total_row_block_count", d.total_row_block_count},
          {"good_block_threshold", d.good_block_threshold},
          {"extended_good_block_threshold", d.extended_good_block_threshold},
          {"extended_row_block_start", d.extended_row_block_start},
          {"performance_guarantee", d.performance_guarantee},
          {"map_band", d.map_band},
          {"cache_band", d.cache_band}}},
        {"vpd", {{"text", d.vpd}}},
        {"internal_smart", internal},
    };
    json drive = {
        {"id", "drive"},
        {"attach", d.attach},
        {"linux", {{"node", d.attach == "nvme" ? "/dev/nvme0" : "/dev/sdb"}}},
        {"windows", {{"disk", 1}}},
        {"identity",
         {{"serial", d.serial},
          {"model", d.model},
          {"product_version", d.product_version},
          // Bit 6 (NVMe-MI) tells that the drive offers its VPD block.
          {"oacs", d.vpd_supported ? 0x46 : 0x06}}},
        {"smart", smart},
        {"firmware", firmware},
        {"faults", d.faults},
    };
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

Record expected_info(const Drive& d) {
    List flash_id;
    for (std::uint32_t w : d.flash_id)
        flash_id.emplace_back(w);
    std::string board = d.config_id;
    std::replace(board.begin(), board.end(), '\r', 'M');
    Record r{
        {std::string("model name"), d.model},
        {std::string("firmware version"), d.firmware_version},
        {std::string("product version"), d.product_version},
        {std::string("channel number"), d.channels},
        {std::string("ce number"), d.ces},
        {std::string("lun number"), d.luns},
        {std::string("block number"), d.blocks},
        {std::string("plane number"), d.planes},
        {std::string("page number"), d.pages},
        {std::string("page size"), d.page_size},
        {std::string("spare page size"), d.spare_page_size},
        {std::string("bit per cell"), d.bit_per_cell},
        {std::string("total raw size"), d.total_raw_size},
        {std::string("flash id"), flash_id},
        {std::string("board config"), board},
        {std::string("die number"), d.channels * d.ces * d.luns},
        {std::string("au size"), d.au_size},
        {std::string("raid config"), d.raid_config},
    };
    // The build text's first line without its leading asterisks and blanks, and the last
    // "* Version:" and "* Compiling time:" lines.
    r.set(std::string("firmware type"), "release");
    r.set(std::string("firmware branch"), "e2e/main-branch");
    r.set(std::string("firmware compile time"), "2024-03-01 10:20:30");
    if (d.attach == "nvme") {
        r.set(std::string("mcu version"), ByteString{d.mcu_version});
        r.set(std::string("TCG OPAL support or not"), d.tcg_support);
    }
    return r;
}

Record expected_smart(const Drive& d) {
    const char* labels[] = {"Data units read",      "Data units written",
                            "Host read commands",   "Host write commands",
                            "Controller busy time", "Power cycles",
                            "Power on hours",       "Unsafe shutdowns",
                            "Media errors",         "Error info log entry count"};
    Record standard{{std::string("Critical warning"), d.critical_warning & 0x1F},
                    {std::string("Temperature"), d.temperature},
                    {std::string("Available spare"), d.available_spare},
                    {std::string("Available spare threshold"), d.spare_threshold},
                    {std::string("Percentage used"), d.percentage_used}};
    for (std::size_t i = 0; i < d.counters.size(); ++i)
        standard.set(std::string(labels[i]), Integer::from_u128(d.counters[i]));
    Record internal;
    for (const auto& [key, field] : internal_smart_fields()) {
        const auto it = d.internal.find(field);
        std::uint64_t v = it == d.internal.end() ? 0 : it->second;
        if (std::string(field) == "powerOnPeriod") v /= 3600000000ull;  // whole hours
        internal.set(std::string(key), Integer(static_cast<unsigned long long>(v)));
    }
    return Record{{std::string("type"), "NVME"},
                  {std::string("standard smart"), standard},
                  {std::string("internal smart"), internal}};
}

Record expected_bbt(const Drive& d) {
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

Record expected_pec(const Drive& d) {
    List pec;
    for (std::uint16_t p : d.pec)
        pec.emplace_back(static_cast<unsigned>(p));
    return Record{{std::string("pec"), pec}};
}

Record expected_die(const Drive& d) {
    List dies;
    for (std::uint32_t lun = 0; lun < d.luns; ++lun)
        for (std::uint32_t ce = 0; ce < d.ces; ++ce)
            for (std::uint32_t ch = 0; ch < d.channels; ++ch)
                dies.push_back(Record{{std::string("Channel"), ch},
                                      {std::string("CE"), ce},
                                      {std::string("LUN"), lun}});
    return Record{{std::string("die"), dies}};
}

Record expected_event_log(const std::vector<Event>& events,
                          const std::function<bool(std::uint16_t)>& reported_id,
                          const std::function<const char*(std::uint16_t)>& name_of) {
    std::vector<std::pair<std::uint64_t, Record>> reported;
    for (const Event& e : events) {
        if (!reported_id(e.id)) continue;
        const char* name = name_of(e.id);
        if (!name)
            throw std::logic_error("the test's event table lacks id " + std::to_string(e.id));
        const std::uint64_t stamp = std::uint64_t{e.time_stamp} * 65536 / 1000;
        reported.emplace_back(
            stamp, Record{{std::string("id"), static_cast<unsigned>(e.id)},
                          {std::string("time stamp"), static_cast<unsigned long long>(stamp)},
                          {std::string("param0"), e.param1},
                          {std::string("param1"), e.param2},
                          {std::string("desc"), name}});
    }
    std::stable_sort(reported.begin(), reported.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    List list;
    for (auto& [stamp, record] : reported)
        list.push_back(record);
    return Record{{std::string("event"), list}};
}

Record expected_events(const Drive& d) {
    return expected_event_log(
        d.events, [](std::uint16_t id) { return (id >= 1 && id <= 22) || (id >= 81 && id <= 98); },
        event_name);
}

Record expected_panic(const Drive& d) {
    if (!d.panic || d.panic->empty()) return Record{};
    return Record{{std::string("panic"), *d.panic}};
}

Record expected_ftl(const Drive& d) {
    List map, cache;
    for (std::uint32_t b : d.map_band)
        map.emplace_back(b);
    for (std::uint32_t b : d.cache_band)
        cache.emplace_back(b);
    return Record{
        {std::string("FTL major version"), d.ftl_major},
        {std::string("FTL minor version"), d.ftl_minor},
        {std::string("Map Band Block Count"), static_cast<unsigned>(d.map_band.size())},
        {std::string("Cache Band Block Count"), static_cast<unsigned>(d.cache_band.size())},
        {std::string("Is SLC Cache Enabled"), d.slc_cache},
        {std::string("Total Row Block Count"), d.total_row_block_count},
        {std::string("Good Block Threshold"), d.good_block_threshold},
        {std::string("Extended Good Block Threshold"), d.extended_good_block_threshold},
        {std::string("Extended Row Block Start Id"), d.extended_row_block_start},
        {std::string("Performance Guarantee"), d.performance_guarantee},
        {std::string("Map Band Block Pool"), map},
        {std::string("Cache Band Block Pool"), cache},
    };
}

Record expected_vpd(const Drive& d) {
    List bytes;
    for (std::size_t i = 0; i < 257; ++i)
        bytes.emplace_back(
            i < d.vpd.size() ? static_cast<unsigned>(static_cast<unsigned char>(d.vpd[i])) : 0u);
    return Record{{std::string("vpd"), bytes}};
}

Record section(int error, Value info) {
    return Record{{std::string("error"), error}, {std::string("info"), std::move(info)}};
}

Record expected_document(const Drive& d) {
    return Record{
        {std::string("version"), "0.0.1"},
        {std::string("serial number"), d.serial},
        {std::string("info"), section(0, expected_info(d))},
        {std::string("smart"), section(0, expected_smart(d))},
        {std::string("bbt"), section(0, expected_bbt(d))},
        {std::string("pec"), section(0, expected_pec(d))},
        {std::string("unecc"), section(0, Record{})},
        {std::string("die"), section(0, expected_die(d))},
        {std::string("events"), section(0, expected_events(d))},
        {std::string("panic"), section(0, expected_panic(d))},
        {std::string("ftl"), section(0, expected_ftl(d))},
        {std::string("vpd"),
         d.vpd_supported ? section(0, expected_vpd(d)) : section(0, "Read VPD info NOT support!")},
    };
}

std::string expected_summary(const std::string& pec, const std::string& grown,
                             const std::string& fatal) {
    return fmt::format("P/E Count: {:<27} Grown Bad Block Count: {}\n", pec, grown) +
           "Fatal Error: " + fatal + "\n\nThe data has saved in \"analysis\" folder\n\n";
}

}  // namespace ssd::e2e
