/*
 * Describes an e2e SATA drive twice: once as the lab scenario JSON the program under test reads,
 * and once as the analysis document that scenario should yield. scenario_json builds the scenario
 * from a SataDrive, and write_scenario stores it in the run's directory. The expected_* functions
 * rebuild each report section from the same fields, so a test changes the drive once and both
 * sides follow. shared_tables copies the fields the SATA family shares with the NVMe e2e Drive, so
 * the bad-block, die, P/E and panic expectations reuse the Drive overloads.
 */
#include "tests/e2e/sata_drive.hpp"

#include <algorithm>
#include <fstream>

namespace ssd::e2e {

namespace {

using json = nlohmann::ordered_json;

// Each block becomes a three-element array [die, plane, block]. An empty vector still yields an
// empty array, not null, so the "factory" and "grown" keys are always arrays.
json sata_block_list(const std::vector<Block>& blocks) {
    json out = json::array();
    for (const Block& b : blocks)
        out.push_back({b.die, b.plane, b.block});
    return out;
}

// The internal SMART record: its keys in order, and the record field each one takes.
const std::vector<std::pair<const char*, const char*>>& sata_internal_smart_fields() {
    // A function-local static, built once on first call. expected_smart walks it in this order.
    // Dotted fields such as "totalSataLinkDowngradeCnt.noConnect" are looked up in
    // SataDrive::internal as whole strings, not as nested keys.
    static const std::vector<std::pair<const char*, const char*>> fields = {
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

// Only six ids have their own label. Any other id, e.g. 5, reads "Vendor specific", while 194
// reads "Temperature".
const char* smart_label(unsigned id) {
    static const std::map<unsigned, const char*> labels = {
        {1, "Raw Read Error Rate"},   {9, "Power On Hours Count"}, {12, "Power Cycle Count"},
        {167, "Average Erase Count"}, {194, "Temperature"},        {241, "Host Write Count(GB)"},
    };
    const auto it = labels.find(id);
    return it == labels.end() ? "Vendor specific" : it->second;
}

// Unknown ids give nullptr, which differs from id 28, whose name is the empty string.
// expected_events admits every id from 1 to 34, so ids such as 2 reach the caller with nullptr.
const char* sata_event_name(std::uint16_t id) {
    static const std::map<std::uint16_t, const char*> names = {
        {1, "UECC event"},
        {16, "ESATA command exec error event"},
        {28, ""},
        {34, "Data bad row-page event"},
    };
    const auto it = names.find(id);
    return it == names.end() ? nullptr : it->second;
}

// The parts of the NVMe e2e drive that the two families share.
Drive shared_tables(const SataDrive& d) {
    // Only the geometry counts and the bad-block, P/E and panic tables are copied. Every other
    // Drive field keeps its default, so the Drive overloads must not depend on those fields.
    Drive n;
    n.factory = d.factory;
    n.grown = d.grown;
    n.pec = d.pec;
    n.panic = d.panic;
    n.channels = d.channels;
    n.ces = d.ces;
    n.luns = d.luns;
    return n;
}

}  // namespace

// Seeds one P/E count per block as 1 + (i*29) % 60, so every value lies in 1..60. For example,
// block 0 gets 1, block 1 gets 30, block 2 gets 59 and block 3 gets 28.
SataDrive::SataDrive() {
    for (std::uint32_t i = 0; i < blocks; ++i)
        pec.push_back(static_cast<std::uint16_t>(1 + (i * 29) % 60));
}

std::string scenario_json(const SataDrive& d) {
    json events = json::array();
    for (const Event& e : d.events)
        events.push_back({{"time_stamp", e.time_stamp},
                          {"param1", e.param1},
                          {"param2", e.param2},
                          {"event_id", e.id}});
    // Internal SMART values go in under the same field names that sata_internal_smart_fields
    // lists, so both sides agree on the keys.
    json internal = json::object();
    for (const auto& [name, value] : d.internal)
        internal[name] = value;
    json smart = json::array();
    for (const auto& a : d.smart)
        smart.push_back({{"id", a.id},
                         {"flags", a.flags},
                         {"current", a.current},
                         {"worst", a.worst},
                         {"raw", a.raw}});

    // With a panic text, the image holds two sections: type 2 carrying "registers" and type 4
    // carrying the text. Without one, the key is JSON null.
    json firmware = {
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
        {"bad_blocks",
         {{"factory", sata_block_list(d.factory)}, {"grown", sata_block_list(d.grown)}}},
        {"pec", {{"values", d.pec}}},
        {"event_log", {{"max_entries", d.event_slots}, {"entries", events}}},
        {"panic",
         d.panic ? json{{"sections",
                         {{{"type", 2}, {"text", "registers"}}, {{"type", 4}, {"text", *d.panic}}}}}
                 : json(nullptr)},
        {"build_info", {{"text", d.build_text}}},
        {"ecc", d.ecc},
        {"unecc", d.unecc},
        {"internal_smart", internal},
        {"activation", {{"drop_grown_bad_blocks", d.activation_drops_grown_bad_blocks}}},
    };
    // These keys are written only when set, so drives that leave them empty produce scenarios
    // without them.
    if (d.diag_report) firmware["diag_report"] = *d.diag_report;
    if (!d.patches.empty()) firmware["patches"] = d.patches;
    if (!d.returned_lba.empty()) firmware["returned_lba"] = d.returned_lba;
    // A cypress-attached drive gets a fixed Linux node, a USB serial and no Windows disk. Any
    // other attach uses /dev/sdb and disk 1.
    const bool cypress = d.attach == "cypress";
    json drive = {
        {"id", "drive"},
        {"attach", d.attach},
        {"linux", {{"node", cypress ? CYPRESS_LINUX_NODE : "/dev/sdb"}}},
        {"windows", cypress ? json::object() : json{{"disk", 1}}},
        {"ata",
         {{"serial", d.serial},
          {"model", d.model},
          {"firmware_rev", d.product_version},
          {"smart_attributes", smart},
          {"firmware", firmware}}},
        {"faults", d.faults},
    };
    if (cypress) drive["usb"] = {{"serial", CYPRESS_USB_SERIAL}};
    // Relocation is written only when the test gave one; a null value omits the key.
    if (!d.relocation.is_null()) drive["relocation"] = d.relocation;
    // The scenario always lists a system disk before the drive under test. The drive keeps the id
    // "drive", which fault holds look for.
    json scenario = {
        {"name", "e2e-sata"},
        {"description", "end-to-end test drive of the SATA family"},
        {"drives",
         {{{"id", "system"},
           {"attach", "sata"},
           {"system_disk", true},
           {"scsi", {{"product", "LAB SYSTEM SSD"}, {"serial", "LABSYS0001"}}}},
          drive}},
    };
    return scenario.dump(2);
}

// Always the same file name, so a second call in one directory replaces the first scenario.
std::filesystem::path write_scenario(const std::filesystem::path& dir, const SataDrive& d) {
    const std::filesystem::path file = dir / "scenario.json";
    std::ofstream(file) << scenario_json(d);
    return file;
}

Record expected_info(const SataDrive& d) {
    List flash_id;
    for (std::uint32_t w : d.flash_id)
        flash_id.emplace_back(w);
    // Each carriage return in the configuration id reads as 'M' in the report. For example, "AB\r"
    // becomes "ABM".
    std::string board = d.config_id;
    std::replace(board.begin(), board.end(), '\r', 'M');
    // The die number is the product of the three counts, e.g. 8 channels × 4 CEs × 2 LUNs = 64.
    // The firmware type, branch and compile time are fixed strings, not taken from d.
    return Record{
        {std::string("model name"), d.model},
        {std::string("firmware version"), d.firmware_version},
        {std::string("product version"), d.product_version},
        {std::string("channel number"), d.channels},
        {std::string("ce number"), d.ces},
        {std::string("lun number"), d.luns},
        {std::string("block number"), d.blocks},
        {std::string("plane number"), d.planes == 0 ? 2u : d.planes},  // 0 reads as 2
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
        {std::string("firmware type"), "debug"},
        {std::string("firmware branch"), "e2e/sata-branch"},
        {std::string("firmware compile time"), "2024-06-07 08:09:10"},
    };
}

// Standard attributes are keyed by their numeric id. Internal entries follow the field table, and
// any field missing from d.internal reads as 0.
Record expected_smart(const SataDrive& d) {
    Record standard;
    for (const auto& a : d.smart)
        standard.set(Integer(a.id), Record{{std::string("flag"), a.flags},
                                           {std::string("nominal"), a.current},
                                           {std::string("worst"), a.worst},
                                           {std::string("raw"), Integer(a.raw)},
                                           {std::string("desc"), smart_label(a.id)}});
    Record internal;
    for (const auto& [key, field] : sata_internal_smart_fields()) {
        const auto it = d.internal.find(field);
        // For example, a powerOnPeriod of 7200000000 divides down to 2 below.
        std::int64_t v = it == d.internal.end() ? 0 : it->second;
        if (std::string(field) == "powerOnPeriod") v /= 3600000000ll;  // whole hours
        internal.set(std::string(key), Integer(static_cast<long long>(v)));
    }
    return Record{{std::string("standard smart"), standard},
                  {std::string("internal smart"), internal}};
}

Record expected_bbt(const SataDrive& d) {
    return expected_bbt(shared_tables(d));
}

// Both lists always have one entry per die. Short tables are padded with 0 and longer ones are
// cut. For example, with 3 dies, an ecc of {250, 17} yields [250, 17, 0].
Record expected_unecc(const SataDrive& d) {
    const std::size_t m = d.channels * d.ces * d.luns;
    List ecc, unecc;
    for (std::size_t i = 0; i < m; ++i) {
        ecc.emplace_back(Integer(i < d.ecc.size() ? d.ecc[i] : 0));
        unecc.emplace_back(Integer(i < d.unecc.size() ? d.unecc[i] : 0));
    }
    return Record{{std::string("ecc"), ecc}, {std::string("unecc"), unecc}};
}

Record expected_die(const SataDrive& d) {
    return expected_die(shared_tables(d));
}

// The filter keeps ids 1 through 34, and names come from sata_event_name.
Record expected_events(const SataDrive& d) {
    return expected_event_log(
        d.events, [](std::uint16_t id) { return id >= 1 && id <= 34; }, sata_event_name);
}

// Every section starts with status 0 built from d. Tests then replace single sections with set to
// describe refused or failed readers.
Record expected_document(const SataDrive& d) {
    const Drive shared = shared_tables(d);
    return Record{
        {std::string("version"), "0.0.1"},
        {std::string("serial number"), d.serial},
        {std::string("info"), section(0, expected_info(d))},
        {std::string("smart"), section(0, expected_smart(d))},
        {std::string("bbt"), section(0, expected_bbt(d))},
        {std::string("pec"), section(0, expected_pec(shared))},
        {std::string("unecc"), section(0, expected_unecc(d))},
        {std::string("die"), section(0, expected_die(d))},
        {std::string("events"), section(0, expected_events(d))},
        {std::string("panic"), section(0, expected_panic(shared))},
        // The SATA family has no FTL configuration, and its identify data no VPD flag.
        {std::string("ftl"), section(-1, "Read FTL configuration info NOT support!")},
        {std::string("vpd"), section(-1, "Read VPD info failed!")},
    };
}

}  // namespace ssd::e2e
