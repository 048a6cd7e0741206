// The NVMe-family drive firmware from the drive's side: hand-built vendor commands through the
// lab's Linux kernel, and what the drive answers and keeps.
#include <gtest/gtest.h>

#include <cstring>

#include "core/lab_firmware_image.hpp"
#include "lab/scenario_json.hpp"
#include "tests/lab/lab_fixture.hpp"
#include "tests/lab/vendor_client.hpp"

namespace ssd::lab {
namespace {

// Status that every refused vendor command completes with under the default scenario;
// FamilyRefusals shows that a scenario can pick other values per drive.
constexpr int kRefused = 0x4002;

// Copies exactly n bytes as a string, embedded NULs and carriage returns included, so fixed-width
// text fields compare whole; nothing checks bounds, so offset + n must lie inside b.
std::string text_at(const Bytes& b, std::size_t offset, std::size_t n) {
    return std::string(reinterpret_cast<const char*>(b.data()) + offset, n);
}
// Reads a little-endian 32-bit field at byte offset `at`; every record these tests check is read
// in that byte order.
std::uint32_t u32(const Bytes& b, std::size_t at) {
    return get_le<std::uint32_t>(b, at);
}

// A system disk and one native NVMe-family drive whose records a test can predict.
Scenario family_scenario() {
    // The system disk is pushed first, so the family drive is always s.drives[1], the index other
    // tests patch before building their own Lab.
    Scenario s;
    DriveSpec system;
    system.id = "system";
    system.attach = Attach::sata;
    system.system_disk = true;
    s.drives.push_back(system);

    DriveSpec d;
    d.id = "drive";
    d.identity.serial = "N1TEST0001";
    d.identity.model = "LAB N1 TEST";
    d.identity.firmware_rev = "P1.0";
    // This vendor id comes back in the device information page at offset 24, beside the firmware's
    // own fields.
    d.identity.vid = 0x1d79;
    NvmeFirmwareSpec f;
    f.firmware_version = "N1FW0102";
    // The two MCU bytes land at device-information bytes 8 and 9; link speed, width and the two
    // version types fill bytes 17 to 20; the bootloader numbers fill the 32-bit words at 32, 36
    // and 40.
    f.device_info.mcu_version = {0x12, 0x03};
    f.device_info.link_speed = 3;
    f.device_info.link_width = 4;
    f.device_info.fw_version_type = 1;
    f.device_info.loader_version_type = 2;
    f.device_info.bootloader_major = 1;
    f.device_info.bootloader_minor = 2;
    f.device_info.bootloader_build = 3;
    f.device_info.cfx_reader_mcu_version = "CFX10203";
    // Geometry feeds the configuration page: channels at 0, chip enables at 4, logical units at 8,
    // blocks at 12, dies at 80 and planes at 84.
    f.geometry.channel_number = 2;
    f.geometry.ce_number = 2;
    f.geometry.lun_number = 1;
    f.geometry.die_number = 4;
    f.geometry.plane_number = 2;
    f.geometry.block_number = 64;
    // The carriage return is kept in the configuration page (read back whole at offset 60) but is
    // absent from the t2 build text, which shows N1CFG01.
    f.geometry.config_id = "N1\rCFG01";
    // The total table lists these two factory entries before the grown one; because {0, 0, 0} also
    // looks like an empty slot, the table test checks slots 3 and 4 for zeros.
    f.factory_bad_blocks = {{0, 0, 0}, {1, 1, 7}};
    f.grown_bad_blocks = {{3, 0, 5}};
    // The drive memory read at this address yields counts 5, 7, 9 and zero for every other block,
    // so SMART reports max 9, min 0 and sum 5 + 7 + 9 = 21.
    f.pec.address = 0x20080000;
    f.pec.values = {5, 7, 9};
    // The event log header reports 300 at offset 12 whatever the number of stored entries.
    f.event_log.max_entries = 300;
    // Each entry is time stamp, param1, param2, event id, a byte and the cpu; the last entry's
    // time, 2000, becomes the header's current time stamp.
    f.event_log.entries = {{1000, 11, 12, 2, 0x80, 1}, {2000, 21, 22, 84, 0x80, 0}};
    f.panic.emplace();
    f.panic->exception_cpu = 2;
    PanicSection regs;
    regs.type = 1;
    // Forty 0xAB bytes form section 0, placed at data offset 4096, right after the header area.
    regs.data = Bytes(40, 0xAB);
    PanicSection log;
    log.type = 4;
    // Seventy thousand bytes of generated log make the image 4096 + 40 + 70000 = 74136 bytes, more
    // than one 65536-byte read, so the panic test must fetch a second chunk.
    log.generated_text = 70000;
    f.panic->sections = {regs, log};
    // The FTL record gives the map count (3) at 8 and the cache count (2) at 12, lists the map
    // bands from byte 1024 and the cache bands right after, at 1024 + 3 * 4 = 1036.
    f.ftl.map_band = {1, 2, 3};
    f.ftl.cache_band = {8, 9};
    // Three bytes only; the 4096-byte reply pads them with zeros, so the fourth byte reads as NUL.
    f.vpd = {'V', 'P', 'D'};
    // Health is read back at byte 4 of the 0x63 reply and the power level as the first byte of the
    // 8-byte 0x34 reply.
    f.health = 1;
    f.power_level = 2;
    f.psid = "PSID-TEST";
    f.msid = "MSID-TEST";
    // Reported at SMART offset 24 until the clean-SMART control (0x11) zeroes it.
    f.internal_smart["powerCycleCnt"] = 112;
    d.firmware = f;
    s.drives.push_back(d);
    return s;
}

class Family : public ::testing::Test {
  protected:
    // Members initialise in declaration order: the lab first, then the drive and firmware
    // references into it, then the client; moving lab below them would bind into an unbuilt
    // object.
    Lab lab{family_scenario()};
    LabDrive& drive = lab.drive("drive");
    // The pointer is dereferenced unchecked, so the scenario's "drive" must carry NVMe-family
    // firmware.
    NvmeFamilyFirmware& fw = *drive.family_firmware();
    test::VendorClient c{lab};

    // Issues admin opcode 0x06, Identify, with CNS 1 (controller) in the first command dword into
    // a 4096-byte buffer; EXPECT rather than ASSERT lets the helper still return the buffer.
    Bytes identify() {
        Bytes id(4096);
        EXPECT_EQ(test::admin(*lab.linux_kernel(), c.fd(), 0x06, 0, {1, 0, 0, 0, 0, 0}, id), 0);
        return id;
    }
    // Code 0xE0 sub 0 returns the combined factory-plus-grown table in one 65536-byte read.
    Bytes total_table() {
        const auto r = c.read(0xE0, 0, 0, 65536);
        EXPECT_EQ(r.status, 0);
        return r.data;
    }
};

// ---- unlock and lock ----

TEST_F(Family, UnlockWithTheXtsResponseOpensTheVendorSetAndTheLockClosesIt) {
    // Descriptors 0 to 2 are the standard streams, so a smaller value means the client opened no
    // device.
    ASSERT_GE(c.fd(), 3);
    // A read, a control and a write are each refused before unlock, and each adds one to
    // refused_while_locked.
    EXPECT_EQ(c.read(0xE1, 0, 0, 4096).status, kRefused);
    EXPECT_EQ(c.control(0x62, 0, 0), kRefused);
    EXPECT_EQ(c.write(0x06, 0, 0, Bytes(4096)), kRefused);
    EXPECT_EQ(fw.stats().refused_while_locked, 3u);

    ASSERT_EQ(c.unlock(), 0);
    EXPECT_TRUE(fw.unlocked());
    EXPECT_EQ(c.read(0xE1, 0, 0, 4096).status, 0);

    EXPECT_EQ(c.lock(), 0);
    EXPECT_FALSE(fw.unlocked());
    EXPECT_EQ(c.read(0xE1, 0, 0, 4096).status, kRefused);
    // The lock is also the tool's probe for user firmware: a locked drive completes it too.
    EXPECT_EQ(c.lock(), 0);
    // The count includes the second lock, sent to a drive that was already locked.
    EXPECT_EQ(fw.stats().locks, 2u);
}

TEST(FamilyRefusals, AScenarioChoosesTheRefusalStatuses) {
    Scenario s = family_scenario();
    // Index 1 is the family drive; the two fields separate a refusal for a locked drive from a
    // refusal of a wrong unlock.
    s.drives[1].firmware->unlock_refusal_status = 0x4006;
    s.drives[1].firmware->locked_refusal_status = 0x4020;
    Lab lab(s);
    test::VendorClient c(lab);
    EXPECT_EQ(c.read(0xE1, 0, 0, 4096).status, 0x4020);
    // The challenge read (0x0B) completes even while locked, so the client can begin an unlock.
    ASSERT_EQ(c.read(0x0B, 0, 0, 4096).status, 0);
    // A zero-filled 16384-byte response written as 0x0C sub 3 is refused with the unlock status,
    // not the locked status, and the client's own unlock still succeeds afterwards.
    EXPECT_EQ(c.write(0x0C, 0, 3, Bytes(16384)), 0x4006);
    EXPECT_EQ(c.unlock(), 0);
}

// ---- readers ----

TEST_F(Family, DeviceInformationAndConfiguration) {
    ASSERT_EQ(c.unlock(), 0);
    // Only sub 3 of code 0x07 serves device information here; sub 4 is refused further down.
    const Bytes info = c.read(0x07, 3, 0, 4096).data;
    EXPECT_EQ(text_at(info, 0, 8), "N1FW0102");
    EXPECT_EQ(info[8], 0x12);
    EXPECT_EQ(info[9], 0x03);
    EXPECT_EQ(info[16], 1);  // TCG support
    EXPECT_EQ(info[17], 3);
    EXPECT_EQ(info[18], 4);
    EXPECT_EQ(info[19], 1);
    EXPECT_EQ(info[20], 2);
    EXPECT_EQ(get_le<std::uint16_t>(info, 24), 0x1d79);  // the identify's vendor id
    EXPECT_EQ(u32(info, 32), 1u);
    EXPECT_EQ(u32(info, 36), 2u);
    EXPECT_EQ(u32(info, 40), 3u);
    EXPECT_EQ(text_at(info, 44, 8), "CFX10203");
    EXPECT_EQ(c.read(0x07, 4, 0, 4096).status, kRefused);

    const Bytes cfg = c.read(0xE1, 0, 0, 4096).data;
    EXPECT_EQ(u32(cfg, 0), 2u);    // channels
    EXPECT_EQ(u32(cfg, 4), 2u);    // chip enables
    EXPECT_EQ(u32(cfg, 8), 1u);    // logical units
    EXPECT_EQ(u32(cfg, 12), 64u);  // blocks
    // Nine is the largest of the scenario's P/E counts 5, 7 and 9.
    EXPECT_EQ(u32(cfg, 56), 9u);   // the highest P/E count
    EXPECT_EQ(text_at(cfg, 60, 8), "N1\rCFG01");
    EXPECT_EQ(u32(cfg, 80), 4u);  // dies
    EXPECT_EQ(u32(cfg, 84), 2u);  // planes
    EXPECT_EQ(cfg[4095], 0);      // the whole page came, zero past the fields
}

TEST_F(Family, BadBlockTablesListFactoryThenGrown) {
    ASSERT_EQ(c.unlock(), 0);
    const Bytes total = total_table();
    ASSERT_EQ(total.size(), 65536u);
    // Entries are 16 bytes wide; the three 32-bit words at 4, 8 and 12 of entry i form the triple,
    // and the first word is not checked.
    auto entry = [&](const Bytes& t, std::size_t i) {
        return BadBlock{u32(t, 16 * i + 4), u32(t, 16 * i + 8), u32(t, 16 * i + 12)};
    };
    EXPECT_EQ(entry(total, 0), (BadBlock{0, 0, 0}));
    EXPECT_EQ(entry(total, 1), (BadBlock{1, 1, 7}));
    EXPECT_EQ(entry(total, 2), (BadBlock{3, 0, 5}));
    EXPECT_EQ(entry(total, 3), (BadBlock{0, 0, 0}));
    EXPECT_EQ(entry(total, 4), (BadBlock{0, 0, 0}));
    // Sub 1 lists only factory entries, so slot 2, which held the grown block in the total table,
    // is zero; sub 2 is refused.
    const Bytes factory = c.read(0xE0, 1, 0, 65536).data;
    EXPECT_EQ(entry(factory, 1), (BadBlock{1, 1, 7}));
    EXPECT_EQ(entry(factory, 2), (BadBlock{0, 0, 0}));
    EXPECT_EQ(c.read(0xE0, 2, 0, 65536).status, kRefused);
}

TEST_F(Family, PecTableLiesInDriveMemoryAtTheAddressItReports) {
    ASSERT_EQ(c.unlock(), 0);
    // The 0x09 reply carries the P/E table's drive address at offset 4.
    const Bytes addr = c.read(0x09, 0, 0, 4096).data;
    ASSERT_EQ(u32(addr, 4), 0x20080000u);
    // Code 0x08 reads drive memory, with the address carried in the lba field.
    const auto mem = c.read(0x08, 0, 0x20080000, 4096);
    ASSERT_EQ(mem.status, 0);
    EXPECT_EQ(get_le<std::uint16_t>(mem.data, 0), 5);
    EXPECT_EQ(get_le<std::uint16_t>(mem.data, 2), 7);
    EXPECT_EQ(get_le<std::uint16_t>(mem.data, 4), 9);
    EXPECT_EQ(get_le<std::uint16_t>(mem.data, 6), 0);
    EXPECT_EQ(mem.data[4095], 0);  // past the 64 counts: zeros
    // A read inside the table starts where it is asked to.
    EXPECT_EQ(get_le<std::uint16_t>(c.read(0x08, 0, 0x20080002, 4096).data, 0), 7);
    // An address outside the P/E table is refused rather than answered with zeros.
    EXPECT_EQ(c.read(0x08, 0, 0x10000000, 4096).status, kRefused);
}

TEST_F(Family, EventLogIsServedFromItsStartForAnyLength) {
    ASSERT_EQ(c.unlock(), 0);
    const Bytes head = c.read(0x0A, 0, 0, 4096).data;
    // Every length, down to 16 bytes, starts with the 16-bit value 0xEB90; the header fills bytes
    // 0 to 15 and entries follow at 16 bytes each.
    EXPECT_EQ(get_le<std::uint16_t>(head, 0), 0xEB90);
    EXPECT_EQ(u32(head, 8), 2000u);  // the current time stamp: the last entry's
    EXPECT_EQ(u32(head, 12), 300u);
    // 16 x 300 rounded up is 4096 + 4096 = 8192; one unit more is served as well.
    for (std::size_t len : {std::size_t{8192}, std::size_t{12288}, std::size_t{16}}) {
        SCOPED_TRACE(len);
        const auto log = c.read(0x0A, 0, 0, len);
        ASSERT_EQ(log.status, 0);
        ASSERT_EQ(log.data.size(), len);
        EXPECT_EQ(get_le<std::uint16_t>(log.data, 0), 0xEB90);
        // Both entries need 16 + 2 * 16 = 48 bytes; at 44 lies the event id of entry 2, 32 + 12.
        if (len < 48) continue;
        EXPECT_EQ(u32(log.data, 16), 1000u);  // entry 1: time stamp, param1, param2
        EXPECT_EQ(u32(log.data, 20), 11u);
        EXPECT_EQ(u32(log.data, 24), 12u);
        EXPECT_EQ(get_le<std::uint16_t>(log.data, 28), 2);  // event id at byte 12
        EXPECT_EQ(log.data[30], 0x80);
        EXPECT_EQ(log.data[31], 1);  // cpu
        EXPECT_EQ(get_le<std::uint16_t>(log.data, 44), 84);
        EXPECT_EQ(log.data[len - 1], 0);  // past the log (and the unused slots): zeros
    }
}

TEST_F(Family, PanicImageComesInChunksWithItsSectionTable) {
    ASSERT_EQ(c.unlock(), 0);
    // Sub 0 returns the image size as the first 32-bit word.
    const std::uint32_t size = u32(c.read(0x0E, 0, 0, 4096).data, 0);
    ASSERT_EQ(size, 4096u + 40u + 70000u);
    // Sub 1 at lba 0 returns the first 65536 bytes: header, section table and section data.
    const auto first = c.read(0x0E, 1, 0, 65536);
    ASSERT_EQ(first.status, 0);
    const Bytes& h = first.data;
    EXPECT_EQ(u32(h, 20), 2u);   // sectionEntries
    // Section entries are 20 bytes from 64: type, flags, dataOffset, dataSize; section 1 therefore
    // starts at 84 with its offset at 92 and size at 96.
    EXPECT_EQ(u32(h, 24), 64u);  // sectionTableOffset
    EXPECT_EQ(u32(h, 32), 2u);   // exceptionCpu
    EXPECT_EQ(text_at(h, 36, 8), "N1FW0102");
    EXPECT_EQ(u32(h, 64), 1u);  // section 0: type, flags, dataOffset, dataSize
    EXPECT_EQ(u32(h, 72), 4096u);
    EXPECT_EQ(u32(h, 76), 40u);
    EXPECT_EQ(u32(h, 84), 4u);  // section 1
    const std::uint32_t log_at = u32(h, 92), log_size = u32(h, 96);
    // 4136 = 4096 + 40: the log follows section 0's data directly.
    EXPECT_EQ(log_at, 4136u);
    EXPECT_EQ(log_size, 70000u);
    EXPECT_EQ(h[4096], 0xAB);
    // The rest at lba 128 (65536 bytes in), zeros past the image.
    const auto second = c.read(0x0E, 1, 128, 16384);
    ASSERT_EQ(second.status, 0);
    Bytes image = first.data;
    image.insert(image.end(), second.data.begin(), second.data.end());
    // The log spans 4136 to 74136, across the 65536 boundary, so the two chunks are joined before
    // it is cut out.
    const std::string text = text_at(image, log_at, log_size);
    EXPECT_EQ(text.rfind("[", 0), 0u);
    EXPECT_EQ(text.find('\0'), std::string::npos);
    // Byte 74136 lies inside the second chunk, just past the image.
    EXPECT_EQ(image[size], 0);
    // Lba 1000 is 512000 bytes in, beyond the 74136-byte image.
    EXPECT_EQ(c.read(0x0E, 1, 1000, 4096).status, kRefused);  // past the image
}

TEST_F(Family, BuildInformationInBothForms) {
    ASSERT_EQ(c.unlock(), 0);
    const Bytes page = c.read(0x0F, 0, 0, 4096).data;
    // The page gives the text's offset at 4 and its length at 12.
    const std::uint32_t at = u32(page, 4), n = u32(page, 12);
    EXPECT_EQ(at, 32u);
    const std::string text = text_at(page, at, n);
    EXPECT_EQ(text.rfind("** ", 0), 0u);
    EXPECT_NE(text.find("\n* Version: release\n"), std::string::npos);
    EXPECT_NE(text.find("\n* Compiling time: "), std::string::npos);
    // The byte right after the text is zero, so the text can also be read as a C string.
    EXPECT_EQ(page[at + n], 0);

    Scenario s = family_scenario();
    // The t2 form places a NUL-terminated text at offset 16 instead of offset and length fields.
    s.drives[1].firmware->build_info.form = BuildInfoSpec::Form::t2;
    Lab t2(s);
    test::VendorClient c2(t2);
    ASSERT_EQ(c2.unlock(), 0);
    const Bytes p2 = c2.read(0x0F, 0, 0, 4096).data;
    const std::string t = std::string(reinterpret_cast<const char*>(p2.data()) + 16);
    EXPECT_EQ(t.rfind("* Firmware Name: ", 0), 0u);
    for (const char* label :
         {"Firmware Type: user", "Firmware Version: N1FW0102", "Compiling Date:", "Branch Name:",
          "Branch Hash:", "Branch Commit:", "\n* Configuration ID: N1CFG01\n",
          "Loader Version: 1.2.3", "Loader Configuration ID:"})
        EXPECT_NE(t.find(label), std::string::npos) << label;
}

TEST_F(Family, SmallRecords) {
    ASSERT_EQ(c.unlock(), 0);
    // Band counts at 8 and 12; map bands from byte 1024.
    const Bytes ftl = c.read(0x86, 0, 0, 4096).data;
    EXPECT_EQ(u32(ftl, 8), 3u);
    EXPECT_EQ(u32(ftl, 12), 2u);
    EXPECT_EQ(u32(ftl, 1024), 1u);
    EXPECT_EQ(u32(ftl, 1032), 3u);
    EXPECT_EQ(u32(ftl, 1036), 8u);  // the cache pool right after the map pool
    EXPECT_EQ(u32(ftl, 1040), 9u);

    const Bytes vpd = c.read(0x3C, 0, 0, 4096).data;
    EXPECT_EQ(text_at(vpd, 0, 4), std::string("VPD\0", 4));
    EXPECT_EQ(c.read(0x63, 0, 0, 4096).data[4], 1);  // health: warning
    // The 8-byte length is accepted here, with the power level alone in byte 0.
    const auto power = c.read(0x34, 0, 0, 8);
    EXPECT_EQ(power.status, 0);
    EXPECT_EQ(power.data, (Bytes{2, 0, 0, 0, 0, 0, 0, 0}));
    // Sub 0 returns the PSID and sub 1 the MSID, each NUL-terminated in a 512-byte reply.
    EXPECT_EQ(text_at(c.read(0x2C, 0, 0, 512).data, 0, 10), std::string("PSID-TEST\0", 10));
    EXPECT_EQ(text_at(c.read(0x2C, 1, 0, 512).data, 0, 10), std::string("MSID-TEST\0", 10));

    const Bytes smart = c.read(0x0D, 0, 0, 4096).data;
    EXPECT_EQ(get_le<std::uint64_t>(smart, 24), 112u);  // powerCycleCnt as given
    EXPECT_EQ(get_le<std::uint16_t>(smart, 104), 0);    // minPec: most blocks are unworn
    EXPECT_EQ(get_le<std::uint16_t>(smart, 106), 9);    // maxPec
    EXPECT_EQ(get_le<std::uint64_t>(smart, 112), 1u);   // grown bad blocks
    // Three is the two factory entries plus the one grown.
    EXPECT_EQ(u32(smart, 980), 3u);                     // all bad blocks
    // Twenty-one is 5 + 7 + 9.
    EXPECT_EQ(u32(smart, 1000), 21u);                   // sum of P/E counts
}

TEST_F(Family, ReplyPatchesMakeARecordHostile) {
    Scenario s = family_scenario();
    // The patch overwrites bytes 12 to 15 of every 0x0A sub 0 reply, where the header otherwise
    // holds 300.
    s.drives[1].firmware->patches.push_back({0x0A, 0, std::nullopt, 12, {0xFF, 0xFF, 0xFF, 0xFF}});
    Lab hostile(s);
    test::VendorClient h(hostile);
    ASSERT_EQ(h.unlock(), 0);
    EXPECT_EQ(u32(h.read(0x0A, 0, 0, 4096).data, 12), 0xFFFFFFFFu);
    EXPECT_EQ(h.read(0x0A, 0, 0, 8).data.size(), 8u);  // a patch past a short reply is dropped
}

// ---- maintenance ----

// The fields only the NVMe family has; the text fields are in both_families_test.cpp.
TEST_F(Family, PciIdWritesShowInTheNextIdentify) {
    ASSERT_EQ(c.unlock(), 0);
    // Sub 3 takes the vendor id as a little-endian 16-bit value; identify reports it at bytes 0
    // and 1, the standard vendor id field.
    Bytes vid(4096, 0);
    vid[0] = 0x34, vid[1] = 0x12;
    ASSERT_EQ(c.write(0x06, 3, 0, vid), 0);
    EXPECT_EQ(get_le<std::uint16_t>(identify(), 0), 0x1234);
    Bytes device(4096, 0);
    device[0] = 0x78, device[1] = 0x56;
    // Sub 4 sets the device id, checked in firmware state.
    ASSERT_EQ(c.write(0x06, 4, 0, device), 0);
    EXPECT_EQ(fw.state().device_id, 0x5678);
}

TEST_F(Family, AMarkedBadBlockShowsInTheNextTotalTable) {
    ASSERT_EQ(c.unlock(), 0);
    // Die 1, plane 1, block 70000 (its low 16 bits travel), flush.
    const std::uint64_t lba = (1ull << 40) + (1ull << 24) + (1ull << 16) + (70000 % 65536);
    ASSERT_EQ(c.control(0x7C, 0, lba), 0);
    const Bytes t = total_table();
    EXPECT_EQ(u32(t, 3 * 16 + 4), 1u);
    EXPECT_EQ(u32(t, 3 * 16 + 8), 1u);
    EXPECT_EQ(u32(t, 3 * 16 + 12), 70000u % 65536);
    ASSERT_EQ(fw.marks().size(), 1u);
    EXPECT_TRUE(fw.marks()[0].flush);
    // Marking a block that is already bad changes nothing.
    ASSERT_EQ(c.control(0x7C, 0, (3ull << 16) + 5), 0);
    // Two grown entries: the original and the one just marked.
    EXPECT_EQ(fw.state().grown_bad_blocks.size(), 2u);
    // The first mark was flushed and the duplicate added nothing, so nothing waits unflushed.
    EXPECT_EQ(fw.state().unflushed, 0u);
}

TEST_F(Family, FormatClearsGrownBadBlocksUnlessKeptAndCountsAnErase) {
    ASSERT_EQ(c.unlock(), 0);
    ASSERT_EQ(c.control(0x62, 0, 0), 0);  // save the P/E table first
    ASSERT_EQ(c.control(0x04, 1, 0), 0);  // keep
    EXPECT_EQ(fw.state().grown_bad_blocks, (std::vector<BadBlock>{{3, 0, 5}}));
    // Six is the saved count 5 plus this format's erase.
    EXPECT_EQ(fw.state().pec[0], 6);  // saved counts survive, one erase more

    ASSERT_EQ(c.control(0x04, 0, 0), 0);  // not kept, P/E not saved again
    EXPECT_TRUE(fw.state().grown_bad_blocks.empty());
    // Without a save before this format, block 0 ends at 1, not 7: only this format's erase is
    // counted.
    EXPECT_EQ(fw.state().pec[0], 1);
    EXPECT_EQ(fw.state().factory_bad_blocks.size(), 2u);
    // Slot 2 held the grown entry before the format; now it is empty.
    EXPECT_EQ(u32(total_table(), 2 * 16 + 12), 0u);
    // Only format subs 0 and 1 are taken.
    EXPECT_EQ(c.control(0x04, 2, 0), kRefused);
}

TEST_F(Family, SwitchesAndFileDeletion) {
    ASSERT_EQ(c.unlock(), 0);
    struct Case {
        std::uint8_t code, sub;
        std::uint64_t lba;
        int status;
    };
    // Cases run in order, refusals mixed among them; the state checks after the loop show that
    // refused cases left nothing, e.g. deletion 9 is absent from deleted_files.
    for (const Case& k : {Case{0x20, 8, 0, 0}, Case{0x20, 53, 0, 0}, Case{0x20, 9, 0, kRefused},
                          Case{0x3F, 0, 0, 0}, Case{0x11, 0, 0, 0}, Case{0x2B, 0, 2, 0},
                          Case{0x2B, 0, 1, 0}, Case{0x2B, 0, 3, kRefused}, Case{0x33, 5, 0, 0},
                          Case{0x28, 0, 257, 0}, Case{0x28, 0, 256, kRefused}, Case{0x3D, 2, 0, 0},
                          Case{0x3E, 0, 0, 0}, Case{0x99, 0, 0, kRefused}}) {
        SCOPED_TRACE(std::to_string(k.code) + "/" + std::to_string(k.sub));
        EXPECT_EQ(c.control(k.code, k.sub, k.lba), k.status);
    }
    const auto& s = fw.state();
    EXPECT_EQ(s.deleted_files, (std::vector<std::uint8_t>{8, 53}));
    EXPECT_TRUE(s.customization_deleted);
    EXPECT_TRUE(s.smart_cleared);
    EXPECT_EQ(s.tcg_support, 0);
    EXPECT_TRUE(s.ieee1667);
    EXPECT_EQ(s.power_level, 5);
    EXPECT_EQ(s.gpio_status, 1u);
    EXPECT_EQ(s.read_only_mode, 2);
    // The switch that cleared TCG support shows in device information byte 16, which read 1
    // before.
    EXPECT_EQ(c.read(0x07, 3, 0, 4096).data[16], 0);  // no TCG support any more
    EXPECT_EQ(c.read(0x34, 0, 0, 8).data[0], 5);
    EXPECT_EQ(get_le<std::uint64_t>(c.read(0x0D, 0, 0, 4096).data, 24), 0u);  // SMART cleaned
}

TEST_F(Family, CommittedLabImageBringsItsVersionAtActivation) {
    // Wraps 10000 pattern bytes in the lab header carrying version N1FW0200.
    const Bytes image = lab_image::make("N1FW0200", test::pattern(10000));
    // The default download leaves the image pending; the running version changes only at a
    // controller reset.
    ASSERT_EQ(c.download(image), 0);
    EXPECT_TRUE(fw.state().pending);
    EXPECT_EQ(fw.state().firmware_version, "N1FW0102");  // not before a reset
    // Writing the sysfs reset_controller file resets the controller, which activates the pending
    // image.
    ASSERT_EQ(lab.linux_kernel()->write_file("/sys/class/nvme/nvme0/reset_controller", "1"), 0);
    EXPECT_EQ(fw.state().firmware_version, "N1FW0200");
    EXPECT_FALSE(fw.state().pending);
    // The reset also relocks the drive.
    EXPECT_FALSE(fw.unlocked());
}

TEST(FamilyImages, AnImageWithoutTheLabHeaderKeepsTheVersionAndABrokenOneIsRefused) {
    struct Case {
        const char* what;
        Bytes image;
        int commit_status;
        const char* version_after;
    };
    Bytes broken = lab_image::make("N1FW0300", test::pattern(100));
    // Rewrites the header's payload length at offset 16 to 1 MiB while only 100 bytes follow.
    put_le<std::uint64_t>(broken, 16, 1u << 20);  // claims more payload than it has
    // A headerless image is taken but keeps the old version; a broken header fails the commit with
    // 0x4107 and also keeps it.
    for (const Case& k :
         {Case{"plain", test::pattern(8192), 0, "N1FW0102"},
          Case{"lab", lab_image::make("N1FW0300", test::pattern(100)), 0, "N1FW0300"},
          Case{"broken", broken, 0x4107, "N1FW0102"}}) {
        SCOPED_TRACE(k.what);
        // Each case gets a fresh lab, so an activation in one case cannot carry into the next.
        Lab lab(family_scenario());
        test::VendorClient c(lab);
        EXPECT_EQ(c.download(k.image, 3), k.commit_status);  // commit and activate now
        EXPECT_EQ(lab.drive("drive").family_firmware()->state().firmware_version, k.version_after);
    }
}

}  // namespace
}  // namespace ssd::lab
