#pragma once
// End-to-end tests: a drive of either firmware family described once, from which the test
// writes the lab scenario file and, independently of the tool, the report document that the
// analysis must write for it.
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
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

struct SmartAttributeRow {
    unsigned id, flags, current, worst;
    std::uint64_t raw;
};

// A drive behind the Cypress bridge: the bridge's usbfs node, the serial number its USB
// device reports, and so the interface path Windows names it by.
inline constexpr const char* CYPRESS_LINUX_NODE = "/dev/bus/usb/002/002";
inline constexpr const char* CYPRESS_USB_SERIAL = "LABCY0000000001";
inline constexpr const char* CYPRESS_WINDOWS_PATH =
    "\\\\?\\USB#VID_04B4&PID_6830#LABCY0000000001#{ae18aa60-7f6a-11d4-97dd-00010229b959}";

// "nvme" and "asm236x" (behind the ASM236X bridge) reach an NVMe-family drive; "sata", "usb"
// (behind a USB-SATA bridge), "ide" and "cypress" a SATA-family one.
enum class FirmwareFamily { nvme, sata };
FirmwareFamily family_of(const std::string& attach);

// What only an NVMe-family drive has: its device information, SMART / Health Information
// log, FTL configuration and VPD block.
struct NvmePart {
    Bytes mcu_version{0x12, 0x27, 0x5C, 0x0A, 0x00, 0xFF, 0x01, 0x02};
    unsigned tcg_support = 1;

    unsigned critical_warning = 0xE5;  // bits 5 to 7 are not reported
    unsigned temperature = 312, available_spare = 97, spare_threshold = 10, percentage_used = 3;
    std::array<unsigned __int128, 10> counters;  // data units read ... error log entries

    std::uint32_t ftl_major = 2, ftl_minor = 1, slc_cache = 1, total_row_block_count = 1000,
                  good_block_threshold = 900, extended_good_block_threshold = 950,
                  extended_row_block_start = 1000, performance_guarantee = 0;
    std::vector<std::uint32_t> map_band{10, 11, 12}, cache_band{20, 21};

    bool vpd_supported = true;
    std::string vpd = "PN=E2E-512;SN=E2E0000000000000001";

    NvmePart();
};

// What only a SATA-family drive has: its SMART attribute table, the per-die ECC tables, and
// registers that controls return.
struct SataPart {
    std::vector<SmartAttributeRow> smart{
        {1, 0x000F, 100, 100, 0},
        {9, 0x0032, 100, 100, 4321},
        {12, 0x0032, 100, 100, 77},
        {167, 0x0032, 100, 100, 31},
        {194, 0x0022, 64, 52, 36},
        {230, 0x0013, 99, 99, 10000},
        {241, 0x0032, 100, 100, 1ull << 40},
    };
    std::vector<std::uint64_t> ecc{100, 7, 0, 3};
    std::vector<std::uint64_t> unecc{5, 0, 1, 0};
    // Set: the firmware keeps its ECC and die tables in this diagnostic report text.
    std::optional<std::string> diag_report;
    nlohmann::ordered_json returned_lba = nlohmann::ordered_json::array();  // hostile replies
};

// A healthy drive with small, fully given tables. What it holds depends on the family of the
// attach it is made with; the attach may change afterwards only within the family.
struct Drive {
    explicit Drive(const std::string& attach = "nvme");

    std::string attach;
    FirmwareFamily family;
    std::string serial, model, product_version, firmware_version;

    std::uint32_t channels = 2, ces = 2, luns = 1, blocks = 0, pages = 768, page_size = 16384,
                  spare_page_size = 2048, bit_per_cell = 3, total_raw_size = 0, planes = 0,
                  au_size = 4096, raid_config = 0;
    std::array<std::uint32_t, 5> flash_id{};
    std::string config_id;  // its carriage returns read as "M"

    std::vector<Block> factory, grown;
    std::vector<std::uint16_t> pec;  // one per block

    std::uint32_t event_slots = 0;
    bool old_event_log = false;  // the log format of older firmware, which the tool refuses
    std::vector<Event> events;

    std::optional<std::string> panic;
    std::string build_text;

    // Internal SMART fields by their record names; temperatures may be negative.
    std::map<std::string, std::int64_t> internal;

    // The new firmware starts from the factory bad-block table when it replaces a version from
    // `activation_from` to `activation_to` (empty: no bound on that side).
    bool activation_drops_grown_bad_blocks = false;
    std::string activation_from, activation_to;
    // Faults, as the scenario file writes them.
    nlohmann::ordered_json faults = nlohmann::ordered_json::array();
    nlohmann::ordered_json relocation;  // null: the lab's default for the attach
    // Hostile replies: bytes laid over read replies.
    nlohmann::ordered_json patches = nlohmann::ordered_json::array();

    NvmePart nvme;  // read for an NVMe-family drive only
    SataPart sata;  // read for a SATA-family drive only
};

// The scenario file: a SATA system disk, then the drive (disk 1; /dev/nvme0 natively,
// /dev/sdb behind a SCSI layer, the Cypress bridge's usbfs node).
std::string scenario_json(const Drive& d);

// The board configuration the drive reports: its configuration identifier, carriage returns
// read as "M".
std::string board_config(const Drive& d);

// The section records the analysis must store. The report document and the summary lines
// follow from them.
Record expected_info(const Drive& d);
Record expected_bbt(const Drive& d);

// A section entry as read back: "error" and "info" (a record, or the fixed message).
Record section(int error, Value info);

// The whole document of a drive that answers every reader.
Record expected_document(const Drive& d);

// The summary lines, each with its line end.
std::string expected_summary(const std::string& pec, const std::string& grown,
                             const std::string& fatal);

}  // namespace ssd::e2e
