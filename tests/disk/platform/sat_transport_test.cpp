// The SAT transport, written once over the SCSI pass-through primitive: the command blocks it
// builds, how it reads the drive's answer out of the sense data the translation layers really
// return (both libata fixed layouts, descriptor sense) and what it makes of hostile sense.
#include "disk/platform/sat_transport.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "disk/calls/call_records.hpp"
#include "disk/platform/ata_sense.hpp"
#include "tests/support/bytes.hpp"

namespace ssd {
namespace {

using namespace disk_cmd;
using test::from_hex;

// A primitive that records the request and answers with a scripted outcome.
class ScriptedScsi : public ScsiPassThrough {
  public:
    // The outcome every execute call returns; each test sets its sense, residue or error before
    // calling pass_through, and the value stays in place for later calls until the test changes
    // it.
    ScsiOutcome answer;
    // Every request handed to execute, in order, so a test can show that a call the transport
    // refused never reached the primitive.
    std::vector<ScsiRequest> requests;
    std::vector<unsigned> timeouts;
    Handle open(const std::string&) override { return 3; }
    void close(Handle) override {}
    // Records the request and its timeout, and checks that the transport never asks for more bytes
    // than the buffer it passes along.
    ScsiOutcome execute(Handle, const ScsiRequest& request, Buf data, unsigned timeout_s) override {
        requests.push_back(request);
        timeouts.push_back(timeout_s);
        EXPECT_GE(data.size(), request.transfer_length);
        return answer;
    }
    // 22 is what pass_through returns when it refuses a call before sending, as the
    // oversized-buffer test expects.
    int invalid_parameter() const override { return 22; }
};

// Only the first cdb_length bytes count; the rest of the fixed CDB array is not compared.
Bytes cdb_of(const ScsiRequest& r) {
    return Bytes(r.cdb.begin(), r.cdb.begin() + r.cdb_length);
}

TEST(SatRequest, CommandBlocksForEachShapeOfCall) {
    struct Case {
        const char* what;
        int cmd, feature, devhead;
        std::uint64_t lba;
        std::uint16_t count;
        int flag;
        const char* cdb;
        DataDirection dir;
    };
    const int vendor_in = ATA_FLAGS_DATA_IN | ATA_FLAGS_USE_DMA | ATA_FLAGS_48BIT_COMMAND;
    // Trace of "vendor read": its 48-bit flag gives a 16-byte block whose feature is 28 01 and
    // count 00 08. LBA 0x123456789ABC fills bytes 7 to 12 as high/low pairs (56 bc, 34 9a, 12 78),
    // followed by device e0 and command ff. The 12-byte blocks carry one byte per register. In
    // "SMART READ DATA", LBA 0xC24F00 becomes 00 4f c2, low byte first.
    const Case cases[] = {
        {"SMART READ DATA", 0xB0, 0xD0, 0xA0, 0xC24F00, 1, ATA_FLAGS_DATA_IN,
         "a1082ed001004fc2a0b00000", DataDirection::In},
        {"vendor read", 0xFF, 0x2801, 0xE0, 0x123456789ABC, 8, vendor_in,
         "850d2e2801000856bc349a1278e0ff00", DataDirection::In},
        {"vendor control", 0xFF, 0x2800, 0xE0, 0, 0, ATA_FLAGS_USE_DMA | ATA_FLAGS_48BIT_COMMAND,
         "85072c28000000000000000000e0ff00", DataDirection::Unspecified},
        {"PIO data-out", 0x92, 3, 0xE0, 0x8000, 1, ATA_FLAGS_DATA_OUT, "a10a260301008000e0920000",
         DataDirection::Out},
        {"DMA data-out", 0xCA, 0, 0xE0, 0, 2, ATA_FLAGS_DATA_OUT | ATA_FLAGS_USE_DMA,
         "a10c260002000000e0ca0000", DataDirection::Out},
        {"non-data ignores DMA", 0xEF, 3, 0xE0, 0, 0, ATA_FLAGS_USE_DMA, "a1062c0300000000e0ef0000",
         DataDirection::Unspecified},
        {"LBA bits 27:24 in the device byte", 0x25, 0, 0xE0, 0x3000000, 0, 0,
         "a1062c0000000000e3250000", DataDirection::Unspecified},
        {"bits above 27 dropped", 0x25, 0, 0xE0, 0x10000000, 0, 0, "a1062c0000000000e0250000",
         DataDirection::Unspecified},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Arguments are command, feature, device/head, LBA, sector count and the ATA_FLAGS bits,
        // which decide the block size and the direction.
        const ScsiRequest r = sat_request(c.cmd, c.feature, c.devhead, c.lba, c.count, c.flag);
        EXPECT_EQ(cdb_of(r), from_hex(c.cdb));
        EXPECT_EQ(r.direction, c.dir);
        // The transfer is always count sectors of 512 bytes, so the zero-count cases move nothing
        // and read no buffer.
        EXPECT_EQ(r.transfer_length, c.count * 512u);
    }
}

TEST(SatRequest, SectorCountMustFitTheCommand) {
    // The byte count is divided down to whole 512-byte sectors, so 1000 gives 1. Without the
    // 48-bit flag the most is 255, so 256 sectors are refused. With the flag the most is 65535, so
    // 65536 are refused.
    EXPECT_EQ(ata_sector_count(1000, 0), 1);  // a partial block does not move
    EXPECT_EQ(ata_sector_count(255 * 512, 0), 255);
    EXPECT_EQ(ata_sector_count(256 * 512, 0), std::nullopt);  // 0 would mean no data to SAT
    EXPECT_EQ(ata_sector_count(256 * 512, ATA_FLAGS_48BIT_COMMAND), 256);
    EXPECT_EQ(ata_sector_count(65536 * 512, ATA_FLAGS_48BIT_COMMAND), std::nullopt);
}

// What real kernels answered (observed under QEMU on 6.1 and 6.12), and hostile variants.
struct SenseCase {
    const char* what;
    const char* sense;
    int result;
    std::optional<std::uint8_t> status;
};

// The hex keeps spaces only for reading. In descriptor sense (72), the key is byte 1, the
// additional length is byte 7, and the 14-byte 09h descriptor ends with the status. In the fixed
// layouts (70, f0), the key is byte 2. The older one holds error, status, device and count in
// bytes 8 to 11. The SAT one holds them in bytes 3 to 6, with the LBA in bytes 9 to 11.
const SenseCase kSenseCases[] = {
    {"completion, descriptor 09h at byte 8", "7201001d0000000e 090c00000000000000 4f00c20050", 0,
     0x50},
    {"drive refusal in descriptor sense", "7201001d0000000e 090c0004000000000000000000 51", -2,
     0x51},
    {"6.12 fixed layout, refused vendor command", "f0000b044100000a 00004fc2000000000000", -1,
     0x41},
    {"6.1 fixed layout, refused vendor command", "70000b000000000a 04410000000000000000", -1, 0x41},
    {"6.1 fixed layout, status 0x51", "70000b000000000a 04510000000000000000", -2, 0x51},
    {"6.12 fixed layout, status 0x51", "f0000b045100000a 00000000000000000000", -2, 0x51},
    {"aborted without error bit (the emulator's DRQ status)",
     "f0000b005800010a 00000000000000000000", -1, 0x58},
    {"libata with D_SENSE set: aborted in descriptor sense",
     "720b00000000000e 090c000400000000004f00c20041", -1, 0x41},
    {"completion with ERR set", "720100000000000e 090c0004000000000000000000 41", -1, 0x41},
    {"illegal request from a device without SAT", "700005000000000a 00000000200000000000", -1,
     std::nullopt},
    {"recovered error too short for registers", "700001000000000200 00", 0, std::nullopt},
    {"all zero sense area", "0000000000000000000000000000000000000000000000000000000000000000", -1,
     std::nullopt},
    {"no sense at all", "", -1, std::nullopt},
    // 09h sits after another descriptor: it is found where it is.
    {"status descriptor second", "7201000000000016 0206000000000000 090c000000000000000000000051",
     -2, 0x51},
    {"descriptor of the wrong length", "7201000000000010 090e0000000000000000000000000051", 0,
     std::nullopt},
    {"descriptor cut short by the additional length",
     "720100000000000a 090c000000000000000000000051", 0, std::nullopt},
    {"additional length past the buffer", "72010000000000ff 090c000000000000000000000051", -2,
     0x51},
    {"short descriptor header", "720100", -1, std::nullopt},
    {"short fixed sense", "70000b000000000a0441", -1, std::nullopt},
    {"fixed additional length says no registers", "f0000b04510000000000", -1, std::nullopt},
};

// Across these cases, status 0x50 gives 0, 0x51 gives -2, and any other status read back gives -1.
// With no registers, a recovered-error key (01) gives 0 and every other sense gives -1, empty
// sense included.
TEST(SatSense, ResultAndRegistersForEveryLayoutAndHostileSense) {
    for (const auto& c : kSenseCases) {
        SCOPED_TRACE(c.what);
        std::string hex = c.sense;
        std::erase(hex, ' ');
        const SenseReading r = read_sense(from_hex(hex));
        EXPECT_EQ(sat_result(r), c.result);
        // Asserted first so that the status check never dereferences an empty optional.
        ASSERT_EQ(r.registers.has_value(), c.status.has_value());
        if (c.status) {
            EXPECT_EQ(r.registers->status, *c.status);
        }
    }
}

// Both layouts carry the same error 04, status 41 and count 1. The older one keeps them at bytes
// 8, 9 and 11; the SAT one keeps them at bytes 3, 4 and 6.
TEST(SatSense, BothLibataFixedLayoutsDecodeToTheSameRegisters) {
    // The same refused vendor command (error ABRT, status 0x41, count 1) on both kernels.
    const SenseReading old = read_sense(from_hex("70000b000000000a044100010000000000000000"));
    const SenseReading sat = read_sense(from_hex("f0000b044100010a00004fc20000000000000000"));
    EXPECT_EQ(old.layout, SenseLayout::fixed_libata_old);
    EXPECT_EQ(sat.layout, SenseLayout::fixed_sat);
    for (const auto* r : {&old, &sat}) {
        EXPECT_EQ(r->key, 0x0B);
        EXPECT_EQ(r->registers->error, 0x04);
        EXPECT_EQ(r->registers->status, 0x41);
        EXPECT_EQ(r->registers->count, 1);
        EXPECT_EQ(r->registers->device, 0);
        EXPECT_EQ(sat_result(*r), -1);
    }
    // The older layout has no LBA bytes, so lba[0] stays empty. The SAT layout gives 4f and c2
    // from its bytes 10 and 11.
    EXPECT_FALSE(old.registers->lba[0]);  // 6.1 loses the LBA
    EXPECT_EQ(sat.registers->lba[1], 0x4F);
    EXPECT_EQ(sat.registers->lba[2], 0xC2);
}

class SatTransportTest : public ::testing::Test {
  protected:
    std::shared_ptr<ScriptedScsi> scsi = std::make_shared<ScriptedScsi>();
    SatTransport sat{scsi};
};

TEST_F(SatTransportTest, FillsTheTaskFileOnlyFromReturnedRegisters) {
    // The descriptor returns error 00, count 00 00, LBA pairs a1 f6, b2 e5 and c3 d4, device e0
    // and status 50. The first of each pair goes to the prelba field and the second to the current
    // one, and the 0x77 markers are overwritten.
    scsi->answer.sense = from_hex("720100000000000e090c01000000a1f6b2e5c3d4e050");
    ATA_TASKFILE tf{};
    tf.feature = tf.scnt = 0x7777;
    tf.command = 0x77;
    // Flag 0x18 has no direction bit, so the empty buffer moves nothing and only the registers
    // come back.
    EXPECT_EQ(sat.pass_through(3, 0xFF, 0x2A00, 0xE0, 0, {}, 0x18, &tf, 16), 0);
    EXPECT_EQ(tf.feature, 0);
    EXPECT_EQ(tf.scnt, 0);
    EXPECT_EQ(tf.command, 0);
    EXPECT_EQ(tf.device, 0xE0);
    EXPECT_EQ(tf.lbal, 0xF6);
    EXPECT_EQ(tf.lbam, 0xE5);
    EXPECT_EQ(tf.lbah, 0xD4);
    EXPECT_EQ(tf.prelbal, 0xA1);
    EXPECT_EQ(tf.prelbam, 0xB2);
    EXPECT_EQ(tf.prelbah, 0xC3);

    // 6.1's fixed layout holds no LBA: those registers keep what they held.
    scsi->answer.sense = from_hex("70000b000000000a04514000000000000000");
    // Status 0x51 gives -2. Device 0x40 comes from byte 10 of the older layout.
    EXPECT_EQ(sat.pass_through(3, 0xFF, 0x2A00, 0xE0, 0, {}, 0x18, &tf, 16), -2);
    EXPECT_EQ(tf.device, 0x40);
    EXPECT_EQ(tf.lbal, 0xF6);
    EXPECT_EQ(tf.prelbah, 0xC3);

    // No registers at all: nothing is touched.
    scsi->answer.sense = from_hex("700005000000000a0000000020000000");
    // Sense key 05 with no register fields returns -1 and leaves every field as it was.
    EXPECT_EQ(sat.pass_through(3, 0xFF, 0x2A00, 0xE0, 0, {}, 0x18, &tf, 16), -1);
    EXPECT_EQ(tf.device, 0x40);
}

TEST_F(SatTransportTest, AShortDataInIsAFailureNotZeroFilledData) {
    scsi->answer.sense = from_hex("720100000000000e090c00000000000000000000e050");
    Bytes data(4096);
    // A residue of 512 on a 4096-byte read means the drive sent less than asked. With flag 0x1A
    // (data-in) that alone fails the call.
    scsi->answer.residue = 512;
    EXPECT_EQ(sat.pass_through(3, 0xFF, 0x2801, 0xE0, 0, data, 0x1A, nullptr, 16), -1);
    scsi->answer.residue = 0;
    EXPECT_EQ(sat.pass_through(3, 0xFF, 0x2801, 0xE0, 0, data, 0x1A, nullptr, 16), 0);
    // A data-out that the layer reports short is judged by the drive's status alone.
    scsi->answer.residue = 512;
    // Flag 0x1C is data-out, so the same residue is ignored and status 0x50 gives 0.
    EXPECT_EQ(sat.pass_through(3, 0xFF, 0x2901, 0xE0, 0, data, 0x1C, nullptr, 16), 0);
}

TEST_F(SatTransportTest, PlatformErrorsAndOversizedBuffers) {
    scsi->answer.error = 5;
    ATA_TASKFILE tf{};
    tf.lbal = 9;
    // A platform error is returned unchanged, and the task file keeps its 9.
    EXPECT_EQ(sat.pass_through(3, 0xEC, 0, 0, 0, {}, 0, &tf, 16), 5);
    EXPECT_EQ(tf.lbal, 9);
    Bytes big(256 * 512);
    // 256 sectors without the 48-bit flag do not fit a sector count. The call returns the
    // primitive's invalid_parameter value and sends nothing.
    EXPECT_EQ(sat.pass_through(3, 0x30, 0, 0xE0, 0, big, ATA_FLAGS_DATA_OUT, nullptr, 16), 22);
    EXPECT_EQ(scsi->requests.size(), 1u);  // the oversized buffer never went out
    // Only the first call's timeout reached the primitive, passed through unchanged in seconds.
    EXPECT_EQ(scsi->timeouts, std::vector<unsigned>{16});
}

TEST_F(SatTransportTest, ABufferThatIsNoWholeSectorMovesItsWholeSectors) {
    scsi->answer.sense = from_hex("720100000000000e090c00000000000000000000e050");
    Bytes data(1000);
    // 1000 bytes give one whole sector: a 512-byte transfer with count byte 1 at CDB byte 6 of the
    // 16-byte block.
    EXPECT_EQ(sat.pass_through(3, 0xFF, 0x2801, 0xE0, 0, data, 0x1A, nullptr, 16), 0);
    EXPECT_EQ(scsi->requests.at(0).transfer_length, 512u);
    EXPECT_EQ(scsi->requests.at(0).cdb[6], 1);
}

}  // namespace
}  // namespace ssd
