#include "disk/platform/windows/nvme_transport.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "disk/calls/disk_cmd.hpp"
#include "disk/platform/windows/storage_records.hpp"

namespace ssd::windows {

namespace {

using namespace ssd::disk_cmd;

constexpr std::size_t PROTOCOL_DATA_SIZE = 4096;
constexpr std::size_t FIRMWARE_SEGMENT_SIZE = 4096;
constexpr std::uint32_t VENDOR_TIMEOUT_S = 10;
constexpr std::uint8_t FIRMWARE_SLOT = 1;
// The result of a command the drive refused with a status.
constexpr int NVME_DRIVE_REFUSED_RESULT = -2;

// Places a record at the start of a zeroed request buffer that is at least as large.
template <typename T>
void place(Bytes& request, const T& record) {
    static_assert(std::is_trivially_copyable_v<T>);
    if (request.size() < sizeof(T)) throw bounds_error("request smaller than its record");
    std::memcpy(request.data(), &record, sizeof(T));
}

// One protocol-specific query: the record goes in and comes back in the same memory; on
// success the data area is copied into `buf`, which the callers have checked holds it.
template <typename Descriptor>
int protocol_query(DeviceIo& io, Handle handle, std::uint32_t property, std::uint32_t data_type,
                   std::uint32_t value, std::uint32_t sub_value, Buf buf) {
    Descriptor d{};
    d.PropertyId_Version = property;
    d.QueryType_Size = PropertyStandardQuery;
    d.ProtocolSpecificData.ProtocolType = ProtocolTypeNvme;
    d.ProtocolSpecificData.DataType = data_type;
    d.ProtocolSpecificData.ProtocolDataRequestValue = value;
    d.ProtocolSpecificData.ProtocolDataRequestSubValue = sub_value;
    // The data follows the protocol-specific data directly.
    d.ProtocolSpecificData.ProtocolDataOffset = sizeof(STORAGE_PROTOCOL_SPECIFIC_DATA);
    d.ProtocolSpecificData.ProtocolDataLength = PROTOCOL_DATA_SIZE;
    Bytes request(sizeof(Descriptor), 0);
    place(request, d);
    const int result = io.ioctl(handle, IOCTL_STORAGE_QUERY_PROPERTY, request, Buf(request));
    if (result == 0) {
        const CBuf data = slice(request, offsetof(Descriptor, Data), PROTOCOL_DATA_SIZE);
        std::copy(data.begin(), data.end(), buf.begin());
    }
    return result;
}

}  // namespace

WinNvmeTransport::WinNvmeTransport(std::shared_ptr<DeviceIo> io, LineSink print)
    : io_(std::move(io)), print_(print ? std::move(print) : stdout_sink()) {}

int WinNvmeTransport::pass_through(Handle handle, int cmd, int feature, std::uint64_t lba, Buf buf,
                                   int flag) {
    switch (cmd) {
        case NVME_SMART:
            return health_log(handle, buf);
        case NVME_ADMIN_IDENTIFY:
            return identify(handle, buf, flag);
        case NVME_DOWNLOAD_MICROCODE:
            return download_segment(handle, feature, lba, buf);
        case NVME_DOWNLOAD_MICROCODE_END:
            return activate(handle);
        case NVME_VENDOR_COMMAND:
            return vendor_command(handle, feature, lba, buf, flag);
        default:
            // Power-down, reset, relink and sector reads/writes have no storage control here;
            // they succeed without reaching the drive.
            return 0;
    }
}

std::optional<std::string> WinNvmeTransport::get_port_name(const std::string&) {
    return std::nullopt;
}

int WinNvmeTransport::health_log(Handle handle, Buf buf) {
    // The answer is a whole 4096-byte log; a smaller record cannot take it.
    if (buf.size() < PROTOCOL_DATA_SIZE) return -1;
    return protocol_query<STORAGE_PROTOCOL_DATA_DESCRIPTOR_SMART>(
        *io_, handle, StorageDeviceProtocolSpecificProperty, NVMeDataTypeLogPage,
        NVME_LOG_PAGE_HEALTH_INFO, 0, buf);
}

int WinNvmeTransport::identify(Handle handle, Buf buf, int flag) {
    if (buf.size() != PROTOCOL_DATA_SIZE) return -1;
    // Equality on purpose: only the namespace-identify value itself selects namespace 1
    // (CNS 0); every other flag asks for the controller (CNS 1).
    const bool name_space = flag == NVME_FLAGS_NAMESPACE_IDENTIFY;
    return protocol_query<STORAGE_PROTOCOL_DATA_DESCRIPTOR>(
        *io_, handle, StorageAdapterProtocolSpecificProperty, NVMeDataTypeIdentify,
        name_space ? 0 : 1, name_space ? 1 : 0, buf);
}

int WinNvmeTransport::vendor_command(Handle handle, int feature, std::uint64_t lba, Buf buf,
                                     int flag) {
    constexpr std::size_t data_at = sizeof(NVME_NORMAL_STRUCT);
    // The transfer lengths are 32-bit words of the request.
    if (buf.size() > std::numeric_limits<std::uint32_t>::max() - data_at) return -1;
    const auto size = static_cast<std::uint32_t>(buf.size());

    NVME_NORMAL_STRUCT r{};
    auto& h = r.Header;
    h.Version = STORAGE_PROTOCOL_STRUCTURE_VERSION;
    h.Length = STORAGE_PROTOCOL_COMMAND_LENGTH;
    h.ProtocolType = ProtocolTypeNvme;
    h.Flags = STORAGE_PROTOCOL_COMMAND_FLAG_ADAPTER_REQUEST;
    h.CommandLength = sizeof(NVME_COMMAND);
    h.ErrorInfoLength = sizeof(NVME_ERROR_INFO_LOG);
    h.TimeOutValue = VENDOR_TIMEOUT_S;
    h.ErrorInfoOffset = offsetof(NVME_NORMAL_STRUCT, ErrorInfo);
    h.CommandSpecific = STORAGE_PROTOCOL_SPECIFIC_NVME_ADMIN_COMMAND;

    const bool data_in = (flag & NVME_FLAGS_DATA_IN) != 0;
    std::uint32_t opcode = NVME_VENDOR_OPCODE_CONTROL;
    if (data_in) {
        h.DataFromDeviceTransferLength = size;
        h.DataFromDeviceBufferOffset = data_at;
        opcode = NVME_VENDOR_OPCODE_READ;
    } else if ((flag & NVME_FLAGS_DATA_OUT) != 0) {
        h.DataToDeviceTransferLength = size;
        h.DataToDeviceBufferOffset = data_at;
        opcode = NVME_VENDOR_OPCODE_WRITE;
    }

    auto& c = r.Command;
    c.CDW0 = opcode;
    c.CDW10 = size / 4;  // whole dwords; 0 without a buffer
    const VendorDwords dwords = vendor_dwords(feature, lba);
    c.CDW12 = dwords.cdw12;
    c.CDW13 = dwords.cdw13;

    // The buffer travels behind the record whatever the direction.
    Bytes request(data_at + size, 0);
    place(request, r);
    std::copy(buf.begin(), buf.end(), request.begin() + data_at);

    int result = io_->ioctl(handle, IOCTL_STORAGE_PROTOCOL_COMMAND, request, Buf(request));
    if (result == 0 && data_in) {
        const CBuf data = slice(request, data_at, size);
        std::copy(data.begin(), data.end(), buf.begin());
    }
    const auto status =
        get_le<std::uint32_t>(request, offsetof(STORAGE_PROTOCOL_COMMAND, ReturnStatus));
    if ((status & 0xFF) == STORAGE_PROTOCOL_STATUS_ERROR) {
        // The error code word holds the NVMe status field the drive completed the command
        // with. As on every other stack, an encrypter status comes through as itself and any
        // other status is the drive's refusal, -2, so that the mode probes can tell a refusal
        // from a failure; a protocol error without a status is -1.
        const auto nvme_status =
            get_le<std::uint32_t>(request, offsetof(STORAGE_PROTOCOL_COMMAND, ErrorCode));
        result = -1;
        if (nvme_status != 0) result = NVME_DRIVE_REFUSED_RESULT;
        for (const int s : ENCRYPTER_STATUSES)
            if (nvme_status == static_cast<std::uint32_t>(s)) result = s;
    }
    return result;
}

int WinNvmeTransport::download_segment(Handle handle, int feature, std::uint64_t lba, Buf buf) {
    STORAGE_HW_FIRMWARE_DOWNLOAD d{};
    d.Version = 40;  // the platform's version value: the size of the record with a 1-byte image
    d.Size = sizeof(STORAGE_HW_FIRMWARE_DOWNLOAD);
    d.Flags = STORAGE_HW_FIRMWARE_REQUEST_FLAG_CONTROLLER;
    if (feature == 10) d.Flags |= STORAGE_HW_FIRMWARE_REQUEST_FLAG_LAST_SEGMENT;
    d.Slot = FIRMWARE_SLOT;
    // The position comes as the segment's offset in dwords shifted left by 8.
    d.Offset = (lba >> 8) * 4;
    d.BufferSize = FIRMWARE_SEGMENT_SIZE;
    if (buf.size() != FIRMWARE_SEGMENT_SIZE) {
        print_("sizeof(buf) != 4096");
        return -1;
    }
    std::copy(buf.begin(), buf.end(), d.ImageBuffer);

    Bytes request(sizeof(d), 0);
    place(request, d);
    const int result = io_->ioctl(handle, IOCTL_STORAGE_FIRMWARE_DOWNLOAD, request, std::nullopt);
    if (result != 0) print_("download error!");
    return result;
}

int WinNvmeTransport::activate(Handle handle) {
    STORAGE_HW_FIRMWARE_ACTIVATE a{};
    a.Version = sizeof(a);
    a.Size = sizeof(a);
    a.Flags = STORAGE_HW_FIRMWARE_REQUEST_FLAG_CONTROLLER;
    a.Slot = FIRMWARE_SLOT;
    Bytes request(sizeof(a), 0);
    place(request, a);
    const int result = io_->ioctl(handle, IOCTL_STORAGE_FIRMWARE_ACTIVATE, request, std::nullopt);
    return result == FIRMWARE_ACTIVATE_DONE_STATUS ? 0 : result;
}

}  // namespace ssd::windows
