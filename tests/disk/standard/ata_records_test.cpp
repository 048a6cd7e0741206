#include "disk/standard/ata_records.hpp"

#include <gtest/gtest.h>

#include "core/bytes.hpp"

namespace ssd {
namespace {

Bytes bytes_of(auto& record) {
    const Buf b = as_buf(record);
    return Bytes(b.begin(), b.end());
}

TEST(AtaRecords, SecuritySetPasswordControlWordBitsAndPassword) {
    ATA_SECURITY_SET_PASSWORD_DATA data;
    EXPECT_EQ(bytes_of(data), Bytes(512, 0));

    data.identifier = 1;
    data.new_master_password_capability = 1;
    data.new_password[0] = 0x4241;
    data.new_password[15] = 0xFFEE;
    data.new_master_password_identifier = 0x1234;
    const Bytes b = bytes_of(data);
    EXPECT_EQ(b[0], 0x01);  // identifier: bit 0
    EXPECT_EQ(b[1], 0x01);  // master password capability: bit 8
    EXPECT_EQ(b[2], 0x41);
    EXPECT_EQ(b[3], 0x42);
    EXPECT_EQ(b[32], 0xEE);
    EXPECT_EQ(b[33], 0xFF);
    EXPECT_EQ(get_le<std::uint16_t>(b, 34), 0x1234);
    for (std::size_t i = 36; i < b.size(); ++i)
        ASSERT_EQ(b[i], 0) << "byte " << i;
}

TEST(AtaRecords, SecureEraseControlWordBits) {
    ATA_SECURE_ERASE_DATA data;
    EXPECT_EQ(bytes_of(data), Bytes(512, 0));

    data.erase_mode = 1;
    EXPECT_EQ(get_le<std::uint16_t>(bytes_of(data), 0), 0x0002);
    data.erase_mode = 0;
    data.identifier = 1;
    data.password[1] = 0x0102;
    const Bytes b = bytes_of(data);
    EXPECT_EQ(get_le<std::uint16_t>(b, 0), 0x0001);
    EXPECT_EQ(b[4], 0x02);
    EXPECT_EQ(b[5], 0x01);
}

TEST(AtaRecords, SmartAttributeEntriesSitTwelveBytesApartFromByteTwo) {
    Bytes sector(512, 0);
    put_le<std::uint16_t>(sector, 0, 0x0010);
    // Entry 0: id 9, flags 0x0032, current 100, worst 99, raw 10000, reserved 0xAA.
    const std::uint8_t entry0[12] = {9, 0x32, 0x00, 100, 99, 0x10, 0x27, 0, 0, 0, 0, 0xAA};
    std::copy(std::begin(entry0), std::end(entry0), sector.begin() + 2);
    // Entry 2: every raw byte distinct, to pin the byte order of the 48-bit value.
    const std::uint8_t entry2[12] = {0xC2, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 0};
    std::copy(std::begin(entry2), std::end(entry2), sector.begin() + 2 + 2 * 12);
    // Entry 29, the last one, ends at byte 361.
    sector[2 + 29 * 12] = 0xF1;
    sector[361] = 0x5A;
    sector[362] = 0x77;  // first byte after the table

    const auto smart = read_record<ATA_SMART_ATTRI_DATA_STRUCT>(sector);
    // 16-bit fields of the packed records are read by value: a reference to them would be
    // misaligned.
    EXPECT_EQ(std::uint16_t{smart.version}, 0x0010);
    const auto& e0 = smart.smartAttriEntry[0];
    EXPECT_EQ(e0.id, 9);
    EXPECT_EQ(std::uint16_t{e0.elementData.flags}, 0x0032);
    EXPECT_EQ(e0.elementData.nominal, 100);
    EXPECT_EQ(e0.elementData.worst, 99);
    EXPECT_EQ(raw_value(e0.elementData), 10000u);
    EXPECT_EQ(e0.rsvd, 0xAA);
    EXPECT_EQ(smart.smartAttriEntry[1].id, 0);
    EXPECT_EQ(smart.smartAttriEntry[2].id, 0xC2);
    EXPECT_EQ(raw_value(smart.smartAttriEntry[2].elementData), 0x060504030201u);
    EXPECT_EQ(smart.smartAttriEntry[29].id, 0xF1);
    EXPECT_EQ(smart.smartAttriEntry[29].rsvd, 0x5A);
    EXPECT_EQ(smart.padding[0], 0x77);
}

TEST(AtaRecords, IdentifyFieldsSitAtTheirWordNumbers) {
    Bytes sector(512, 0);
    auto word = [&](std::size_t n, std::uint16_t v) { put_le<std::uint16_t>(sector, 2 * n, v); };
    word(10, 0x4153);  // serial "SA" as the drive stores it
    word(23, 0x3176);  // firmware revision "v1"
    word(27, 0x4D4F);  // model "MO"
    word(46, 0x2020);  // last model word
    word(48, 0x0001);
    word(76, 0x000E);
    word(77, 0x0004);
    word(82, 0x0001);
    word(83, 0x0400);
    word(88, 0x007F);
    // Words 100-103 hold one 64-bit count, least significant word first.
    word(100, 0x0004);
    word(101, 0x0003);
    word(102, 0x0002);
    word(103, 0x0001);
    word(128, 0x0023);
    word(169, 0x0001);

    const auto id = read_record<ATA_IDENTIFY_DATA>(sector);
    EXPECT_EQ(id.serial_number[0], 0x53);
    EXPECT_EQ(id.serial_number[1], 0x41);
    EXPECT_EQ(id.firmware_revision[0], 0x76);
    EXPECT_EQ(id.model_number[0], 0x4F);
    EXPECT_EQ(id.model_number[39], 0x20);
    EXPECT_EQ(id.trusted_computing, 0x0001);
    EXPECT_EQ(id.sata_capabilities, 0x000E);
    EXPECT_EQ(id.sata_additional_capabilities, 0x0004);
    EXPECT_EQ(id.command_set_supported, 0x0001);
    EXPECT_EQ(id.command_set_supported_ext, 0x0400);
    EXPECT_EQ(id.ultra_dma_modes, 0x007F);
    EXPECT_EQ(id.max_48bit_lba, 0x0001000200030004u);
    EXPECT_EQ(id.security_status, 0x0023);
    EXPECT_EQ(id.data_set_management, 0x0001);
}

}  // namespace
}  // namespace ssd
