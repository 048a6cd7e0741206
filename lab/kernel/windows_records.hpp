#pragma once
// The Windows storage records as the storage stack reads them (x64 layouts, little-endian):
// control codes, error numbers and field offsets. Written from the platform's record
// definitions, independently of the tool's own encoders.
#include <cstddef>
#include <cstdint>

namespace ssd::lab::win {

// Control codes.
inline constexpr std::uint32_t kQueryProperty = 0x2D1400;  // IOCTL_STORAGE_QUERY_PROPERTY
inline constexpr std::uint32_t kVolumeDiskExtents =
    0x560000;                                                // IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS
inline constexpr std::uint32_t kProtocolCommand = 0x2DD3C0;  // IOCTL_STORAGE_PROTOCOL_COMMAND
inline constexpr std::uint32_t kFirmwareDownload = 0x2DDC04;      // IOCTL_STORAGE_FIRMWARE_DOWNLOAD
inline constexpr std::uint32_t kFirmwareActivate = 0x2DDC08;      // IOCTL_STORAGE_FIRMWARE_ACTIVATE
inline constexpr std::uint32_t kScsiPassThroughDirect = 0x4D014;  // IOCTL_SCSI_PASS_THROUGH_DIRECT
inline constexpr std::uint32_t kAtaPassThroughDirect = 0x4D030;   // IOCTL_ATA_PASS_THROUGH_DIRECT

// The Cypress USB driver's (CyUSB) controls.
inline constexpr std::uint32_t kCyControlTransfer =
    0x220020;  // IOCTL_ADAPT_SEND_EP0_CONTROL_TRANSFER
inline constexpr std::uint32_t kCyGetTransferSize = 0x220034;  // IOCTL_ADAPT_GET_TRANSFER_SIZE
inline constexpr std::uint32_t kCySetTransferSize = 0x220038;  // IOCTL_ADAPT_SET_TRANSFER_SIZE
inline constexpr std::uint32_t kCyAbortPipe = 0x220044;        // IOCTL_ADAPT_ABORT_PIPE
inline constexpr std::uint32_t kCyBulkTransfer = 0x22004B;     // IOCTL_ADAPT_SEND_NON_EP0_DIRECT

// System error numbers.
inline constexpr int kErrorInvalidFunction = 1;
inline constexpr int kErrorFileNotFound = 2;
inline constexpr int kErrorInvalidHandle = 6;
inline constexpr int kErrorGenFailure = 31;  // a USB transfer the device stalled
inline constexpr int kErrorNotSupported = 50;
inline constexpr int kErrorInvalidParameter = 87;
inline constexpr int kErrorSemTimeout = 121;  // a USB transfer that timed out
inline constexpr int kErrorInsufficientBuffer = 122;
inline constexpr int kErrorOperationAborted = 995;
inline constexpr int kErrorIoIncomplete = 996;
inline constexpr int kErrorNoAccess = 998;
inline constexpr int kErrorIoDevice = 1117;
inline constexpr int kErrorDeviceNotConnected = 1167;

// STORAGE_PROPERTY_QUERY: PropertyId, QueryType, then AdditionalParameters.
namespace query {
inline constexpr std::size_t property_id = 0;
inline constexpr std::size_t query_type = 4;
inline constexpr std::size_t parameters = 8;
inline constexpr std::size_t min_size = 12;            // sizeof(STORAGE_PROPERTY_QUERY)
inline constexpr std::uint32_t adapter_property = 1;   // StorageAdapterProperty
inline constexpr std::uint32_t adapter_protocol = 49;  // StorageAdapterProtocolSpecificProperty
inline constexpr std::uint32_t device_protocol = 50;   // StorageDeviceProtocolSpecificProperty
inline constexpr std::uint32_t standard_query = 0;
inline constexpr std::uint32_t exists_query = 1;
}  // namespace query

// STORAGE_PROTOCOL_SPECIFIC_DATA, at byte 8 of the query and of the data descriptor.
namespace protocol_data {
inline constexpr std::size_t at = 8;
inline constexpr std::size_t protocol_type = at + 0;
inline constexpr std::size_t data_type = at + 4;
inline constexpr std::size_t request_value = at + 8;
inline constexpr std::size_t request_sub_value = at + 12;
inline constexpr std::size_t data_offset = at + 16;  // from the start of this structure
inline constexpr std::size_t data_length = at + 20;
inline constexpr std::size_t fixed_return_data = at + 24;
inline constexpr std::size_t request_sub_value2 = at + 28;
inline constexpr std::size_t size = 40;
inline constexpr std::size_t descriptor_size = at + size;  // STORAGE_PROTOCOL_DATA_DESCRIPTOR
inline constexpr std::uint32_t protocol_nvme = 3;
inline constexpr std::uint32_t type_identify = 1;
inline constexpr std::uint32_t type_log_page = 2;
}  // namespace protocol_data

// STORAGE_ADAPTER_DESCRIPTOR.
namespace adapter {
inline constexpr std::size_t version = 0;
inline constexpr std::size_t size_field = 4;
inline constexpr std::size_t maximum_transfer_length = 8;
inline constexpr std::size_t maximum_physical_pages = 12;
inline constexpr std::size_t alignment_mask = 16;
inline constexpr std::size_t bus_type = 24;
inline constexpr std::size_t bus_major_version = 26;
inline constexpr std::size_t srb_type = 30;
inline constexpr std::size_t size = 32;
}  // namespace adapter

// STORAGE_PROTOCOL_COMMAND, with the NVMe command behind its 80-byte fixed part.
namespace protocol_command {
inline constexpr std::size_t version = 0;
inline constexpr std::size_t length = 4;
inline constexpr std::size_t protocol_type = 8;
inline constexpr std::size_t flags = 12;
inline constexpr std::size_t return_status = 16;
inline constexpr std::size_t error_code = 20;
inline constexpr std::size_t command_length = 24;
inline constexpr std::size_t error_info_length = 28;
inline constexpr std::size_t to_device_length = 32;
inline constexpr std::size_t from_device_length = 36;
inline constexpr std::size_t timeout = 40;  // seconds
inline constexpr std::size_t error_info_offset = 44;
inline constexpr std::size_t to_device_offset = 48;
inline constexpr std::size_t from_device_offset = 52;
inline constexpr std::size_t command_specific = 56;
inline constexpr std::size_t fixed_return_data = 64;
inline constexpr std::size_t command = 80;
inline constexpr std::uint32_t structure_version = 1;
inline constexpr std::uint32_t structure_size = 84;  // sizeof(STORAGE_PROTOCOL_COMMAND)
inline constexpr std::uint32_t nvme_command_length = 64;
inline constexpr std::uint32_t specific_admin = 1;
inline constexpr std::uint32_t specific_nvm = 2;
inline constexpr std::uint32_t status_success = 1;
inline constexpr std::uint32_t status_error = 2;
}  // namespace protocol_command

// NVME_COMMAND (the submission queue entry).
namespace nvme_command {
inline constexpr std::size_t opcode = 0;
inline constexpr std::size_t nsid = 4;
inline constexpr std::size_t cdw10 = 40;
inline constexpr std::size_t size = 64;
}  // namespace nvme_command

// NVME_ERROR_INFO_LOG.
namespace error_info {
inline constexpr std::size_t error_count = 0;
inline constexpr std::size_t status = 12;  // phase bit 0, status field bits 15:1
inline constexpr std::size_t nsid = 24;
inline constexpr std::size_t size = 64;
}  // namespace error_info

// STORAGE_HW_FIRMWARE_DOWNLOAD and STORAGE_HW_FIRMWARE_ACTIVATE.
namespace firmware {
inline constexpr std::size_t version = 0;
inline constexpr std::size_t size_field = 4;
inline constexpr std::size_t flags = 8;
inline constexpr std::size_t slot = 12;
inline constexpr std::size_t offset = 16;
inline constexpr std::size_t buffer_size = 24;
inline constexpr std::size_t image = 32;
inline constexpr std::uint32_t download_version = 40;  // sizeof(STORAGE_HW_FIRMWARE_DOWNLOAD)
inline constexpr std::uint32_t activate_version = 16;  // sizeof(STORAGE_HW_FIRMWARE_ACTIVATE)
inline constexpr std::uint32_t flag_controller = 0x1;
inline constexpr std::uint32_t flag_last_segment = 0x2;
inline constexpr std::uint32_t flag_switch_to_existing = 0x80000000;
}  // namespace firmware

// SCSI_PASS_THROUGH_DIRECT, x64: DataBuffer is a 64-bit pointer aligned to 8, which puts
// three bytes of padding after DataIn and four after TimeOutValue; the record is 56 bytes.
namespace sptd {
inline constexpr std::size_t length = 0;  // USHORT
inline constexpr std::size_t scsi_status = 2;
inline constexpr std::size_t path_id = 3;
inline constexpr std::size_t target_id = 4;
inline constexpr std::size_t lun = 5;
inline constexpr std::size_t cdb_length = 6;
inline constexpr std::size_t sense_info_length = 7;
inline constexpr std::size_t data_in = 8;
inline constexpr std::size_t data_transfer_length = 12;
inline constexpr std::size_t timeout = 16;  // seconds
inline constexpr std::size_t data_buffer = 24;
inline constexpr std::size_t sense_info_offset = 32;
inline constexpr std::size_t cdb = 36;
inline constexpr std::size_t size = 56;
inline constexpr std::uint8_t data_out = 0;   // SCSI_IOCTL_DATA_OUT
inline constexpr std::uint8_t data_read = 1;  // SCSI_IOCTL_DATA_IN
inline constexpr std::uint8_t data_unspecified = 2;
}  // namespace sptd

// ATA_PASS_THROUGH_DIRECT (x64).
namespace aptd {
inline constexpr std::size_t length = 0;     // USHORT
inline constexpr std::size_t ata_flags = 2;  // USHORT
inline constexpr std::size_t data_transfer_length = 8;
inline constexpr std::size_t timeout = 12;  // seconds
inline constexpr std::size_t data_buffer = 24;
inline constexpr std::size_t previous_task_file = 32;
inline constexpr std::size_t current_task_file = 40;
inline constexpr std::size_t size = 48;
// AtaFlags
inline constexpr std::uint16_t drdy_required = 0x01;
inline constexpr std::uint16_t data_in = 0x02;
inline constexpr std::uint16_t data_out = 0x04;
inline constexpr std::uint16_t extended = 0x08;
inline constexpr std::uint16_t use_dma = 0x10;
}  // namespace aptd

// CyUSB's SINGLE_TRANSFER (byte-packed): the setup packet, then the endpoint and the buffer
// that follows the header in the same record (control transfers) or the output buffer (bulk).
namespace single_transfer {
inline constexpr std::size_t bm_request = 0;
inline constexpr std::size_t b_request = 1;
inline constexpr std::size_t w_value = 2;
inline constexpr std::size_t w_index = 4;
inline constexpr std::size_t w_length = 6;
inline constexpr std::size_t ul_time_out = 8;  // seconds, CyUSB's unit
inline constexpr std::size_t reserved = 12;
inline constexpr std::size_t endpoint_address = 13;
inline constexpr std::size_t nt_status = 14;
inline constexpr std::size_t usbd_status = 18;
inline constexpr std::size_t iso_packet_offset = 22;
inline constexpr std::size_t iso_packet_length = 26;
inline constexpr std::size_t buffer_offset = 30;
inline constexpr std::size_t buffer_length = 34;
inline constexpr std::size_t size = 38;
}  // namespace single_transfer

// CyUSB's SET_TRANSFER_SIZE_INFO (byte-packed).
namespace transfer_size {
inline constexpr std::size_t endpoint_address = 0;
inline constexpr std::size_t transfer_size = 1;
inline constexpr std::size_t size = 5;
}  // namespace transfer_size

// VOLUME_DISK_EXTENTS with one DISK_EXTENT.
namespace extents {
inline constexpr std::size_t count = 0;
inline constexpr std::size_t disk_number = 8;
inline constexpr std::size_t starting_offset = 16;
inline constexpr std::size_t extent_length = 24;
inline constexpr std::size_t size = 32;
}  // namespace extents

}  // namespace ssd::lab::win
