#pragma once
// What an NVMe-family drive holds when a scenario starts beyond what both families keep
// (drive_scenario.hpp): its device information, build-information page, FTL configuration, VPD,
// power level and refusal statuses. The firmware builds its working state from it (see
// nvme_family_firmware.hpp).
#include <cstdint>
#include <string>
#include <vector>

#include "core/bytes.hpp"
#include "lab/firmware/drive_scenario.hpp"

namespace ssd::lab {

// NVME_DEVICE_INFO (the firmware version itself is NvmeFirmwareSpec::firmware_version).
struct DeviceInfoSpec {
    Bytes mcu_version{0x01, 0x02, 0, 0, 0, 0, 0, 0};  // 8 raw bytes; shorter is zero-filled
    std::uint8_t support = 1;                         // TCG OPAL
    std::uint8_t link_speed = 3;
    std::uint8_t link_width = 4;
    std::uint8_t fw_version_type = 2;  // 1 debug, 2 release
    std::uint8_t loader_version_type = 2;
    std::uint16_t pci_device_id = 0x1202;
    std::uint16_t pci_subsystem_device_id = 0x1202;
    std::uint32_t bootloader_major = 1;
    std::uint32_t bootloader_minor = 2;
    std::uint32_t bootloader_build = 3;
    std::string cfx_reader_mcu_version;  // 8 bytes, NUL-padded
};

// The build-information page: the ordinary form is an NVME_DRIVE_INFO_T header and "*" lines
// at headerSize; the T2 form is labelled text from byte 16.
struct BuildInfoSpec {
    enum class Form { ordinary, t2 };
    Form form = Form::ordinary;
    std::string text;                  // empty: made from the firmware version and configuration
    std::uint32_t magic = 0x4F464E49;  // "INFO"
    std::uint32_t header_size = 32;
    std::uint32_t header_version = 1;
    std::optional<std::uint32_t> payload_size;  // unset: the text's length
    std::uint32_t dr_type = 1;
};

struct FtlSpec {
    std::uint32_t major = 2;
    std::uint32_t minor = 1;
    std::uint32_t slc_cache = 1;
    std::uint32_t total_row_block_count = 1000;
    std::uint32_t good_block_threshold = 900;
    std::uint32_t extended_good_block_threshold = 950;
    std::uint32_t extended_row_block_start = 1000;
    std::uint32_t performance_guarantee = 0;
    std::vector<std::uint32_t> map_band{10, 11, 12};
    std::vector<std::uint32_t> cache_band{20, 21};
};

struct NvmeFirmwareSpec : DriveModelSpec {
    NvmeFirmwareSpec() {
        firmware_version = "N1FW0100";  // NVME_DEVICE_INFO FwVersion, 8 bytes
        psid = "LABPSID0000000000000000000000001";
        msid = "LABMSID0000000000000000000000001";
    }
    DeviceInfoSpec device_info;
    BuildInfoSpec build_info;
    FtlSpec ftl;
    Bytes vpd;  // up to 4096 bytes, zero-filled
    std::uint8_t power_level = 0;
    // The NVMe status of a refused unlock response and of a vendor command sent while locked.
    // Invalid Field in Command is what the native stacks report as a drive refusal; behind the
    // ASM236X bridge the tool looks only for its encrypter statuses (0x4006, 0x4020, 0x4606),
    // which a scenario may choose here instead.
    std::uint16_t unlock_refusal_status = 0x4002;
    std::uint16_t locked_refusal_status = 0x4002;
};

}  // namespace ssd::lab
