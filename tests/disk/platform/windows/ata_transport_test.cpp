// The Windows ATA transport: the ATA_PASS_THROUGH_DIRECT record byte for byte, the registers
// read back, and the status and transfer rules.
#include "disk/platform/windows/ata_transport.hpp"

#include <gtest/gtest.h>

#include "disk/calls/call_records.hpp"
#include "tests/disk/platform/windows/recording_io.hpp"
#include "tests/support/bytes.hpp"

namespace ssd::windows {
namespace {

using namespace disk_cmd;
using ssd::test::from_hex;

// The handle every call is sent with; calls are checked against the recorded record, not the
// handle.
constexpr Handle kAtaHandle = 40;

// The current task file: 8 bytes at offset 40 of the 48-byte record, with feature, count, LBA low,
// mid and high, device, command and a reserved byte.
Bytes current(const Bytes& r) {
    return Bytes(r.begin() + 40, r.begin() + 48);
}
// The previous task file, 8 bytes at offset 32, holding the high halves of the 48-bit registers.
Bytes previous(const Bytes& r) {
    return Bytes(r.begin() + 32, r.begin() + 40);
}

// The drive's registers after the command: current and previous task file, and the bytes moved.
void drive_answers(test::RecordingIo& io, const char* cur, const char* prev, std::uint32_t moved) {
    // Previous then current, each 8 bytes, matching their order at offsets 32 and 40 in the
    // record.
    Bytes back(16);
    const Bytes p = from_hex(prev), c = from_hex(cur);
    std::copy(p.begin(), p.end(), back.begin());
    std::copy(c.begin(), c.end(), back.begin() + 8);
    io.answers.push_back({32, back});
    Bytes len(4);
    put_le<std::uint32_t>(len, 0, moved);
    // The hook writes the moved byte count into DataTransferLength at offset 8 of the returned
    // record.
    io.on_ioctl = [len](const test::IoctlCall&, std::optional<Buf> out) {
        std::copy(len.begin(), len.end(), out->begin() + 8);
    };
}

class WinAtaTransportTest : public ::testing::Test {
  protected:
    std::shared_ptr<test::RecordingIo> io = std::make_shared<test::RecordingIo>();
    WinAtaTransport ata{io};
};

TEST_F(WinAtaTransportTest, RecordForEachShapeOfCall) {
    struct Case {
        const char* what;
        int cmd, feature, devhead;
        std::uint64_t lba;
        std::size_t size;
        int flag;
        std::uint16_t ata_flags;
        const char* cur;
        const char* prev;
    };
    // Trace of "vendor read": feature 0x2801 splits into 01 current and 28 previous, and 4096
    // bytes give count 08. LBA 0x123456789ABC puts bc 9a 78 in the current LBA bytes and 56 34 12
    // in the previous ones. Flag 0x1A becomes AtaFlags 27.
    const Case cases[] = {
        {"SMART READ DATA", 0xB0, 0xD0, 0xA0, 0xC24F00, 512, ATA_FLAGS_DATA_IN, 3,
         "d001004fc2a0b000", "0000000000000000"},
        {"vendor read", 0xFF, 0x2801, 0xE0, 0x123456789ABC, 4096, 0x1A, 27, "0108bc9a78e0ff00",
         "2800563412000000"},
        {"28-bit LBA bits 27:24 in the device byte", 0x25, 0, 0xE0, 0x3000000, 0, 0, 1,
         "0000000000e32500", "0000000000000000"},
        {"bits above 27 dropped", 0x25, 0, 0xE0, 0x10000000, 0, 0, 1, "0000000000e02500",
         "0000000000000000"},
        {"a partial block does not move", 0x30, 0, 0xE0, 0, 1000, ATA_FLAGS_DATA_OUT, 5,
         "0001000000e03000", "0000000000000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        io->calls.clear();
        drive_answers(*io, "0000000000005000", "0000000000000000",
                      static_cast<std::uint32_t>(c.size / 512 * 512));
        Bytes buf(c.size);
        EXPECT_EQ(ata.pass_through(kAtaHandle, c.cmd, c.feature, c.devhead, c.lba, buf, c.flag,
                                   nullptr, 16),
                  0);
        const auto& call = io->only_call();
        EXPECT_EQ(call.code, 0x4D030u);
        EXPECT_TRUE(call.output_is_input);
        const Bytes& r = call.input;
        ASSERT_EQ(r.size(), 48u);
        EXPECT_EQ(get_le<std::uint16_t>(r, 0), 48);
        // AtaFlags is the call's flag with the ready bit added: data-in 2 becomes 3, data-out 4
        // becomes 5, and no flag becomes 1.
        EXPECT_EQ(get_le<std::uint16_t>(r, 2), c.ata_flags);
        EXPECT_EQ(get_le<std::uint32_t>(r, 8), c.size / 512 * 512);
        EXPECT_EQ(get_le<std::uint32_t>(r, 12), 16u);
        // A buffer under one sector moves nothing, so the record carries no data pointer.
        EXPECT_EQ(get_le<std::uint64_t>(r, 24),
                  c.size >= 512 ? reinterpret_cast<std::uintptr_t>(buf.data()) : 0u);
        EXPECT_EQ(current(r), from_hex(c.cur));
        EXPECT_EQ(previous(r), from_hex(c.prev));
    }
}

TEST_F(WinAtaTransportTest, StatusRulesAndTheRegistersReadBack) {
    struct Case {
        const char* status_byte;
        int result;
    };
    // Status 0x50 gives 0 and 0x51 gives -2. 0x58, 0x41, 0xd0 and 0x00 all give -1.
    for (const Case c : {Case{"50", 0}, Case{"51", -2}, Case{"58", -1}, Case{"41", -1},
                         Case{"d0", -1}, Case{"00", -1}}) {
        SCOPED_TRACE(c.status_byte);
        // The current task file returns error 04, count 02, LBA 0a 0b 0c, device e0 and the status
        // under test.
        drive_answers(*io, (std::string("04020a0b0ce0") + c.status_byte + "00").c_str(),
                      "0103a1b2c3000000", 0);
        ATA_TASKFILE tf{};
        EXPECT_EQ(ata.pass_through(kAtaHandle, 0xFF, 0x2A00, 0xE0, 0, {}, 0x18, &tf, 16), c.result);
        // Each 16-bit field joins the previous high byte to the current low byte. Error 04 with 01
        // gives 0x0104, and count 02 with 03 gives 0x0302.
        EXPECT_EQ(tf.feature, 0x0104);
        EXPECT_EQ(tf.scnt, 0x0302);
        // The status byte read back goes into the command field.
        EXPECT_EQ(tf.command, from_hex(c.status_byte)[0]);
        EXPECT_EQ(tf.device, 0xE0);
        EXPECT_EQ(tf.lbal, 0x0A);
        EXPECT_EQ(tf.lbam, 0x0B);
        EXPECT_EQ(tf.lbah, 0x0C);
        EXPECT_EQ(tf.prelbal, 0xA1);
        EXPECT_EQ(tf.prelbam, 0xB2);
        EXPECT_EQ(tf.prelbah, 0xC3);
    }
}

TEST_F(WinAtaTransportTest, AShortDataInFailsAndAFailedControlTouchesNothing) {
    Bytes buf(4096);
    // Only 2048 of 4096 bytes arrived, so a data-in call fails even with status 0x50.
    drive_answers(*io, "0000000000e05000", "0000000000000000", 2048);
    EXPECT_EQ(ata.pass_through(kAtaHandle, 0xFF, 0x2801, 0xE0, 0, buf, 0x1A, nullptr, 16), -1);
    drive_answers(*io, "0000000000e05000", "0000000000000000", 4096);
    EXPECT_EQ(ata.pass_through(kAtaHandle, 0xFF, 0x2801, 0xE0, 0, buf, 0x1A, nullptr, 16), 0);

    io->results.push_back(1117);
    ATA_TASKFILE tf{};
    tf.lbal = 7;
    // The platform error is returned unchanged and the task file keeps its 7.
    EXPECT_EQ(ata.pass_through(kAtaHandle, 0xEC, 0, 0, 0, Buf(buf).first(512), 2, &tf, 16), 1117);
    EXPECT_EQ(tf.lbal, 7);

    io->calls.clear();
    Bytes big(256 * 512);
    // 256 sectors without the 48-bit flag are refused with 87 before any ioctl.
    EXPECT_EQ(ata.pass_through(kAtaHandle, 0x30, 0, 0xE0, 0, big, ATA_FLAGS_DATA_OUT, nullptr, 16),
              87);
    EXPECT_TRUE(io->calls.empty());
}

}  // namespace
}  // namespace ssd::windows
