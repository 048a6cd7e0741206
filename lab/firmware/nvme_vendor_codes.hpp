#pragma once
// The vendor command codes that the NVMe-family firmware answers, as the drive numbers them.
// A code arrives in CDW12 bits 31:24 with the sub-command in bits 23:16; the admin opcode
// tells its kind (0xF2 read, 0xF1 write, 0xF0 control).
#include <cstdint>

namespace ssd::lab::ov_code {

inline constexpr std::uint8_t reboot = 0x03;                         // control
inline constexpr std::uint8_t low_level_format = 0x04;               // control, sub 1 keeps
inline constexpr std::uint8_t set_device_info = 0x06;                // write
inline constexpr std::uint8_t get_device_info = 0x07;                // read, sub 3, 11 pins
inline constexpr std::uint8_t read_mem = 0x08;                       // read at lba address
inline constexpr std::uint8_t get_pec_addr = 0x09;                   // read
inline constexpr std::uint8_t event_log = 0x0A;                      // read
inline constexpr std::uint8_t plain_text_verify = 0x0B;              // read: the challenge
inline constexpr std::uint8_t cipher_text_verify = 0x0C;             // write: lba 3 / lba 0
inline constexpr std::uint8_t internal_smart = 0x0D;                 // read
inline constexpr std::uint8_t panic_info = 0x0E;                     // read, sub 0 / 1
inline constexpr std::uint8_t build_info = 0x0F;                     // read
inline constexpr std::uint8_t clean_smart = 0x11;                    // control
inline constexpr std::uint8_t test_details = 0x11;                   // write sub 1, read sub 2
inline constexpr std::uint8_t delete_file = 0x20;                    // control
inline constexpr std::uint8_t set_gpio_value = 0x28;                 // control
inline constexpr std::uint8_t burn_opal = 0x29;                      // write, 16 KiB chunks
inline constexpr std::uint8_t set_tcg_status = 0x2B;                 // control
inline constexpr std::uint8_t sid = 0x2C;                            // read, sub 0 / 1
inline constexpr std::uint8_t set_power_level = 0x33;                // control, sub = level
inline constexpr std::uint8_t get_power_level = 0x34;                // read
inline constexpr std::uint8_t get_vpd_info = 0x3C;                   // read
inline constexpr std::uint8_t set_read_only_mode = 0x3D;             // control, sub = mode
inline constexpr std::uint8_t get_read_only_mode = 0x3E;             // control
inline constexpr std::uint8_t delete_customization_feature = 0x3F;   // control
inline constexpr std::uint8_t save_pec_table = 0x62;                 // control
inline constexpr std::uint8_t health_condition = 0x63;               // read
inline constexpr std::uint8_t mark_bad_block = 0x7C;                 // control
inline constexpr std::uint8_t get_ftl_configuration_info = 0x86;     // read
inline constexpr std::uint8_t get_bbt = 0xE0;                        // read, sub 0 total, 1 factory
inline constexpr std::uint8_t get_device_configuration_info = 0xE1;  // read

// GET_DEVICE_INFO's sub-command of the pin words.
inline constexpr std::uint8_t pin_words = 11;

// The lba of the unlock response and of the lock.
inline constexpr std::uint64_t unlock_lba = 3;
inline constexpr std::uint64_t lock_lba = 0;

}  // namespace ssd::lab::ov_code
