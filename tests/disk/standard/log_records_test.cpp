/*
 * Tests the log-record readers, which index drive logs by counts and offsets taken from the logs
 * themselves. event_log_entries skips a 16-byte header slot and reads that many 16-byte entries in
 * one of two layouts. panic_section_table walks a panic image's table of 20-byte section entries,
 * and panic_section_data returns one section's bytes. diag_nand_details reads 4-byte per-die
 * records up to a die count. Each reader gets a valid case, an exact fit at the buffer's end, and
 * counts or offsets that overrun or wrap, which must throw bounds_error.
 */
#include "disk/standard/log_records.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ssd {
namespace {

// One 16-byte slot: bytes 0..15 set to the given values.
void fill_slot(Bytes& log, std::size_t slot, std::uint8_t first) {
    // Byte i of the slot gets first + i, so each multi-byte field read back shows which offsets it
    // came from. For example, 0x03020100 is bytes 0 to 3 in little-endian order.
    for (std::size_t i = 0; i < 16; ++i)
        log[slot * 16 + i] = static_cast<std::uint8_t>(first + i);
}

TEST(EventLog, TheTwoFamiliesReadTheSameSlotDifferently) {
    Bytes log(512, 0);
    fill_slot(log, 0, 0xF0);  // header slot: never an entry
    fill_slot(log, 1, 0x00);
    fill_slot(log, 2, 0x40);

    // Both readers take entries from slot 1 onward. The N1 layout puts eventId at bytes 12 and 13
    // while the SATA layout puts it at bytes 4 and 5, so the same slot yields different fields.
    const auto nvme = event_log_entries<N1_EVENT_LOG_ENTRY>(log, 2);
    ASSERT_EQ(nvme.size(), 2u);
    EXPECT_EQ(nvme[0].timeStamp, 0x03020100u);
    EXPECT_EQ(nvme[0].param1, 0x07060504u);
    EXPECT_EQ(nvme[0].param2, 0x0B0A0908u);
    EXPECT_EQ(nvme[0].eventId, 0x0D0C);  // bytes 12 and 13
    EXPECT_EQ(nvme[0].header, 0x0E);
    EXPECT_EQ(nvme[0].cpuId, 0x0F);
    EXPECT_EQ(nvme[1].eventId, 0x4D4C);

    const auto sata = event_log_entries<EVENT_LOG_ENTRY>(log, 2);
    ASSERT_EQ(sata.size(), 2u);
    EXPECT_EQ(sata[0].timeStamp, 0x03020100u);
    EXPECT_EQ(sata[0].eventId, 0x0504);  // bytes 4 and 5
    EXPECT_EQ(sata[0].rsvd, 0x0706);
    EXPECT_EQ(sata[0].param1, 0x0B0A0908u);
    EXPECT_EQ(sata[0].param2, 0x0F0E0D0Cu);
}

TEST(EventLog, A4095EntryLogFillsExactly64KiB) {
    EXPECT_EQ(event_log_bytes(4095), 65536u);
    Bytes log(65536, 0);
    // The last entry sits in slot 4095, at byte 4095 × 16 = 65520, and its N1 eventId is 12 bytes
    // in. The 98 written there must come back from entries.back().
    put_le<std::uint16_t>(log, 65520 + 12, 98);
    const auto entries = event_log_entries<N1_EVENT_LOG_ENTRY>(log, 4095);
    ASSERT_EQ(entries.size(), 4095u);
    EXPECT_EQ(entries.back().eventId, 98);
}

TEST(EventLog, CountsPastTheBufferAreRefused) {
    struct Case {
        std::size_t size;
        std::uint32_t count;
        bool fits;
    };
    // Apart from zero, n entries need 16 × (n + 1) bytes, header slot included. So 255 entries
    // take exactly 4096 bytes and 256 take 4112, and a count of 0xFFFFFFFF must be refused.
    const Case cases[] = {
        {0, 0, true},  // no entries need no bytes
        {4096, 255, true}, {4096, 256, false},
        {512, 32, false},  // 16 x 32 is whole sectors already: the last entry lies past them
        {528, 32, true},   {65536, 0xFFFFFFFF, false},
        {15, 1, false},
    };
    for (const auto& c : cases) {
        const Bytes log(c.size, 0);
        if (c.fits)
            EXPECT_EQ(event_log_entries<EVENT_LOG_ENTRY>(log, c.count).size(), c.count);
        else
            EXPECT_THROW(event_log_entries<EVENT_LOG_ENTRY>(log, c.count), bounds_error)
                << c.count << " entries in " << c.size << " bytes";
    }
}

// A panic image with the section table at `table_offset`.
Bytes panic_image(std::size_t size, std::uint32_t entries, std::uint32_t table_offset) {
    // Only the section count at byte 20 and the table offset at byte 24 are set; every other
    // header byte stays zero.
    Bytes image(size, 0);
    put_le<std::uint32_t>(image, 20, entries);
    put_le<std::uint32_t>(image, 24, table_offset);
    return image;
}

// Each table entry spans 20 bytes, with type at 0, data offset at 8 and size at 12. Bytes 4 to 7
// are left zero, and the word at 16 is read back as value.
void put_section(Bytes& image, std::size_t at, std::uint32_t type, std::uint32_t offset,
                 std::uint32_t size) {
    put_le<std::uint32_t>(image, at, type);
    put_le<std::uint32_t>(image, at + 8, offset);
    put_le<std::uint32_t>(image, at + 12, size);
}

TEST(PanicImage, SectionTableAndLogTextInAShortImage) {
    // The SATA family's image can be a single 512-byte sector, shorter than PANIC_HEADER.
    Bytes image = panic_image(512, 2, 64);
    put_le<std::uint32_t>(image, 28, 999);  // sectionHeaderSize: not used to step
    put_section(image, 64, 1, 0, 0);
    put_section(image, 84, PANIC_SECTION_TYPE_LOG, 200, 6);
    put_le<std::uint32_t>(image, 84 + 16, 0x55);
    const std::string text("oops\0\0", 6);
    std::copy(text.begin(), text.end(), image.begin() + 200);

    // The header is read from 512 bytes even though PANIC_HEADER is longer. Reading it must not
    // throw, and the padding byte checked here comes back zero.
    const PANIC_HEADER header = read_panic_header(image);
    EXPECT_EQ(header.sectionEntries, 2u);
    EXPECT_EQ(header.padding[511 - 64], 0);

    const auto table = panic_section_table(image);
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table[0].type, 1u);
    EXPECT_EQ(table[1].type, PANIC_SECTION_TYPE_LOG);
    EXPECT_EQ(table[1].value, 0x55u);
    // The section's data is the 6 bytes at offset 200 exactly as stored, with the trailing NULs
    // kept rather than trimmed.
    const CBuf log = panic_section_data(image, table[1]);
    EXPECT_EQ(std::string(log.begin(), log.end()), std::string("oops\0\0", 6));
}

TEST(PanicImage, TablesAndSectionsPastTheImageAreRefused) {
    struct Case {
        std::uint32_t entries, table_offset;
        bool fits;
    };
    // A table fits when offset + 20 × entries ≤ 512. So 72 + 23 × 20 = 532 and 493 + 20 = 513 both
    // overrun, and offsets or counts near 2^32 must not wrap the sum back into range.
    const Case cases[] = {
        {0, 512, true},  // an empty table may sit at the very end
        {22, 72, true},  // 72 + 22 x 20 = 512 exactly
        {23, 72, false},         {1, 493, false},       {0, 513, false}, {1, 0xFFFFFFFF, false},
        {0xFFFFFFFF, 64, false}, {214748365, 0, false},  // 20 x entries wraps past 2^32
    };
    for (const auto& c : cases) {
        const Bytes image = panic_image(512, c.entries, c.table_offset);
        if (c.fits)
            EXPECT_EQ(panic_section_table(image).size(), c.entries);
        else
            EXPECT_THROW(panic_section_table(image), bounds_error)
                << c.entries << " entries at " << c.table_offset;
    }
    // 63 bytes are too short for the header these readers need, so both throw before any count is
    // used.
    EXPECT_THROW(read_panic_header(Bytes(63, 0)), bounds_error);
    EXPECT_THROW(panic_section_table(Bytes(63, 0)), bounds_error);

    const Bytes image(512, 0);
    auto section = [](std::uint32_t offset, std::uint32_t size) {
        PANIC_SECTION_HEADER s;
        s.type = PANIC_SECTION_TYPE_LOG;
        s.dataOffset = offset;
        s.dataSize = size;
        return s;
    };
    // Data fits when offset + size ≤ 512. 500 + 12 ends on the last byte and 500 + 13 overruns by
    // one, while the two huge values must not wrap the sum back inside the image.
    EXPECT_EQ(panic_section_data(image, section(500, 12)).size(), 12u);
    EXPECT_THROW(panic_section_data(image, section(500, 13)), bounds_error);
    EXPECT_THROW(panic_section_data(image, section(0xFFFFFFFF, 2)), bounds_error);
    EXPECT_THROW(panic_section_data(image, section(2, 0xFFFFFFFF)), bounds_error);
}

TEST(DiagInfo, NandDetailsFollowTheDieCount) {
    Bytes sector(512, 0);
    // The die count is the word at byte 88 and each per-die entry is 4 bytes from byte 96, so the
    // second die starts at byte 100. Its fields are read in the order die, chn, dev, err.
    put_le<std::uint32_t>(sector, 88, 3);
    const std::uint8_t second_die[4] = {1, 2, 3, 0xE1};
    std::copy(std::begin(second_die), std::end(second_die), sector.begin() + 100);
    sector[508] = 0x77;  // the last entry's die byte

    auto info = read_record<DIAG_INFO>(sector);
    const auto dies = diag_nand_details(info);
    ASSERT_EQ(dies.size(), 3u);
    EXPECT_EQ(dies[1].die, 1);
    EXPECT_EQ(dies[1].chn, 2);
    EXPECT_EQ(dies[1].dev, 3);
    EXPECT_EQ(dies[1].err, 0xE1);

    // 96 + 104 × 4 = 512, so 104 dies end exactly at the sector's end, and entry 103 starts at
    // byte 508.
    info.nandDies = 104;
    const auto all = diag_nand_details(info);
    ASSERT_EQ(all.size(), 104u);
    EXPECT_EQ(all.back().die, 0x77);

    for (const std::uint32_t hostile : {105u, 0xFFFFFFFFu}) {
        info.nandDies = hostile;
        EXPECT_THROW(diag_nand_details(info), bounds_error) << hostile;
    }
}

}  // namespace
}  // namespace ssd
