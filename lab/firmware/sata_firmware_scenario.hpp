#pragma once
// What a SATA-family drive holds when a scenario starts: its firmware mode and version, its
// version records and flash geometry, its tables (given one by one or generated from a seed),
// its logs, ECC counts and health. Plain data with the defaults of a small healthy drive; the
// firmware model builds its working state from it (see sata_family_firmware.hpp). What both
// families keep is in drive_scenario.hpp.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lab/firmware/drive_scenario.hpp"

namespace ssd::lab {

// MCU_VERSION, BOOTLOADER_VERSION and VERSION_TYPE.
struct SataVersionRecords {
    std::uint8_t mcu_major = 0x01;
    std::uint8_t mcu_minor = 0x02;
    std::uint8_t mcu_fw_type = 0;
    std::uint32_t bootloader_major = 1;
    std::uint32_t bootloader_minor = 2;
    std::uint32_t bootloader_build = 3;
    std::uint8_t fw_version_type = 2;  // 1 debug, 2 release
    std::uint8_t loader_version_type = 2;
};

// What a vendor control leaves in the LBA registers instead of the drive's own answer:
// for a test that wants a hostile one (a build text of 65535 bytes, a wild address).
struct RegisterReply {
    std::uint8_t code = 0;
    std::uint8_t sub = 0;
    std::optional<std::uint64_t> lba;  // the lba the command must carry; unset: any
    std::uint64_t value = 0;           // 48 bits
};

inline FlashGeometry sata_default_geometry() {
    FlashGeometry g;
    g.channel_number = 4;
    g.ce_number = 1;
    g.lun_number = 1;
    g.die_number = 4;
    g.block_number = 2048;
    g.config_id = "S1CFG001";
    return g;
}

struct SataFirmwareSpec : DriveModelSpec {
    SataFirmwareSpec() {
        firmware_version = "S1FW0102";
        geometry = sata_default_geometry();
        psid = "LABPSID0000000000000000000000002";
        msid = "LABMSID0000000000000000000000002";
    }
    SataVersionRecords versions;
    // The build text in drive memory at build_address; empty: made from the firmware version.
    std::string build_text;
    std::uint32_t build_address = 0x20040000;
    // ECC and UNECC counts of die 0, 1, ...; dies past the lists count 0.
    std::vector<std::uint64_t> ecc;
    std::vector<std::uint64_t> unecc;
    // The diagnostic report text, verbatim; unset: made from the geometry and the ECC counts
    // on firmware that carries the report.
    std::optional<std::string> diag_report;
    std::vector<RegisterReply> returned_lba;
    MstSpec mst;  // the test image
};

}  // namespace ssd::lab
