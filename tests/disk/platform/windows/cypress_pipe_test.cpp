// The USB pipe over the CyUSB driver's controls: the records it builds byte for byte, the
// transfer-size rule, and a bulk transfer that does not finish in time.
#include "disk/platform/windows/cypress_pipe.hpp"

#include <gtest/gtest.h>

#include "disk/disk_driver.hpp"
#include "disk/platform/windows/windows_platform.hpp"
#include "tests/disk/platform/windows/recording_io.hpp"
#include "tests/support/bytes.hpp"

namespace ssd::windows {
namespace {

using ssd::test::from_hex;
using test::RecordingIo;

constexpr std::uint32_t GET_SIZE = 0x220034, SET_SIZE = 0x220038, ABORT = 0x220044, BULK = 0x22004B,
                        EP0 = 0x220020;

class WinUsbPipeTest : public ::testing::Test {
  protected:
    std::shared_ptr<RecordingIo> io = std::make_shared<RecordingIo>();
    WinUsbPipe pipe{io};
};

TEST_F(WinUsbPipeTest, ABulkTransferRaisesASmallTransferSizeThenGoesOverlapped) {
    // The driver reports 64 bytes for the endpoint: the pipe raises it to the buffer's size.
    io->answers.push_back({1, {0x40, 0, 0, 0}});
    Bytes data(4096, 0xAB);
    const BulkOutcome out = pipe.bulk(5, 0x02, data, 15000);
    EXPECT_EQ(out.error, 0);
    EXPECT_EQ(out.moved, 4096u);
    ASSERT_EQ(io->calls.size(), 3u);
    EXPECT_EQ(io->calls[0].code, GET_SIZE);
    EXPECT_EQ(io->calls[0].input, from_hex("0200000000"));
    EXPECT_TRUE(io->calls[0].output_is_input);
    EXPECT_EQ(io->calls[1].code, SET_SIZE);
    EXPECT_EQ(io->calls[1].input, from_hex("0200100000"));
    EXPECT_EQ(io->calls[2].code, BULK);
    // The header names the endpoint and nothing else; the whole buffer is the output.
    Bytes header(38, 0);
    header[13] = 0x02;
    EXPECT_EQ(io->calls[2].input, header);
    EXPECT_EQ(io->calls[2].output_size, 4096u);
    EXPECT_EQ(io->waits_ms, std::vector<unsigned>{15000});

    // Large enough already (or a failed query, which counts as 0 and so is raised): no set.
    io->calls.clear();
    io->answers.push_back({1, {0x00, 0x00, 0x01, 0}});
    EXPECT_EQ(pipe.bulk(5, 0x86, Buf(data).first(13), 15000).error, 0);
    EXPECT_EQ(io->calls.size(), 2u);
}

TEST_F(WinUsbPipeTest, ATransferThatDoesNotFinishIsAbortedAndCancelledBeforeItReturns) {
    io->stalled = true;
    Bytes data(512, 0);
    const BulkOutcome out = pipe.bulk(5, 0x86, data, 15000);
    EXPECT_EQ(out.error, BulkOutcome::TIMED_OUT);
    EXPECT_EQ(io->cancelled, 1);
    ASSERT_GE(io->calls.size(), 2u);
    EXPECT_EQ(io->calls.back().code, ABORT);
    EXPECT_EQ(io->calls.back().input, from_hex("86"));
}

TEST_F(WinUsbPipeTest, AFailedTransferIsThePlatformsError) {
    io->results = {0, 0, 1167};  // get size, set size, the transfer
    Bytes data(512, 0);
    EXPECT_EQ(pipe.bulk(5, 0x86, data, 15000).error, 1167);
}

TEST_F(WinUsbPipeTest, ControlTransfersCarryTheirDataBehindTheHeader) {
    // Host to device: the data byte follows the 38-byte header.
    UsbSetup out{0x40, 0xA0, 0xE600, 0, 1000};
    Bytes one{0x01};
    EXPECT_EQ(pipe.control(5, out, one), 0);
    const auto& c = io->only_call();
    EXPECT_EQ(c.code, EP0);
    EXPECT_TRUE(c.output_is_input);
    EXPECT_EQ(c.input, from_hex("40a000e6000001"
                                "00e8030000"
                                "0000"
                                "00000000"
                                "00000000"
                                "00000000"
                                "00000000"
                                "26000000"
                                "01000000"
                                "01"));

    // Device to host: the answer behind the header comes back to the caller.
    io->calls.clear();
    io->answers.push_back({38, {0x2A, 0x01}});
    UsbSetup in{0xC0, 0xAA, 2, 0, 1000};
    Bytes answer(2, 0);
    EXPECT_EQ(pipe.control(5, in, answer), 0);
    EXPECT_EQ(answer, (Bytes{0x2A, 0x01}));
    EXPECT_EQ(io->calls[0].input.size(), 40u);

    io->results = {31};
    EXPECT_EQ(pipe.control(5, in, answer), 31);
}

TEST_F(WinUsbPipeTest, TheDriverOpensACypressPathForOverlappedUseAndBindsTheBridge) {
    auto services = std::make_shared<test::FakeServices>();
    PlatformOverride use{make_modules(io, services)};
    const std::string name =
        "\\\\?\\USB#VID_04B4&PID_6830#5&1A#{ae18aa60-7f6a-11d4-97dd-00010229b959}";
    io->devices[name] = 9;
    DiskDriver driver(name);
    EXPECT_EQ(driver.bus_type, "CYPRESS");
    ASSERT_FALSE(io->opened.empty());
    EXPECT_TRUE(io->opened.back().second);
    // No WMI query and no storage control decide this bus.
    EXPECT_TRUE(services->queries.empty());
    EXPECT_TRUE(io->calls.empty());
}

}  // namespace
}  // namespace ssd::windows
