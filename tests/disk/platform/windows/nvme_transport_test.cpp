/*
 * Exercises WinNvmeTransport::pass_through by command number. Commands 2 and 6 become a protocol
 * property query, 255 a protocol command record, 17 a firmware download segment and 16 an
 * activation, while 0, 1, 4, 37 and 53 return 0 without any control. Each test scripts RecordingIo
 * and reads the recorded record back at fixed byte offsets with u32 and u64. It checks the fields,
 * the record size, when the caller's buffer is filled, and how control results and statuses become
 * the return value. printed collects the lines the transport reports, so message tests compare
 * them exactly.
 */
#include "disk/platform/windows/nvme_transport.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <numeric>

#include "tests/disk/platform/windows/recording_io.hpp"
#include "tests/support/bytes.hpp"

// Offsets below are the platform's record layouts written out as numbers, so that a wrong
// field in the record structs shows up here.
namespace ssd::windows {
namespace {

constexpr Handle kNvmeHandle = 7;
constexpr std::uint32_t NVME_QUERY_PROPERTY = 0x2D1400;
constexpr std::uint32_t PROTOCOL_COMMAND = 0x2DD3C0;
constexpr std::uint32_t FIRMWARE_DOWNLOAD = 0x2DDC04;
constexpr std::uint32_t FIRMWARE_ACTIVATE = 0x2DDC08;

// Little-endian words read from a recorded record at a byte offset.
std::uint32_t u32(const Bytes& b, std::size_t at) {
    return get_le<std::uint32_t>(b, at);
}
std::uint64_t u64(const Bytes& b, std::size_t at) {
    return get_le<std::uint64_t>(b, at);
}

using ssd::test::pattern;

class WinNvmeTransportTest : public ::testing::Test {
  protected:
    std::shared_ptr<test::RecordingIo> io = std::make_shared<test::RecordingIo>();
    std::vector<std::string> printed;
    // The transport's message callback appends each line to printed.
    WinNvmeTransport nvme{io, [this](std::string_view l) { printed.emplace_back(l); }};
};

TEST_F(WinNvmeTransportTest, CodesWithoutAStorageControlSucceedWithoutReachingTheDrive) {
    Bytes buf(512, 0xAA);
    // These codes return 0 with no control and leave the buffer as it was.
    for (int cmd : {0, 1, 4, 37, 53}) {
        EXPECT_EQ(nvme.pass_through(kNvmeHandle, cmd, 0x1234, 99, buf, 4), 0) << cmd;
    }
    EXPECT_TRUE(io->calls.empty());
    EXPECT_EQ(buf, Bytes(512, 0xAA));
}

// ---- identify and health log: one protocol-specific property query ----

struct QueryCase {
    // cmd and flag go to pass_through; the rest are the expected property id, data type, request
    // value and sub-value words.
    int cmd, flag;
    std::uint32_t property, data_type, value, sub_value;
};

class ProtocolQuery : public WinNvmeTransportTest,
                      public ::testing::WithParamInterface<QueryCase> {};

TEST_P(ProtocolQuery, RecordAndAnswer) {
    const auto c = GetParam();
    const Bytes answer = pattern(4096, 3);
    // The answer lands at offset 48: the protocol-specific data starts at 8 and its data-offset
    // word says 40, so 8 + 40 = 48, and with 4096 data bytes the record is 4144.
    io->answers.push_back({48, answer});
    Bytes buf(4096, 0);
    // The feature and LBA arguments leave no trace in this record.
    ASSERT_EQ(nvme.pass_through(kNvmeHandle, c.cmd, 0x5A01, 0x1234, buf, c.flag), 0);

    const auto& call = io->only_call();
    EXPECT_EQ(call.handle, kNvmeHandle);
    EXPECT_EQ(call.code, NVME_QUERY_PROPERTY);
    ASSERT_EQ(call.input.size(), 4144u);
    EXPECT_TRUE(call.output_is_input);
    EXPECT_EQ(u32(call.input, 0), c.property);
    EXPECT_EQ(u32(call.input, 4), 0u);  // standard query
    EXPECT_EQ(u32(call.input, 8), 3u);  // NVMe
    EXPECT_EQ(u32(call.input, 12), c.data_type);
    EXPECT_EQ(u32(call.input, 16), c.value);
    EXPECT_EQ(u32(call.input, 20), c.sub_value);
    EXPECT_EQ(u32(call.input, 24), 40u);    // data right after the protocol-specific data
    EXPECT_EQ(u32(call.input, 28), 4096u);  // data length
    // The caller's buffer is not sent: everything from offset 32 through the data area goes out as
    // zero.
    EXPECT_TRUE(std::all_of(call.input.begin() + 32, call.input.end(),
                            [](std::uint8_t b) { return b == 0; }));
    // The data area of the answered record is copied back into the caller's buffer.
    EXPECT_EQ(buf, answer);
}

// Only flag 8 picks the namespace form; flags 2, 10 and 0 all give the controller form.
INSTANTIATE_TEST_SUITE_P(WinNvme, ProtocolQuery,
                         ::testing::Values(QueryCase{2, 2, 50, 2, 2, 0},  // health log, log page 2
                                           QueryCase{6, 8, 49, 1, 0, 1},  // namespace 1 (CNS 0)
                                           QueryCase{6, 2, 49, 1, 1, 0},  // controller (CNS 1)
                                           QueryCase{6, 10, 49, 1, 1,
                                                     0},  // equality: 10 is not the namespace
                                           QueryCase{6, 0, 49, 1, 1, 0}));

TEST_F(WinNvmeTransportTest, IdentifyOfAnyOtherSizeIsRefusedSilently) {
    // Identify takes exactly 4096 bytes; any other size returns -1 with no control and no message.
    for (std::size_t n : {0u, 512u, 4095u, 4097u}) {
        Bytes buf(n, 0);
        EXPECT_EQ(nvme.pass_through(kNvmeHandle, 6, 0, 0, buf, 2), -1) << n;
    }
    EXPECT_TRUE(io->calls.empty());
    EXPECT_TRUE(printed.empty());
}

TEST_F(WinNvmeTransportTest, HealthLogSmallerThanTheLogIsRefusedRatherThanOverrun) {
    Bytes small(512, 0x11);
    // A buffer smaller than the log, an empty one included, returns -1 before any control and is
    // not written.
    EXPECT_EQ(nvme.pass_through(kNvmeHandle, 2, 0, 0, small, 2), -1);
    EXPECT_EQ(nvme.pass_through(kNvmeHandle, 2, 0, 0, {}, 2), -1);
    EXPECT_TRUE(io->calls.empty());
    EXPECT_EQ(small, Bytes(512, 0x11));
}

TEST_F(WinNvmeTransportTest, FailedQueryReturnsTheErrorAndLeavesTheBuffer) {
    io->results = {1117};
    io->answers.push_back({48, pattern(4096, 9)});  // whatever the platform left behind
    Bytes buf(4096, 0x5C);
    // The control's error comes back unchanged, and the data the platform left in the record is
    // not copied out.
    EXPECT_EQ(nvme.pass_through(kNvmeHandle, 6, 0, 0, buf, 2), 1117);
    EXPECT_EQ(buf, Bytes(4096, 0x5C));
}

// ---- vendor commands: one protocol command ----

TEST_F(WinNvmeTransportTest, VendorControlWithoutBufferIsTheBareRecord) {
    // Flag 0 and an empty buffer give the 208-byte record alone: an 80-byte header, a 64-byte
    // command at 80 and 64 bytes of error info at 144 (80 + 64), ending at 208.
    ASSERT_EQ(nvme.pass_through(kNvmeHandle, 255, 0, 0, {}, 0), 0);
    const auto& call = io->only_call();
    EXPECT_EQ(call.code, PROTOCOL_COMMAND);
    ASSERT_EQ(call.input.size(), 208u);
    EXPECT_TRUE(call.output_is_input);
    const Bytes& r = call.input;
    // Header.
    EXPECT_EQ(u32(r, 0), 1u);            // structure version
    EXPECT_EQ(u32(r, 4), 84u);           // length
    EXPECT_EQ(u32(r, 8), 3u);            // NVMe
    EXPECT_EQ(u32(r, 12), 0x80000000u);  // adapter request
    EXPECT_EQ(u32(r, 16), 0u);           // return status
    EXPECT_EQ(u32(r, 20), 0u);           // error code
    EXPECT_EQ(u32(r, 24), 64u);          // command length
    EXPECT_EQ(u32(r, 28), 64u);          // error-info length
    EXPECT_EQ(u32(r, 32), 0u);           // to device
    EXPECT_EQ(u32(r, 36), 0u);           // from device
    EXPECT_EQ(u32(r, 40), 10u);          // seconds
    EXPECT_EQ(u32(r, 44), 144u);         // error-info offset
    EXPECT_EQ(u32(r, 48), 0u);
    EXPECT_EQ(u32(r, 52), 0u);
    EXPECT_EQ(u32(r, 56), 1u);  // NVMe admin command
    for (std::size_t at = 60; at < 80; at += 4)
        EXPECT_EQ(u32(r, at), 0u) << at;
    // Command: opcode 0xF0 alone in CDW0, everything else 0.
    EXPECT_EQ(u32(r, 80), 0xF0u);
    for (std::size_t at = 84; at < 208; at += 4)
        EXPECT_EQ(u32(r, at), 0u) << at;
}

// flag goes to pass_through; the rest are the expected opcode and the offsets of the header words
// that must carry the length and the data offset.
struct DirectionCase {
    int flag;
    std::uint32_t opcode;
    std::size_t to_length_at, to_offset_at;  // the header words that carry the transfer
};

class VendorDirection : public WinNvmeTransportTest,
                        public ::testing::WithParamInterface<DirectionCase> {};

TEST_P(VendorDirection, OpcodeAndTransferWords) {
    const auto c = GetParam();
    Bytes buf = pattern(4096, 1);
    ASSERT_EQ(nvme.pass_through(kNvmeHandle, 255, 0x0701, 0, buf, c.flag), 0);
    const Bytes& r = io->only_call().input;
    ASSERT_EQ(r.size(), 208u + 4096u);
    EXPECT_EQ(u32(r, 80), c.opcode);
    // CDW10 sits at 80 + 40 and holds the length in dwords: 4096 / 4 = 1024.
    EXPECT_EQ(u32(r, 120), 1024u);  // CDW10: dwords
    EXPECT_EQ(u32(r, c.to_length_at), 4096u);
    // The data offset is 208, the record's own size, because the buffer follows the record.
    EXPECT_EQ(u32(r, c.to_offset_at), 208u);
    // The other direction's words stay 0.
    const std::size_t other_length = c.to_length_at == 32 ? 36 : 32;
    EXPECT_EQ(u32(r, other_length), 0u);
    EXPECT_EQ(u32(r, other_length + 16), 0u);
    // The buffer travels behind the record whatever the direction.
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), r.begin() + 208));
}

// Flag 6 holds both the 2 and 4 bits yet gets 0xF2 and the read words, so the read direction is
// checked first; flag 4 alone gives 0xF1 and the write words.
INSTANTIATE_TEST_SUITE_P(WinNvme, VendorDirection,
                         ::testing::Values(DirectionCase{2, 0xF2, 36, 52},
                                           DirectionCase{6, 0xF2, 36, 52},  // data-in first
                                           DirectionCase{4, 0xF1, 32, 48}));

TEST_F(WinNvmeTransportTest, VendorFeatureAndLbaFillCdw12AndCdw13) {
    ASSERT_EQ(nvme.pass_through(kNvmeHandle, 255, 0x5A01, 0x123456789ABCull, {}, 0), 0);
    const Bytes& r = io->only_call().input;
    EXPECT_EQ(u32(r, 80 + 44), 0u);  // CDW11
    // CDW12 holds the feature in its high 16 bits and bits 32 to 47 of the LBA in its low 16, so
    // 0x5A01 and 0x1234 give 0x5A011234. CDW13 holds the LBA's low 32 bits, 0x56789ABC, and CDW11,
    // CDW14 and CDW15 stay 0.
    EXPECT_EQ(u32(r, 80 + 48), 0x5A011234u);
    EXPECT_EQ(u32(r, 80 + 52), 0x56789ABCu);
    EXPECT_EQ(u32(r, 80 + 56), 0u);
    EXPECT_EQ(u32(r, 80 + 60), 0u);
}

TEST_F(WinNvmeTransportTest, VendorOddSizeGivesWholeDwordsAndTheFullLength) {
    // With 4098 bytes, CDW10 gets 4098 / 4 = 1024, dropping the remainder, while the length word
    // and the record carry all 4098 bytes.
    Bytes buf(4098, 0);
    ASSERT_EQ(nvme.pass_through(kNvmeHandle, 255, 0, 0, buf, 2), 0);
    const Bytes& r = io->only_call().input;
    EXPECT_EQ(r.size(), 208u + 4098u);
    EXPECT_EQ(u32(r, 120), 1024u);
    EXPECT_EQ(u32(r, 36), 4098u);
}

TEST_F(WinNvmeTransportTest, VendorReadCopiesTheAnswerBackOnlyOnSuccess) {
    const Bytes answer = pattern(512, 40);
    // The answer is placed at 208, where the data follows the record, and reaches the caller only
    // when the control succeeds.
    io->answers.push_back({208, answer});
    Bytes buf(512, 0);
    ASSERT_EQ(nvme.pass_through(kNvmeHandle, 255, 0, 0, buf, 2), 0);
    EXPECT_EQ(buf, answer);

    io->answers.push_back({208, pattern(512, 99)});
    io->results = {121};
    // A failed read returns the control's result and leaves the earlier answer in buf.
    EXPECT_EQ(nvme.pass_through(kNvmeHandle, 255, 0, 0, buf, 2), 121);
    EXPECT_EQ(buf, answer);

    // A write never copies back, even when the platform changed the request.
    Bytes out(512, 0x33);
    io->answers.push_back({208, pattern(512, 5)});
    // Flag 4 is a write: the buffer is sent but never refreshed from the record.
    ASSERT_EQ(nvme.pass_through(kNvmeHandle, 255, 0, 0, out, 4), 0);
    EXPECT_EQ(out, Bytes(512, 0x33));
}

TEST_F(WinNvmeTransportTest, ProtocolErrorStatusIsMinusOneAndKeepsTheData) {
    const Bytes answer = pattern(512, 17);
    io->answers.push_back({0, {}});
    // The record is both input and output, so the status word written at 16 is what the transport
    // reads back, along with the data placed after the 208-byte record.
    io->on_ioctl = [&](const test::IoctlCall&, std::optional<Buf> out) {
        put_le<std::uint32_t>(*out, 16, 0x0102);  // low byte 2: protocol error
        std::copy(answer.begin(), answer.end(), out->begin() + 208);
    };
    Bytes buf(512, 0);
    EXPECT_EQ(nvme.pass_through(kNvmeHandle, 255, 0, 0, buf, 2), -1);
    EXPECT_EQ(buf, answer);

    // Also when the control itself failed; another status leaves the control's result.
    io->results = {31};
    // The queued 31 is the control's result, yet low status byte 2 still wins with -1.
    EXPECT_EQ(nvme.pass_through(kNvmeHandle, 255, 0, 0, buf, 2), -1);
    // Low status byte 3 is not the protocol error; with no result queued, the control returns 0
    // and that is what comes back.
    io->on_ioctl = [](const test::IoctlCall&, std::optional<Buf> out) {
        put_le<std::uint32_t>(*out, 16, 0x0203);
    };
    EXPECT_EQ(nvme.pass_through(kNvmeHandle, 255, 0, 0, buf, 2), 0);
}

// ---- firmware ----

struct SegmentCase {
    // feature and lba go to pass_through; flags and offset are the words expected in the segment
    // record.
    int feature;
    std::uint64_t lba;
    std::uint32_t flags;
    std::uint64_t offset;
};

class DownloadSegment : public WinNvmeTransportTest,
                        public ::testing::WithParamInterface<SegmentCase> {};

TEST_P(DownloadSegment, Record) {
    const auto c = GetParam();
    const Bytes image = pattern(4096, 77);
    Bytes buf = image;
    ASSERT_EQ(nvme.pass_through(kNvmeHandle, 17, c.feature, c.lba, buf, 0), 0);
    const auto& call = io->only_call();
    EXPECT_EQ(call.code, FIRMWARE_DOWNLOAD);
    // A download sends a record and asks for no output.
    EXPECT_FALSE(call.output_size.has_value());
    const Bytes& r = call.input;
    // 4136 bytes: a 32-byte header, the 4096-byte image at 32, and 8 zero bytes after it.
    ASSERT_EQ(r.size(), 4136u);
    EXPECT_EQ(u32(r, 0), 40u);    // version
    EXPECT_EQ(u32(r, 4), 4136u);  // size
    EXPECT_EQ(u32(r, 8), c.flags);
    EXPECT_EQ(r[12], 1);  // slot
    EXPECT_EQ(r[13] | r[14] | r[15], 0);
    EXPECT_EQ(u64(r, 16), c.offset);
    EXPECT_EQ(u64(r, 24), 4096u);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), r.begin() + 32));
    EXPECT_TRUE(std::all_of(r.begin() + 32 + 4096, r.end(), [](std::uint8_t b) { return b == 0; }));
    EXPECT_TRUE(printed.empty());
}

// Feature 10 yields flags 3 and feature 3 yields 1. In both non-zero cases the expected offset is
// lba / 64: 0x40000 / 64 = 4096 and 0x1230400 / 64 = 0x48C10.
INSTANTIATE_TEST_SUITE_P(WinNvme, DownloadSegment,
                         ::testing::Values(SegmentCase{3, 0, 1, 0},
                                           SegmentCase{10, 0, 3, 0},  // last segment
                                           SegmentCase{3, 0x40000, 1, 4096},
                                           SegmentCase{10, 0x1230400, 3, 0x48C10}));

TEST_F(WinNvmeTransportTest, DownloadSegmentOfAnotherSizeIsRefusedWithAMessage) {
    Bytes buf(4097, 0);
    // Any size but 4096, an empty buffer included, returns -1 before a control and prints the same
    // line each time.
    EXPECT_EQ(nvme.pass_through(kNvmeHandle, 17, 3, 0, buf, 0), -1);
    EXPECT_EQ(nvme.pass_through(kNvmeHandle, 17, 3, 0, {}, 0), -1);
    EXPECT_TRUE(io->calls.empty());
    EXPECT_EQ(printed, (std::vector<std::string>{"sizeof(buf) != 4096", "sizeof(buf) != 4096"}));
}

TEST_F(WinNvmeTransportTest, FailedDownloadSegmentSaysSoAndReturnsTheError) {
    io->results = {1450};
    Bytes buf(4096, 0);
    // A failed control's result is returned, and one line reports it.
    EXPECT_EQ(nvme.pass_through(kNvmeHandle, 17, 3, 0, buf, 0), 1450);
    EXPECT_EQ(printed, std::vector<std::string>{"download error!"});
}

TEST_F(WinNvmeTransportTest, ActivateRecordAndItsSuccessAnswers) {
    // The results are consumed in turn: 0 and 197127 both come back as 0, while 1 and 5 come back
    // unchanged.
    io->results = {0, 197127, 1, 5};
    for (int expected : {0, 0, 1, 5}) {
        EXPECT_EQ(nvme.pass_through(kNvmeHandle, 16, 10, 0x40000, {}, 4), expected);
    }
    ASSERT_EQ(io->calls.size(), 4u);
    const auto& call = io->calls[0];
    EXPECT_EQ(call.code, FIRMWARE_ACTIVATE);
    EXPECT_FALSE(call.output_size.has_value());
    // Activation sends a 16-byte record of two words of 16 followed by two words of 1; the feature
    // and LBA arguments do not show in it.
    EXPECT_EQ(call.input, (Bytes{16, 0, 0, 0, 16, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}));
}

TEST_F(WinNvmeTransportTest, PortNameIsNeverKnown) {
    // No name is found and no control is issued.
    EXPECT_EQ(nvme.get_port_name("\\\\.\\PHYSICALDRIVE1"), std::nullopt);
    EXPECT_TRUE(io->calls.empty());
}

}  // namespace
}  // namespace ssd::windows
