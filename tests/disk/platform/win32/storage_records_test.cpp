// The tool's storage-control records and codes against the Windows headers' own (mingw-w64's),
// where those headers have them: the tool's records are laid out by hand so that the Linux
// build runs the Windows transports too, and only here can they be held against the system's.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

#include "disk/calls/disk_cmd.hpp"
#include "disk/platform/windows/storage_records.hpp"

namespace {

// The tool's codes and constants, taken before the Windows headers define macros of the same
// names.
constexpr std::uint32_t ours_query_property = ssd::disk_cmd::IOCTL_STORAGE_QUERY_PROPERTY;
// Each capture keeps the width the headers use for that value, so each comparison below is between
// like types.
constexpr std::uint32_t ours_protocol_command = ssd::disk_cmd::IOCTL_STORAGE_PROTOCOL_COMMAND;
constexpr std::uint32_t ours_firmware_download = ssd::disk_cmd::IOCTL_STORAGE_FIRMWARE_DOWNLOAD;
constexpr std::uint32_t ours_firmware_activate = ssd::disk_cmd::IOCTL_STORAGE_FIRMWARE_ACTIVATE;
constexpr std::uint32_t ours_disk_extents = ssd::disk_cmd::IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS;
constexpr std::uint32_t ours_scsi_direct = ssd::disk_cmd::IOCTL_SCSI_PASS_THROUGH_DIRECT;
constexpr std::uint32_t ours_ata_direct = ssd::disk_cmd::IOCTL_ATA_PASS_THROUGH_DIRECT;
constexpr std::uint8_t ours_data_in = ssd::windows::SCSI_IOCTL_DATA_IN;
constexpr std::uint8_t ours_data_out = ssd::windows::SCSI_IOCTL_DATA_OUT;
constexpr std::uint16_t ours_drdy_required = ssd::windows::ATA_FLAGS_DRDY_REQUIRED;
// The order here is data-in, data-out, 48-bit, DMA, and the Layouts test reads the entries by
// index in that order.
constexpr int ours_ata_flags[] = {
    ssd::disk_cmd::ATA_FLAGS_DATA_IN, ssd::disk_cmd::ATA_FLAGS_DATA_OUT,
    ssd::disk_cmd::ATA_FLAGS_48BIT_COMMAND, ssd::disk_cmd::ATA_FLAGS_USE_DMA};

}  // namespace

// clang-format off
#include <windows.h>
#include <winioctl.h>
#include <ntddscsi.h>
// clang-format on

namespace ssd::windows {
namespace {

// After the includes, the bare names are the headers' macros. Each is cast to the unsigned 32-bit
// type of the captured code, so any difference in a control code fails here.
TEST(StorageRecordsAgainstWindowsHeaders, ControlCodes) {
    EXPECT_EQ(ours_query_property, static_cast<std::uint32_t>(IOCTL_STORAGE_QUERY_PROPERTY));
    EXPECT_EQ(ours_protocol_command, static_cast<std::uint32_t>(IOCTL_STORAGE_PROTOCOL_COMMAND));
    EXPECT_EQ(ours_firmware_download, static_cast<std::uint32_t>(IOCTL_STORAGE_FIRMWARE_DOWNLOAD));
    EXPECT_EQ(ours_firmware_activate, static_cast<std::uint32_t>(IOCTL_STORAGE_FIRMWARE_ACTIVATE));
    EXPECT_EQ(ours_disk_extents, static_cast<std::uint32_t>(IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS));
    EXPECT_EQ(ours_scsi_direct, static_cast<std::uint32_t>(IOCTL_SCSI_PASS_THROUGH_DIRECT));
    EXPECT_EQ(ours_ata_direct, static_cast<std::uint32_t>(IOCTL_ATA_PASS_THROUGH_DIRECT));
}

// Compares one field's offset in the tool's record with the offset of the same field in the
// header's record of that name. The streamed text names the type and field when they differ.
#define SSD_SAME_FIELD(type, field) \
    EXPECT_EQ(offsetof(windows::type, field), offsetof(::type, field)) << #type "." #field

// Whole sizes are checked as well as offsets, so a difference in trailing padding or in an
// unlisted field still fails.
TEST(StorageRecordsAgainstWindowsHeaders, Layouts) {
    EXPECT_EQ(sizeof(windows::STORAGE_PROTOCOL_SPECIFIC_DATA),
              sizeof(::STORAGE_PROTOCOL_SPECIFIC_DATA));
    SSD_SAME_FIELD(STORAGE_PROTOCOL_SPECIFIC_DATA, ProtocolType);
    SSD_SAME_FIELD(STORAGE_PROTOCOL_SPECIFIC_DATA, DataType);
    SSD_SAME_FIELD(STORAGE_PROTOCOL_SPECIFIC_DATA, ProtocolDataRequestValue);
    SSD_SAME_FIELD(STORAGE_PROTOCOL_SPECIFIC_DATA, ProtocolDataRequestSubValue);
    SSD_SAME_FIELD(STORAGE_PROTOCOL_SPECIFIC_DATA, ProtocolDataOffset);
    SSD_SAME_FIELD(STORAGE_PROTOCOL_SPECIFIC_DATA, ProtocolDataLength);
    SSD_SAME_FIELD(STORAGE_PROTOCOL_SPECIFIC_DATA, FixedProtocolReturnData);

    EXPECT_EQ(sizeof(windows::STORAGE_ADAPTER_DESCRIPTOR), sizeof(::STORAGE_ADAPTER_DESCRIPTOR));
    SSD_SAME_FIELD(STORAGE_ADAPTER_DESCRIPTOR, MaximumTransferLength);
    SSD_SAME_FIELD(STORAGE_ADAPTER_DESCRIPTOR, BusType);
    SSD_SAME_FIELD(STORAGE_ADAPTER_DESCRIPTOR, BusMajorVersion);
    SSD_SAME_FIELD(STORAGE_ADAPTER_DESCRIPTOR, SrbType);

    EXPECT_EQ(sizeof(windows::DISK_EXTENT), sizeof(::DISK_EXTENT));
    SSD_SAME_FIELD(DISK_EXTENT, StartingOffset);
    SSD_SAME_FIELD(DISK_EXTENT, ExtentLength);
    EXPECT_EQ(sizeof(windows::VOLUME_DISK_EXTENTS), sizeof(::VOLUME_DISK_EXTENTS));
    // The offset of the Extents array also checks the padding before the first DISK_EXTENT.
    SSD_SAME_FIELD(VOLUME_DISK_EXTENTS, Extents);

    EXPECT_EQ(sizeof(windows::SCSI_PASS_THROUGH_DIRECT), sizeof(::SCSI_PASS_THROUGH_DIRECT));
    SSD_SAME_FIELD(SCSI_PASS_THROUGH_DIRECT, DataIn);
    SSD_SAME_FIELD(SCSI_PASS_THROUGH_DIRECT, DataTransferLength);
    SSD_SAME_FIELD(SCSI_PASS_THROUGH_DIRECT, TimeOutValue);
    // DataBuffer is the pointer the platform writes through, so its offset on this build decides
    // where data lands.
    SSD_SAME_FIELD(SCSI_PASS_THROUGH_DIRECT, DataBuffer);
    SSD_SAME_FIELD(SCSI_PASS_THROUGH_DIRECT, SenseInfoOffset);
    SSD_SAME_FIELD(SCSI_PASS_THROUGH_DIRECT, Cdb);
    // These are the direction codes the SCSI transport writes into DataIn.
    EXPECT_EQ(ours_data_in, SCSI_IOCTL_DATA_IN);
    EXPECT_EQ(ours_data_out, SCSI_IOCTL_DATA_OUT);

    EXPECT_EQ(sizeof(windows::ATA_PASS_THROUGH_DIRECT), sizeof(::ATA_PASS_THROUGH_DIRECT));
    SSD_SAME_FIELD(ATA_PASS_THROUGH_DIRECT, AtaFlags);
    SSD_SAME_FIELD(ATA_PASS_THROUGH_DIRECT, DataTransferLength);
    SSD_SAME_FIELD(ATA_PASS_THROUGH_DIRECT, TimeOutValue);
    SSD_SAME_FIELD(ATA_PASS_THROUGH_DIRECT, DataBuffer);
    // The previous task file comes before the current one, and the ATA transport tests read them
    // at offsets 32 and 40.
    SSD_SAME_FIELD(ATA_PASS_THROUGH_DIRECT, PreviousTaskFile);
    SSD_SAME_FIELD(ATA_PASS_THROUGH_DIRECT, CurrentTaskFile);
    EXPECT_EQ(ours_drdy_required, ATA_FLAGS_DRDY_REQUIRED);
    // Each flag bit must match, because the same values are passed straight through to AtaFlags.
    EXPECT_EQ(ours_ata_flags[0], ATA_FLAGS_DATA_IN);
    EXPECT_EQ(ours_ata_flags[1], ATA_FLAGS_DATA_OUT);
    EXPECT_EQ(ours_ata_flags[2], ATA_FLAGS_48BIT_COMMAND);
    EXPECT_EQ(ours_ata_flags[3], ATA_FLAGS_USE_DMA);
}

}  // namespace
}  // namespace ssd::windows
