// The lab's Cypress USB-to-ATA bridge, driven from the host's side with hand-built bytes through
// both lab kernels: libusb over usbfs on Linux and the CyUSB driver's controls on Windows.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/clock.hpp"
#include "lab/scenario_json.hpp"
#include "tests/lab/cypress_host.hpp"

namespace ssd::lab {
namespace {

using test::atacb28;
using test::atacb48;
using test::AtaExchange;
using test::kIn;
using test::kOut;
using test::run_ata;
using test::Xfer;

// Each parameterised test below runs once per kernel.
enum class Os { linux_usbfs, windows_cyusb };

// The suffix gtest adds to each instantiated test's name.
std::string os_name(const ::testing::TestParamInfo<Os>& p) {
    return p.param == Os::linux_usbfs ? "Linux" : "Windows";
}

// IDENTIFY DEVICE, count 1, in the 28-bit PIO form; byte 2 is 0x38, as the wrapper check in the
// first test shows.
test::Block identify_block() {
    return atacb28(0xEC, 0, 1, 0, 0);
}

class CypressBridgeTest : public ::testing::TestWithParam<Os> {
  protected:
    // Waits are recorded instead of slept, so a 15-second time-out costs nothing and can still be
    // checked through `waited`.
    InstantClock clock;
    ClockOverride use_clock{clock};
    std::unique_ptr<Lab> lab;
    std::unique_ptr<test::CypressHost> host;

    static Scenario scenario() { return load_builtin_scenario("cypress"); }
    static Scenario with_fault(Fault f) {
        Scenario s = scenario();
        s.drives[1].faults.push_back(f);
        return s;
    }
    // The old host is released before the lab is replaced, so it is closed while the lab it was
    // opened on still exists; tests that loop over faults call this once per pass.
    void start(Scenario s) {
        host.reset();
        lab = std::make_unique<Lab>(std::move(s));
        host = open();
        ASSERT_TRUE(host);
    }
    std::unique_ptr<test::CypressHost> open() {
        // Linux opens the bridge by its USB address, 2; Windows opens it by the path found through
        // the lab's controller query.
        return GetParam() == Os::linux_usbfs ? test::linux_host(*lab, 2)
                                             : test::windows_host(*lab, test::interface_path(*lab));
    }
    LabDrive& drive() { return lab->drive("drive"); }
    const WireCounters& counters() { return drive().counters(); }
    // True only if some recorded wait lasted exactly this many seconds.
    bool waited(double seconds) {
        const auto w = clock.waits();
        return std::find(w.begin(), w.end(), seconds) != w.end();
    }
    // `identify` returns empty bytes on any failure, so a bridge that has not recovered shows up
    // as a mismatch here.
    void expect_identify_works() {
        const Bytes id = test::identify(*host);
        EXPECT_EQ(id, drive().ata()->identify_sector());
    }
};

FaultMatch on_command(std::uint8_t command) {
    FaultMatch m;
    m.ata_command = command;
    return m;
}

TEST_P(CypressBridgeTest, IdentifyDeviceThroughTheCommandDataStatusAndRegisterRead) {
    start(scenario());
    Bytes data(512, 0xEE);
    // The buffer is filled with 0xEE first, so the comparison proves that all 512 bytes were
    // written.
    const AtaExchange x = run_ata(*host, identify_block(), true, data, false, 0x12345678);
    ASSERT_TRUE(x.complete());
    EXPECT_EQ(x.data.moved, 512u);
    EXPECT_EQ(data, drive().ata()->identify_sector());
    // The status wrapper: signature, the CBW's tag, no residue, status good.
    EXPECT_EQ(get_le<std::uint32_t>(x.csw_bytes, 0), 0x53425355u);
    EXPECT_EQ(get_le<std::uint32_t>(x.csw_bytes, 4), 0x12345678u);
    EXPECT_EQ(get_le<std::uint32_t>(x.csw_bytes, 8), 0u);
    EXPECT_EQ(x.csw_status(), 0);
    // The register block: AltStatus and Status 0x50, no error, the 48-bit bytes not asked for.
    EXPECT_EQ(x.register_bytes, (Bytes{0x50, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x50}));
    EXPECT_EQ(get_le<std::uint32_t>(x.register_csw_bytes, 4), 0x12345678u);
    EXPECT_EQ(x.register_csw_bytes[12], 0);

    const AtaLogEntry& a = drive().wire().ata.back();
    EXPECT_EQ(a.command, 0xEC);
    EXPECT_EQ(a.count, 1);
    EXPECT_FALSE(a.ext);
    EXPECT_EQ(a.dir, DataDir::from_device);
    EXPECT_EQ(a.moved, 512u);
    // The bridge saw IDENTIFY DEVICE's command block exactly as the host sends it.
    const UsbLogEntry& first = drive().wire().usb.front();
    EXPECT_EQ(first.kind, UsbLogEntry::Kind::bulk_out);
    EXPECT_EQ(first.phase, UsbPhase::cbw);
    EXPECT_EQ(first.data,
              test::cbw(0x12345678, 512, true,
                        {0x24, 0x24, 0x38, 0xFE, 0, 0, 0, 0x01, 0, 0, 0, 0, 0xEC, 0, 0, 0}));
    // Two wrappers each way, because the register read is a command of its own; only one of the
    // two reaches the drive as an ATA command.
    EXPECT_EQ(counters().cbws, 2u);
    EXPECT_EQ(counters().csws, 2u);
    EXPECT_EQ(counters().register_reads, 1u);
    EXPECT_EQ(counters().ata_commands, 1u);
    EXPECT_EQ(counters().bytes_from_drive, 512u);
    EXPECT_TRUE(drive().cypress()->idle());
}

TEST_P(CypressBridgeTest, VendorCommandsInThe48BitForm) {
    Scenario s = scenario();
    // The firmware is given an LBA to return later, which the no-data control below reads back
    // through the registers.
    s.drives[1].ata->firmware->returned_lba.push_back({0x40, 0, std::nullopt, 0x123456789ABC});
    start(s);
    // The challenge: a vendor read, DMA in (byte 2 0x82).
    Bytes challenge(512, 0);
    const AtaExchange c =
        run_ata(*host, atacb48(0xFF, 0x2E00, 1, 0, 0xE0, true), true, challenge, true);
    ASSERT_TRUE(c.complete());
    EXPECT_EQ(c.status(), 0x50);
    const AtaLogEntry& a = drive().wire().ata.back();
    EXPECT_EQ(a.command, 0xFF);
    EXPECT_EQ(a.feature, 0x2E00);
    EXPECT_EQ(a.count, 1);
    EXPECT_EQ(a.device, 0xE0);
    EXPECT_TRUE(a.ext);
    EXPECT_NE(challenge, Bytes(512, 0));

    // The log read below needs the drive unlocked; the next test sends the same read while it is
    // locked.
    ASSERT_TRUE(test::unlock(*host));
    // A 4,096-byte read: count 8 in bytes 4 and 5.
    Bytes log(4096, 0xEE);
    const AtaExchange r = run_ata(*host, atacb48(0xFF, 0x5100, 8, 0, 0xE0, true), true, log, true);
    ASSERT_TRUE(r.complete());
    EXPECT_EQ(r.status(), 0x50);
    EXPECT_EQ(drive().wire().ata.back().count, 8);
    EXPECT_EQ(get_le<std::uint32_t>(r.csw_bytes, 8), 0u);
    EXPECT_EQ(std::count(log.begin(), log.end(), 0xEE), 0);

    // A control (no data, byte 2 0x83) that answers in the 48-bit LBA registers.
    const AtaExchange h = run_ata(*host, atacb48(0xFF, 0x4000, 0, 0, 0xE0, false), false, {}, true);
    ASSERT_TRUE(h.complete());
    // 0x123456789ABC lands as its upper bytes 0x56 0x34 0x12 at offsets 4 to 6 and its lower bytes
    // 0xBC 0x9A 0x78 at 8 to 10, with the device 0xE0 at offset 1.
    EXPECT_EQ(h.register_bytes,
              (Bytes{0x50, 0xE0, 0, 0, 0x56, 0x34, 0x12, 0, 0xBC, 0x9A, 0x78, 0x50}));
    // The same registers read back in the 28-bit form leave the upper bytes out.
    Bytes regs(12, 0);
    // Sent by hand rather than through `run_ata`, so the register read can ask for the 28-bit form
    // after a 48-bit command.
    Bytes read = test::cbw(1, 0, false, test::register_read(false));
    ASSERT_TRUE(host->bulk(kOut, read).done());
    ASSERT_TRUE(host->bulk(kIn, regs).done());
    Bytes csw(13);
    ASSERT_TRUE(host->bulk(kIn, csw).done());
    EXPECT_EQ(regs, (Bytes{0x50, 0xE0, 0, 0, 0, 0, 0, 0, 0xBC, 0x9A, 0x78, 0x50}));
}

TEST_P(CypressBridgeTest, ADriveThatAbortsEndsWithStatus51InTheRegisters) {
    start(scenario());
    // Locked: the event log is refused. The bridge delivered the command: its wrapper is good.
    Bytes log(4096, 0xEE);
    // The same log read that succeeds after an unlock in the test above, sent here without one.
    const AtaExchange x = run_ata(*host, atacb48(0xFF, 0x5100, 8, 0, 0xE0, true), true, log, true);
    ASSERT_TRUE(x.complete());
    EXPECT_EQ(x.csw_status(), 0);
    EXPECT_EQ(get_le<std::uint32_t>(x.csw_bytes, 8), 4096u);  // nothing came from the drive
    EXPECT_EQ(log, Bytes(4096, 0));                           // the bridge pads
    EXPECT_EQ(x.status(), 0x51);
    EXPECT_EQ(x.register_bytes[0], 0x51);
    EXPECT_EQ(x.register_bytes[2], 0x04);  // ABRT
}

TEST_P(CypressBridgeTest, ACommandBlockTheBridgeDoesNotKnowFailsInTheStatusWrapper) {
    start(scenario());
    // INQUIRY, an ATACB with a wrong register select, a 48-bit block whose direction is not
    // the wrapper's.
    test::Block inquiry{0x12, 0, 0, 0, 36};
    test::Block bad_select = identify_block();
    // Byte 3 is the register select, which is 0xFE in a valid 28-bit block.
    bad_select[3] = 0x00;
    // The block says data goes to the drive, while `run_ata` below marks the wrapper as data in.
    const test::Block wrong_way = atacb48(0xFF, 0x2E00, 1, 0, 0xE0, false);
    for (const auto& block : {inquiry, bad_select, wrong_way}) {
        Bytes data(512, 0xEE);
        const AtaExchange x = run_ata(*host, block, true, data, false);
        ASSERT_TRUE(x.complete());
        EXPECT_EQ(x.csw_status(), 1);
        // The whole 512 bytes are left as residue and the host's buffer is zero-filled, while the
        // drive never sees a command.
        EXPECT_EQ(get_le<std::uint32_t>(x.csw_bytes, 8), 512u);
        EXPECT_EQ(data, Bytes(512, 0));
    }
    EXPECT_EQ(counters().ata_commands, 0u);
    expect_identify_works();
}

TEST_P(CypressBridgeTest, AStalledDataInTimesOutAndTheNextCommandWorksAfterTheRecovery) {
    // The drive does not answer during the data phase of IDENTIFY DEVICE only.
    start(with_fault(usb_fault(FaultKind::usb_no_answer, UsbPhase::data_in, on_command(0xEC))));
    Bytes data(512, 0xEE);
    const AtaExchange x = run_ata(*host, identify_block(), true, data, false);
    EXPECT_TRUE(x.cbw.done());
    EXPECT_EQ(x.data.kind, Xfer::timeout);
    EXPECT_EQ(data, Bytes(512, 0xEE));  // nothing was written into the host's buffer
    EXPECT_TRUE(waited(15.0));          // the transfer's whole time-out
    EXPECT_EQ(counters().usb_no_answers, 1u);

    // The bridge still holds the command's data: a new command block is not taken.
    Bytes again = test::cbw(2, 512, true, identify_block());
    EXPECT_EQ(host->bulk(kOut, again).kind, Xfer::timeout);
    // Clears both pipes and soft-resets the bridge, which drops the command's pending data.
    host->recover();
    EXPECT_EQ(counters().bridge_soft_resets, 1u);
    EXPECT_TRUE(drive().cypress()->idle());
    expect_identify_works();
    EXPECT_EQ(counters().usb_requests_abandoned, 0u);
}

TEST_P(CypressBridgeTest, AStallInAnyPhaseEndsThatTransferAndTheRecoveryBringsTheBridgeBack) {
    // The unlock response (a vendor write: data out), each of its steps in turn.
    FaultMatch response;
    response.vendor_feature = 0x2F00;
    // The order must match `stalled` below, and the `<` comparison relies on UsbPhase values
    // following this same order.
    const UsbPhase phases[] = {UsbPhase::cbw,           UsbPhase::data_out,
                               UsbPhase::csw,           UsbPhase::register_cbw,
                               UsbPhase::register_read, UsbPhase::register_csw};
    for (const UsbPhase phase : phases) {
        SCOPED_TRACE(static_cast<int>(phase));
        start(with_fault(usb_fault(FaultKind::usb_no_answer, phase, response)));
        Bytes data(512, 0x11);
        const AtaExchange x =
            run_ata(*host, atacb48(0xFF, 0x2F00, 1, 3, 0xE0, false), false, data, true);
        // Phases before the stalled one finish, the stalled one times out, and later ones are
        // never sent and keep `run_ata`'s refused value.
        const Xfer* stalled[] = {&x.cbw,          &x.data,      &x.csw,
                                 &x.register_cbw, &x.registers, &x.register_csw};
        for (std::size_t i = 0; i < std::size(phases); ++i)
            EXPECT_EQ(stalled[i]->kind, phases[i] == phase  ? Xfer::timeout
                                        : phases[i] < phase ? Xfer::ok
                                                            : Xfer::refused)
                << i;
        // The drive ran the command only once its data had all arrived.
        EXPECT_EQ(counters().ata_commands, phase <= UsbPhase::data_out ? 0u : 1u);
        host->recover();
        expect_identify_works();
        // The fault no longer fires on this second response, as unlock's success shows.
        EXPECT_TRUE(test::unlock(*host));
    }
}

TEST_P(CypressBridgeTest, StallsCountLikeEveryFault) {
    // Twice, then never again; and a stall on one vendor feature leaves other commands alone.
    Scenario s = scenario();
    // The final 2 lets the stall fire on two IDENTIFY commands, after which the third works.
    s.drives[1].faults.push_back(
        usb_fault(FaultKind::usb_no_answer, UsbPhase::data_in, on_command(0xEC), 2));
    FaultMatch challenge;
    challenge.vendor_feature = 0x2E00;
    // A count of 0 is the one the loop below expects to fire on every try.
    s.drives[1].faults.push_back(usb_fault(FaultKind::usb_no_answer, UsbPhase::csw, challenge, 0));
    start(s);
    for (int i = 0; i < 2; ++i) {
        Bytes data(512);
        EXPECT_EQ(run_ata(*host, identify_block(), true, data, false).data.kind, Xfer::timeout);
        host->recover();
    }
    expect_identify_works();
    for (int i = 0; i < 3; ++i) {  // always
        Bytes data(512);
        const AtaExchange x =
            run_ata(*host, atacb48(0xFF, 0x2E00, 1, 0, 0xE0, true), true, data, true);
        // The data phase finishes; only the status read is stalled, and other commands keep
        // working between tries.
        EXPECT_TRUE(x.data.done());
        EXPECT_EQ(x.csw.kind, Xfer::timeout);
        host->recover();
        expect_identify_works();
    }
}

TEST_P(CypressBridgeTest, AHaltedStatusPhaseIsReadAgainOnceTheHostClearsTheHalt) {
    // With no match given, the halt applies to the first status phase, which is IDENTIFY's.
    start(with_fault(usb_fault(FaultKind::usb_halt, UsbPhase::csw)));
    Bytes data(512);
    const AtaExchange x = run_ata(*host, identify_block(), true, data, false);
    EXPECT_EQ(x.csw.kind, Xfer::halted);
    EXPECT_TRUE(drive().cypress()->halted(kIn));
    Bytes csw(13, 0);
    EXPECT_EQ(host->bulk(kIn, csw).kind, Xfer::halted);  // halted until cleared
    // Clears the halt on the in pipe; the bridge then serves the same status wrapper it held back.
    host->abort(kIn);
    ASSERT_TRUE(host->bulk(kIn, csw).done());
    EXPECT_EQ(get_le<std::uint32_t>(csw, 0), 0x53425355u);
    EXPECT_EQ(csw[12], 0);
    expect_identify_works();
}

TEST_P(CypressBridgeTest, StatusWrapperFaults) {
    Scenario s = scenario();
    // Each fault fires once, and the last argument places them on successive exchanges, as the
    // checks show: status on the 1st, signature on the 2nd, tag on the 3rd, the register read on
    // the 4th, and the 5th is clean.
    s.drives[1].faults.push_back(usb_fault(FaultKind::csw_status, UsbPhase::csw, {}, 1, 0));
    s.drives[1].faults.push_back(usb_fault(FaultKind::csw_signature, UsbPhase::csw, {}, 1, 1));
    s.drives[1].faults.push_back(usb_fault(FaultKind::csw_tag, UsbPhase::csw, {}, 1, 2));
    s.drives[1].faults.push_back(failed_register_read_fault({}, 1, 3));
    start(s);
    auto next = [&] {
        Bytes data(512);
        AtaExchange x = run_ata(*host, identify_block(), true, data, false, 0x0BADCAFE);
        EXPECT_TRUE(x.complete());
        return x;
    };
    AtaExchange x = next();
    EXPECT_EQ(x.csw_status(), 1);
    x = next();
    EXPECT_NE(get_le<std::uint32_t>(x.csw_bytes, 0), 0x53425355u);
    EXPECT_EQ(x.csw_status(), 0);
    x = next();
    EXPECT_NE(get_le<std::uint32_t>(x.csw_bytes, 4), 0x0BADCAFEu);
    x = next();
    // A changed signature or tag does not change the status byte; the 4th exchange's command
    // status is good and only its register read reports failure.
    EXPECT_EQ(x.csw_status(), 0);
    EXPECT_EQ(x.status(), 0x50);
    EXPECT_EQ(x.register_csw_bytes[12], 1);  // the register read failed
    x = next();
    EXPECT_EQ(x.csw_status(), 0);
    EXPECT_EQ(x.register_csw_bytes[12], 0);
    EXPECT_EQ(get_le<std::uint32_t>(x.csw_bytes, 4), 0x0BADCAFEu);
}

TEST_P(CypressBridgeTest, RegisterStatusForcedTo7FThen80) {
    Scenario s = scenario();
    // The first IDENTIFY reports 0x7F, the second 0x80, and the third gets the drive's real 0x50
    // once both faults are spent.
    s.drives[1].faults.push_back(register_status_fault(0x7F, on_command(0xEC), 1, 0));
    s.drives[1].faults.push_back(register_status_fault(0x80, on_command(0xEC), 1, 1));
    start(s);
    for (const std::uint8_t expected : {0x7F, 0x80, 0x50}) {
        Bytes data(512);
        const AtaExchange x = run_ata(*host, identify_block(), true, data, false);
        ASSERT_TRUE(x.complete());
        EXPECT_EQ(x.status(), expected);
        EXPECT_EQ(x.register_bytes[0], expected);
    }
}

TEST_P(CypressBridgeTest, ABridgeThatDropsOffTheBusAnswersNothingAgain) {
    FaultMatch m = on_command(0xEC);
    // Skips the first matching IDENTIFY, so the check on the next line works, and drops the bridge
    // on the second one's wrapper.
    start(with_fault(usb_fault(FaultKind::usb_gone, UsbPhase::cbw, m, 1, 1)));
    expect_identify_works();
    Bytes data(512);
    EXPECT_EQ(run_ata(*host, identify_block(), true, data, false).cbw.kind, Xfer::gone);
    EXPECT_TRUE(drive().cypress()->gone());
    EXPECT_EQ(host->bulk(kIn, data).kind, Xfer::gone);
    Bytes uid(2);
    // Control requests fail the same way as bulk ones once the bridge is gone.
    EXPECT_EQ(host->control(0xC0, 0xAA, 2, uid).kind, Xfer::gone);
    EXPECT_FALSE(open());
    if (GetParam() == Os::linux_usbfs) {
        EXPECT_TRUE(lab->linux_kernel()->usb_devices().empty());
    } else {
        // The path is written out because `interface_path` no longer finds the bridge; opening it
        // fails with the negated code that WindowsHost maps to gone.
        EXPECT_EQ(test::interface_path(*lab), "");
        const std::string path =
            "\\\\?\\USB#VID_04B4&PID_6830#LABCY0000000002#"
            "{ae18aa60-7f6a-11d4-97dd-00010229b959}";
        EXPECT_EQ(lab->windows_io()->open_device(path, true), -1167);
    }
}

TEST_P(CypressBridgeTest, AMalformedCommandBlockWrapperHaltsBothPipesUntilTheHostResets) {
    start(scenario());
    Bytes w = test::cbw(1, 512, true, identify_block());
    // A 30-byte wrapper, one byte short of the 31 that `cbw` builds.
    Bytes short_w(w.begin(), w.end() - 1);
    EXPECT_EQ(host->bulk(kOut, short_w).kind, Xfer::halted);
    EXPECT_EQ(counters().invalid_cbws, 1u);
    // While the bridge is in this state, a well-formed wrapper is refused too.
    EXPECT_EQ(host->bulk(kOut, w).kind, Xfer::halted);
    Bytes csw(13);
    EXPECT_EQ(host->bulk(kIn, csw).kind, Xfer::halted);
    // Clearing the halts is not enough: the bridge waits for its reset.
    host->abort(kOut);
    host->abort(kIn);
    EXPECT_EQ(host->bulk(kOut, w).kind, Xfer::halted);
    host->recover();
    expect_identify_works();

    Bytes bad_signature = w;
    // Changes only the first signature byte; the length is right, and the bridge still rejects the
    // wrapper.
    bad_signature[0] = 0x56;
    EXPECT_EQ(host->bulk(kOut, bad_signature).kind, Xfer::halted);
    host->recover();
    expect_identify_works();
}

TEST_P(CypressBridgeTest, ControlRequests) {
    Scenario s = scenario();
    s.drives[1].usb.uid = 0x37;
    start(s);
    Bytes uid(2, 0xEE);
    // Value 2 reads the bridge's id into byte 0, which matches the scenario's uid of 0x37.
    ASSERT_TRUE(host->control(0xC0, 0xAA, 2, uid).done());
    EXPECT_EQ(uid[0], 0x37);
    Bytes connected(2, 0);
    // Value 8 reports in byte 1 whether a drive is connected.
    ASSERT_TRUE(host->control(0xC0, 0xAA, 8, connected).done());
    EXPECT_EQ(connected[1], 1);
    EXPECT_TRUE(host->soft_reset().done());
    EXPECT_EQ(counters().bridge_soft_resets, 1u);
    Bytes none(2);
    EXPECT_EQ(host->control(0xC0, 0xAA, 5, none).kind, Xfer::halted);  // not a request it knows

    // The hard reset: the processor held, then let run.
    Bytes one{1}, zero{0};
    // Writing 1 to this register holds the bridge's processor in reset, and writing 0 lets it run.
    ASSERT_TRUE(host->control(0x40, 0xA0, 0xE600, one).done());
    EXPECT_TRUE(drive().cypress()->held_in_reset());
    Bytes data(512);
    Bytes w = test::cbw(1, 512, true, identify_block());
    EXPECT_EQ(host->bulk(kOut, w).kind, Xfer::timeout);
    // The failure kind depends on the kernel, so only "not done" is checked.
    EXPECT_FALSE(host->control(0xC0, 0xAA, 2, uid).done());  // no firmware runs to answer
    ASSERT_TRUE(host->control(0x40, 0xA0, 0xE600, zero).done());
    EXPECT_FALSE(drive().cypress()->held_in_reset());
    EXPECT_EQ(counters().bridge_processor_resets, 1u);
    host->abort(kOut);  // the host's side of the transfer that timed out
    expect_identify_works();
}

// Each TEST_P above runs twice, as Linux and Windows.
INSTANTIATE_TEST_SUITE_P(BothKernels, CypressBridgeTest,
                         ::testing::Values(Os::linux_usbfs, Os::windows_cyusb), os_name);

// ---- the bridge as a function, without a kernel ----

TEST(CypressFunction, QueuesWhatTheHostReadsAndTellsHowMuchIsReady) {
    // Calls the bridge directly with no kernel in between, to see what it queues for the host.
    Lab lab(load_builtin_scenario("cypress"));
    CypressBridge& b = *lab.drive("drive").cypress();
    EXPECT_EQ(b.ids().vendor, 0x04B4);
    EXPECT_EQ(b.ids().product, 0x6830);
    EXPECT_EQ(b.pending_in(kIn), 0u);
    Bytes part(13);
    // With nothing queued, the bridge gives no answer, and the read moves nothing.
    EXPECT_EQ(b.bulk_in(kIn, part).status, UsbStatus::no_answer);  // nothing queued: NAK

    // The whole 31-byte wrapper is accepted, and IDENTIFY's 512 bytes are queued at once.
    ASSERT_EQ(b.bulk_out(kOut, test::cbw(7, 512, true, identify_block())).moved, 31u);
    EXPECT_EQ(b.pending_in(kIn), 512u);
    EXPECT_EQ(b.pending_in(kOut), 0u);
    // Read in pieces; a piece never passes the host's buffer.
    Bytes first(100);
    EXPECT_EQ(b.bulk_in(kIn, first).moved, 100u);
    EXPECT_EQ(b.pending_in(kIn), 412u);
    Bytes rest(1024, 0xEE);
    // The 1,024-byte buffer receives only the 412 bytes left, and the byte just past them keeps
    // its 0xEE.
    EXPECT_EQ(b.bulk_in(kIn, rest).moved, 412u);  // a short packet ends the data
    EXPECT_EQ(rest[412], 0xEE);
    // After the data, only the 13-byte status wrapper remains.
    EXPECT_EQ(b.pending_in(kIn), 13u);
    Bytes csw(13);
    EXPECT_EQ(b.bulk_in(kIn, csw).moved, 13u);
    EXPECT_EQ(get_le<std::uint32_t>(csw, 4), 7u);
    EXPECT_TRUE(b.idle());

    // Endpoints the bridge does not have.
    EXPECT_EQ(b.bulk_out(0x01, test::cbw(1, 0, false, identify_block())).status, UsbStatus::stall);
    EXPECT_EQ(b.bulk_in(0x81, csw).status, UsbStatus::stall);
}

TEST(CypressFunction, DataToTheDriveMayComeInPieces) {
    Lab lab(load_builtin_scenario("cypress"));
    CypressBridge& b = *lab.drive("drive").cypress();
    // SET FEATURES has no data; a vendor write with count 2 has 1,024 bytes.
    ASSERT_EQ(
        b.bulk_out(kOut, test::cbw(1, 1024, false, atacb48(0xFF, 0x2F00, 2, 0, 0xE0, false))).moved,
        31u);
    EXPECT_EQ(b.pending_in(kIn), 0u);
    Bytes piece(600, 1);
    // The drive does not run the command until all 1,024 announced bytes have arrived.
    EXPECT_EQ(b.bulk_out(kOut, piece).moved, 600u);
    EXPECT_EQ(lab.drive("drive").counters().ata_commands, 0u);
    // Only 1024 - 600 = 424 of the second 600 bytes are taken, which completes the announced
    // length.
    EXPECT_EQ(b.bulk_out(kOut, piece).moved, 424u);  // the rest of the announced length
    EXPECT_EQ(lab.drive("drive").counters().ata_commands, 1u);
    EXPECT_EQ(lab.drive("drive").wire().ata.back().transfer, 1024u);
    // Once the command has run, its 13-byte status wrapper is ready.
    EXPECT_EQ(b.pending_in(kIn), 13u);
}

}  // namespace
}  // namespace ssd::lab
