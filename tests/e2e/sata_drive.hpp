#pragma once
// End-to-end tests of the SATA family: a drive described once, from which the test writes the
// lab scenario file and, independently of the tool, the report document that the analysis
// must write for it.
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/value.hpp"
#include "tests/e2e/e2e_drive.hpp"

namespace ssd::e2e {

struct SmartAttributeRow {
    unsigned id, flags, current, worst;
    std::uint64_t raw;
};

// A healthy SATA-family drive with small, fully given tables.
// A drive behind the Cypress bridge: the bridge's usbfs node, the serial number its USB
// device reports, and so the interface path Windows names it by.
inline constexpr const char* CYPRESS_LINUX_NODE = "/dev/bus/usb/002/002";
inline constexpr const char* CYPRESS_USB_SERIAL = "LABCY0000000001";
inline constexpr const char* CYPRESS_WINDOWS_PATH =
    "\\\\?\\USB#VID_04B4&PID_6830#LABCY0000000001#{ae18aa60-7f6a-11d4-97dd-00010229b959}";

struct SataDrive {
    std::string attach = "sata";  // "sata", "usb" (behind a USB-SATA bridge), "ide" or "cypress"
    std::string serial = "E2ESATA000000000001";
    std::string model = "LAB E2E SATA 480GB";
    std::string product_version = "SP1.0.2";  // the identify's firmware revision, 8 bytes
    std::string firmware_version = "S1FW0102";
    // Set: the firmware keeps its ECC and die tables in this diagnostic report text.
    std::optional<std::string> diag_report;

    std::uint32_t channels = 2, ces = 2, luns = 1, blocks = 40, pages = 768, page_size = 16384,
                  spare_page_size = 2048, bit_per_cell = 3, total_raw_size = 480, planes = 0,
                  au_size = 4096, raid_config = 0;
    std::array<std::uint32_t, 5> flash_id{0x45, 0x3C, 0x98, 0xB3, 0x76};
    std::string config_id = "S1E2\rE01";

    std::vector<Block> factory{{0, 0, 11}, {2, 1, 30}};
    std::vector<Block> grown{{1, 0, 4}, {0, 1, 9}, {0, 0, 11}};
    std::vector<std::uint16_t> pec;  // one per block; filled by the constructor

    std::uint32_t event_slots = 300;  // the log is longer than the first 4096-byte read
    std::vector<Event> events{
        {3000, 1, 2, 16},    // ESATA command exec error event
        {1000, 10, 20, 1},   // UECC event
        {1000, 11, 21, 28},  // reported without a name
        {2000, 0, 0, 35},    // not reported
        {500, 7, 8, 34},     // Data bad row-page event
        {4000, 9, 9, 0},     // not reported
    };
    std::optional<std::string> panic = std::string("SATA PANIC at 0x1000\nassert: nand.c:12\n");
    std::string build_text =
        "** e2e/sata-branch\n* Version: debug\n* Compiling time: 2024-06-07 08:09:10\n";

    std::vector<std::uint64_t> ecc{100, 7, 0, 3};
    std::vector<std::uint64_t> unecc{5, 0, 1, 0};

    std::vector<SmartAttributeRow> smart{
        {1, 0x000F, 100, 100, 0},
        {9, 0x0032, 100, 100, 4321},
        {12, 0x0032, 100, 100, 77},
        {167, 0x0032, 100, 100, 31},
        {194, 0x0022, 64, 52, 36},
        {230, 0x0013, 99, 99, 10000},
        {241, 0x0032, 100, 100, 1ull << 40},
    };

    // Internal SMART fields by their record names; temperatures may be negative.
    std::map<std::string, std::int64_t> internal{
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

    // The new firmware starts from the factory bad-block table.
    bool activation_drops_grown_bad_blocks = false;
    nlohmann::ordered_json faults = nlohmann::ordered_json::array();
    nlohmann::ordered_json relocation;  // null: the lab's default for the attach
    // Hostile replies: bytes laid over read replies, and registers that controls return.
    nlohmann::ordered_json patches = nlohmann::ordered_json::array();
    nlohmann::ordered_json returned_lba = nlohmann::ordered_json::array();

    SataDrive();
};

// The scenario file: a SATA system disk, then the drive (/dev/sdb, disk 1).
std::string scenario_json(const SataDrive& d);
std::filesystem::path write_scenario(const std::filesystem::path& dir, const SataDrive& d);

Record expected_info(const SataDrive& d);
Record expected_smart(const SataDrive& d);
Record expected_bbt(const SataDrive& d);
Record expected_unecc(const SataDrive& d);
Record expected_die(const SataDrive& d);
Record expected_events(const SataDrive& d);

// The whole document of a drive that answers every reader.
Record expected_document(const SataDrive& d);

}  // namespace ssd::e2e
