// The SCSI pass-through primitive of each system: what comes back besides the platform error
// (SCSI status, sense bytes, residue), bounded by what the request reserved.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "disk/platform/linux/scsi_pass_through.hpp"
#include "disk/platform/windows/scsi_pass_through.hpp"
#include "disk/platform/windows/storage_records.hpp"
#include "tests/disk/platform/linux/linux_machine.hpp"
#include "tests/disk/platform/windows/recording_io.hpp"

namespace ssd {
namespace {

// A 12-byte data-in request of `length` bytes, enough for the primitive to check buffer size and
// direction.
ScsiRequest read_of(std::uint32_t length) {
    ScsiRequest r;
    r.cdb_length = 12;
    r.cdb[0] = 0xA1;
    r.transfer_length = length;
    r.direction = DataDirection::In;
    return r;
}

TEST(LinuxScsiPassThrough, ReturnsStatusSenseAndResidueAndNeverMoreSenseThanReserved) {
    test::LinuxMachine m;
    linux_platform::LinuxScsiPassThrough scsi(m.kernel);
    const Handle fd = scsi.open("/dev/sdc");
    ASSERT_GE(fd, 0);
    struct Case {
        unsigned char sense_written;
        std::size_t sense_kept;
    };
    // The kernel claims 18, 0 or 200 sense bytes written. The outcome keeps that many, but never
    // more than the SCSI_SENSE_LENGTH bytes reserved, so 200 is cut to the reservation.
    for (const Case c : {Case{18, 18}, Case{0, 0}, Case{200, SCSI_SENSE_LENGTH}}) {
        m.kernel->on_sg = [&](sg_io_hdr& h) {
            EXPECT_EQ(h.mx_sb_len, SCSI_SENSE_LENGTH);
            // sg_io_hdr takes milliseconds, so the 7 seconds passed to execute arrive as 7000.
            EXPECT_EQ(h.timeout, 7000u);
            // The whole reserved area is filled, so only the reported length decides how many
            // bytes come back.
            std::memset(h.sbp, 0x72, h.mx_sb_len);
            h.sb_len_wr = c.sense_written;
            h.status = 0x02;  // CHECK CONDITION
            h.resid = 100;
            return 0;
        };
        Bytes data(512);
        const ScsiOutcome out = scsi.execute(fd, read_of(512), data, 7);
        EXPECT_EQ(out.error, 0);
        EXPECT_EQ(out.status, 0x02);
        EXPECT_EQ(out.sense, Bytes(c.sense_kept, 0x72));
        EXPECT_EQ(out.residue, 100u);
    }
    // A residue larger than the request is clamped: 1 << 30 against a 512-byte request gives 512.
    m.kernel->on_sg = [](sg_io_hdr& h) {
        h.resid = 1 << 30;
        return 0;
    };
    Bytes data(512);
    EXPECT_EQ(scsi.execute(fd, read_of(512), data, 7).residue, 512u);

    Bytes small(16);
    // A buffer smaller than the transfer is refused with EINVAL, and a negative handle with EBADF.
    EXPECT_EQ(scsi.execute(fd, read_of(512), small, 7).error, EINVAL);
    EXPECT_EQ(scsi.execute(-1, read_of(0), {}, 7).error, EBADF);
    scsi.close(fd);
}

TEST(WinScsiPassThrough, ReadsStatusSenseAndMovedBytesBackFromTheRecord) {
    auto io = std::make_shared<windows::test::RecordingIo>();
    windows::WinScsiPassThrough scsi(io);
    using windows::SCSI_PASS_THROUGH_DIRECT_WITH_BUFFER;
    // The hook plays the platform on the record copied out of the output. It checks that the
    // timeout arrives in seconds, then writes back the status, the sense and the byte count.
    io->on_ioctl = [](const windows::test::IoctlCall&, std::optional<Buf> out) {
        ASSERT_TRUE(out);
        SCSI_PASS_THROUGH_DIRECT_WITH_BUFFER r{};
        std::memcpy(&r, out->data(), sizeof r);
        EXPECT_EQ(r.sptd.TimeOutValue, 7u);
        r.sptd.ScsiStatus = 0x02;
        r.sptd.SenseInfoLength = 250;  // more than the record holds: never believed
        std::memset(r.ucSenseBuf, 0x70, sizeof r.ucSenseBuf);
        // The record returns the bytes actually moved, so 412 of 512 become a residue of 100.
        r.sptd.DataTransferLength = 412;
        std::memcpy(out->data(), &r, sizeof r);
    };
    Bytes data(512);
    const ScsiOutcome out = scsi.execute(5, read_of(512), data, 7);
    EXPECT_EQ(out.error, 0);
    EXPECT_EQ(out.status, 0x02);
    // The claimed 250 is cut to the record's own sense area, SPT_SENSE_LENGTH bytes.
    EXPECT_EQ(out.sense, Bytes(windows::SPT_SENSE_LENGTH, 0x70));
    EXPECT_EQ(out.residue, 100u);

    Bytes small(16);
    EXPECT_EQ(scsi.execute(5, read_of(512), small, 7).error, windows::ERROR_INVALID_PARAMETER);
    // The undersized buffer was refused before any ioctl, so only the first call was sent.
    EXPECT_EQ(io->calls.size(), 1u);
}

}  // namespace
}  // namespace ssd
