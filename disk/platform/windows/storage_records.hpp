#pragma once
// The Windows storage-control records, byte for byte as the platform lays them out on x64
// (natural alignment, little-endian). The transports fill a value-initialised record, copy it
// into a zeroed byte buffer of the request's full size and hand that buffer to
// DeviceIo::ioctl, so a record never depends on the host's own headers.
#include <bit>
#include <cstddef>
#include <cstdint>

#include "disk/calls/call_records.hpp"

namespace ssd::windows {

static_assert(std::endian::native == std::endian::little,
              "the storage records are copied to the wire as they lie in memory");

// ---- Protocol-specific property query (identify, health log) ----

struct STORAGE_PROTOCOL_SPECIFIC_DATA {
    std::uint32_t ProtocolType;
    std::uint32_t DataType;
    std::uint32_t ProtocolDataRequestValue;
    std::uint32_t ProtocolDataRequestSubValue;
    std::uint32_t ProtocolDataOffset;  // from the start of this record
    std::uint32_t ProtocolDataLength;
    std::uint32_t FixedProtocolReturnData;
    std::uint32_t ProtocolDataRequestSubValue2;
    std::uint32_t Reserved[2];
};
static_assert(offsetof(STORAGE_PROTOCOL_SPECIFIC_DATA, ProtocolType) == 0);
static_assert(offsetof(STORAGE_PROTOCOL_SPECIFIC_DATA, DataType) == 4);
static_assert(offsetof(STORAGE_PROTOCOL_SPECIFIC_DATA, ProtocolDataRequestValue) == 8);
static_assert(offsetof(STORAGE_PROTOCOL_SPECIFIC_DATA, ProtocolDataRequestSubValue) == 12);
static_assert(offsetof(STORAGE_PROTOCOL_SPECIFIC_DATA, ProtocolDataOffset) == 16);
static_assert(offsetof(STORAGE_PROTOCOL_SPECIFIC_DATA, ProtocolDataLength) == 20);
static_assert(offsetof(STORAGE_PROTOCOL_SPECIFIC_DATA, FixedProtocolReturnData) == 24);
static_assert(offsetof(STORAGE_PROTOCOL_SPECIFIC_DATA, ProtocolDataRequestSubValue2) == 28);
static_assert(offsetof(STORAGE_PROTOCOL_SPECIFIC_DATA, Reserved) == 32);
static_assert(sizeof(STORAGE_PROTOCOL_SPECIFIC_DATA) == 40);

// The request and the answer of one protocol-specific query: the first two words carry the
// property identifier and query type in, the descriptor version and size out.
struct STORAGE_PROTOCOL_DATA_DESCRIPTOR {
    std::uint32_t PropertyId_Version;
    std::uint32_t QueryType_Size;
    STORAGE_PROTOCOL_SPECIFIC_DATA ProtocolSpecificData;
    std::uint8_t Data[4096];  // identify data
};
static_assert(offsetof(STORAGE_PROTOCOL_DATA_DESCRIPTOR, PropertyId_Version) == 0);
static_assert(offsetof(STORAGE_PROTOCOL_DATA_DESCRIPTOR, QueryType_Size) == 4);
static_assert(offsetof(STORAGE_PROTOCOL_DATA_DESCRIPTOR, ProtocolSpecificData) == 8);
static_assert(offsetof(STORAGE_PROTOCOL_DATA_DESCRIPTOR, Data) == 48);
static_assert(sizeof(STORAGE_PROTOCOL_DATA_DESCRIPTOR) == 4144);

// The same record for the health log.
struct STORAGE_PROTOCOL_DATA_DESCRIPTOR_SMART {
    std::uint32_t PropertyId_Version;
    std::uint32_t QueryType_Size;
    STORAGE_PROTOCOL_SPECIFIC_DATA ProtocolSpecificData;
    std::uint8_t Data[4096];  // NVMe SMART / health information log
};
static_assert(offsetof(STORAGE_PROTOCOL_DATA_DESCRIPTOR_SMART, PropertyId_Version) == 0);
static_assert(offsetof(STORAGE_PROTOCOL_DATA_DESCRIPTOR_SMART, QueryType_Size) == 4);
static_assert(offsetof(STORAGE_PROTOCOL_DATA_DESCRIPTOR_SMART, ProtocolSpecificData) == 8);
static_assert(offsetof(STORAGE_PROTOCOL_DATA_DESCRIPTOR_SMART, Data) == 48);
static_assert(sizeof(STORAGE_PROTOCOL_DATA_DESCRIPTOR_SMART) == 4144);

// ---- Protocol command (vendor admin commands) ----

// The fixed part of the platform's protocol-command header; the command follows it.
struct STORAGE_PROTOCOL_COMMAND {
    std::uint32_t Version;
    std::uint32_t Length;
    std::uint32_t ProtocolType;
    std::uint32_t Flags;
    std::uint32_t ReturnStatus;
    std::uint32_t ErrorCode;
    std::uint32_t CommandLength;
    std::uint32_t ErrorInfoLength;
    std::uint32_t DataToDeviceTransferLength;
    std::uint32_t DataFromDeviceTransferLength;
    std::uint32_t TimeOutValue;
    std::uint32_t ErrorInfoOffset;
    std::uint32_t DataToDeviceBufferOffset;
    std::uint32_t DataFromDeviceBufferOffset;
    std::uint32_t CommandSpecific;
    std::uint32_t Reserved0;
    std::uint32_t FixedProtocolReturnData;
    std::uint32_t Reserved1[3];
};
static_assert(offsetof(STORAGE_PROTOCOL_COMMAND, Version) == 0);
static_assert(offsetof(STORAGE_PROTOCOL_COMMAND, Length) == 4);
static_assert(offsetof(STORAGE_PROTOCOL_COMMAND, ProtocolType) == 8);
static_assert(offsetof(STORAGE_PROTOCOL_COMMAND, Flags) == 12);
static_assert(offsetof(STORAGE_PROTOCOL_COMMAND, ReturnStatus) == 16);
static_assert(offsetof(STORAGE_PROTOCOL_COMMAND, ErrorCode) == 20);
static_assert(offsetof(STORAGE_PROTOCOL_COMMAND, CommandLength) == 24);
static_assert(offsetof(STORAGE_PROTOCOL_COMMAND, ErrorInfoLength) == 28);
static_assert(offsetof(STORAGE_PROTOCOL_COMMAND, DataToDeviceTransferLength) == 32);
static_assert(offsetof(STORAGE_PROTOCOL_COMMAND, DataFromDeviceTransferLength) == 36);
static_assert(offsetof(STORAGE_PROTOCOL_COMMAND, TimeOutValue) == 40);
static_assert(offsetof(STORAGE_PROTOCOL_COMMAND, ErrorInfoOffset) == 44);
static_assert(offsetof(STORAGE_PROTOCOL_COMMAND, DataToDeviceBufferOffset) == 48);
static_assert(offsetof(STORAGE_PROTOCOL_COMMAND, DataFromDeviceBufferOffset) == 52);
static_assert(offsetof(STORAGE_PROTOCOL_COMMAND, CommandSpecific) == 56);
static_assert(offsetof(STORAGE_PROTOCOL_COMMAND, Reserved0) == 60);
static_assert(offsetof(STORAGE_PROTOCOL_COMMAND, FixedProtocolReturnData) == 64);
static_assert(offsetof(STORAGE_PROTOCOL_COMMAND, Reserved1) == 68);
static_assert(sizeof(STORAGE_PROTOCOL_COMMAND) == 80);

// The platform's own Length value for the header: the fixed part plus its one-word command
// placeholder.
inline constexpr std::uint32_t STORAGE_PROTOCOL_COMMAND_LENGTH = 84;

// NVMe error information of a failed command, as the platform may fill it. Never read.
struct NVME_ERROR_INFO_LOG {
    std::uint64_t ErrorCount;
    std::uint16_t SQID;
    std::uint16_t CMDID;
    std::uint16_t Status;
    std::uint16_t ParameterErrorLocation;
    std::uint64_t Lba;
    std::uint32_t NameSpace;
    std::uint8_t VendorInfoAvailable;
    std::uint8_t Reserved0[3];
    std::uint64_t CommandSpecificInfo;
    std::uint8_t Reserved1[24];
};
static_assert(offsetof(NVME_ERROR_INFO_LOG, ErrorCount) == 0);
static_assert(offsetof(NVME_ERROR_INFO_LOG, SQID) == 8);
static_assert(offsetof(NVME_ERROR_INFO_LOG, CMDID) == 10);
static_assert(offsetof(NVME_ERROR_INFO_LOG, Status) == 12);
static_assert(offsetof(NVME_ERROR_INFO_LOG, ParameterErrorLocation) == 14);
static_assert(offsetof(NVME_ERROR_INFO_LOG, Lba) == 16);
static_assert(offsetof(NVME_ERROR_INFO_LOG, NameSpace) == 24);
static_assert(offsetof(NVME_ERROR_INFO_LOG, VendorInfoAvailable) == 28);
static_assert(offsetof(NVME_ERROR_INFO_LOG, Reserved0) == 29);
static_assert(offsetof(NVME_ERROR_INFO_LOG, CommandSpecificInfo) == 32);
static_assert(offsetof(NVME_ERROR_INFO_LOG, Reserved1) == 40);
static_assert(sizeof(NVME_ERROR_INFO_LOG) == 64);

// The vendor-command request: header, the NVMe command, room for the error information. The
// data buffer follows directly at byte 208.
struct NVME_NORMAL_STRUCT {
    STORAGE_PROTOCOL_COMMAND Header;
    NVME_COMMAND Command;
    NVME_ERROR_INFO_LOG ErrorInfo;
};
static_assert(offsetof(NVME_NORMAL_STRUCT, Header) == 0);
static_assert(offsetof(NVME_NORMAL_STRUCT, Command) == 80);
static_assert(offsetof(NVME_NORMAL_STRUCT, ErrorInfo) == 144);
static_assert(sizeof(NVME_NORMAL_STRUCT) == 208);

// ---- Firmware download and activation ----

// The request record of one download segment: the image area is 4100 bytes, so the record is
// 4132 bytes rounded up to the 8-byte alignment of Offset, 4136.
struct STORAGE_HW_FIRMWARE_DOWNLOAD {
    std::uint32_t Version;
    std::uint32_t Size;
    std::uint32_t Flags;
    std::uint8_t Slot;
    std::uint8_t Reserved[3];
    std::uint64_t Offset;
    std::uint64_t BufferSize;
    std::uint8_t ImageBuffer[4100];
};
static_assert(offsetof(STORAGE_HW_FIRMWARE_DOWNLOAD, Version) == 0);
static_assert(offsetof(STORAGE_HW_FIRMWARE_DOWNLOAD, Size) == 4);
static_assert(offsetof(STORAGE_HW_FIRMWARE_DOWNLOAD, Flags) == 8);
static_assert(offsetof(STORAGE_HW_FIRMWARE_DOWNLOAD, Slot) == 12);
static_assert(offsetof(STORAGE_HW_FIRMWARE_DOWNLOAD, Reserved) == 13);
static_assert(offsetof(STORAGE_HW_FIRMWARE_DOWNLOAD, Offset) == 16);
static_assert(offsetof(STORAGE_HW_FIRMWARE_DOWNLOAD, BufferSize) == 24);
static_assert(offsetof(STORAGE_HW_FIRMWARE_DOWNLOAD, ImageBuffer) == 32);
static_assert(sizeof(STORAGE_HW_FIRMWARE_DOWNLOAD) == 4136);

struct STORAGE_HW_FIRMWARE_ACTIVATE {
    std::uint32_t Version;
    std::uint32_t Size;
    std::uint32_t Flags;
    std::uint8_t Slot;
    std::uint8_t Reserved0[3];
};
static_assert(offsetof(STORAGE_HW_FIRMWARE_ACTIVATE, Version) == 0);
static_assert(offsetof(STORAGE_HW_FIRMWARE_ACTIVATE, Size) == 4);
static_assert(offsetof(STORAGE_HW_FIRMWARE_ACTIVATE, Flags) == 8);
static_assert(offsetof(STORAGE_HW_FIRMWARE_ACTIVATE, Slot) == 12);
static_assert(offsetof(STORAGE_HW_FIRMWARE_ACTIVATE, Reserved0) == 13);
static_assert(sizeof(STORAGE_HW_FIRMWARE_ACTIVATE) == 16);

// ---- Discovery ----

struct STORAGE_PROPERTY_QUERY {
    std::uint32_t PropertyId;
    std::uint32_t QueryType;
    std::uint8_t AdditionalParameters[1];
};
static_assert(offsetof(STORAGE_PROPERTY_QUERY, PropertyId) == 0);
static_assert(offsetof(STORAGE_PROPERTY_QUERY, QueryType) == 4);
static_assert(offsetof(STORAGE_PROPERTY_QUERY, AdditionalParameters) == 8);
static_assert(sizeof(STORAGE_PROPERTY_QUERY) == 12);

struct STORAGE_ADAPTER_DESCRIPTOR {
    std::uint32_t Version;
    std::uint32_t Size;
    std::uint32_t MaximumTransferLength;
    std::uint32_t MaximumPhysicalPages;
    std::uint32_t AlignmentMask;
    std::uint8_t AdapterUsesPio;
    std::uint8_t AdapterScansDown;
    std::uint8_t CommandQueueing;
    std::uint8_t AcceleratedTransfer;
    std::uint8_t BusType;
    std::uint16_t BusMajorVersion;
    std::uint16_t BusMinorVersion;
    std::uint8_t SrbType;
    std::uint8_t AddressType;
};
static_assert(offsetof(STORAGE_ADAPTER_DESCRIPTOR, Version) == 0);
static_assert(offsetof(STORAGE_ADAPTER_DESCRIPTOR, Size) == 4);
static_assert(offsetof(STORAGE_ADAPTER_DESCRIPTOR, MaximumTransferLength) == 8);
static_assert(offsetof(STORAGE_ADAPTER_DESCRIPTOR, MaximumPhysicalPages) == 12);
static_assert(offsetof(STORAGE_ADAPTER_DESCRIPTOR, AlignmentMask) == 16);
static_assert(offsetof(STORAGE_ADAPTER_DESCRIPTOR, AdapterUsesPio) == 20);
static_assert(offsetof(STORAGE_ADAPTER_DESCRIPTOR, AdapterScansDown) == 21);
static_assert(offsetof(STORAGE_ADAPTER_DESCRIPTOR, CommandQueueing) == 22);
static_assert(offsetof(STORAGE_ADAPTER_DESCRIPTOR, AcceleratedTransfer) == 23);
static_assert(offsetof(STORAGE_ADAPTER_DESCRIPTOR, BusType) == 24);
static_assert(offsetof(STORAGE_ADAPTER_DESCRIPTOR, BusMajorVersion) == 26);
static_assert(offsetof(STORAGE_ADAPTER_DESCRIPTOR, BusMinorVersion) == 28);
static_assert(offsetof(STORAGE_ADAPTER_DESCRIPTOR, SrbType) == 30);
static_assert(offsetof(STORAGE_ADAPTER_DESCRIPTOR, AddressType) == 31);
static_assert(sizeof(STORAGE_ADAPTER_DESCRIPTOR) == 32);

struct DISK_EXTENT {
    std::uint32_t DiskNumber;
    std::int64_t StartingOffset;
    std::int64_t ExtentLength;
};
static_assert(offsetof(DISK_EXTENT, DiskNumber) == 0);
static_assert(offsetof(DISK_EXTENT, StartingOffset) == 8);
static_assert(offsetof(DISK_EXTENT, ExtentLength) == 16);
static_assert(sizeof(DISK_EXTENT) == 24);

// Room for exactly one extent: a volume on several disks fails the control.
struct VOLUME_DISK_EXTENTS {
    std::uint32_t NumberOfDiskExtents;
    DISK_EXTENT Extents[1];
};
static_assert(offsetof(VOLUME_DISK_EXTENTS, NumberOfDiskExtents) == 0);
static_assert(offsetof(VOLUME_DISK_EXTENTS, Extents) == 8);
static_assert(sizeof(VOLUME_DISK_EXTENTS) == 32);

// ---- Direct SCSI pass-through (the ASM236X bridge) ----

// The x64 layout: DataBuffer is a 64-bit address of the caller's buffer.
struct SCSI_PASS_THROUGH_DIRECT {
    std::uint16_t Length;
    std::uint8_t ScsiStatus;
    std::uint8_t PathId;
    std::uint8_t TargetId;
    std::uint8_t Lun;
    std::uint8_t CdbLength;
    std::uint8_t SenseInfoLength;
    std::uint8_t DataIn;
    std::uint32_t DataTransferLength;
    std::uint32_t TimeOutValue;
    std::uint64_t DataBuffer;
    std::uint32_t SenseInfoOffset;
    std::uint8_t Cdb[16];
};
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, Length) == 0);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, ScsiStatus) == 2);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, PathId) == 3);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, TargetId) == 4);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, Lun) == 5);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, CdbLength) == 6);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, SenseInfoLength) == 7);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, DataIn) == 8);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, DataTransferLength) == 12);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, TimeOutValue) == 16);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, DataBuffer) == 24);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, SenseInfoOffset) == 32);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, Cdb) == 36);
static_assert(sizeof(SCSI_PASS_THROUGH_DIRECT) == 56);

inline constexpr std::uint8_t SCSI_IOCTL_DATA_OUT = 0;
inline constexpr std::uint8_t SCSI_IOCTL_DATA_IN = 1;
inline constexpr std::uint8_t SCSI_IOCTL_DATA_UNSPECIFIED = 2;
inline constexpr std::uint8_t SPT_SENSE_LENGTH = 32;

struct SCSI_PASS_THROUGH_DIRECT_WITH_BUFFER {
    SCSI_PASS_THROUGH_DIRECT sptd;
    std::uint32_t Filler;  // keeps the sense area where SenseInfoOffset says
    std::uint8_t ucSenseBuf[SPT_SENSE_LENGTH];
};
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT_WITH_BUFFER, sptd) == 0);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT_WITH_BUFFER, Filler) == 56);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT_WITH_BUFFER, ucSenseBuf) == 60);
static_assert(sizeof(SCSI_PASS_THROUGH_DIRECT_WITH_BUFFER) == 96);

// ---- Direct ATA pass-through (bus IDE) ----

// The x64 layout: DataBuffer is a 64-bit address of the caller's buffer. The two task files are
// 8 register bytes each: features, sector count, LBA low, mid, high, device, command, reserved.
struct ATA_PASS_THROUGH_DIRECT {
    std::uint16_t Length;
    std::uint16_t AtaFlags;
    std::uint8_t PathId;
    std::uint8_t TargetId;
    std::uint8_t Lun;
    std::uint8_t ReservedAsUchar;
    std::uint32_t DataTransferLength;
    std::uint32_t TimeOutValue;
    std::uint32_t ReservedAsUlong;
    std::uint64_t DataBuffer;
    std::uint8_t PreviousTaskFile[8];
    std::uint8_t CurrentTaskFile[8];
};
static_assert(offsetof(ATA_PASS_THROUGH_DIRECT, Length) == 0);
static_assert(offsetof(ATA_PASS_THROUGH_DIRECT, AtaFlags) == 2);
static_assert(offsetof(ATA_PASS_THROUGH_DIRECT, PathId) == 4);
static_assert(offsetof(ATA_PASS_THROUGH_DIRECT, TargetId) == 5);
static_assert(offsetof(ATA_PASS_THROUGH_DIRECT, Lun) == 6);
static_assert(offsetof(ATA_PASS_THROUGH_DIRECT, ReservedAsUchar) == 7);
static_assert(offsetof(ATA_PASS_THROUGH_DIRECT, DataTransferLength) == 8);
static_assert(offsetof(ATA_PASS_THROUGH_DIRECT, TimeOutValue) == 12);
static_assert(offsetof(ATA_PASS_THROUGH_DIRECT, ReservedAsUlong) == 16);
static_assert(offsetof(ATA_PASS_THROUGH_DIRECT, DataBuffer) == 24);
static_assert(offsetof(ATA_PASS_THROUGH_DIRECT, PreviousTaskFile) == 32);
static_assert(offsetof(ATA_PASS_THROUGH_DIRECT, CurrentTaskFile) == 40);
static_assert(sizeof(ATA_PASS_THROUGH_DIRECT) == 48);

// AtaFlags besides the call's own (disk_cmd::ATA_FLAGS_*): the drive must be ready.
inline constexpr std::uint16_t ATA_FLAGS_DRDY_REQUIRED = 0x01;

}  // namespace ssd::windows
