// The SATA-family drive firmware from the drive's side: hand-built ATA PASS-THROUGH (16) command
// blocks through the lab's Linux kernel (libata) and Windows stack, and what the drive answers
// and keeps.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstring>
#include <filesystem>

#include "core/lab_firmware_image.hpp"
#include "core/settings.hpp"
#include "disk_utils/aes.hpp"
#include "lab/firmware/handshake.hpp"
#include "lab/scenario_json.hpp"
#include "tests/lab/ata_client.hpp"
#include "tests/lab/lab_fixture.hpp"

namespace ssd::lab {
namespace {

// Tests the lab's SATA-family drive firmware by sending vendor ATA commands through AtaClient,
// then checking the bytes and registers that come back and the state the firmware keeps.
// sata_scenario builds one drive with predictable versions, geometry, bad blocks, P/E counts, logs
// and SMART values, and the readers are checked against those values. The Sata fixture builds a
// Lab from that scenario and holds the drive, its firmware and a client. Most tests unlock the
// drive first, because vendor commands are refused while it is locked. Small helpers read
// little-endian words, raw text, and ATA strings whose bytes come in swapped pairs.
std::uint32_t sata_u32(const Bytes& b, std::size_t at) {
    return get_le<std::uint32_t>(b, at);
}
// Copies n raw bytes from offset, with no pair swapping and with any NULs kept; the caller must
// keep offset + n within the buffer.
std::string sata_text_at(const Bytes& b, std::size_t offset, std::size_t n) {
    return std::string(reinterpret_cast<const char*>(b.data()) + offset, n);
}
// An ATA string back in reading order.
std::string ata_text(const Bytes& b, std::size_t offset, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i)
        s += static_cast<char>(b[offset + (i ^ 1)]);
    return s;
}

using test::AtaClient;
using test::AtaResult;
using test::Via;

// A system disk and one SATA-family drive on a SATA port whose records a test can predict.
Scenario sata_scenario() {
    // The system disk comes first, so the drive under test is drives[1], which other tests index
    // when they edit the scenario.
    Scenario s;
    DriveSpec system;
    system.id = "system";
    system.attach = Attach::sata;
    system.system_disk = true;
    s.drives.push_back(system);

    DriveSpec d;
    d.id = "drive";
    d.attach = Attach::sata;
    AtaSpec a;
    a.serial = "S1TEST0001";
    a.model = "LAB S1 TEST";
    a.firmware_rev = "P1.0";
    SataFirmwareSpec f;
    f.firmware_version = "S1FW0101";
    f.versions.mcu_major = 0x21;
    f.versions.mcu_minor = 0x34;
    f.versions.bootloader_major = 1;
    f.versions.bootloader_minor = 99;
    f.versions.bootloader_build = 5;
    f.versions.fw_version_type = 1;
    // These geometry values are echoed into the 0x2C configuration record, and plane_number 0
    // comes back as 0 rather than being replaced.
    f.geometry.channel_number = 2;
    f.geometry.ce_number = 2;
    f.geometry.lun_number = 1;
    f.geometry.die_number = 4;
    f.geometry.plane_number = 0;
    f.geometry.block_number = 64;
    // The carriage return inside the id has to come back unchanged at byte 60 of the configuration
    // record.
    f.geometry.config_id = "S1\rCFG01";
    // In the 0x23 table each triple becomes a 16-byte entry, with its first value at byte 4 and
    // its last at byte 12; factory entries come first and grown ones follow.
    f.factory_bad_blocks = {{0, 0, 0}, {1, 1, 7}};
    f.grown_bad_blocks = {{3, 0, 5}};
    // The P/E counts sit as 16-bit words at this drive-memory address, which control 0x28 returns;
    // the highest, 9, also appears at byte 56 of the configuration record and as maxPec in SMART.
    f.pec.address = 0x20080000;
    f.pec.values = {5, 7, 9};
    f.event_log.max_entries = 300;
    // Each tuple is time stamp, param1, param2, event id and two zeros; the 0x51 log writes them
    // as 16-byte entries after a 16-byte head that holds max_entries at byte 12.
    f.event_log.entries = {{1000, 11, 12, 2, 0, 0}, {2000, 21, 22, 28, 0, 0}};
    f.panic.emplace();
    PanicSection log;
    log.type = 4;
    // One log section of 70000 generated bytes, so the 0x13 size reports 4096 + 70000 and the
    // image spans more than one 64 KiB read.
    log.generated_text = 70000;
    f.panic->sections = {log};
    // ECC counts for four dies, followed by the UNECC counts; the 0x46 record lays them out in
    // that order as 64-bit words.
    f.ecc = {100, 7, 0, 3};
    f.unecc = {5, 0, 0, 1};
    // Control 0x40 returns this health value in the LBA registers.
    f.health = 1;
    f.psid = "PSID-SATA";
    f.msid = "MSID-SATA";
    f.internal_smart["powerCycleCnt"] = 112;
    // -10 wraps to 2^64 - 10; SMART keeps only its low byte, 0xF6, at byte 112.
    f.internal_smart["currentTemperature"] = static_cast<std::uint64_t>(-10);
    a.firmware = f;
    d.ata = a;
    s.drives.push_back(d);
    return s;
}

// Members initialize in declaration order: lab is built first, then drive, fw and c refer into it,
// so lab must stay the first member.
class Sata : public ::testing::Test {
  protected:
    Lab lab{sata_scenario()};
    LabDrive& drive = lab.drive("drive");
    SataFamilyFirmware& fw = *drive.sata_firmware();
    AtaClient c{lab};
};

// ---- unlock and lock ----

TEST_F(Sata, UnlockWithTheAesResponseOpensTheVendorSetAndTheLockClosesIt) {
    // While locked, the vendor read, control and write each fail with status 0x51, and each
    // refusal is counted, giving three.
    const AtaResult refused = c.read(0x2C, 0, 0, 1024);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.status, 0x51);  // ERR: the tool's device error
    EXPECT_FALSE(c.control(0x39, 0, 0).ok);
    EXPECT_FALSE(c.write(0x07, 0, 0, Bytes(512)).ok);
    EXPECT_EQ(fw.stats().refused_while_locked, 3u);

    // After unlock, fw.unlocked() is true and the same configuration read now succeeds.
    ASSERT_TRUE(c.unlock());
    EXPECT_TRUE(fw.unlocked());
    EXPECT_TRUE(c.read(0x2C, 0, 0, 1024).ok);

    EXPECT_TRUE(c.lock());
    EXPECT_FALSE(fw.unlocked());
    EXPECT_FALSE(c.read(0x2C, 0, 0, 1024).ok);
    // The lock is also the tool's probe for user firmware: a locked drive completes it too.
    EXPECT_TRUE(c.lock());
    // Both lock commands are counted: the one that closed the set and the one sent to an already
    // locked drive.
    EXPECT_EQ(fw.stats().locks, 2u);
}

TEST(SataAttach, TheFirmwareAnswersOnEveryAttachAndStack) {
    struct Case {
        const char* scenario;
        Via via;
    };
    // Every pairing of the three builtin attach scenarios with both host stacks; their drive
    // reports S1FW0102, unlike sata_scenario's S1FW0101.
    for (const Case& k : {Case{"sata", Via::linux_sg}, Case{"sata", Via::windows_sptd},
                          Case{"sata-usb", Via::linux_sg}, Case{"sata-usb", Via::windows_sptd},
                          Case{"sata-ide", Via::linux_sg}, Case{"sata-ide", Via::windows_sptd}}) {
        SCOPED_TRACE(std::string(k.scenario) + (k.via == Via::linux_sg ? " linux" : " windows"));
        Lab lab(load_builtin_scenario(k.scenario));
        AtaClient c(lab, k.via);
        ASSERT_TRUE(c.unlock());
        EXPECT_EQ(ata_text(c.read(0x01, 3, 0, 512).data, 0, 8), "S1FW0102");
        EXPECT_EQ(c.control(0x28, 0, 0).lba, 0x20080000u);  // registers come back on each
    }
}

// ---- readers ----

TEST_F(Sata, VersionRecordsAndConfiguration) {
    ASSERT_TRUE(c.unlock());
    // Subcommand 3 of 0x01 gives the version text, 5 the MCU bytes, 6 three little-endian
    // bootloader words and 7 the type bytes.
    const Bytes version = c.read(0x01, 3, 0, 512).data;
    EXPECT_EQ(ata_text(version, 0, 8), "S1FW0101");  // byte pairs swapped, as ATA strings
    EXPECT_EQ(version[8], 0);
    const Bytes mcu = c.read(0x01, 5, 0, 512).data;
    EXPECT_EQ(mcu[0], 0x21);
    EXPECT_EQ(mcu[1], 0x34);
    const Bytes boot = c.read(0x01, 6, 0, 512).data;
    EXPECT_EQ(sata_u32(boot, 0), 1u);
    EXPECT_EQ(sata_u32(boot, 4), 99u);
    EXPECT_EQ(sata_u32(boot, 8), 5u);
    const Bytes type = c.read(0x01, 7, 0, 512).data;
    EXPECT_EQ(type[0], 1);
    EXPECT_EQ(type[1], 2);
    // Subcommand 4 has no record on this firmware and aborts.
    EXPECT_FALSE(c.read(0x01, 4, 0, 512).ok);

    // The configuration record holds geometry words, the highest P/E count, the config id text and
    // the die and plane words at fixed offsets.
    const Bytes cfg = c.read(0x2C, 0, 0, 1024).data;
    EXPECT_EQ(sata_u32(cfg, 0), 2u);    // channels
    EXPECT_EQ(sata_u32(cfg, 12), 64u);  // blocks
    EXPECT_EQ(sata_u32(cfg, 56), 9u);   // the highest P/E count
    EXPECT_EQ(sata_text_at(cfg, 60, 8), "S1\rCFG01");
    EXPECT_EQ(sata_u32(cfg, 80), 4u);  // dies
    EXPECT_EQ(sata_u32(cfg, 84), 0u);  // planes as the scenario gives them
    // The record is 1024 bytes: a longer read gets zeros after it.
    EXPECT_EQ(c.read(0x2C, 0, 0, 2048).data[1024 + 80], 0);
}

TEST_F(Sata, ControlsAnswerInTheLbaRegistersAndPointIntoDriveMemory) {
    ASSERT_TRUE(c.unlock());
    // Control 0x14 returns the build text's drive-memory address in the low 32 LBA bits and its
    // length in the bits above.
    const AtaResult build = c.control(0x14, 0, 0);
    ASSERT_TRUE(build.ok);
    const std::uint32_t address = static_cast<std::uint32_t>(build.lba);
    const std::size_t length = static_cast<std::size_t>(build.lba >> 32);
    // The length is rounded up to whole sectors: a length of 600 would read (600 + 511) / 512 *
    // 512 = 1024 bytes.
    const Bytes text = c.read(0x24, 0, address, (length + 511) / 512 * 512).data;
    EXPECT_EQ(sata_text_at(text, 0, 3), "** ");
    EXPECT_NE(sata_text_at(text, 0, length).find("\n* Version: release\n"), std::string::npos);
    EXPECT_EQ(text[length - 1], 0);  // the NUL the length counts
    EXPECT_NE(text[length - 2], 0);

    const AtaResult pec = c.control(0x28, 0, 0);
    ASSERT_EQ(pec.lba, 0x20080000u);
    const Bytes mem = c.read(0x24, 0, 0x20080000, 512).data;
    // The counts are consecutive 16-bit words: 5 at +0, 7 at +2, 9 at +4, then 0. A read that
    // starts at +2 therefore sees 7 first.
    EXPECT_EQ(get_le<std::uint16_t>(mem, 0), 5);
    EXPECT_EQ(get_le<std::uint16_t>(mem, 4), 9);
    EXPECT_EQ(get_le<std::uint16_t>(mem, 6), 0);
    EXPECT_EQ(get_le<std::uint16_t>(c.read(0x24, 0, 0x20080002, 512).data, 0), 7);
    EXPECT_FALSE(c.read(0x24, 0, 0x10000000, 512).ok);  // outside drive memory

    EXPECT_EQ(c.control(0x40, 0, 0).lba, 1u);  // health: warning
}

TEST_F(Sata, TablesAndLogsInTheSataLayouts) {
    ASSERT_TRUE(c.unlock());
    // Subcommand 0 of 0x23 gives factory and grown entries together, 16 bytes each: {0,0,0} at 0,
    // {1,1,7} at 16, grown {3,0,5} at 32, and zeros from 48.
    const Bytes total = c.read(0x23, 0, 0, 65536).data;
    EXPECT_EQ(sata_u32(total, 16 + 12), 7u);                          // factory first
    EXPECT_EQ(sata_u32(total, 32 + 4), 3u);                           // then grown: die 3
    EXPECT_EQ(sata_u32(total, 48 + 12), 0u);                          // then zero entries
    EXPECT_EQ(sata_u32(c.read(0x23, 1, 0, 65536).data, 32 + 4), 0u);  // the factory table alone

    // The 0x52 SMART record copies values given in internal_smart, while grownBadBlkCnt and maxPec
    // are derived from the firmware's own tables.
    const Bytes smart = c.read(0x52, 0, 0, 512).data;
    EXPECT_EQ(get_le<std::uint64_t>(smart, 8), 112u);  // powerCycleCnt as given
    EXPECT_EQ(get_le<std::uint64_t>(smart, 104), 1u);  // grownBadBlkCnt from the table
    EXPECT_EQ(smart[112], 0xF6);                       // currentTemperature -10
    EXPECT_EQ(get_le<std::uint16_t>(smart, 148), 0);   // minPec
    EXPECT_EQ(get_le<std::uint16_t>(smart, 150), 9);   // maxPec

    // The log opens with a 16-bit marker, has max_entries at byte 12, and has 16-byte entries from
    // byte 16 with the event id at byte 4 of each.
    const Bytes head = c.read(0x51, 0, 0, 4096).data;
    EXPECT_EQ(get_le<std::uint16_t>(head, 0), 0xEB90);
    EXPECT_EQ(sata_u32(head, 12), 300u);
    EXPECT_EQ(sata_u32(head, 16), 1000u);           // entry 1: time stamp,
    EXPECT_EQ(get_le<std::uint16_t>(head, 20), 2);  // event id at byte 4,
    EXPECT_EQ(sata_u32(head, 24), 11u);             // param1, param2
    EXPECT_EQ(sata_u32(head, 28), 12u);
    EXPECT_EQ(get_le<std::uint16_t>(head, 36), 28);

    // Subcommand 0 of 0x13 gives the panic image size: 4096 header bytes plus the 70000-byte log
    // section, 74096 in all.
    const std::uint32_t size = sata_u32(c.read(0x13, 0, 0, 512).data, 0);
    ASSERT_EQ(size, 4096u + 70000u);
    // Subcommand 1 reads the image by sector LBA: the first 64 KiB at LBA 0 and the rest at LBA
    // 128, which is 65536 / 512.
    const Bytes first = c.read(0x13, 1, 0, 65536).data;
    EXPECT_EQ(sata_u32(first, 64), 4u);  // the log section
    // 74096 - 65536 = 8560 bytes remain, rounded up to 17 sectors (8704 bytes), so the zero check
    // past the end falls inside the read.
    const Bytes second = c.read(0x13, 1, 128, (size - 65536 + 511) / 512 * 512).data;
    EXPECT_NE(second[size - 65536 - 1], 0);       // the log runs to the image's end
    EXPECT_EQ(second[size - 65536], 0);           // zeros past it
    // LBA 1000 starts at byte 512000, well past the 74096-byte image.
    EXPECT_FALSE(c.read(0x13, 1, 1000, 512).ok);  // past the image

    const Bytes ecc = c.read(0x46, 0, 0, 2048).data;
    // ECC counts of the four dies, then their UNECC counts, then zeros.
    const std::uint64_t values[] = {100, 7, 0, 3, 5, 0, 0, 1, 0};
    for (std::size_t i = 0; i < std::size(values); ++i)
        EXPECT_EQ(get_le<std::uint64_t>(ecc, 8 * i), values[i]) << i;
    // PSID and MSID come back as plain text followed by a NUL, without the pair swap used for ATA
    // strings.
    EXPECT_EQ(sata_text_at(c.read(0x5C, 0, 0, 512).data, 0, 10), std::string("PSID-SATA\0", 10));
    EXPECT_EQ(sata_text_at(c.read(0x5C, 1, 0, 512).data, 0, 10), std::string("MSID-SATA\0", 10));
    // This firmware carries no diagnostic report.
    EXPECT_FALSE(c.read(0x11, 3, 0, 512).ok);
}

TEST(SataReport, DiagnosticReportFirmwareWritesItsEccAndDieTables) {
    // The builtin diag-report scenario answers 0x11 subcommand 3 with the report size and
    // subcommand 4 with the text.
    Lab lab(load_builtin_scenario("sata-diag-report"));
    AtaClient c(lab);
    ASSERT_TRUE(c.unlock());
    const std::uint32_t size = sata_u32(c.read(0x11, 3, 0, 512).data, 0);
    ASSERT_GT(size, 0u);
    const Bytes raw = c.read(0x11, 4, 0, (size + 511) / 512 * 512).data;
    const std::string text = sata_text_at(raw, 0, size);
    // The size does not count the terminating NUL, which sits at raw[size].
    EXPECT_EQ(raw[size], 0);
    // Die, UNECC, ECC rows between the header and its dashes and the total line.
    const auto ecc = text.find("\nDie    UNECC    ECC\n---");
    ASSERT_NE(ecc, std::string::npos) << text;
    // The inner find stops at the end of the header line and the outer one at the end of the
    // dashes line, so +1 lands on the first row.
    const auto rows = text.find('\n', text.find('\n', ecc + 1) + 1) + 1;
    // Rows read die, UNECC, ECC: "0    5    100\n" is 14 characters and "1    0    7\n" is 12, 26
    // in all.
    EXPECT_EQ(text.substr(rows, 26), "0    5    100\n1    0    7\n");
    EXPECT_NE(text.find("\nUNECC total count"), std::string::npos);
    // Die, channel, CE, LUN rows up to the "Total" line, one per die of 4 channels x 2 CEs.
    const auto dies = text.find("\nDie    Channel    CE    LUN\n---");
    ASSERT_NE(dies, std::string::npos);
    EXPECT_NE(text.find("\n7    3    1    0\nTotal"), std::string::npos) << text;

    // On this firmware the selector 3 of DELETE FILE is a format that keeps the bad blocks.
    SataFamilyFirmware& fw = *lab.drive("drive").sata_firmware();
    // The grown list is copied before the format so that the comparison can show it was kept.
    const auto grown = fw.state().grown_bad_blocks;
    ASSERT_TRUE(c.control(0x04, 3, 0).ok);
    EXPECT_EQ(fw.state().formats, 1u);
    EXPECT_EQ(fw.state().grown_bad_blocks, grown);
}

TEST(SataReport, AScenarioGivesTheReportTextVerbatim) {
    Scenario s = sata_scenario();
    // A diag_report string replaces the generated text: its 20 characters are the reported size,
    // and the read puts a NUL after them.
    s.drives[1].ata->firmware->diag_report = "Die    UNECC    ECC\n";
    Lab lab(s);
    AtaClient c(lab);
    ASSERT_TRUE(c.unlock());
    EXPECT_EQ(sata_u32(c.read(0x11, 3, 0, 512).data, 0), 20u);
    EXPECT_EQ(sata_text_at(c.read(0x11, 4, 0, 512).data, 0, 21),
              std::string("Die    UNECC    ECC\n\0", 21));
}

TEST(SataHostile, PatchesAndRegisterRepliesMakeAnswersHostile) {
    Scenario s = sata_scenario();
    auto& f = *s.drives[1].ata->firmware;
    // The patch overwrites bytes 0 and 1 of the 0x51 answer with 5A A5, so the little-endian
    // marker reads 0xA55A.
    f.patches.push_back({0x51, 0, std::nullopt, 0, {0x5A, 0xA5}});
    // These replace the registers of 0x14 with a claimed length of 0xFFFF at address 0x20040000,
    // and those of 0x28 with an address outside drive memory.
    f.returned_lba.push_back({0x14, 0, std::nullopt, 0xFFFF00000000ull | 0x20040000});
    f.returned_lba.push_back({0x28, 0, std::nullopt, 0x7FFFFFF0});
    Lab lab(s);
    AtaClient c(lab);
    ASSERT_TRUE(c.unlock());
    EXPECT_EQ(get_le<std::uint16_t>(c.read(0x51, 0, 0, 4096).data, 0), 0xA55A);
    const AtaResult build = c.control(0x14, 0, 0);
    EXPECT_EQ(build.lba >> 32, 65535u);
    // The text is all there is: the rest of the claimed length reads as zeros.
    const Bytes mem = c.read(0x24, 0, 0x20040000, 65536).data;
    EXPECT_EQ(sata_text_at(mem, 0, 3), "** ");
    EXPECT_EQ(mem[65535], 0);
    const AtaResult pec = c.control(0x28, 0, 0);
    EXPECT_EQ(pec.lba, 0x7FFFFFF0u);
    // The forced P/E address lies outside drive memory, so a read there aborts.
    EXPECT_FALSE(c.read(0x24, 0, pec.lba, 512).ok);
}

// ---- maintenance ----

TEST_F(Sata, MarksFormatsAndSwitches) {
    ASSERT_TRUE(c.unlock());
    // Die 1, plane 1, block 40, no flush; then the same with a flush.
    const std::uint64_t mark = (1ull << 24) + (1ull << 16) + 40;
    ASSERT_TRUE(c.control(0x41, 0, mark).ok);
    // The mark without bit 40 stays counted as unflushed until the flushed mark clears it.
    EXPECT_EQ(fw.state().unflushed, 1u);
    ASSERT_TRUE(c.control(0x41, 0, mark | 1ull << 40).ok);
    EXPECT_EQ(fw.state().unflushed, 0u);
    // Both marks name the same block, so the grown list holds the original entry plus just one new
    // entry.
    EXPECT_EQ(fw.state().grown_bad_blocks.size(), 2u);
    // The new entry is the fourth in the total table (two factory, two grown), so its block is at
    // 3 * 16 + 12.
    EXPECT_EQ(sata_u32(c.read(0x23, 0, 0, 65536).data, 3 * 16 + 12), 40u);

    ASSERT_TRUE(c.control(0x39, 0, 0).ok);  // save the P/E table first
    ASSERT_TRUE(c.control(0x09, 1, 0).ok);  // keep
    EXPECT_EQ(fw.state().grown_bad_blocks.size(), 2u);
    // pec[0] goes from 5 to 6 across the save and the format that keeps blocks, then to 1 after
    // the unkept format that follows no save.
    EXPECT_EQ(fw.state().pec[0], 6);
    ASSERT_TRUE(c.control(0x09, 0, 0).ok);  // not kept, P/E not saved again
    EXPECT_TRUE(fw.state().grown_bad_blocks.empty());
    EXPECT_EQ(fw.state().pec[0], 1);
    EXPECT_FALSE(c.control(0x09, 2, 0).ok);

    struct Case {
        std::uint8_t code, sub;
        std::uint64_t lba;
        bool ok;
    };
    // DELETE FILE takes 7, 13 and 9 but aborts 2, 0x59 sets speed 1, 0x2D takes only subcommand 0,
    // and the unknown 0x99 aborts.
    for (const Case& k : {Case{0x04, 7, 0, true}, Case{0x04, 13, 0, true}, Case{0x04, 9, 0, true},
                          Case{0x04, 2, 0, false}, Case{0x59, 0, 1, true}, Case{0x2D, 0, 0, true},
                          Case{0x2D, 1, 0, false}, Case{0x99, 0, 0, false}}) {
        SCOPED_TRACE(std::to_string(k.code) + "/" + std::to_string(k.sub));
        EXPECT_EQ(c.control(k.code, k.sub, k.lba).ok, k.ok);
    }
    const auto& s = fw.state();
    EXPECT_EQ(s.deleted_files, (std::vector<std::uint8_t>{7, 13, 9}));
    EXPECT_EQ(s.formats, 2u);  // selector 3 is no format on this firmware
    EXPECT_EQ(s.speed, 1u);
    EXPECT_EQ(get_le<std::uint64_t>(c.read(0x52, 0, 0, 512).data, 8), 0u);  // SMART cleaned
}

TEST_F(Sata, RebootLeavesTheBusAndComesBackLocked) {
    ASSERT_TRUE(c.unlock());
    // Control 0x03 takes the drive off the bus and relocks it; writing "- - -" to the host's scan
    // file makes the kernel rescan and find it again.
    ASSERT_TRUE(c.control(0x03, 0, 0).ok);
    EXPECT_FALSE(drive.present());
    EXPECT_FALSE(fw.unlocked());
    EXPECT_EQ(lab.linux_kernel()->write_file("/sys/class/scsi_host/host0/scan", "- - -"), 0);
    EXPECT_TRUE(drive.present());
}

// ---- firmware download ----

TEST(SataDownload, AWholeLabImageIsActivatedAndTheDriveLeavesTheBus) {
    Scenario s = sata_scenario();
    // With this flag set, activating a new image empties the grown bad-block list.
    s.drives[1].ata->firmware->activation_drops_grown_bad_blocks = true;
    Lab lab(s);
    AtaClient c(lab);
    LabDrive& d = lab.drive("drive");
    SataFamilyFirmware& fw = *d.sata_firmware();
    ASSERT_TRUE(c.unlock());
    // lab_image::make puts the version and a 150000-byte payload into a lab image, which
    // download() sends to the drive in segments.
    const Bytes image = lab_image::make("S1FW0110", test::pattern(150000));
    ASSERT_TRUE(c.download(image));
    ASSERT_EQ(d.ata()->segments().size(), 3u);
    EXPECT_EQ(d.ata()->segments()[2], (AtaDownloadSegment{256, 38}));
    // A completed activation takes the drive off the bus, sets the new version, counts one
    // activation and relocks the firmware.
    EXPECT_FALSE(d.present());
    EXPECT_EQ(fw.state().firmware_version, "S1FW0110");
    EXPECT_EQ(fw.state().activations, 1u);
    EXPECT_TRUE(fw.state().grown_bad_blocks.empty());
    EXPECT_FALSE(fw.unlocked());
    ASSERT_EQ(fw.activated_images().size(), 1u);
    // Only image.size() bytes are compared, so anything after the image in the stored copy is not
    // checked.
    EXPECT_TRUE(std::equal(image.begin(), image.end(), fw.activated_images()[0].begin()));
    // A hot-plug drive comes back at the next rescan.
    EXPECT_EQ(lab.linux_kernel()->write_file("/sys/class/scsi_host/host0/scan", "- - -"), 0);
    ASSERT_TRUE(d.present());
    // A new client is made after the rescan so that it reaches the drive that has come back.
    AtaClient back(lab);
    ASSERT_TRUE(back.unlock());
    EXPECT_EQ(ata_text(back.read(0x01, 3, 0, 512).data, 0, 8), "S1FW0110");
}

TEST(SataDownload, OtherImagesEndAtAShortSegmentAndABrokenLabImageIsRefused) {
    // Offset 16 of the lab image holds the payload length as a 64-bit word; 1 MiB there is more
    // than the 100 bytes present.
    Bytes broken = lab_image::make("S1FW0300", test::pattern(100));
    put_le<std::uint64_t>(broken, 16, 1u << 20);  // claims more payload than it has
    struct Case {
        const char* what;
        Bytes image;
        bool accepted;
        bool activated;
        const char* version_after;
    };
    // 70000 bytes end in a short segment and activate; 65536 bytes fill whole segments only and
    // are accepted without activating; the version stays S1FW0101 in every case.
    for (const Case& k :
         {Case{"plain", test::pattern(70000), true, true, "S1FW0101"},
          Case{"plain, whole segments only", test::pattern(65536), true, false, "S1FW0101"},
          Case{"broken", broken, false, false, "S1FW0101"}}) {
        SCOPED_TRACE(k.what);
        Lab lab(sata_scenario());
        AtaClient c(lab);
        // No unlock comes before these downloads, yet plain images are accepted on a locked drive.
        EXPECT_EQ(c.download(k.image), k.accepted);
        SataFamilyFirmware& fw = *lab.drive("drive").sata_firmware();
        EXPECT_EQ(fw.state().activations, k.activated ? 1u : 0u);
        // An activated drive has left the bus, so being present is the inverse of having
        // activated.
        EXPECT_EQ(lab.drive("drive").present(), !k.activated);
        EXPECT_EQ(fw.state().firmware_version, k.version_after);
    }
}

TEST(SataDownload, BuiltInUpgradeScenarios) {
    const Bytes image = lab_image::make("S1FW0110", test::pattern(1000));
    {
        // This drive comes back only on the second rescan, at /dev/sdc, and without its grown bad
        // blocks.
        Lab lab(load_builtin_scenario("sata-moves"));
        AtaClient c(lab);
        ASSERT_TRUE(c.download(image));
        auto k = lab.linux_kernel();
        EXPECT_EQ(k->write_file("/sys/class/scsi_host/host0/scan", "- - -"), 0);
        EXPECT_FALSE(lab.drive("drive").present());
        EXPECT_EQ(k->write_file("/sys/class/scsi_host/host0/scan", "- - -"), 0);
        ASSERT_TRUE(lab.drive("drive").present());
        EXPECT_EQ(lab.drive("drive").placement().node, "/dev/sdc");
        EXPECT_TRUE(lab.drive("drive").sata_firmware()->state().grown_bad_blocks.empty());
    }
    {
        // After five rescans this drive is still away.
        Lab lab(load_builtin_scenario("sata-never-returns"));
        AtaClient c(lab);
        ASSERT_TRUE(c.download(image));
        for (int i = 0; i < 5; ++i)
            lab.linux_kernel()->write_file("/sys/class/scsi_host/host0/scan", "- - -");
        EXPECT_FALSE(lab.drive("drive").present());
    }
    {
        Lab lab(load_builtin_scenario("sata-refuses-segment"));
        AtaClient c(lab);
        EXPECT_FALSE(c.download(lab_image::make("S1FW0110", test::pattern(200000))));
        // Only two segments are recorded before the download fails, and the drive stays on the bus
        // because nothing was activated.
        EXPECT_EQ(lab.drive("drive").ata()->segments().size(), 2u);
        EXPECT_TRUE(lab.drive("drive").present());
    }
}

// ---- modes ----

TEST(SataModes, VirginAbortsSetTransferModeAndEveryVendorCommand) {
    // Through the Windows port driver, which passes SET FEATURES - SET TRANSFER MODE on (libata
    // keeps it to itself).
    Lab lab(load_builtin_scenario("sata-virgin"));
    AtaClient c(lab, Via::windows_sptd);
    // 0xEF is SET FEATURES and 0x03 its set-transfer-mode subcommand; the virgin image aborts it
    // with status 0x51.
    const AtaResult probe = c.run(0xEF, 0x03, 0, 0, {}, true);
    EXPECT_FALSE(probe.ok);
    EXPECT_EQ(probe.status, 0x51);
    EXPECT_TRUE(c.run(0xEF, 0x02, 0, 0, {}, true).ok);  // other features are taken
    EXPECT_FALSE(c.lock());                             // the user-firmware probe
    // Even the unlock challenge read, 0x2E, aborts on the virgin image.
    EXPECT_FALSE(c.read(0x2E, 0, 0, 512).ok);

    // A user-firmware scenario completes both the transfer-mode command and the lock probe.
    Lab user(load_builtin_scenario("sata"));
    AtaClient u(user, Via::windows_sptd);
    EXPECT_TRUE(u.run(0xEF, 0x03, 0, 0, {}, true).ok);
    EXPECT_TRUE(u.lock());
}

// Every image but virgin completes SET FEATURES; what the service images refuse is in
// refusal_rules_test.cpp.
TEST(SataModes, ServiceImagesCompleteSetFeatures) {
    // Each service mode is set through scenario JSON on a fresh drive, and SET FEATURES 0x02
    // completes in all four.
    for (const char* mode : {"boot", "loader", "mst", "diag"}) {
        SCOPED_TRACE(mode);
        const std::string json = std::string(R"({"drives": [
            {"attach": "sata", "system_disk": true},
            {"id": "drive", "attach": "sata", "ata": {"firmware": {"mode": ")") +
                                 mode + R"("}}}]})";
        Lab lab(parse_scenario(json, "t.json"));
        AtaClient c(lab);
        EXPECT_TRUE(c.run(0xEF, 0x02, 0, 0, {}, true).ok);
    }
}

// ---- saved state ----

TEST(SataState, ASavedLabKeepsIdentityTablesAndVersionAcrossARestart) {
    const auto file = std::filesystem::path(::testing::TempDir()) / "sata-state.json";
    // The file is removed first so that a leftover from an earlier run does not seed the lab.
    std::filesystem::remove(file);
    Scenario s = load_builtin_scenario("sata");
    {
        Lab lab(s, file);
        AtaClient c(lab);
        ASSERT_TRUE(c.unlock());
        Bytes version(512, 0);
        const std::string text = "P2.0.0  ";
        for (std::size_t i = 0; i < text.size(); ++i)
            version[i ^ 1] = static_cast<std::uint8_t>(text[i]);
        ASSERT_TRUE(c.write(0x07, 0, 0, version).ok);
        ASSERT_TRUE(c.control(0x41, 0, (2ull << 16) + 99 + (1ull << 40)).ok);  // flushed
        // Only the flushed mark survives the save: the unflushed mark at block 98 is lost, leaving
        // the single entry with block 99.
        ASSERT_TRUE(c.control(0x41, 0, (2ull << 16) + 98).ok);                 // not flushed
        ASSERT_TRUE(c.control(0x59, 0, 1).ok);
        ASSERT_TRUE(c.download(lab_image::make("S1FW0110", test::pattern(100))));
        lab.save_state(file);
    }
    // The restart uses the same scenario together with the saved file, which overrides the state
    // that file holds.
    Lab restarted(s, file);
    LabDrive& d = restarted.drive("drive");
    EXPECT_TRUE(d.present());
    EXPECT_EQ(d.ata()->identity().firmware_rev, "P2.0.0  ");
    const SataFamilyFirmware& fw = *d.sata_firmware();
    EXPECT_FALSE(fw.unlocked());
    EXPECT_EQ(fw.state().firmware_version, "S1FW0110");
    EXPECT_EQ(fw.state().grown_bad_blocks, (std::vector<BadBlock>{{2, 0, 99}}));
    EXPECT_EQ(fw.state().speed, 1u);
    // The P/E counts equal those of a fresh Lab built from the same scenario without the state
    // file.
    EXPECT_EQ(fw.state().pec, Lab(s).drive("drive").sata_firmware()->state().pec);
    AtaClient c(restarted);
    // IDENTIFY words 23 to 26 hold the firmware revision, starting at byte 46 of the data.
    EXPECT_EQ(ata_text(c.identify(), 46, 8), "P2.0.0  ");
}

}  // namespace
}  // namespace ssd::lab
