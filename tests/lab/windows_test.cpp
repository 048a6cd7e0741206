// The lab Windows storage stack, driven with hand-built storage-control records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "tests/lab/lab_fixture.hpp"

namespace ssd::lab {
namespace {

constexpr std::uint32_t kQueryProperty = 0x2D1400;
constexpr std::uint32_t kProtocolCommand = 0x2DD3C0;
constexpr std::uint32_t kFirmwareDownload = 0x2DDC04;
constexpr std::uint32_t kFirmwareActivate = 0x2DDC08;
constexpr std::uint32_t kPassThroughDirect = 0x4D014;
constexpr std::uint32_t kDiskExtents = 0x560000;

// The 208-byte NVME_NORMAL_STRUCT with the buffer behind it.
Bytes protocol_command(std::uint8_t opcode, std::uint32_t cdw10, std::uint32_t cdw12,
                       std::uint32_t cdw13, std::size_t data, bool from_device) {
    // The 208 bytes are an 80-byte header, the 64-byte NVMe command at 80 and the 64-byte error
    // info at 144 (80+64). The data buffer therefore starts at 144+64 = 208.
    Bytes r(208 + data, 0);
    put_le<std::uint32_t>(r, 0, 1);            // Version
    put_le<std::uint32_t>(r, 4, 84);           // Length
    put_le<std::uint32_t>(r, 8, 3);            // ProtocolType NVMe
    put_le<std::uint32_t>(r, 12, 0x80000000);  // Flags: adapter request
    put_le<std::uint32_t>(r, 24, 64);          // CommandLength
    put_le<std::uint32_t>(r, 28, 64);          // ErrorInfoLength
    // The transfer length goes to the from-device field at 36 or the to-device field at 32, and
    // the matching buffer offset goes to 52 or 48.
    put_le<std::uint32_t>(r, from_device ? 36 : 32, static_cast<std::uint32_t>(data));
    put_le<std::uint32_t>(r, 40, 10);   // TimeOutValue
    put_le<std::uint32_t>(r, 44, 144);  // ErrorInfoOffset
    if (data) put_le<std::uint32_t>(r, from_device ? 52 : 48, 208);
    put_le<std::uint32_t>(r, 56, 1);  // CommandSpecific: admin command
    // The command keeps the NVMe submission layout: opcode at its byte 0, and dword 10 at its byte
    // 40, which is 80+40 = 120. Dwords 12 and 13 follow at 128 and 132.
    r[80] = opcode;
    put_le<std::uint32_t>(r, 120, cdw10);
    put_le<std::uint32_t>(r, 128, cdw12);
    put_le<std::uint32_t>(r, 132, cdw13);
    return r;
}

// STORAGE_PROPERTY_QUERY with STORAGE_PROTOCOL_SPECIFIC_DATA and a 4096-byte data area.
Bytes protocol_query(std::uint32_t property, std::uint32_t data_type, std::uint32_t value,
                     std::uint32_t sub_value) {
    // The protocol-specific block starts at 8, and its data offset of 40 is counted from there. So
    // the data area begins at 48, and the record is 48+4096 = 4144 bytes.
    Bytes r(4144, 0);
    put_le<std::uint32_t>(r, 0, property);
    put_le<std::uint32_t>(r, 8, 3);
    put_le<std::uint32_t>(r, 12, data_type);
    put_le<std::uint32_t>(r, 16, value);
    put_le<std::uint32_t>(r, 20, sub_value);
    put_le<std::uint32_t>(r, 24, 40);
    put_le<std::uint32_t>(r, 28, 4096);
    return r;
}

class Windows : public ::testing::Test {
  protected:
    Lab lab{test::standard_scenario()};
    std::shared_ptr<windows::DeviceIo> io = lab.windows_io();
    std::shared_ptr<windows::Services> services = lab.windows_services();
    Handle nvme = io->open_device("\\\\.\\PHYSICALDRIVE1");
    Handle bridge = io->open_device("\\\\.\\PhysicalDrive2");

    int in_place(Handle h, std::uint32_t code, Bytes& record) {
        // The record is both the input and the output buffer, so the answer overwrites the request
        // in place.
        return io->ioctl(h, code, record, Buf(record));
    }
};

TEST_F(Windows, VendorReadByProtocolCommand) {
    ASSERT_GT(nvme, 0);
    const auto v = test::vendor_cdw(0xE0, 0x01, test::kLba, 4096);
    Bytes r = protocol_command(0xF2, v.cdw10, v.cdw12, v.cdw13, 4096, true);
    ASSERT_EQ(in_place(nvme, kProtocolCommand, r), 0);
    // The ioctl returns 0, the return status at 16 reports success, and the read data replaces the
    // buffer from 208.
    EXPECT_EQ(get_le<std::uint32_t>(r, 16), 1u);  // STORAGE_PROTOCOL_STATUS_SUCCESS
    EXPECT_EQ(Bytes(r.begin() + 208, r.end()), test::pattern(4096));
    const auto& e = lab.drive("nvme").nvme_log().at(0);
    EXPECT_EQ(e.via, lab::Via::windows_native);
    EXPECT_EQ(e.cdw12(), 0xE0011234u);
    // TimeOutValue 10 in the record reaches the drive as 10000 ms.
    EXPECT_EQ(e.timeout_ms, 10000u);

    // Separate input and output records: the answer lands in the output only.
    Bytes in = protocol_command(0xF2, v.cdw10, v.cdw12, v.cdw13, 4096, true);
    const Bytes in_copy = in;
    Bytes out(in.size(), 0);
    ASSERT_EQ(io->ioctl(nvme, kProtocolCommand, in, Buf(out)), 0);
    EXPECT_EQ(in, in_copy);
    EXPECT_EQ(get_le<std::uint32_t>(out, 0), 1u);  // the header comes back
    EXPECT_EQ(Bytes(out.begin() + 208, out.end()), test::pattern(4096));
}

TEST_F(Windows, DriveErrorIsAProtocolErrorInAControlThatSucceeds) {
    const auto v = test::vendor_cdw(0xE0, 0x01, 5, 4096);  // no table entry
    Bytes r = protocol_command(0xF2, v.cdw10, v.cdw12, v.cdw13, 4096, true);
    // The control itself still succeeds. The drive's failure shows only inside the record: an
    // error status at 16, the NVMe status at 20, and the status shifted left one bit at byte 12 of
    // the error info.
    ASSERT_EQ(in_place(nvme, kProtocolCommand, r), 0);
    EXPECT_EQ(r[16], 2);                               // STORAGE_PROTOCOL_STATUS_ERROR
    EXPECT_EQ(get_le<std::uint32_t>(r, 20), 0x4002u);  // the NVMe status
    EXPECT_EQ(get_le<std::uint16_t>(r, 144 + 12), 0x4002 << 1);
    // A write carries its data from byte 208.
    const Bytes data = test::pattern(4096, 5);
    const auto w = test::vendor_cdw(0xE1, 0x00, 0, 4096);
    Bytes wr = protocol_command(0xF1, w.cdw10, w.cdw12, w.cdw13, 4096, false);
    std::memcpy(wr.data() + 208, data.data(), data.size());
    ASSERT_EQ(in_place(nvme, kProtocolCommand, wr), 0);
    EXPECT_EQ(lab.drive("nvme").table_firmware()->received().back().data, data);
}

TEST_F(Windows, MalformedProtocolCommandsAreRefused) {
    auto status_of = [&](auto edit) {
        // Each case starts from a valid read record and changes one field, so each refusal is tied
        // to that field.
        Bytes r = protocol_command(0xF2, 1024, 0xE0011234, 0x56789ABC, 4096, true);
        edit(r);
        return in_place(nvme, kProtocolCommand, r);
    };
    // Three cases get 87: a header length of 80 instead of 84, a from-device length one past the
    // 4096-byte buffer, and a non-vendor opcode. A protocol type other than 3 gets 50. None of
    // them reaches the drive's log.
    EXPECT_EQ(status_of([](Bytes& r) { put_le<std::uint32_t>(r, 4, 80); }), 87);
    EXPECT_EQ(status_of([](Bytes& r) { put_le<std::uint32_t>(r, 36, 4097); }), 87);  // past the end
    EXPECT_EQ(status_of([](Bytes& r) { r[80] = 0x06; }), 87);  // not a vendor opcode
    EXPECT_EQ(status_of([](Bytes& r) { put_le<std::uint32_t>(r, 8, 1); }), 50);
    EXPECT_TRUE(lab.drive("nvme").nvme_log().empty());
    // The bridge's USB adapter has no NVMe protocol commands.
    Bytes r = protocol_command(0xF2, 1024, 0, 0, 4096, true);
    EXPECT_EQ(in_place(bridge, kProtocolCommand, r), 50);
}

TEST_F(Windows, ProtocolSpecificIdentifyAndHealthQueries) {
    Bytes id = protocol_query(49, 1, 1, 0);
    ASSERT_EQ(in_place(nvme, kQueryProperty, id), 0);
    // The serial number starts at byte 4 of the identify data, which is 48+4 in the record.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(id.data()) + 48 + 4, 11), "LABNVME0001");
    EXPECT_EQ(get_le<std::uint32_t>(id, 28), 4096u);  // ProtocolDataLength
    // The answer overwrote the query header, so offset 0 holds the descriptor version 48 instead
    // of the property id.
    EXPECT_EQ(get_le<std::uint32_t>(id, 0), 48u);     // descriptor version

    Bytes ns = protocol_query(49, 1, 0, 1);
    ASSERT_EQ(in_place(nvme, kQueryProperty, ns), 0);
    // The first 8 bytes of the namespace data are its size in blocks.
    EXPECT_EQ(get_le<std::uint64_t>(ns, 48), 1953525168u);

    Bytes smart = protocol_query(50, 2, 2, 0);
    ASSERT_EQ(in_place(nvme, kQueryProperty, smart), 0);
    EXPECT_EQ(smart[48], 0x04);
    EXPECT_EQ(get_le<std::uint64_t>(smart, 48 + 56), 5u);

    const auto& log = lab.drive("nvme").nvme_log();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].cdw10(), 1u);
    EXPECT_EQ(log[1].nsid, 1u);
    EXPECT_EQ(log[2].opcode, 0x02);
    // Get Log Page keeps the log id in the low byte of dword 10 and the zero-based dword count in
    // its top 16 bits. Here 0x03FF + 1 = 1024 dwords, the 4096-byte data area, of log 2.
    EXPECT_EQ(log[2].cdw10(), 0x03FF0002u);

    // A data area that does not fit the output record.
    Bytes shortq = protocol_query(49, 1, 1, 0);
    put_le<std::uint32_t>(shortq, 28, 8192);
    // A ProtocolDataLength of 8192 behind offset 48 cannot fit in 4144 bytes, so the query fails
    // with 122.
    EXPECT_EQ(in_place(nvme, kQueryProperty, shortq), 122);
}

TEST_F(Windows, AdapterBusTypes) {
    auto bus_type = [&](const std::string& name) {
        const Handle h = io->open_device(name);
        // A 12-byte query for property 1 goes out, and the bus type is read at byte 24 of the
        // 32-byte answer. Each handle is closed before the next name opens.
        Bytes q(12, 0);
        put_le<std::uint32_t>(q, 0, 1);  // StorageAdapterProperty
        Bytes desc(32, 0);
        EXPECT_EQ(io->ioctl(h, kQueryProperty, q, Buf(desc)), 0);
        io->close_device(h);
        return desc[24];
    };
    EXPECT_EQ(bus_type("\\\\.\\PHYSICALDRIVE0"), 11);  // SATA
    EXPECT_EQ(bus_type("\\\\.\\PHYSICALDRIVE1"), 17);  // NVMe
    EXPECT_EQ(bus_type("\\\\.\\PHYSICALDRIVE2"), 7);   // USB
    // A drive number with no disk fails to open with -2.
    EXPECT_EQ(io->open_device("\\\\.\\PHYSICALDRIVE9"), -2);
}

TEST_F(Windows, FirmwareDownloadAndActivate) {
    const Bytes image = test::pattern(8192, 4);
    for (std::size_t off = 0; off < image.size(); off += 4096) {
        // Each 4136-byte record is a 32-byte header and one 4096-byte segment. Flags are 1, or 3
        // for the last segment; the slot is at byte 12, the offset at 16 and the length at 24.
        Bytes r(4136, 0);
        put_le<std::uint32_t>(r, 0, 40);
        put_le<std::uint32_t>(r, 4, 4136);
        put_le<std::uint32_t>(r, 8, off + 4096 == image.size() ? 3 : 1);
        r[12] = 1;
        put_le<std::uint64_t>(r, 16, off);
        put_le<std::uint64_t>(r, 24, 4096);
        std::memcpy(r.data() + 32, image.data() + off, 4096);
        ASSERT_EQ(io->ioctl(nvme, kFirmwareDownload, r, std::nullopt), 0);
    }
    Bytes act(16, 0);
    put_le<std::uint32_t>(act, 0, 16);
    put_le<std::uint32_t>(act, 4, 16);
    put_le<std::uint32_t>(act, 8, 1);
    act[12] = 1;
    ASSERT_EQ(io->ioctl(nvme, kFirmwareActivate, act, std::nullopt), 0);

    auto& d = lab.drive("nvme");
    const auto& log = d.nvme_log();
    // Three admin commands reach the drive: two downloads and one commit. The second download has
    // dword count 1023 and dword offset 1024, that is byte 4096.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[1].cdw10(), 1023u);
    EXPECT_EQ(log[1].cdw11(), 1024u);
    EXPECT_EQ(log[2].opcode, 0x10);
    EXPECT_EQ(log[2].cdw10(), 0x09u);  // slot 1, replace and activate at reset
    ASSERT_EQ(d.state().commits.size(), 1u);
    EXPECT_EQ(d.state().commits[0].image, image);
    // The segment marker is the control's, not the drive's.
    std::vector<std::uint32_t> flags;
    // Each download control call is kept in the request log with the flags it arrived with.
    for (const auto& e : d.request_log())
        if (e.code == kFirmwareDownload) flags.push_back(e.flags);
    EXPECT_EQ(flags, (std::vector<std::uint32_t>{1, 3}));

    Bytes bad(4136, 0);
    put_le<std::uint32_t>(bad, 0, 40);
    put_le<std::uint32_t>(bad, 4, 4136);
    // The offset stays 0, so only the length overruns the 4096 bytes behind the header.
    put_le<std::uint64_t>(bad, 24, 8192);  // more than the record holds
    EXPECT_EQ(io->ioctl(nvme, kFirmwareDownload, bad, std::nullopt), 87);
}

TEST_F(Windows, BridgeTunnelThroughScsiPassThroughDirect) {
    const auto v = test::vendor_cdw(0xE0, 0x01, test::kLba, 4096);
    auto cmd = test::sqe(0xF2, 0, {v.cdw10, 0, v.cdw12, v.cdw13, 0, 0});
    // The tunnel takes three pass-through calls: the 64-byte command to the bridge, then 4096
    // bytes from the drive, then the 16-byte completion.
    Bytes s1 = test::sptd(test::tunnel_command_cdb(1), 0, cmd);
    ASSERT_EQ(in_place(bridge, kPassThroughDirect, s1), 0);
    // Byte 2 is the SCSI status, 0 for GOOD.
    EXPECT_EQ(s1[2], 0);
    Bytes buf(4096);
    Bytes s2 = test::sptd(test::tunnel_data_cdb(1, 4096), 1, buf);
    ASSERT_EQ(in_place(bridge, kPassThroughDirect, s2), 0);
    EXPECT_EQ(get_le<std::uint32_t>(s2, 12), 4096u);
    EXPECT_EQ(buf, test::pattern(4096));
    std::array<std::uint8_t, 16> cqe{};
    Bytes s3 = test::sptd(test::tunnel_completion_cdb(1), 1, cqe);
    ASSERT_EQ(in_place(bridge, kPassThroughDirect, s3), 0);
    // 0x01 in byte 14 is the phase bit alone, so the status field above it is zero.
    EXPECT_EQ(cqe[14], 0x01);
    EXPECT_EQ(lab.drive("bridge").cdb_log().at(2).timeout_ms, 16000u);

    // An unknown CDB: CHECK CONDITION with the sense at SenseInfoOffset.
    Bytes none(512);
    Bytes s4 = test::sptd(std::vector<std::uint8_t>{}, 1, none);
    ASSERT_EQ(in_place(bridge, kPassThroughDirect, s4), 0);
    EXPECT_EQ(s4[2], 2);
    // Sense length 18, with the sense at 60. 0x70 marks fixed-format current sense, and its byte 2
    // holds sense key 5, illegal request. No data moved, so the transfer length reads 0.
    EXPECT_EQ(s4[7], 18);
    EXPECT_EQ(s4[60], 0x70);
    EXPECT_EQ(s4[62], 0x05);
    EXPECT_EQ(get_le<std::uint32_t>(s4, 12), 0u);
    EXPECT_EQ(lab.drive("bridge").counters().unknown_cdbs, 1u);
}

TEST_F(Windows, SystemVolumeWmiAndEnvironment) {
    EXPECT_EQ(services->environment("SystemDrive"), "C:");
    const Handle vol = io->open_read_only("\\\\.\\C:");
    ASSERT_GT(vol, 0);
    Bytes ext(32, 0);
    // There is no input, only one 32-byte output: an 8-byte header with the count at 0, then one
    // 24-byte extent whose disk number sits at 8.
    ASSERT_EQ(io->ioctl(vol, kDiskExtents, {}, Buf(ext)), 0);
    EXPECT_EQ(get_le<std::uint32_t>(ext, 0), 1u);
    EXPECT_EQ(get_le<std::uint32_t>(ext, 8), 0u);  // disk 0
    Bytes small(16, 0);
    // 16 bytes cannot hold the header and one extent, so the call fails with 122.
    EXPECT_EQ(io->ioctl(vol, kDiskExtents, {}, Buf(small)), 122);

    const auto disks = services->wmi_query("win32_DiskDrive");
    ASSERT_TRUE(disks);
    ASSERT_EQ(disks->size(), 4u);
    EXPECT_EQ(disks->at(0).at("Name"), "\\\\.\\PHYSICALDRIVE0");
    // Drive 0, the SATA disk in the bus-type test, reports interface type IDE here.
    EXPECT_EQ(disks->at(0).at("InterfaceType"), "IDE");
    EXPECT_EQ(disks->at(1).at("Model"), "LAB NVMe 1TB");
    EXPECT_NE(disks->at(2).at("Model").find("ORVAN"), std::string::npos);

    const auto usb = services->wmi_query("Win32_USBControllerDevice");
    ASSERT_TRUE(usb);
    std::vector<std::string> bridge_ids;
    for (const auto& row : *usb)
        if (row.at("Name").find("ORVAN") != std::string::npos)
            bridge_ids.push_back(row.at("DeviceID"));
    ASSERT_EQ(bridge_ids.size(), 1u);
    EXPECT_NE(bridge_ids[0].find("PROD_ORVAN12"), std::string::npos);
    // The disk opens under its interface path as well.
    std::string path = bridge_ids[0];
    // The interface path is the device id with each '\' turned into '#', placed between the "\\?\"
    // prefix and the braced suffix.
    std::replace(path.begin(), path.end(), '\\', '#');
    const Handle by_path =
        io->open_device("\\\\?\\" + path + "#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}");
    EXPECT_GT(by_path, 0);

    EXPECT_EQ(services->wmi_query("Win32_BaseBoard")->at(0).at("SerialNumber"), "LABBOARD0001");
    // An unknown WMI class gives no result set at all, not an empty one.
    EXPECT_FALSE(services->wmi_query("Win32_Nothing"));
    EXPECT_EQ(services->reenumerate_devices(), 0);
    EXPECT_EQ(lab.counters().windows_reenumerations, 1u);
    EXPECT_EQ(io->close_device(vol), 0);
    // A handle closes only once. The second close gives -1, and an ioctl on it gives 6.
    EXPECT_EQ(io->close_device(vol), -1);
    EXPECT_EQ(io->ioctl(vol, kDiskExtents, {}, Buf(ext)), 6);
}

}  // namespace
}  // namespace ssd::lab
