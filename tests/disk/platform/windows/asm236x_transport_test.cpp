/*
 * Checks a Windows bridge transport that wraps each numbered bridge command in a 96-byte
 * SCSI_PASS_THROUGH_DIRECT record and sends it through a recording I/O double. It also checks
 * device controls that open a drive by name. The tests read each record back at the offsets listed
 * below, and answer_into_data_buffer plays the platform by writing through the record's DataBuffer
 * pointer into the caller's memory. Unknown command numbers and undersized buffers throw before
 * any call. Controls open the device, send one record and close the handle, and reset and
 * power-down then wait on the overridden clock.
 */
#include "disk/platform/windows/asm236x_transport.hpp"
#include "disk/calls/errors.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "core/clock.hpp"
#include "tests/disk/platform/windows/recording_io.hpp"

// Record offsets are the platform's x64 SCSI_PASS_THROUGH_DIRECT layout written out as
// numbers: Length 0, ScsiStatus 2, PathId 3, TargetId 4, Lun 5, CdbLength 6,
// SenseInfoLength 7, DataIn 8, DataTransferLength 12, TimeOutValue 16, DataBuffer 24,
// SenseInfoOffset 32, Cdb 36; the 32-bit filler at 56, the sense area at 60, 96 in all.
namespace ssd::windows {
namespace {

constexpr Handle kBridgeHandle = 9;
// Held as a number rather than the tool's named constant, so a wrong constant in the transport
// shows here.
constexpr std::uint32_t SCSI_PASS_THROUGH_DIRECT_CODE = 0x4D014;

using Cdb = std::array<std::uint8_t, 16>;

// The CDB field is 16 bytes from offset 36, whatever CdbLength says.
Cdb cdb_of(const Bytes& record) {
    Cdb c{};
    std::copy(record.begin() + 36, record.begin() + 52, c.begin());
    return c;
}

// DataTransferLength, little-endian at offset 12.
std::uint32_t transfer_of(const Bytes& r) {
    return get_le<std::uint32_t>(r, 12);
}

// Writes `bytes` where the record's DataBuffer points, as the platform does, never past the
// transfer length.
void answer_into_data_buffer(test::RecordingIo& io, Bytes bytes) {
    // Reads the pointer and length from the record the transport built, then writes straight into
    // the caller's memory, as the direct pass-through does.
    io.on_ioctl = [bytes](const test::IoctlCall& call, std::optional<Buf>) {
        const auto address = get_le<std::uint64_t>(call.input, 24);
        const auto length = get_le<std::uint32_t>(call.input, 12);
        ASSERT_NE(address, 0u);
        ASSERT_LE(bytes.size(), length);
        std::copy(bytes.begin(), bytes.end(), reinterpret_cast<std::uint8_t*>(address));
    };
}

class WinAsm236xTransportTest : public ::testing::Test {
  protected:
    std::shared_ptr<test::RecordingIo> io = std::make_shared<test::RecordingIo>();
    WinAsm236xTransport bridge{io};
};

TEST_F(WinAsm236xTransportTest, CommonHeaderAndDataInTheCallersBuffer) {
    Bytes answer(4096);
    for (std::size_t i = 0; i < answer.size(); ++i)
        answer[i] = static_cast<std::uint8_t>(i);
    answer_into_data_buffer(*io, answer);
    Bytes buf(4096, 0);
    ASSERT_EQ(bridge.pass_through(kBridgeHandle, 6, 0, 0, buf, 8), 0);

    const auto& call = io->only_call();
    EXPECT_EQ(call.handle, kBridgeHandle);
    EXPECT_EQ(call.code, SCSI_PASS_THROUGH_DIRECT_CODE);
    // Record and answer share one buffer, so status and sense are written back in place.
    EXPECT_TRUE(call.output_is_input);
    const Bytes& r = call.input;
    ASSERT_EQ(r.size(), 96u);
    EXPECT_EQ(get_le<std::uint16_t>(r, 0), 56u);  // Length: the header alone
    EXPECT_EQ(r[2], 0);                           // ScsiStatus
    EXPECT_EQ(r[3], 0);                           // PathId
    EXPECT_EQ(r[4], 1);                           // TargetId
    EXPECT_EQ(r[5], 0);                           // Lun
    EXPECT_EQ(r[6], 16);                          // CdbLength
    EXPECT_EQ(r[7], 32);                          // SenseInfoLength
    EXPECT_EQ(r[8], 1);                           // DataIn: the namespace identify reads
    EXPECT_EQ(transfer_of(r), 4096u);
    EXPECT_EQ(get_le<std::uint32_t>(r, 16), 16u);  // seconds
    // DataBuffer holds the caller's buffer's address, so the answer lands in buf itself with no
    // copy.
    EXPECT_EQ(get_le<std::uint64_t>(r, 24), reinterpret_cast<std::uintptr_t>(buf.data()));
    EXPECT_EQ(get_le<std::uint32_t>(r, 32), 60u);  // sense area behind the filler
    EXPECT_EQ(cdb_of(r), (Cdb{0xE6, 0x06, 0x01, 0}));
    // Everything past the CDB is zero: the 4 bytes after it, the filler and the 32-byte sense
    // area.
    EXPECT_TRUE(std::all_of(r.begin() + 52, r.end(), [](std::uint8_t b) { return b == 0; }));
    EXPECT_EQ(buf, answer);
}

// One expected record: the command and feature passed, the buffer size and flag, and the DataIn,
// CdbLength, CDB and transfer length the record must hold.
struct RecordCase {
    const char* what;
    int cmd, feature;
    std::size_t size;
    int flag;
    std::uint8_t data_in;
    std::uint8_t cdb_length;
    Cdb cdb;
    std::uint32_t transfer;
};

// Lets gtest print a case by its description instead of raw bytes.
void PrintTo(const RecordCase& c, std::ostream* os) {
    *os << c.what;
}

class BridgeRecord : public WinAsm236xTransportTest,
                     public ::testing::WithParamInterface<RecordCase> {};

TEST_P(BridgeRecord, CdbDirectionAndLength) {
    const auto& c = GetParam();
    Bytes buf(c.size, 0);
    // Every case passes an all-ones LBA. "health log ignores lba" shows that the value does not
    // appear in its CDB.
    ASSERT_EQ(bridge.pass_through(kBridgeHandle, c.cmd, c.feature, 0xFFFFFFFFFFFFull, buf, c.flag),
              0);
    const Bytes& r = io->only_call().input;
    EXPECT_EQ(r[8], c.data_in);
    EXPECT_EQ(r[6], c.cdb_length);
    EXPECT_EQ(cdb_of(r), c.cdb);
    EXPECT_EQ(transfer_of(r), c.transfer);
    // With an empty buffer the record carries a null DataBuffer.
    EXPECT_EQ(get_le<std::uint64_t>(r, 24),
              c.size ? reinterpret_cast<std::uintptr_t>(buf.data()) : 0u);
}

// In these cases a 4096-byte transfer appears big-endian in CDB bytes 10 to 13 as 00 00 10 00, 64
// bytes as 0x40 and 16 as 0x10. DataIn is 1 for reads, 0 for writes and 2 for no data. Command 18
// is a 6-byte INQUIRY with allocation length 0x26, which is 38 bytes.
INSTANTIATE_TEST_SUITE_P(
    WinAsm236x, BridgeRecord,
    ::testing::Values(
        RecordCase{"identify controller", 6, 0, 4096, 2, 1, 16, {0xE6, 0x06, 0, 0x01}, 4096},
        RecordCase{"health log ignores lba",
                   2,
                   0,
                   4096,
                   2,
                   1,
                   16,
                   {0xE6, 0x02, 0, 0x02, 0, 0, 0x03, 0xFF},
                   4096},
        RecordCase{"data out",
                   129,
                   0xF1,
                   4096,
                   4,
                   0,
                   16,
                   {0xEA, 0x5A, 0x81, 0, 2, 0, 0, 0, 0, 0, 0x00, 0x00, 0x10, 0x00},
                   4096},
        RecordCase{"data in",
                   129,
                   0xF2,
                   4096,
                   2,
                   1,
                   16,
                   {0xEB, 0x5A, 0x81, 0, 1, 0, 0, 0, 0, 0, 0x00, 0x00, 0x10, 0x00},
                   4096},
        RecordCase{"no data", 129, 0xF0, 0, 0, 2, 16, {0xEB, 0x5A, 0x81}, 0},
        RecordCase{"send command",
                   128,
                   0xF2,
                   64,
                   4,
                   0,
                   16,
                   {0xEA, 0x5A, 0x80, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0x40},
                   64},
        RecordCase{"completion",
                   130,
                   0xF1,
                   16,
                   2,
                   1,
                   16,
                   {0xEB, 0x5A, 0x82, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0x10},
                   16},
        RecordCase{"reset without buffer", 1, 0, 0, 4, 0, 16, {0xEA, 0x5A, 0x01}, 0},
        RecordCase{"inquiry", 18, 0, 38, 2, 1, 6, {0x12, 0, 0, 0, 0x26}, 38}));

TEST_F(WinAsm236xTransportTest, PlatformErrorIsReturnedAsIs) {
    // The first ioctl fails with 31, and pass_through hands it back unchanged.
    io->results = {31};
    Bytes buf(16, 0);
    EXPECT_EQ(bridge.pass_through(kBridgeHandle, 130, 0xF0, 0, buf, 2), 31);
}

TEST_F(WinAsm236xTransportTest, UnknownCodeIsRefusedWithoutSending) {
    Bytes buf(4096, 0);
    // Commands outside the known set throw report_tool_error before anything is sent.
    for (int cmd : {3, 17, 255}) {
        EXPECT_THROW(bridge.pass_through(kBridgeHandle, cmd, 0xF0, 0, buf, 2), report_tool_error)
            << cmd;
    }
    EXPECT_TRUE(io->calls.empty());
}

TEST_F(WinAsm236xTransportTest, BufferSmallerThanTheTransferIsRefusedWithoutSending) {
    Bytes small(512, 0);
    Bytes fifteen(15, 0);
    // Each command has a fixed transfer size that the buffer must cover: 4096 for 6 and for 2, 16
    // for 130, and 64 for 128. So 512, empty, 15 and 63 bytes are all refused.
    EXPECT_THROW(bridge.pass_through(kBridgeHandle, 6, 0, 0, small, 2), report_tool_error);
    EXPECT_THROW(bridge.pass_through(kBridgeHandle, 2, 0, 0, {}, 2), report_tool_error);
    EXPECT_THROW(bridge.pass_through(kBridgeHandle, 130, 0xF2, 0, fifteen, 2), report_tool_error);
    EXPECT_THROW(bridge.pass_through(kBridgeHandle, 128, 0xF2, 0, Buf(small).first(63), 4),
                 report_tool_error);
    EXPECT_TRUE(io->calls.empty());
}

// ---- device controls, addressed by name ----

class WinAsm236xControlsTest : public ::testing::Test {
  protected:
    std::shared_ptr<test::RecordingIo> io = std::make_shared<test::RecordingIo>();
    WinAsm236xControls controls{io};
    // The instant clock records each wait instead of sleeping, so the tests can check the 4-second
    // waits without delay.
    InstantClock instant;
    ClockOverride use_clock{instant};
    const std::string name = "\\\\.\\PHYSICALDRIVE2";

    // Only this name opens, as handle 12; any other name fails to open.
    void SetUp() override { io->devices[name] = 12; }
};

TEST_F(WinAsm236xControlsTest, ResetAndPowerDownSendTheirBlockThenWaitFourSeconds) {
    EXPECT_EQ(controls.reset(name), 0);
    EXPECT_EQ(controls.power_down(name), 0);
    ASSERT_EQ(io->calls.size(), 2u);
    for (const auto& call : io->calls) {
        EXPECT_EQ(call.handle, 12);
        EXPECT_EQ(call.input[8], 0);  // data out
        EXPECT_EQ(transfer_of(call.input), 0u);
        EXPECT_EQ(get_le<std::uint64_t>(call.input, 24), 0u);
    }
    EXPECT_EQ(cdb_of(io->calls[0].input), (Cdb{0xEA, 0x5A, 0x01, 0}));
    EXPECT_EQ(cdb_of(io->calls[1].input), (Cdb{0xEA, 0x5A, 0x01, 0x01}));
    // Each control closes the handle it opened.
    EXPECT_EQ(io->closed, (std::vector<Handle>{12, 12}));
    EXPECT_EQ(instant.waits(), (std::vector<double>{4.0, 4.0}));
}

TEST_F(WinAsm236xControlsTest, ResetWaitsAlsoAfterAFailure) {
    io->results = {1167};
    // The failed control returns its error, and the handle is still closed.
    EXPECT_EQ(controls.reset(name), 1167);
    EXPECT_EQ(io->closed, std::vector<Handle>{12});
    // A device that cannot be opened: its error number, no control, still the wait.
    EXPECT_EQ(controls.power_down("\\\\.\\PHYSICALDRIVE9"), 2);
    EXPECT_EQ(io->calls.size(), 1u);
    // Both controls waited 4 seconds, even though neither succeeded.
    EXPECT_EQ(instant.waits(), (std::vector<double>{4.0, 4.0}));
}

// The status read moves 4096 bytes in, and a drive counts as connected only when byte 48 of them
// is 1.
TEST_F(WinAsm236xControlsTest, DiskConnectedReadsByte48OfTheStatus) {
    Bytes status(4096, 0);
    status[48] = 1;
    answer_into_data_buffer(*io, status);
    EXPECT_TRUE(controls.is_disk_connected(name));
    const Bytes& r = io->only_call().input;
    EXPECT_EQ(cdb_of(r), (Cdb{0xEB, 0x5A, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x40}));
    EXPECT_EQ(r[6], 16);
    EXPECT_EQ(r[8], 1);
    EXPECT_EQ(transfer_of(r), 4096u);
    EXPECT_EQ(io->closed, std::vector<Handle>{12});

    status[48] = 2;  // only 1 means a drive
    answer_into_data_buffer(*io, status);
    EXPECT_FALSE(controls.is_disk_connected(name));

    status[48] = 1;  // a failed control, whatever the data
    answer_into_data_buffer(*io, status);
    io->results = {31};
    EXPECT_FALSE(controls.is_disk_connected(name));

    // A name that does not open gives false, and no path of is_disk_connected waits.
    EXPECT_FALSE(controls.is_disk_connected("\\\\.\\PHYSICALDRIVE9"));
    EXPECT_TRUE(instant.waits().empty());
}

// Both answers come from the name string alone, and no device is opened.
TEST_F(WinAsm236xControlsTest, UidAndDiskNameComeFromTheName) {
    EXPECT_EQ(controls.get_uid("USBSTOR\\DISK&VEN_ASMT&PROD_ORVAN37\\1"), "37");
    EXPECT_EQ(controls.get_uid(name), std::nullopt);
    EXPECT_EQ(controls.get_disk_name(name), name);
    EXPECT_TRUE(io->calls.empty());
    EXPECT_TRUE(io->opened.empty());
}

}  // namespace
}  // namespace ssd::windows
