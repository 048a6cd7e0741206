// The lab's ATA drive and its SAT layer seen from the host side: the rules a real drive and a
// real translation layer hold to, which the tool's tests rely on the lab to enforce.
#include <gtest/gtest.h>

#include "lab/devices/ata_device.hpp"
#include "lab/devices/sat_translator.hpp"
#include "tests/support/bytes.hpp"

namespace ssd::lab {
namespace {

using test::from_hex;

class AtaDeviceTest : public ::testing::Test {
  protected:
    FaultSet faults;
    WireLog log;
    AtaSpec spec;
    std::unique_ptr<AtaDevice> drive;
    std::unique_ptr<SatTranslator> sat;

    void build() {
        drive = std::make_unique<AtaDevice>(spec, faults, log);
        sat = std::make_unique<SatTranslator>(*drive, SatSense::descriptor, "ATA", "M", "1", faults,
                                              log);
    }
    AtaOutcome run(std::uint8_t cmd, std::uint16_t feature, std::uint16_t count, std::uint64_t lba,
                   DataDir dir, Buf data) {
        AtaTaskFile tf;
        tf.command = cmd;
        tf.feature = feature;
        tf.count = count;
        tf.lba = lba;
        tf.device = 0xE0;
        return drive->execute(tf, dir, data, 16000);
    }
    Bytes password_sector(std::uint8_t fill) {
        Bytes s(512, 0);
        std::fill_n(s.begin() + 2, 32, fill);
        return s;
    }
};

TEST_F(AtaDeviceTest, IdentifyAndSmartSectorsAreWellFormed) {
    build();
    for (const Bytes& s : {drive->identify_sector(), drive->smart_sector()}) {
        std::uint8_t sum = 0;
        for (auto b : s)
            sum = static_cast<std::uint8_t>(sum + b);
        EXPECT_EQ(sum, 0);  // the checksum byte closes the sector
    }
    const Bytes id = drive->identify_sector();
    EXPECT_EQ(id[510], 0xA5);
    EXPECT_EQ(id[21], 'L');  // serial "LAB..." first character in the high byte of word 10
    EXPECT_EQ(id[20], 'A');
}

TEST_F(AtaDeviceTest, SecurityStateMachine) {
    build();
    Bytes right = password_sector(0x11), wrong = password_sector(0x22);
    // ERASE UNIT needs ERASE PREPARE right before it.
    EXPECT_TRUE(run(0xF1, 0, 1, 0, DataDir::to_device, right).status == 0x50);
    EXPECT_TRUE(drive->security_enabled());
    EXPECT_TRUE(run(0xF4, 0, 1, 0, DataDir::to_device, right).failed());
    EXPECT_FALSE(run(0xF3, 0, 0, 0, DataDir::none, {}).failed());
    EXPECT_TRUE(run(0xF4, 0, 1, 0, DataDir::to_device, wrong).failed());
    EXPECT_EQ(drive->erases(), 0u);
    EXPECT_FALSE(run(0xF3, 0, 0, 0, DataDir::none, {}).failed());
    EXPECT_FALSE(run(0xF4, 0, 1, 0, DataDir::to_device, right).failed());
    EXPECT_EQ(drive->erases(), 1u);
    EXPECT_FALSE(drive->security_enabled());
    // A drive that holds a password at power-on is locked: vendor commands are aborted until
    // it is erased.
    spec.user_password = Bytes(32, 0x33);
    build();
    EXPECT_TRUE(drive->security_locked());
    EXPECT_TRUE(run(0xFF, 0x2801, 1, 0, DataDir::from_device, wrong).failed());
    Bytes own = password_sector(0x33);
    EXPECT_TRUE(run(0xF6, 0, 1, 0, DataDir::to_device, own).failed());
}

TEST_F(AtaDeviceTest, DownloadSegmentsAreBoundedByTheirOwnFields) {
    build();
    Bytes chunk(512 * 128, 0x5A);
    // Block count 0, a buffer shorter than the count, an offset past 64 Ki blocks: aborted.
    EXPECT_TRUE(run(0x92, 3, 0, 0, DataDir::to_device, chunk).failed());
    EXPECT_TRUE(run(0x92, 3, 0x81, 0, DataDir::to_device, chunk).failed());
    EXPECT_TRUE(run(0x92, 3, 0x80, 0xFFC0ull << 8, DataDir::to_device, chunk).failed());
    EXPECT_TRUE(run(0x92, 7, 0x80, 0, DataDir::to_device, chunk).failed());  // not offsets
    EXPECT_TRUE(drive->segments().empty());
    EXPECT_FALSE(run(0x92, 3, 0x80, 0xFF80ull << 8, DataDir::to_device, chunk).failed());
    EXPECT_EQ(drive->download().size(), std::size_t{0x10000} * 512);
}

TEST_F(AtaDeviceTest, SatLayerRefusesWhatItDoesNotSpeak) {
    build();
    Bytes data(512);
    struct Case {
        const char* what;
        const char* cdb;
        DataDir dir;
        std::uint8_t key, asc;
    };
    const Case cases[] = {
        {"hard reset protocol", "a1002c0000000000e0ec0000", DataDir::none, 5, 0x24},
        {"length in the feature field", "a1082d0001000000e0ec0000", DataDir::from_device, 5, 0x24},
        {"PIO-in with T_DIR clear", "a108260001000000e0ec0000", DataDir::from_device, 5, 0x24},
        {"host direction differs", "a1082e0001000000e0ec0000", DataDir::to_device, 5, 0x24},
        {"short block", "a108", DataDir::none, 5, 0x24},
        {"not a SAT command", "28000000000000000100", DataDir::from_device, 5, 0x20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes cdb = from_hex(c.cdb);
        const ScsiResult r = sat->submit(cdb, c.dir, data, 1000);
        EXPECT_EQ(r.status, scsi::check_condition);
        EXPECT_EQ(r.sense[2], c.key);
        EXPECT_EQ(r.sense[12], c.asc);
    }
    EXPECT_EQ(log.counters.ata_commands, 0u);
}

TEST_F(AtaDeviceTest, SatAnswersInTheLayoutOfWhoTranslates) {
    build();
    Bytes data(512);
    const Bytes refused = from_hex("a1062c0000000000e0ff0000");  // vendor, no table entry
    const auto submit = [&](std::optional<SatSense> host) {
        SatTranslator host_side(*drive, std::nullopt, "ATA", "M", "1", faults, log);
        return host_side.submit(refused, DataDir::none, data, 1000, host);
    };
    EXPECT_EQ(submit(SatSense::libata_6_1).sense[0], 0x70);
    EXPECT_EQ(submit(SatSense::libata_6_1).sense[9], 0x51);
    EXPECT_EQ(submit(SatSense::libata_6_12).sense[0], 0xF0);
    EXPECT_EQ(submit(SatSense::libata_6_12).sense[4], 0x51);
    EXPECT_EQ(submit(SatSense::descriptor).sense[21], 0x51);
    // A bridge answers in its own layout whatever the host.
    EXPECT_EQ(sat->submit(refused, DataDir::none, data, 1000, SatSense::libata_6_1).sense[0], 0x72);
    // A completion with CK_COND is descriptor sense, RECOVERED ERROR, 00/1D, on every layer.
    const Bytes identify = from_hex("a1082e0001000000e0ec0000");
    for (auto host : {SatSense::libata_6_1, SatSense::libata_6_12, SatSense::descriptor}) {
        SatTranslator host_side(*drive, std::nullopt, "ATA", "M", "1", faults, log);
        const ScsiResult r = host_side.submit(identify, DataDir::from_device, data, 1000, host);
        EXPECT_EQ(from_hex("7201001d"), Bytes(r.sense.begin(), r.sense.begin() + 4));
        EXPECT_EQ(r.sense[21], 0x50);
        EXPECT_EQ(r.moved, 512u);
    }
}

}  // namespace
}  // namespace ssd::lab
