#pragma once
// End-to-end tests: a drive described once, from which the test writes the lab scenario file
// and, independently of the tool, the report document that the analysis must write for it.
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/bytes.hpp"
#include "core/value.hpp"

namespace ssd::e2e {

struct Block {
    std::uint32_t die, plane, block;
};

struct Event {
    std::uint32_t time_stamp;  // raw, as the drive keeps it
    std::uint32_t param1, param2;
    std::uint16_t id;
};

// A healthy NVMe-family drive with small, fully given tables.
struct Drive {
    std::string attach = "nvme";  // or "asm236x"
    std::string serial = "E2E0000000000000001";
    std::string model = "LAB E2E NVMe 512GB";
    std::string product_version = "P2.1.0";
    std::string firmware_version = "E2FW210";  // 7 characters: the 8-byte field ends with NUL
    Bytes mcu_version{0x12, 0x27, 0x5C, 0x0A, 0x00, 0xFF, 0x01, 0x02};
    unsigned tcg_support = 1;

    std::uint32_t channels = 2, ces = 2, luns = 1, blocks = 48, pages = 768, page_size = 16384,
                  spare_page_size = 2048, bit_per_cell = 3, total_raw_size = 256, planes = 2,
                  au_size = 4096, raid_config = 1;
    std::array<std::uint32_t, 5> flash_id{0x98, 0x3C, 0x98, 0xB3, 0x76};
    std::string config_id = "E2\rC\r01";  // a carriage return in the board configuration

    std::vector<Block> factory{{0, 0, 12}, {0, 0, 40}, {1, 1, 7}};
    std::vector<Block> grown{{0, 0, 5}, {1, 0, 3}, {0, 0, 12}};
    std::vector<std::uint16_t> pec;  // one per block; filled by the constructor

    std::uint32_t event_slots = 16;
    bool old_event_log = false;  // the log format of older firmware, which the tool refuses
    std::vector<Event> events{
        {3000, 1, 2, 84},      // Power on event
        {1000, 10, 20, 1},     // UECC event
        {2000, 0, 0, 0},       // not reported: id 0
        {1000, 11, 21, 2},     // Grown bad block event, same time as the UECC event
        {70000000, 5, 6, 97},  // Temp overheat event: its time stamp exceeds 32 bits
        {500, 7, 8, 50},       // not reported: id 50
        {4000, 9, 9, 99},      // not reported: id 99
    };

    std::optional<std::string> panic = std::string("PANIC at 0x0040a2c4\nassert: ftl.c:1203 'x'\n");
    std::string build_text =
        "** e2e/main-branch\n* Version: release\n* Compiling time: 2024-03-01 10:20:30\n";

    std::uint32_t ftl_major = 2, ftl_minor = 1, slc_cache = 1, total_row_block_count = 1000,
                  good_block_threshold = 900, extended_good_block_threshold = 950,
                  extended_row_block_start = 1000, performance_guarantee = 0;
    std::vector<std::uint32_t> map_band{10, 11, 12}, cache_band{20, 21};

    bool vpd_supported = true;
    std::string vpd = "PN=E2E-512;SN=E2E0000000000000001";

    // The SMART / Health Information log.
    unsigned critical_warning = 0xE5;  // bits 5 to 7 are not reported
    unsigned temperature = 312, available_spare = 97, spare_threshold = 10, percentage_used = 3;
    std::array<unsigned __int128, 10> counters;  // data units read ... error log entries

    // Internal SMART fields by their record names.
    std::map<std::string, std::uint64_t> internal{{"minTemperature", 21},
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

    // Faults, as the scenario file writes them.
    nlohmann::ordered_json faults = nlohmann::ordered_json::array();

    Drive();
};

// The scenario file: a SATA system disk, then the drive (/dev/nvme0 or /dev/sdb, disk 1).
std::string scenario_json(const Drive& d);

// The section records the analysis must store. The report document and the summary lines
// follow from them.
Record expected_info(const Drive& d);
Record expected_smart(const Drive& d);
Record expected_bbt(const Drive& d);
Record expected_pec(const Drive& d);
Record expected_die(const Drive& d);
Record expected_events(const Drive& d);
// The event section of a log: the entries whose id `reported_id` accepts, named by `name_of`,
// in time-stamp order (equal stamps keep their order).
Record expected_event_log(const std::vector<Event>& events,
                          const std::function<bool(std::uint16_t)>& reported_id,
                          const std::function<const char*(std::uint16_t)>& name_of);
Record expected_panic(const Drive& d);
Record expected_ftl(const Drive& d);
Record expected_vpd(const Drive& d);

// A section entry as read back: "error" and "info" (a record, or the fixed message).
Record section(int error, Value info);

// The whole document of a drive that answers every reader.
Record expected_document(const Drive& d);

// The summary lines, each with its line end.
std::string expected_summary(const std::string& pec, const std::string& grown,
                             const std::string& fatal);

}  // namespace ssd::e2e
