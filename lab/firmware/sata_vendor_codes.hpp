#pragma once
// The vendor command codes that the SATA-family firmware answers, as the drive numbers them.
// A code arrives with ATA command 0xFF in the high byte of the 16-bit feature word, the
// sub-command in the low byte; the data phase tells its kind (data-in read, data-out write,
// none control).
#include <cstdint>

namespace ssd::lab::mx_code {

inline constexpr std::uint8_t internel_version = 0x01;  // read, sub 3 5 6 7 11
inline constexpr std::uint8_t burn_firmware = 0x02;     // write, sub 1 4 5 7
inline constexpr std::uint8_t reboot = 0x03;            // control
inline constexpr std::uint8_t delete_file = 0x04;       // control, file selector
inline constexpr std::uint8_t set_device_info = 0x07;   // write, sub 0 1 2
inline constexpr std::uint8_t low_level_format = 0x09;  // control, sub 1 keeps
inline constexpr std::uint8_t test_config = 0x10;       // write, sub 0 MST_CFG
inline constexpr std::uint8_t test_details = 0x11;      // read, sub 3 size, 4 text
inline constexpr std::uint8_t test_control = 0x12;      // control, sub 3 start, 4 clean
inline constexpr std::uint8_t panic_info = 0x13;        // read, sub 0 size, 1 image
inline constexpr std::uint8_t build_info = 0x14;        // control: lba registers
inline constexpr std::uint8_t get_bbt = 0x23;           // read, sub 0 total, 1 factory
inline constexpr std::uint8_t read_mem = 0x24;          // read at lba address
inline constexpr std::uint8_t get_pec_addr = 0x28;      // control: lba registers
inline constexpr std::uint8_t get_device_configuration_info = 0x2C;  // read
inline constexpr std::uint8_t clean_smart = 0x2D;                    // control
inline constexpr std::uint8_t plain_text_verify = 0x2E;              // read: the challenge
inline constexpr std::uint8_t cipher_text_verify = 0x2F;             // write: lba 3 / lba 0
inline constexpr std::uint8_t save_pec_table = 0x39;                 // control
inline constexpr std::uint8_t health_condition = 0x40;               // control: lbal
inline constexpr std::uint8_t mark_bad_block = 0x41;                 // control
inline constexpr std::uint8_t unecc_table = 0x46;                    // read
inline constexpr std::uint8_t event_log = 0x51;                      // read
inline constexpr std::uint8_t internal_smart = 0x52;                 // read
inline constexpr std::uint8_t set_speed = 0x59;                      // control, lba = speed
inline constexpr std::uint8_t sid = 0x5C;                            // read, sub 0 / 1

// INTERNEL_VERSION's sub-command of the pin words.
inline constexpr std::uint8_t pin_words = 11;
// TEST_DETAILS: MST_INFO (read), the self-test request (write), DIAG_INFO (read).
inline constexpr std::uint8_t mst_info = 0;
inline constexpr std::uint8_t diag_request = 1;
inline constexpr std::uint8_t diag_info = 2;
// TEST_CONTROL: start the MST, clean up its files.
inline constexpr std::uint8_t mst_start = 3;
inline constexpr std::uint8_t mst_clean_up = 4;

// The lba of the unlock response and of the lock.
inline constexpr std::uint64_t unlock_lba = 3;
inline constexpr std::uint64_t lock_lba = 0;

}  // namespace ssd::lab::mx_code
