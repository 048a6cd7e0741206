#pragma once
// Standard ATA structures the ATA command set moves or reads: the IDENTIFY DEVICE sector, the
// data sectors of SECURITY SET PASSWORD and SECURITY ERASE UNIT, the SMART READ DATA attribute
// table. The task file lives with the other call records (disk/calls/call_records.hpp).
// Multi-byte fields are little-endian; every record is zero-filled when built.
#include <cstddef>
#include <cstdint>

#include "disk/calls/call_records.hpp"

namespace ssd {

// The 512-byte IDENTIFY DEVICE data. Only the words the tool reads are named; the runs between
// them are named after the word numbers they cover. The ATA strings keep the drive's byte order
// (first character in the high byte of each word); the reader swaps them.
struct ATA_IDENTIFY_DATA {
    std::uint16_t words_0_9[10] = {};
    std::uint8_t serial_number[20] = {};  // words 10-19
    std::uint16_t words_20_22[3] = {};
    std::uint8_t firmware_revision[8] = {};  // words 23-26
    std::uint8_t model_number[40] = {};      // words 27-46
    std::uint16_t word_47 = 0;
    std::uint16_t trusted_computing = 0;  // word 48: bit 0 trusted computing feature set
    std::uint16_t words_49_75[27] = {};
    std::uint16_t sata_capabilities = 0;             // word 76: supported SATA generations
    std::uint16_t sata_additional_capabilities = 0;  // word 77: bits 2:1 current generation
    std::uint16_t words_78_81[4] = {};
    std::uint16_t command_set_supported = 0;      // word 82: bit 0 SMART
    std::uint16_t command_set_supported_ext = 0;  // word 83: bit 10 48-bit address
    std::uint16_t words_84_87[4] = {};
    std::uint16_t ultra_dma_modes = 0;  // word 88
    std::uint16_t words_89_99[11] = {};
    // Words 100-103, least significant word first: one little-endian 64-bit sector count.
    std::uint64_t max_48bit_lba = 0;
    std::uint16_t words_104_127[24] = {};
    std::uint16_t security_status = 0;  // word 128
    std::uint16_t words_129_168[40] = {};
    std::uint16_t data_set_management = 0;  // word 169: bit 0 TRIM
    std::uint16_t words_170_255[86] = {};
};

static_assert(offsetof(ATA_IDENTIFY_DATA, words_0_9) == 0);
static_assert(offsetof(ATA_IDENTIFY_DATA, serial_number) == 20);
static_assert(offsetof(ATA_IDENTIFY_DATA, words_20_22) == 40);
static_assert(offsetof(ATA_IDENTIFY_DATA, firmware_revision) == 46);
static_assert(offsetof(ATA_IDENTIFY_DATA, model_number) == 54);
static_assert(offsetof(ATA_IDENTIFY_DATA, word_47) == 94);
static_assert(offsetof(ATA_IDENTIFY_DATA, trusted_computing) == 96);
static_assert(offsetof(ATA_IDENTIFY_DATA, words_49_75) == 98);
static_assert(offsetof(ATA_IDENTIFY_DATA, sata_capabilities) == 152);
static_assert(offsetof(ATA_IDENTIFY_DATA, sata_additional_capabilities) == 154);
static_assert(offsetof(ATA_IDENTIFY_DATA, words_78_81) == 156);
static_assert(offsetof(ATA_IDENTIFY_DATA, command_set_supported) == 164);
static_assert(offsetof(ATA_IDENTIFY_DATA, command_set_supported_ext) == 166);
static_assert(offsetof(ATA_IDENTIFY_DATA, words_84_87) == 168);
static_assert(offsetof(ATA_IDENTIFY_DATA, ultra_dma_modes) == 176);
static_assert(offsetof(ATA_IDENTIFY_DATA, words_89_99) == 178);
static_assert(offsetof(ATA_IDENTIFY_DATA, max_48bit_lba) == 200);
static_assert(offsetof(ATA_IDENTIFY_DATA, words_104_127) == 208);
static_assert(offsetof(ATA_IDENTIFY_DATA, security_status) == 256);
static_assert(offsetof(ATA_IDENTIFY_DATA, words_129_168) == 258);
static_assert(offsetof(ATA_IDENTIFY_DATA, data_set_management) == 338);
static_assert(offsetof(ATA_IDENTIFY_DATA, words_170_255) == 340);
static_assert(sizeof(ATA_IDENTIFY_DATA) == 512);

// Data sector of SECURITY SET PASSWORD. Word 0 is the control word; its bits are bit-fields
// of one 16-bit unit, allocated from bit 0 upward as every supported compiler does on a
// little-endian target (a test pins the bit positions).
struct ATA_SECURITY_SET_PASSWORD_DATA {
    std::uint16_t identifier : 1 = 0;  // 0 user password, 1 master password
    std::uint16_t reserved_bits_1_7 : 7 = 0;
    std::uint16_t new_master_password_capability : 1 = 0;  // bit 8
    std::uint16_t reserved_bits_9_15 : 7 = 0;
    std::uint16_t new_password[16] = {};
    std::uint16_t new_master_password_identifier = 0;
    std::uint16_t reserved[238] = {};
};

// The control word holds bit-fields, which offsetof cannot name; the first field after it
// fixes its size.
static_assert(offsetof(ATA_SECURITY_SET_PASSWORD_DATA, new_password) == 2);
static_assert(offsetof(ATA_SECURITY_SET_PASSWORD_DATA, new_master_password_identifier) == 34);
static_assert(offsetof(ATA_SECURITY_SET_PASSWORD_DATA, reserved) == 36);
static_assert(sizeof(ATA_SECURITY_SET_PASSWORD_DATA) == 512);

// Data sector of SECURITY ERASE UNIT; control word as above.
struct ATA_SECURE_ERASE_DATA {
    std::uint16_t identifier : 1 = 0;  // 0 compare the user password
    std::uint16_t erase_mode : 1 = 0;  // 0 normal erase, 1 enhanced erase
    std::uint16_t reserved_bits_2_15 : 14 = 0;
    std::uint16_t password[16] = {};
    std::uint16_t reserved[239] = {};
};

static_assert(offsetof(ATA_SECURE_ERASE_DATA, password) == 2);
static_assert(offsetof(ATA_SECURE_ERASE_DATA, reserved) == 34);
static_assert(sizeof(ATA_SECURE_ERASE_DATA) == 512);

// The SMART READ DATA sector as a revision word and thirty 12-byte attribute entries. The
// entries are not aligned (entry k starts at byte 2 + 12k, its flags at an odd offset), so
// these three records are packed. Read their 16-bit fields by value (copy them out): a
// reference or pointer to one may be misaligned.
#pragma pack(push, 1)
struct ATA_SMART_ATTRI_ID_ELEMENT_DATA {
    std::uint16_t flags = 0;
    std::uint8_t nominal = 0;  // normalised current value
    std::uint8_t worst = 0;
    std::uint8_t raw[6] = {};  // 48-bit little-endian raw value
};

struct ATA_SMART_ATTRI_ID_ENTRY_STRUCT {
    std::uint8_t id = 0;  // 0 marks an unused entry
    ATA_SMART_ATTRI_ID_ELEMENT_DATA elementData{};
    std::uint8_t rsvd = 0;
};

struct ATA_SMART_ATTRI_DATA_STRUCT {
    std::uint16_t version = 0;
    ATA_SMART_ATTRI_ID_ENTRY_STRUCT smartAttriEntry[30] = {};
    // Off-line status, capabilities and checksum: not read.
    std::uint8_t padding[150] = {};
};
#pragma pack(pop)

static_assert(offsetof(ATA_SMART_ATTRI_ID_ELEMENT_DATA, flags) == 0);
static_assert(offsetof(ATA_SMART_ATTRI_ID_ELEMENT_DATA, nominal) == 2);
static_assert(offsetof(ATA_SMART_ATTRI_ID_ELEMENT_DATA, worst) == 3);
static_assert(offsetof(ATA_SMART_ATTRI_ID_ELEMENT_DATA, raw) == 4);
static_assert(sizeof(ATA_SMART_ATTRI_ID_ELEMENT_DATA) == 10);

static_assert(offsetof(ATA_SMART_ATTRI_ID_ENTRY_STRUCT, id) == 0);
static_assert(offsetof(ATA_SMART_ATTRI_ID_ENTRY_STRUCT, elementData) == 1);
static_assert(offsetof(ATA_SMART_ATTRI_ID_ENTRY_STRUCT, rsvd) == 11);
static_assert(sizeof(ATA_SMART_ATTRI_ID_ENTRY_STRUCT) == 12);

static_assert(offsetof(ATA_SMART_ATTRI_DATA_STRUCT, version) == 0);
static_assert(offsetof(ATA_SMART_ATTRI_DATA_STRUCT, smartAttriEntry) == 2);
static_assert(offsetof(ATA_SMART_ATTRI_DATA_STRUCT, padding) == 362);
static_assert(sizeof(ATA_SMART_ATTRI_DATA_STRUCT) == 512);

// The raw value of an attribute: its six bytes as a 48-bit little-endian number.
constexpr std::uint64_t raw_value(const ATA_SMART_ATTRI_ID_ELEMENT_DATA& e) {
    std::uint64_t v = 0;
    for (int i = 5; i >= 0; --i)
        v = (v << 8) | e.raw[i];
    return v;
}

}  // namespace ssd
