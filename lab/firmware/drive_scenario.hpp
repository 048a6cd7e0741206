#pragma once
// What a drive of either firmware family holds when a scenario starts: its firmware mode and
// version, its flash geometry, its tables (given one by one or generated from a seed), its logs,
// its health and what its service images report. Plain data with the defaults of a small
// healthy drive; each family adds its own records (nvme_firmware_scenario.hpp,
// sata_firmware_scenario.hpp) and the drive model builds its working state from it
// (drive_model.hpp).
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/bytes.hpp"

namespace ssd::lab {

// Which firmware image runs. The service images (boot, loader, diag; mst on the SATA family
// only) accept their own few vendor commands without an unlock and refuse every other one, the
// lock probe included; the virgin image refuses every vendor command.
enum class FirmwareMode { user, virgin, boot, loader, mst, diag };

// The model name each NVMe-family service image reports unless the scenario names one.
inline const char* nvme_service_model(FirmwareMode m) {
    switch (m) {
        case FirmwareMode::virgin:
            return "Marvell NVMe Controller";
        case FirmwareMode::boot:
            return "N1_Boot";
        case FirmwareMode::loader:
            return "N1_BootLoader";
        case FirmwareMode::diag:
            return "N1_Diag";
        default:
            return nullptr;
    }
}

// The model name each SATA service image reports unless the scenario names one.
inline const char* sata_service_model(FirmwareMode m) {
    switch (m) {
        case FirmwareMode::boot:
            return "ORVANTIS Boot SATA SSD";
        case FirmwareMode::loader:
            return "ORVANTIS Loader SATA SSD";
        case FirmwareMode::mst:
            return "ORVANTIS MST SATA SSD";
        case FirmwareMode::diag:
            return "ORVANTIS DIAG SATA SSD";
        default:
            return nullptr;
    }
}

struct BadBlock {
    std::uint32_t die = 0;
    std::uint32_t plane = 0;
    std::uint32_t block = 0;
    friend bool operator==(const BadBlock&, const BadBlock&) = default;
};

// `count` distinct entries drawn from `seed`.
struct Generated {
    std::uint32_t count = 0;
    std::uint64_t seed = 1;
};

// USER_DEVICE_INFO. The bad-block generator places blocks below block_number / (dies x planes)
// in each plane.
struct FlashGeometry {
    std::uint32_t channel_number = 4;
    std::uint32_t ce_number = 2;
    std::uint32_t lun_number = 1;
    std::uint32_t block_number = 2048;
    std::uint32_t page_number = 1536;
    std::uint32_t page_size = 16384;
    std::uint32_t spare_page_size = 2048;
    std::uint32_t bit_per_cell = 3;
    std::uint32_t total_raw_size = 512;
    std::array<std::uint32_t, 5> flash_id{0x98, 0x3C, 0x98, 0xB3, 0x76};
    std::optional<std::uint32_t> max_pec_count;  // unset: the highest count of the P/E table
    std::string config_id = "N1CFG001";          // 8 bytes, NUL-padded; any byte, a CR too
    std::uint32_t max_rated_pec = 3000;
    std::uint32_t au_size = 4096;
    std::uint32_t raid_config = 0;
    std::uint32_t die_number = 8;
    std::uint32_t plane_number = 2;
};

// The per-block program/erase counts, kept in drive memory at `address`.
struct PecSpec {
    std::uint32_t address = 0x20080000;
    std::vector<std::uint16_t> values;  // the first blocks; the rest are 0
    struct Range {
        std::uint64_t seed = 1;
        std::uint16_t min = 0;
        std::uint16_t max = 0;
    };
    std::optional<Range> generated;  // every block drawn from [min, max]
};

struct EventLogEntry {
    std::uint32_t time_stamp = 0;
    std::uint32_t param1 = 0;
    std::uint32_t param2 = 0;
    std::uint16_t event_id = 0;
    std::uint8_t header = 0;
    std::uint8_t cpu_id = 0;
};

// The log of older firmware begins with another signature, which today's tool refuses.
inline constexpr std::uint16_t kEventLogSignature = 0xEB90;
inline constexpr std::uint16_t kOldEventLogSignature = 0xA55A;

struct EventLogSpec {
    std::uint16_t signature = kEventLogSignature;
    std::uint16_t version = 2;
    std::uint16_t current_notification_index = 0;
    std::uint16_t current_critical_index = 0;
    std::optional<std::uint32_t> current_time_stamp;  // unset: the last entry's
    std::uint32_t max_entries = 1023;                 // slots after the header slot
    std::vector<EventLogEntry> entries;
    std::optional<Generated> generated;  // appended after `entries`
};

struct PanicSection {
    std::uint32_t type = 4;  // 4: the panic log text
    std::uint32_t flags = 0;
    std::uint32_t value = 0;
    Bytes data;
    std::optional<std::uint32_t> generated_text;  // this many bytes of log lines instead
};

struct PanicSpec {
    std::uint32_t magic = 0x43494E50;  // "PNIC"
    std::uint32_t header_version = 1;
    std::uint32_t exception_cpu = 0;
    std::string firmware_revision;  // empty: the firmware version
    std::uint32_t data_encoding = 0;
    std::uint32_t flags = 0;
    std::vector<PanicSection> sections;
};

// Raw bytes laid over a read reply of (code, sub[, lba]), at `offset` of the reply: for
// replies a test wants hostile. Bytes past the reply's end are dropped.
struct ReplyPatch {
    std::uint8_t code = 0;
    std::uint8_t sub = 0;
    std::optional<std::uint64_t> lba;
    std::size_t offset = 0;
    Bytes bytes;
};

// The pin words of a boot or loader image (GET_DEVICE_INFO / INTERNEL_VERSION sub-command
// 11): the first is the virgin pin, the second the vendor pin; the other 126 words are 0.
struct PinWords {
    std::uint32_t virgin = 0x00000001;
    std::uint32_t vendor = 0x00000000;
};

struct DiagNandDie {
    std::uint8_t die = 0;
    std::uint8_t chn = 0;
    std::uint8_t dev = 0;
    std::uint8_t err = 0;
};

// DIAG_INFO as the diagnostic image reports its last self-test run.
struct DiagInfoSpec {
    std::uint32_t magic = 0x47414944;  // "DIAG"
    std::uint32_t header_size = 96;
    std::uint32_t header_version = 1;
    std::uint32_t payload_size = 416;
    std::uint32_t progress = 100;
    std::uint32_t status = 0;
    std::uint32_t error = 0;
    std::uint32_t dram_status = 0, dram_error = 0, dram_time = 12, dram_capacity = 1024,
                  dram_type = 4;
    std::uint32_t nor_status = 0, nor_error = 0, nor_time = 3, nor_id = 0xEF4016, nor_capacity = 4;
    std::uint32_t nand_status = 0, nand_error = 0, nand_time = 40;
    Bytes nand_id{0x98, 0x3C, 0x98, 0xB3, 0x76, 0x72};  // at most 8 bytes
    std::optional<std::uint32_t> nand_dies;             // unset: the number of die entries
    std::uint32_t nand_capacity = 512;
    // Unset: one passing entry per die of the geometry (at most 104).
    std::optional<std::vector<DiagNandDie>> nand_details;
};

// MST_INFO of the SATA-family test image and how a started test moves it on: before a start
// it reports `status` and `result`; after TEST_CONTROL start the first `running_polls` reads
// report `running_status`, the later ones `done_status` and `done_result`.
struct MstSpec {
    std::uint32_t magic = 0x4D535449;  // "ITSM"
    std::uint32_t version = 1;
    std::uint32_t status = 0;
    std::uint32_t result = 0;
    std::uint32_t running_status = 1;
    std::uint32_t running_polls = 1;
    std::uint32_t done_status = 2;
    std::uint32_t done_result = 0;
};

// What both families keep. Each family's description derives from it and sets its own
// defaults (version, geometry, SIDs).
struct DriveModelSpec {
    FirmwareMode mode = FirmwareMode::user;
    std::string firmware_version;  // at most 8 characters
    FlashGeometry geometry;
    std::vector<BadBlock> factory_bad_blocks;
    std::optional<Generated> generated_factory_bad_blocks;
    std::vector<BadBlock> grown_bad_blocks;
    std::optional<Generated> generated_grown_bad_blocks;
    PecSpec pec;                     // the table in drive memory at pec.address
    EventLogSpec event_log;          // entries in the family's layout
    std::optional<PanicSpec> panic;  // unset: no panic was recorded
    std::uint8_t health = 0;         // 0 good, 1 warning, 2 bad
    std::string psid;
    std::string msid;
    // Fields of the family's internal SMART record by their record names ("powerCycleCnt"...).
    // The P/E statistics and the bad-block counts follow the tables unless given here.
    std::map<std::string, std::uint64_t> internal_smart;
    // The new firmware starts from the factory bad-block table, as after an incompatible
    // upgrade: the grown bad blocks are gone when an image is activated over firmware whose
    // version lies from `activation_from` to `activation_to` (both included, compared as
    // texts; an empty one is no bound on its side). A reflash of a version outside the range
    // keeps the table.
    bool activation_drops_grown_bad_blocks = false;
    std::string activation_from;
    std::string activation_to;
    // Saving a new image (an NVMe Firmware Commit, the last DOWNLOAD MICROCODE segment) takes
    // this long on the lab clock; a power cut during it leaves the drive in a service image.
    double image_save_seconds = 5;
    std::vector<ReplyPatch> patches;
    PinWords pins;      // boot and loader images
    DiagInfoSpec diag;  // the diagnostic image
};

}  // namespace ssd::lab
