// The Cypress bridge transport, written once over the USB pipe: the wrappers and command
// blocks it sends, the order of its exchanges, what it makes of the bridge's status wrappers
// and registers, its pauses, and a bulk transfer that never finishes.
#include "disk/platform/cypress_transport.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <vector>

#include "core/clock.hpp"
#include "disk/calls/call_records.hpp"
#include "tests/support/bytes.hpp"

namespace ssd {
namespace {

using namespace disk_cmd;
using test::from_hex;

// One recorded pipe operation. endpoint is set for bulk and abort steps, setup only for control
// steps.
struct Step {
    enum Kind { bulk, control, abort } kind;
    std::uint8_t endpoint = 0;
    Bytes sent;  // bulk out and control out: what the host sent
    // For a bulk in, this is the buffer the host offered, not the number of bytes the script
    // returned.
    std::size_t size = 0;
    UsbSetup setup;
};

// A bridge scripted per bulk-in transfer: each answer is the bytes the bridge gives, or a
// time-out, or a platform error. Bulk outs are recorded and succeed unless scripted otherwise.
class ScriptedPipe : public UsbPipe {
  public:
    // One scripted bulk-in answer: a nonzero error is returned as the platform error with no data
    // moved; otherwise the bytes are delivered.
    struct In {
        Bytes bytes;
        int error = 0;
    };
    // Consumed front first, one per bulk in. Running out adds a test failure and returns error 5,
    // so an extra read by the transport shows up.
    std::deque<In> ins;
    std::deque<int> out_errors;  // next bulk-out outcomes; 0 once empty
    // Consumed like out_errors; an empty queue means success.
    std::deque<int> control_errors;
    // Each answer is copied into the host's control buffer, truncated to its size, before the
    // error is returned.
    std::deque<Bytes> control_answers;
    std::vector<Step> steps;
    std::vector<Handle> opened, closed;

    // Every open returns handle 7, and opened and closed count the opens and closes.
    Handle open(const std::string&) override {
        opened.push_back(7);
        return 7;
    }
    void close(Handle h) override { closed.push_back(h); }
    BulkOutcome bulk(Handle, std::uint8_t endpoint, Buf data, unsigned timeout_ms) override {
        timeouts.push_back(timeout_ms);
        Step s{Step::bulk, endpoint, {}, data.size(), {}};
        // Bit 0x80 of the endpoint marks a bulk in, so any endpoint without it is an out transfer
        // and its bytes are kept.
        if (!(endpoint & 0x80)) {
            s.sent.assign(data.begin(), data.end());
            steps.push_back(s);
            const int e = out_errors.empty() ? 0 : out_errors.front();
            if (!out_errors.empty()) out_errors.pop_front();
            // A failed out transfer reports zero bytes moved.
            return {e, e ? 0 : data.size()};
        }
        steps.push_back(s);
        if (ins.empty()) {
            ADD_FAILURE() << "unscripted bulk in";
            return {5, 0};
        }
        In in = ins.front();
        ins.pop_front();
        if (in.error) return {in.error, 0};
        // No more than the host buffer holds is copied. A shorter answer reports fewer bytes,
        // which is how a short data phase is scripted.
        const std::size_t n = std::min(in.bytes.size(), data.size());
        std::copy(in.bytes.begin(), in.bytes.begin() + static_cast<std::ptrdiff_t>(n),
                  data.begin());
        return {0, n};
    }
    int control(Handle, const UsbSetup& setup, Buf data) override {
        Step s{Step::control, 0, Bytes(data.begin(), data.end()), data.size(), setup};
        steps.push_back(s);
        if (!control_answers.empty()) {
            const Bytes a = control_answers.front();
            control_answers.pop_front();
            std::copy(a.begin(),
                      a.begin() + static_cast<std::ptrdiff_t>(std::min(a.size(), data.size())),
                      data.begin());
        }
        const int e = control_errors.empty() ? 0 : control_errors.front();
        if (!control_errors.empty()) control_errors.pop_front();
        return e;
    }
    void abort_pipe(Handle, std::uint8_t endpoint) override {
        steps.push_back({Step::abort, endpoint, {}, 0, {}});
    }
    // 22 is the value the transport returns for a buffer it refuses; a later test expects it.
    int invalid_parameter() const override { return 22; }

    // Each bulk transfer's timeout in milliseconds, in call order.
    std::vector<unsigned> timeouts;
};

// Builds a 13-byte status wrapper with the signature at byte 0 and the tag at byte 4, both
// little-endian, and the status at byte 12; bytes 8 to 11 stay zero. The defaults are the values
// the transport accepts, and the tag matches the ffffffff the transport puts in its own wrappers.
Bytes csw(std::uint8_t status, std::uint32_t signature = 0x53425355,
          std::uint32_t tag = 0xFFFFFFFF) {
    Bytes b(13, 0);
    put_le<std::uint32_t>(b, 0, signature);
    put_le<std::uint32_t>(b, 4, tag);
    b[12] = status;
    return b;
}

// The register block with the drive's status byte and LBA registers.
Bytes registers(std::uint8_t status) {
    // The assertions on the task file show the layout: the device byte 0xE0 at index 1, the
    // previous LBA bytes 0x11, 0x22, 0x33 at 4 to 6, the LBA bytes 0x44, 0x55, 0x66 at 8 to 10,
    // and the status last at index 11.
    return {0x50, 0xE0, 0x00, 0x00, 0x11, 0x22, 0x33, 0x01, 0x44, 0x55, 0x66, status};
}

class CypressTransportTest : public ::testing::Test {
  protected:
    InstantClock instant;
    ClockOverride use_clock{instant};
    // The transport is declared after the pipe and the clock override, so it is built on the
    // scripted pipe and its pauses go to the instant clock.
    std::shared_ptr<ScriptedPipe> pipe = std::make_shared<ScriptedPipe>();
    CypressTransport transport{pipe};

    // A command whose exchanges all go well, the drive ending with `status`.
    void script_good(std::optional<Bytes> data_in, std::uint8_t status = 0x50) {
        // The bulk-in answers come in the order the transport reads them: optional data, the
        // command's status wrapper, the register block, then the register read's status wrapper.
        if (data_in) pipe->ins.push_back({*data_in});
        pipe->ins.push_back({csw(0)});
        pipe->ins.push_back({registers(status)});
        pipe->ins.push_back({csw(0)});
    }
    // A command wrapper is 31 bytes, and the 16-byte command block starts at byte 15.
    Bytes command_block(std::size_t step) const {
        const Bytes& cbw = pipe->steps.at(step).sent;
        EXPECT_EQ(cbw.size(), 31u);
        return Bytes(cbw.begin() + 15, cbw.end());
    }
};

// An identify with a 512-byte read takes six steps. The wrapper goes out on 0x02, the data and the
// 13-byte status come in on 0x86, and a second wrapper reads the 12-byte register block and its
// status.
TEST_F(CypressTransportTest, IdentifyIsOneExchangeThenTheRegisterRead) {
    Bytes page(512, 0);
    page[0] = 0x40;
    page[511] = 0xA5;
    script_good(page);
    Bytes buf(512, 0);
    ATA_TASKFILE tf;
    // A nonzero feature shows that the register read overwrites the task file instead of keeping
    // what the caller set.
    tf.feature = 0x1234;
    EXPECT_EQ(transport.pass_through(3, 0xEC, 0, 0, 0, buf, ATA_FLAGS_DATA_IN, &tf, ATA_TIMEOUT_S),
              0);
    EXPECT_EQ(buf, page);

    ASSERT_EQ(pipe->steps.size(), 6u);
    // CBW: signature, tag, length 512, data in, LUN 0, block length 16, then the ATACB.
    EXPECT_EQ(pipe->steps[0].endpoint, 0x02);
    EXPECT_EQ(pipe->steps[0].sent, from_hex("55534243ffffffff00020000800010"
                                            "242438fe0000000100000000ec000000"));
    EXPECT_EQ(pipe->steps[1].endpoint, 0x86);
    EXPECT_EQ(pipe->steps[1].size, 512u);
    EXPECT_EQ(pipe->steps[2].endpoint, 0x86);
    EXPECT_EQ(pipe->steps[2].size, 13u);
    // The register read: no data, a 28-bit command's select.
    EXPECT_EQ(pipe->steps[3].sent, from_hex("55534243ffffffff00000000000010"
                                            "2425ff39000000000000000000000000"));
    EXPECT_EQ(pipe->steps[4].size, 12u);
    EXPECT_EQ(pipe->steps[5].size, 13u);
    // Every bulk transfer, the register read included, gets the timeout argument in milliseconds:
    // 15000 here, and 120000 for 120 seconds in a later test.
    EXPECT_EQ(pipe->timeouts, std::vector<unsigned>(6, 15000u));

    // The task file takes the device and LBA registers; the rest is cleared.
    EXPECT_EQ(tf.feature, 0);
    EXPECT_EQ(tf.device, 0xE0);
    EXPECT_EQ(tf.lbal, 0x44);
    EXPECT_EQ(tf.lbam, 0x55);
    EXPECT_EQ(tf.lbah, 0x66);
    EXPECT_EQ(tf.prelbal, 0x11);
    EXPECT_EQ(tf.prelbam, 0x22);
    EXPECT_EQ(tf.prelbah, 0x33);
    // The single 0.1-second wait is the pause after the command block, which 0xEC gets.
    EXPECT_EQ(instant.waits(), std::vector<double>{0.1});
}

// CBW bytes 8 to 12 hold the data length little-endian (4096 is 00100000, 512 is 00020000)
// followed by a flags byte, which is 0x80 only for data in. Byte 5 of the command block is 08 for
// 4096 bytes, 01 for 512 and 00 for none, one per 512-byte sector.
TEST_F(CypressTransportTest, FortyEightBitBlocksForEachDirection) {
    struct Case {
        const char* what;
        int flag;
        std::size_t size;
        const char* length_and_flags;
        const char* block;
    };
    const int dma48 = ATA_FLAGS_USE_DMA | ATA_FLAGS_48BIT_COMMAND;
    const Case cases[] = {
        {"vendor read", ATA_FLAGS_DATA_IN | dma48, 4096, "0010000080",
         "24288228000856bc349a1278ff01e000"},
        {"vendor write", ATA_FLAGS_DATA_OUT | dma48, 4096, "0010000000",
         "24288328000856bc349a1278ff01e000"},
        {"vendor control", dma48, 0, "0000000000", "24288328000056bc349a1278ff01e000"},
        {"PIO read", ATA_FLAGS_DATA_IN | ATA_FLAGS_48BIT_COMMAND, 512, "0002000080",
         "24288028000156bc349a1278ff01e000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clearing both queues restarts step indices at 0 for each case and drops any answer the
        // previous case left unread.
        pipe->steps.clear();
        pipe->ins.clear();
        if (c.flag & ATA_FLAGS_DATA_IN)
            script_good(Bytes(c.size, 0));
        else
            script_good(std::nullopt);
        Bytes buf(c.size, 0);
        EXPECT_EQ(transport.pass_through(3, 0xFF, 0x2801, 0xE0, 0x123456789ABC, buf, c.flag,
                                         nullptr, ATA_TIMEOUT_S),
                  0);
        const Bytes& cbw = pipe->steps.at(0).sent;
        EXPECT_EQ(Bytes(cbw.begin() + 8, cbw.begin() + 13), from_hex(c.length_and_flags));
        EXPECT_EQ(command_block(0), from_hex(c.block));
        const bool data = c.size != 0;
        // Six steps with a data phase, five without one.
        EXPECT_EQ(pipe->steps.size(), data ? 6u : 5u);
        // Write data goes out on endpoint 0x02 right after the command wrapper.
        if (c.flag & ATA_FLAGS_DATA_OUT) {
            EXPECT_EQ(pipe->steps.at(1).endpoint, 0x02);
        }
        // The register read after a 48-bit command selects the previous registers too.
        EXPECT_EQ(command_block(data ? 3 : 2), from_hex("2425ff39010000000000000000000000"));
    }
}

// Status 0x50 gives 0, 0x51 gives -2, 0x7F gives -3 and 0x80 gives -4; every other listed status,
// 0x00 included, gives -1.
TEST_F(CypressTransportTest, DriveStatusesMapToResults) {
    const std::pair<std::uint8_t, int> cases[] = {{0x50, 0},  {0x51, -2}, {0x7F, -3}, {0x80, -4},
                                                  {0x41, -1}, {0x00, -1}, {0xD0, -1}};
    for (const auto& [status, result] : cases) {
        SCOPED_TRACE(status);
        script_good(std::nullopt, status);
        Buf none;
        EXPECT_EQ(transport.pass_through(3, 0xE7, 0, 0xA0, 0, none, 0, nullptr, ATA_TIMEOUT_S),
                  result);
    }
}

// Each case fails with -1: a nonzero status, a wrong signature or tag, or a wrapper one byte
// short.
TEST_F(CypressTransportTest, AStatusWrapperThatIsNotGoodFailsWithoutARegisterRead) {
    const std::pair<const char*, Bytes> cases[] = {
        {"failed status", csw(1)},
        {"phase error", csw(2)},
        {"bad signature", csw(0, 0x43425355)},
        {"bad tag", csw(0, 0x53425355, 0x12345678)},
        {"short", Bytes(12, 0)},
    };
    for (const auto& [what, wrapper] : cases) {
        SCOPED_TRACE(what);
        pipe->steps.clear();
        pipe->ins = {{wrapper}};
        Buf none;
        EXPECT_EQ(transport.pass_through(3, 0xE7, 0, 0xA0, 0, none, 0, nullptr, ATA_TIMEOUT_S), -1);
        // Exactly one wrapper was read and the queue is empty, so the transport did not go on to
        // the register read.
        EXPECT_EQ(pipe->steps.size(), 2u);  // the CBW and the status read
        EXPECT_TRUE(pipe->ins.empty());
    }
}

// A failed status after the register block makes the command fail and leaves the task file alone:
// lbal keeps its 9.
TEST_F(CypressTransportTest, AFailedRegisterReadFailsTheCommand) {
    pipe->ins = {{csw(0)}, {registers(0x50)}, {csw(1)}};
    ATA_TASKFILE tf;
    tf.lbal = 9;
    Buf none;
    EXPECT_EQ(transport.pass_through(3, 0xE7, 0, 0xA0, 0, none, 0, &tf, ATA_TIMEOUT_S), -1);
    EXPECT_EQ(tf.lbal, 9);
    // A register read whose data never comes still reads its status wrapper.
    pipe->steps.clear();
    // Here the register data read itself fails with error 5. The wrapper after it is still read,
    // making five steps: wrapper, status, wrapper, failed read, status.
    pipe->ins = {{csw(0)}, {{}, 5}, {csw(0)}};
    EXPECT_EQ(transport.pass_through(3, 0xE7, 0, 0xA0, 0, none, 0, &tf, ATA_TIMEOUT_S), -1);
    EXPECT_EQ(pipe->steps.size(), 5u);
    EXPECT_TRUE(pipe->ins.empty());
}

// padded_csw is a good status with a residue of 2048 in bytes 8 to 11. Both cases fail with -1:
// one delivers only 2048 of the 4096 bytes, and the other delivers them all but reports 2048 left
// over.
TEST_F(CypressTransportTest, DataTheDriveDidNotMoveFailsTheCommand) {
    Bytes padded_csw = csw(0);
    put_le<std::uint32_t>(padded_csw, 8, 2048);
    const int flag = ATA_FLAGS_DATA_IN | ATA_FLAGS_USE_DMA | ATA_FLAGS_48BIT_COMMAND;
    const std::pair<const char*, std::deque<ScriptedPipe::In>> cases[] = {
        {"fewer bytes", {{Bytes(2048, 7)}, {csw(0)}, {registers(0x50)}, {csw(0)}}},
        {"the rest filled in, with a residue",
         {{Bytes(4096, 7)}, {padded_csw}, {registers(0x50)}, {csw(0)}}},
    };
    for (const auto& [what, ins] : cases) {
        SCOPED_TRACE(what);
        pipe->steps.clear();
        pipe->ins = ins;
        Bytes buf(4096, 0);
        EXPECT_EQ(
            transport.pass_through(3, 0xFF, 0x2801, 0xE0, 0, buf, flag, nullptr, ATA_TIMEOUT_S),
            -1);
        // Every wrapper was read, so the bridge and the host stay in step.
        EXPECT_EQ(pipe->steps.size(), 6u);
        EXPECT_TRUE(pipe->ins.empty());
    }
    // A drive that refused the command moved nothing: its refusal is the answer.
    pipe->ins = {{Bytes(4096, 0)}, {padded_csw}, {registers(0x51)}, {csw(0)}};
    Bytes buf(4096, 0);
    EXPECT_EQ(transport.pass_through(3, 0xFF, 0x2801, 0xE0, 0, buf, flag, nullptr, ATA_TIMEOUT_S),
              -2);
}

// Feature 0x5901 with DMA and 48-bit flags and no data returns 0 after the command's status
// wrapper. No register read follows, so the task file keeps lbal 9.
TEST_F(CypressTransportTest, SetSpeedEndsAfterItsStatusWrapper) {
    pipe->ins = {{csw(0)}};
    ATA_TASKFILE tf;
    tf.lbal = 9;
    Buf none;
    EXPECT_EQ(
        transport.pass_through(3, 0xFF, 0x5901, 0xE0, 0, none,
                               ATA_FLAGS_USE_DMA | ATA_FLAGS_48BIT_COMMAND, &tf, ATA_TIMEOUT_S),
        0);
    EXPECT_EQ(pipe->steps.size(), 2u);
    EXPECT_EQ(tf.lbal, 9);
}

// 0x92 with feature 3, and 0xFF with features 0x0300, 0x0900 and 0x0901, skip the pause. 0xFF with
// 0x0301 and 0xEC pause once after the command block.
TEST_F(CypressTransportTest, PausesAfterTheCommandBlockExceptForTheLongCommands) {
    const struct {
        int cmd, feature;
        bool pause;
    } cases[] = {{0x92, 3, false},      {0xFF, 0x0300, false}, {0xFF, 0x0900, false},
                 {0xFF, 0x0901, false}, {0xFF, 0x0301, true},  {0xEC, 0, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.feature);
        // The waits are cleared per case, so each count covers one command only.
        instant.clear();
        script_good(std::nullopt);
        Buf none;
        EXPECT_EQ(
            transport.pass_through(3, c.cmd, c.feature, 0xE0, 0, none, 0, nullptr, ATA_TIMEOUT_S),
            0);
        EXPECT_EQ(instant.waits().size(), c.pause ? 1u : 0u);
    }
}

// A data read that times out returns -4 after five steps. Both bulk endpoints are aborted, then a
// 0xC0/0xAA vendor request with value 1 and no data goes out, and no status wrapper is read.
TEST_F(CypressTransportTest, ATransferThatNeverFinishesAbortsBothPipesAndResetsTheBridge) {
    pipe->ins = {{{}, BulkOutcome::TIMED_OUT}};
    Bytes buf(512, 0);
    EXPECT_EQ(
        transport.pass_through(3, 0xEC, 0, 0, 0, buf, ATA_FLAGS_DATA_IN, nullptr, ATA_TIMEOUT_S),
        -4);
    ASSERT_EQ(pipe->steps.size(), 5u);
    EXPECT_EQ(pipe->steps[2].kind, Step::abort);
    EXPECT_EQ(pipe->steps[2].endpoint, 0x02);
    EXPECT_EQ(pipe->steps[3].kind, Step::abort);
    EXPECT_EQ(pipe->steps[3].endpoint, 0x86);
    const UsbSetup& reset = pipe->steps[4].setup;
    EXPECT_EQ(pipe->steps[4].kind, Step::control);
    EXPECT_EQ(reset.bmRequest, 0xC0);
    EXPECT_EQ(reset.bRequest, 0xAA);
    EXPECT_EQ(reset.wValue, 1);
    EXPECT_EQ(pipe->steps[4].size, 0u);

    // The next command starts clean.
    pipe->steps.clear();
    // The retry succeeds with the usual six steps, so the timeout left no unread wrapper or state
    // behind.
    script_good(Bytes(512, 1));
    EXPECT_EQ(
        transport.pass_through(3, 0xEC, 0, 0, 0, buf, ATA_FLAGS_DATA_IN, nullptr, ATA_TIMEOUT_S),
        0);
    EXPECT_EQ(buf, Bytes(512, 1));
}

TEST_F(CypressTransportTest, LongCommandsWaitAsLongAsTheCommandSetAsks) {
    script_good(std::nullopt);
    Buf none;
    EXPECT_EQ(transport.pass_through(3, 0xFF, 0x0901, 0xE0, 0, none, 0, nullptr, 120), 0);
    EXPECT_EQ(pipe->timeouts.front(), 120000u);
}

// A failed command wrapper returns the platform's 19 unchanged, and nothing else is sent.
TEST_F(CypressTransportTest, PlatformErrorsAndBadBuffersComeBackAsTheyAre) {
    // A failed command block wrapper ends the command with the platform's number.
    pipe->out_errors = {19};
    Buf none;
    EXPECT_EQ(transport.pass_through(3, 0xE7, 0, 0xA0, 0, none, 0, nullptr, ATA_TIMEOUT_S), 19);
    EXPECT_EQ(pipe->steps.size(), 1u);
    pipe->steps.clear();
    // 256 sectors do not fit a 28-bit count: refused before anything is sent.
    Bytes big(256 * 512, 0);
    EXPECT_EQ(transport.pass_through(3, 0x92, 3, 0xE0, 0, big, ATA_FLAGS_DATA_OUT, nullptr,
                                     ATA_TIMEOUT_S),
              22);
    EXPECT_TRUE(pipe->steps.empty());
}

// reset opens a handle, sends one byte (1, then 0) with request 0xA0 and value 0xE600, and closes
// the handle; a second handle is opened for the release. An error on the first transfer is
// returned at once.
TEST_F(CypressTransportTest, DeviceControlsUseTheBridgesRequests) {
    CypressControls controls(pipe);
    // Reset: hold then release the bridge processor, each on its own handle.
    EXPECT_EQ(controls.reset("bridge"), 0);
    ASSERT_EQ(pipe->steps.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        const UsbSetup& s = pipe->steps[i].setup;
        EXPECT_EQ(s.bmRequest, 0x40);
        EXPECT_EQ(s.bRequest, 0xA0);
        EXPECT_EQ(s.wValue, 0xE600);
        EXPECT_EQ(pipe->steps[i].sent, Bytes{static_cast<std::uint8_t>(i == 0 ? 1 : 0)});
    }
    EXPECT_EQ(pipe->opened.size(), 2u);
    EXPECT_EQ(pipe->closed.size(), 2u);

    // A first transfer that fails is the answer; the second is not sent.
    pipe->steps.clear();
    pipe->control_errors = {31};
    EXPECT_EQ(controls.reset("bridge"), 31);
    EXPECT_EQ(pipe->steps.size(), 1u);

    pipe->steps.clear();
    // get_uid reads two bytes with value 2, and 2A 00 little-endian is 42. is_disk_connected reads
    // with value 8, and 00 01 reads as connected and 00 00 as not.
    pipe->control_answers = {{0x2A, 0x00}, {0x00, 0x01}, {0x00, 0x00}};
    EXPECT_EQ(controls.get_uid("bridge"), "42");
    EXPECT_TRUE(controls.is_disk_connected("bridge"));
    EXPECT_FALSE(controls.is_disk_connected("bridge"));
    EXPECT_EQ(pipe->steps[0].setup.wValue, 2);
    EXPECT_EQ(pipe->steps[1].setup.wValue, 8);
    EXPECT_EQ(pipe->steps[0].setup.bmRequest, 0xC0);
    EXPECT_EQ(pipe->steps[0].size, 2u);
    pipe->control_errors = {31};
    // A failed control transfer gives no uid; get_disk_name returns the name it was given.
    EXPECT_EQ(controls.get_uid("bridge"), std::nullopt);
    EXPECT_EQ(controls.get_disk_name("bridge"), "bridge");
}

}  // namespace
}  // namespace ssd
