// The Cypress bridge on the lab's Windows stack: the CyUSB driver's device under its interface
// path, its controls decoded from hand-built records, the transfer-size rule, and overlapped
// bulk transfers that stay pending until the host ends them.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/clock.hpp"
#include "core/lab_firmware_image.hpp"
#include "lab/scenario_json.hpp"
#include "tests/lab/cypress_host.hpp"
#include "tests/lab/lab_fixture.hpp"

namespace ssd::lab {
namespace {

using test::atacb28;
using test::kIn;
using test::kOut;

// The CyUSB driver's control codes used here: the control transfer, get and set transfer size,
// pipe abort, and the bulk transfer.
constexpr std::uint32_t kControl = 0x220020;
constexpr std::uint32_t kGetSize = 0x220034;
constexpr std::uint32_t kSetSize = 0x220038;
constexpr std::uint32_t kAbort = 0x220044;
constexpr std::uint32_t kBulk = 0x22004B;
// Win32 error codes: ERROR_INVALID_PARAMETER, ERROR_OPERATION_ABORTED and ERROR_IO_INCOMPLETE.
constexpr int kInvalidParameter = 87;
constexpr int kAborted = 995;
constexpr int kIncomplete = 996;

// The PnP device id with its backslashes turned into #, then an interface class GUID.
// interface_path builds the same form.
const std::string kPath =
    "\\\\?\\USB#VID_04B4&PID_6830#LABCY0000000002#{ae18aa60-7f6a-11d4-97dd-00010229b959}";

// The same 28-bit IDENTIFY DEVICE block as in the Linux test.
test::Block windows_identify_block() {
    return atacb28(0xEC, 0, 1, 0, 0);
}

// A 38-byte bulk record that holds only the endpoint address, at byte 13. The data travels in the
// separate output buffer, and BufferOffset and BufferLength must stay zero or the record is
// refused.
Bytes header(std::uint8_t endpoint) {
    Bytes h(38, 0);
    h[13] = endpoint;
    return h;
}

// A SINGLE_TRANSFER for endpoint 0 with `length` data bytes behind it.
Bytes control_record(std::uint8_t type, std::uint8_t request, std::uint16_t value,
                     std::uint16_t length) {
    // The data bytes sit right behind the 38-byte header, which is why BufferOffset is 38.
    Bytes r(38 + length, 0);
    r[0] = type;
    r[1] = request;
    // wValue goes at byte 2 and wLength at byte 6. wIndex, at byte 4, stays 0.
    put_le<std::uint16_t>(r, 2, value);
    put_le<std::uint16_t>(r, 6, length);
    put_le<std::uint32_t>(r, 8, 1000);
    // BufferOffset must be 38 and BufferLength must equal wLength. The driver refuses the record
    // otherwise.
    put_le<std::uint32_t>(r, 30, 38);
    put_le<std::uint32_t>(r, 34, length);
    return r;
}

// The size record is 5 bytes: the endpoint address, then a 32-bit little-endian size. A get fills
// the size in place, and a set carries it.
Bytes size_info(std::uint8_t endpoint, std::uint32_t size = 0) {
    Bytes b(5, 0);
    b[0] = endpoint;
    put_le<std::uint32_t>(b, 1, size);
    return b;
}

// Each test calls start() with its scenario. `h` stays -1 until then, and the clock override turns
// every wait into a recorded one.
class CypressWindows : public ::testing::Test {
  protected:
    InstantClock clock;
    ClockOverride use_clock{clock};
    std::unique_ptr<Lab> lab;
    std::shared_ptr<windows::DeviceIo> io;
    Handle h = -1;

    // open_device returns a positive handle, or a negative error such as -2 for no such path. The
    // `overlapped` flag decides whether a bulk transfer may stay pending.
    void start(Scenario s, bool overlapped = true) {
        lab = std::make_unique<Lab>(std::move(s));
        io = lab->windows_io();
        h = io->open_device(kPath, overlapped);
        ASSERT_GT(h, 0);
    }
    void start_stalling(bool overlapped = true) {
        Scenario s = load_builtin_scenario("cypress");
        // The bridge never answers a data-in phase, so every read on kIn stalls, including those
        // after a soft reset.
        s.drives[1].faults.push_back(usb_fault(FaultKind::usb_no_answer, UsbPhase::data_in, {}, 0));
        start(s, overlapped);
    }
    LabDrive& drive() { return lab->drive("drive"); }
    const WireCounters& counters() { return drive().counters(); }
    // The record serves as both input and output, so the driver's answer lands in the record
    // itself: control data from byte 38 on, or the size from byte 1 on.
    int in_place(std::uint32_t code, Bytes& record) {
        return io->ioctl(h, code, record, Buf(record));
    }
    // The CBW of IDENTIFY DEVICE, finished at once.
    void send_identify_cbw() {
        Bytes w = test::cbw(1, 512, true, windows_identify_block());
        // wait(0) returning true means the request has already completed. result() gives the Win32
        // code, 0 on success, and sets the byte count.
        auto r = io->ioctl_overlapped(h, kBulk, header(kOut), w);
        ASSERT_TRUE(r->wait(0));
        std::size_t returned = 0;
        ASSERT_EQ(r->result(returned), 0);
        EXPECT_EQ(returned, 31u);
    }
    // The soft reset is 0xC0/0xAA with wValue 1 and no data. The stalling tests send it before
    // each new wrapper.
    void soft_reset() {
        Bytes r = control_record(0xC0, 0xAA, 1, 0);
        ASSERT_EQ(in_place(kControl, r), 0);
    }
};

TEST_F(CypressWindows, TheBridgeGoesByItsInterfacePathAndIsNoDisk) {
    start(load_builtin_scenario("cypress"));
    auto services = lab->windows_services();
    bool found = false;
    // Only rows whose Name contains "USB Card" describe the bridge, so every other row is skipped.
    const auto rows = services->wmi_query("Win32_USBControllerDevice").value();
    for (const auto& row : rows) {
        if (row.at("Name").find("USB Card") == std::string::npos) continue;
        EXPECT_EQ(row.at("Name"), "Cypress USB Card");
        EXPECT_EQ(row.at("DeviceID"), "USB\\VID_04B4&PID_6830\\LABCY0000000002");
        found = true;
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(test::interface_path(*lab), kPath);
    // The only disk is the other drive, PHYSICALDRIVE0. PHYSICALDRIVE1 does not exist and gives
    // -2.
    const auto disks = services->wmi_query("win32_DiskDrive").value();
    ASSERT_EQ(disks.size(), 1u);
    EXPECT_EQ(disks[0].at("Name"), "\\\\.\\PHYSICALDRIVE0");
    EXPECT_EQ(io->open_device("\\\\.\\PHYSICALDRIVE1"), -2);
    // Names are compared ignoring case: the form Windows itself hands out opens too.
    std::string lower = kPath;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const Handle l = io->open_device(lower, true);
    EXPECT_GT(l, 0);
    EXPECT_EQ(io->close_device(l), 0);

    // The storage controls are not the driver's; its controls are no disk's.
    Bytes query(12, 0);
    put_le<std::uint32_t>(query, 0, 1);
    Bytes adapter(32, 0);
    EXPECT_EQ(io->ioctl(h, 0x2D1400, query, Buf(adapter)), 1);
    const Handle disk = io->open_device("\\\\.\\PHYSICALDRIVE0");
    Bytes info = size_info(kIn);
    EXPECT_EQ(io->ioctl(disk, kGetSize, info, Buf(info)), 1);

    // A scenario may name the device otherwise.
    Scenario s = load_builtin_scenario("cypress");
    s.drives[1].windows_names.model = "Cypress FX2LP USB Card";
    // The interface path follows the PnP id, with each backslash turned into # and the &
    // characters kept.
    s.drives[1].windows_names.pnp_device_id = "USB\\VID_04B4&PID_8613\\5&1234ABCD&0&3";
    Lab other(s);
    EXPECT_EQ(test::interface_path(other),
              "\\\\?\\USB#VID_04B4&PID_8613#5&1234ABCD&0&3#{ae18aa60-7f6a-11d4-97dd-00010229b959}");
    EXPECT_GT(other.windows_io()->open_device(test::interface_path(other), true), 0);
}

TEST_F(CypressWindows, IdentifyDeviceAndTheControlRequests) {
    start(load_builtin_scenario("cypress"));
    auto host = test::windows_host(*lab, kPath);
    ASSERT_TRUE(host);
    // IDENTIFY through the Windows host returns the same 512 bytes as the drive's own identify
    // sector.
    EXPECT_EQ(test::identify(*host), drive().ata()->identify_sector());

    // The answers to the vendor reads with wValue 2 and 8 land in the data bytes at 38 and 39.
    // Each of the two bytes checked holds 1.
    Bytes uid = control_record(0xC0, 0xAA, 2, 2);
    ASSERT_EQ(in_place(kControl, uid), 0);
    EXPECT_EQ(uid[38], 1);
    Bytes connected = control_record(0xC0, 0xAA, 8, 2);
    ASSERT_EQ(in_place(kControl, connected), 0);
    EXPECT_EQ(connected[39], 1);
    // Input and output may be separate records: the answer lands in the output.
    Bytes in = control_record(0xC0, 0xAA, 2, 2);
    Bytes out(in.size(), 0);
    ASSERT_EQ(io->ioctl(h, kControl, in, Buf(out)), 0);
    EXPECT_EQ(out[38], 1);
    EXPECT_EQ(in[38], 0);
    // The hard reset: a data byte 1, then 0.
    for (std::uint8_t b : {1, 0}) {
        Bytes r = control_record(0x40, 0xA0, 0xE600, 1);
        r[38] = b;
        ASSERT_EQ(in_place(kControl, r), 0);
    }
    EXPECT_EQ(counters().bridge_processor_resets, 1u);
    // The bridge stalls on wValue 5, which it does not know, and the driver maps the stall to 31.
    Bytes unknown = control_record(0xC0, 0xAA, 5, 2);
    EXPECT_EQ(in_place(kControl, unknown), 31);  // a STALL: ERROR_GEN_FAILURE
}

TEST_F(CypressWindows, EveryRecordIsCheckedBeforeAnythingReachesTheBridge) {
    start(load_builtin_scenario("cypress"));
    // Each malformed record answers ERROR_INVALID_PARAMETER. The counter check at the end shows
    // none of them reached the bridge.
    auto expect_refused = [&](std::uint32_t code, Bytes record, const char* what) {
        EXPECT_EQ(in_place(code, record), kInvalidParameter) << what;
    };
    Bytes r = control_record(0xC0, 0xAA, 2, 2);
    // 37 bytes is one short of the 38-byte header.
    expect_refused(kControl, Bytes(r.begin(), r.begin() + 37), "a short SINGLE_TRANSFER");
    Bytes bad = r;
    put_le<std::uint32_t>(bad, 30, 40);
    expect_refused(kControl, bad, "BufferOffset not 38");
    bad = r;
    put_le<std::uint32_t>(bad, 34, 1);
    expect_refused(kControl, bad, "BufferLength not wLength");
    bad = r;
    // wLength and BufferLength agree at 8, but only 2 data bytes follow the header.
    put_le<std::uint16_t>(bad, 6, 8);
    put_le<std::uint32_t>(bad, 34, 8);
    expect_refused(kControl, bad, "data past the record");
    bad = r;
    bad[13] = 0x86;
    expect_refused(kControl, bad, "not endpoint 0");
    bad = r;
    put_le<std::uint32_t>(bad, 26, 4);
    expect_refused(kControl, bad, "an iso length");
    Bytes short_out = control_record(0xC0, 0xAA, 2, 2);
    // The output must hold 38 + wLength = 40 bytes, and this one holds 39.
    Bytes small_out(39, 0);
    EXPECT_EQ(io->ioctl(h, kControl, short_out, Buf(small_out)), kInvalidParameter);

    // The size controls want exactly 5 bytes, an existing endpoint, and a size from 1 up to the
    // driver's maximum, which 64 MiB exceeds.
    expect_refused(kGetSize, Bytes{0x86, 0, 0, 0}, "a 4-byte SET_TRANSFER_SIZE_INFO");
    expect_refused(kGetSize, size_info(0x81), "no such endpoint");
    expect_refused(kSetSize, size_info(0x86, 0), "a size of 0");
    expect_refused(kSetSize, size_info(0x86, 64u << 20), "a size past the driver's");
    expect_refused(kSetSize, size_info(0x01, 4096), "no such endpoint");
    Bytes info = size_info(0x86);
    Bytes four(4, 0);
    // A 4-byte output cannot hold the 5-byte answer.
    EXPECT_EQ(io->ioctl(h, kGetSize, info, Buf(four)), kInvalidParameter);
    // An abort takes exactly one byte, and that byte must name an existing endpoint.
    expect_refused(kAbort, Bytes{0x05}, "abort of no endpoint");
    expect_refused(kAbort, Bytes{0x86, 0}, "two bytes");

    Bytes data(512, 0);
    // A refused bulk transfer still completes at once through its overlapped request. `returned`
    // starts at 9 so the test can see it is reset to 0.
    auto bulk_refused = [&](Bytes hdr, Buf out, const char* what) {
        auto q = io->ioctl_overlapped(h, kBulk, hdr, out);
        EXPECT_TRUE(q->wait(0)) << what;
        std::size_t returned = 9;
        EXPECT_EQ(q->result(returned), kInvalidParameter) << what;
        EXPECT_EQ(returned, 0u) << what;
    };
    bulk_refused(Bytes(37, 0), data, "a short header");
    bulk_refused(header(0x00), data, "endpoint 0");
    bulk_refused(header(0x81), data, "no such endpoint");
    Bytes with_length = header(0x86);
    put_le<std::uint32_t>(with_length, 34, 512);
    bulk_refused(with_length, data, "BufferLength set");
    Bytes with_offset = header(0x86);
    put_le<std::uint32_t>(with_offset, 30, 38);
    bulk_refused(with_offset, data, "BufferOffset set");
    // An empty output buffer is refused.
    bulk_refused(header(0x86), {}, "no buffer");

    EXPECT_EQ(counters().usb_controls + counters().usb_bulk_in + counters().usb_bulk_out, 0u);
}

TEST_F(CypressWindows, ABulkTransferLargerThanItsEndpointsTransferSizeFails) {
    start(load_builtin_scenario("cypress"));
    // Both pipes start at the driver's transfer size of 4096 bytes.
    for (std::uint8_t ep : {kIn, kOut}) {
        Bytes info = size_info(ep);
        ASSERT_EQ(in_place(kGetSize, info), 0);
        EXPECT_EQ(get_le<std::uint32_t>(info, 1), 4096u);
    }
    // A vendor read of 16 blocks: the wrapper goes, the data phase does not fit.
    Bytes w = test::cbw(1, 8192, true, test::atacb48(0xFF, 0x5100, 16, 0, 0xE0, true));
    auto c = io->ioctl_overlapped(h, kBulk, header(kOut), w);
    ASSERT_TRUE(c->wait(0));
    Bytes data(8192, 0xEE);
    auto refused = io->ioctl_overlapped(h, kBulk, header(kIn), data);
    ASSERT_TRUE(refused->wait(0));
    std::size_t returned = 0;
    // The oversized read is refused before any bulk-in reaches the bridge, so the wrapper's data
    // phase is still waiting.
    EXPECT_EQ(refused->result(returned), kInvalidParameter);
    EXPECT_EQ(counters().usb_bulk_in, 0u);

    // With kIn raised to 8192, the same read moves all 8192 bytes.
    Bytes raise = size_info(kIn, 8192);
    ASSERT_EQ(in_place(kSetSize, raise), 0);
    Bytes info = size_info(kIn);
    ASSERT_EQ(in_place(kGetSize, info), 0);
    EXPECT_EQ(get_le<std::uint32_t>(info, 1), 8192u);
    auto moved = io->ioctl_overlapped(h, kBulk, header(kIn), data);
    ASSERT_TRUE(moved->wait(0));
    EXPECT_EQ(moved->result(returned), 0);
    EXPECT_EQ(returned, 8192u);
    // The sizes belong to the device: a new handle sees them too.
    const Handle again = io->open_device(kPath, true);
    Bytes seen = size_info(kIn);
    ASSERT_EQ(io->ioctl(again, kGetSize, seen, Buf(seen)), 0);
    EXPECT_EQ(get_le<std::uint32_t>(seen, 1), 8192u);
}

TEST_F(CypressWindows, APendingTransferEndsByAnAbortOfItsPipeByCancelOrByAClose) {
    start_stalling();
    send_identify_cbw();
    Bytes data(512, 0xEE);
    auto r = io->ioctl_overlapped(h, kBulk, header(kIn), data);
    // wait(1000) runs out and shows as a 1.0 second wait. While the request is pending, result()
    // answers ERROR_IO_INCOMPLETE with 0 bytes.
    EXPECT_FALSE(r->wait(1000));
    EXPECT_EQ(clock.waits(), std::vector<double>{1.0});
    std::size_t returned = 7;
    EXPECT_EQ(r->result(returned), kIncomplete);
    EXPECT_EQ(returned, 0u);
    // Aborting the other pipe leaves it pending; its own ends it.
    Bytes out{kOut};
    ASSERT_EQ(in_place(kAbort, out), 0);
    EXPECT_FALSE(r->wait(0));
    Bytes in{kIn};
    ASSERT_EQ(in_place(kAbort, in), 0);
    EXPECT_TRUE(r->wait(0));
    EXPECT_EQ(r->result(returned), kAborted);
    // The aborted read leaves its buffer untouched.
    EXPECT_EQ(data, Bytes(512, 0xEE));
    EXPECT_EQ(counters().usb_requests_aborted, 1u);

    // A soft reset and a fresh wrapper come before each new stall, first to test cancel() and then
    // a close of the handle. Each of these also ends in ERROR_OPERATION_ABORTED.
    soft_reset();
    send_identify_cbw();
    auto c = io->ioctl_overlapped(h, kBulk, header(kIn), data);
    EXPECT_FALSE(c->wait(0));
    c->cancel();
    EXPECT_TRUE(c->wait(0));
    EXPECT_EQ(c->result(returned), kAborted);
    EXPECT_EQ(counters().usb_requests_aborted, 2u);

    soft_reset();
    send_identify_cbw();
    auto closed = io->ioctl_overlapped(h, kBulk, header(kIn), data);
    EXPECT_FALSE(closed->wait(0));
    ASSERT_EQ(io->close_device(h), 0);
    EXPECT_TRUE(closed->wait(0));
    EXPECT_EQ(closed->result(returned), kAborted);
    // Every request was ended by the host, so none counts as abandoned or hung.
    EXPECT_EQ(counters().usb_requests_abandoned, 0u);
    EXPECT_EQ(counters().usb_requests_hung, 0u);
}

TEST_F(CypressWindows, ARequestDestroyedWhileStillPendingIsCounted) {
    start_stalling();
    send_identify_cbw();
    Bytes data(512);
    auto r = io->ioctl_overlapped(h, kBulk, header(kIn), data);
    // Even a 15000 ms wait leaves the read pending. Destroying the request object while it is
    // still pending counts as abandoned.
    EXPECT_FALSE(r->wait(15000));
    r.reset();
    EXPECT_EQ(counters().usb_requests_abandoned, 1u);
    // It is gone from the driver: an abort finds nothing to end.
    Bytes in{kIn};
    ASSERT_EQ(in_place(kAbort, in), 0);
    EXPECT_EQ(counters().usb_requests_aborted, 0u);
}

TEST_F(CypressWindows, OnAHandleNotOpenedForOverlappedIoAStallWouldBlockForEver) {
    start_stalling(false);
    send_identify_cbw();
    Bytes data(512);
    auto r = io->ioctl_overlapped(h, kBulk, header(kIn), data);
    // Without overlapped I/O, the lab completes the stalled read at once with 121 and counts it as
    // hung.
    EXPECT_TRUE(r->wait(0));
    std::size_t returned = 0;
    EXPECT_EQ(r->result(returned), 121);  // ERROR_SEM_TIMEOUT, where the platform would hang
    EXPECT_EQ(counters().usb_requests_hung, 1u);
    // The synchronous control the same way, and an endless wait.
    soft_reset();
    send_identify_cbw();
    Bytes hdr = header(kIn);
    EXPECT_EQ(io->ioctl(h, kBulk, hdr, Buf(data)), 121);
    EXPECT_EQ(counters().usb_requests_hung, 2u);
    soft_reset();
    // A wait of 0xFFFFFFFF is Windows' INFINITE. The lab returns false instead of blocking, counts
    // a hung request, and the cancel() ends it.
    const Handle o = io->open_device(kPath, true);
    Bytes w = test::cbw(1, 512, true, windows_identify_block());
    ASSERT_TRUE(io->ioctl_overlapped(o, kBulk, header(kOut), w)->wait(0));
    auto endless = io->ioctl_overlapped(o, kBulk, header(kIn), data);
    EXPECT_FALSE(endless->wait(0xFFFFFFFF));
    EXPECT_EQ(counters().usb_requests_hung, 3u);
    endless->cancel();
}

TEST_F(CypressWindows, AGoneBridgeIsNotConnected) {
    Scenario s = load_builtin_scenario("cypress");
    s.drives[1].faults.push_back(usb_fault(FaultKind::usb_gone, UsbPhase::cbw));
    start(s);
    Bytes w = test::cbw(1, 512, true, windows_identify_block());
    auto r = io->ioctl_overlapped(h, kBulk, header(kOut), w);
    ASSERT_TRUE(r->wait(0));
    std::size_t returned = 0;
    // 1167 is ERROR_DEVICE_NOT_CONNECTED. Controls, size queries and bulk transfers all answer it,
    // and so does a result() read without a wait. Reopening the path gives -1167.
    EXPECT_EQ(r->result(returned), 1167);
    Bytes uid = control_record(0xC0, 0xAA, 2, 2);
    EXPECT_EQ(in_place(kControl, uid), 1167);
    Bytes info = size_info(kIn);
    EXPECT_EQ(in_place(kGetSize, info), 1167);
    EXPECT_EQ(io->ioctl_overlapped(h, kBulk, header(kOut), w)->result(returned), 1167);
    EXPECT_EQ(io->open_device(kPath, true), -1167);
}

TEST_F(CypressWindows, AfterTheDownloadTheBridgeComesBackUnderTheSamePath) {
    start(load_builtin_scenario("cypress-moves"));
    auto services = lab->windows_services();
    {
        // download() itself succeeds; the bridge then goes away before the host is destroyed at
        // the brace.
        auto host = test::windows_host(*lab, kPath);
        ASSERT_TRUE(test::download(*host, lab_image::make("S1FW0110", test::pattern(100000))));
    }
    EXPECT_FALSE(drive().present());
    Bytes info = size_info(kIn);
    // The old handle answers not connected, the path no longer opens (-2), and no interface path
    // is listed.
    EXPECT_EQ(in_place(kGetSize, info), 1167);
    EXPECT_EQ(io->open_device(kPath, true), -2);
    EXPECT_EQ(test::interface_path(*lab), "");
    // As with the Linux rescan, two re-enumerations are needed before the drive is back.
    EXPECT_EQ(services->reenumerate_devices(), 0);
    EXPECT_FALSE(drive().present());
    EXPECT_EQ(services->reenumerate_devices(), 0);
    ASSERT_TRUE(drive().present());
    EXPECT_EQ(test::interface_path(*lab), kPath);
    EXPECT_EQ(in_place(kGetSize, info), 1167);  // the old handle stays dead
    auto host = test::windows_host(*lab, kPath);
    ASSERT_TRUE(host);
    EXPECT_EQ(test::identify(*host), drive().ata()->identify_sector());
    // The device enumerated afresh: its transfer sizes are the driver's again.
    Bytes fresh = size_info(kOut);
    const Handle again = io->open_device(kPath, true);
    ASSERT_EQ(io->ioctl(again, kGetSize, fresh, Buf(fresh)), 0);
    EXPECT_EQ(get_le<std::uint32_t>(fresh, 1), 4096u);
}

TEST_F(CypressWindows, ARelocationMayGiveTheDeviceAnotherId) {
    Scenario s = load_builtin_scenario("cypress-moves");
    // The relocation replaces the device id, so the old path gives -2 and only the new path opens.
    s.drives[1].relocation.windows_device_id = "USB\\VID_04B4&PID_6830\\6&2B1C9E1&0&4";
    start(s);
    {
        auto host = test::windows_host(*lab, kPath);
        ASSERT_TRUE(test::download(*host, lab_image::make("S1FW0110", test::pattern(1000))));
    }
    auto services = lab->windows_services();
    services->reenumerate_devices();
    services->reenumerate_devices();
    EXPECT_EQ(test::interface_path(*lab),
              "\\\\?\\USB#VID_04B4&PID_6830#6&2B1C9E1&0&4#{ae18aa60-7f6a-11d4-97dd-00010229b959}");
    EXPECT_EQ(io->open_device(kPath, true), -2);
    EXPECT_GT(io->open_device(test::interface_path(*lab), true), 0);
}

}  // namespace
}  // namespace ssd::lab
