#pragma once
// The CyUSB driver's control codes and records, byte for byte as the driver takes them
// (byte-packed, little-endian). The Cypress pipe builds them in zeroed byte buffers and hands
// them to DeviceIo, so a record never depends on the host's own headers.
#include <cstddef>
#include <cstdint>

namespace ssd::windows {

inline constexpr std::uint32_t IOCTL_ADAPT_SEND_EP0_CONTROL_TRANSFER = 0x220020;
inline constexpr std::uint32_t IOCTL_ADAPT_GET_TRANSFER_SIZE = 0x220034;
inline constexpr std::uint32_t IOCTL_ADAPT_SET_TRANSFER_SIZE = 0x220038;
inline constexpr std::uint32_t IOCTL_ADAPT_ABORT_PIPE = 0x220044;
inline constexpr std::uint32_t IOCTL_ADAPT_SEND_NON_EP0_DIRECT = 0x22004B;

#pragma pack(push, 1)
struct SETUP_PACKET {
    std::uint8_t bmRequest;
    std::uint8_t bRequest;
    std::uint16_t wValue;
    std::uint16_t wIndex;
    std::uint16_t wLength;
    std::uint32_t ulTimeOut;
};

struct SINGLE_TRANSFER {
    SETUP_PACKET SetupPacket;
    std::uint8_t reserved;
    std::uint8_t ucEndpointAddress;
    std::uint32_t NtStatus;
    std::uint32_t UsbdStatus;
    std::uint32_t IsoPacketOffset;
    std::uint32_t IsoPacketLength;
    std::uint32_t BufferOffset;
    std::uint32_t BufferLength;
};

struct SET_TRANSFER_SIZE_INFO {
    std::uint8_t EndpointAddress;
    std::uint32_t TransferSize;
};
#pragma pack(pop)

static_assert(offsetof(SETUP_PACKET, bmRequest) == 0);
static_assert(offsetof(SETUP_PACKET, bRequest) == 1);
static_assert(offsetof(SETUP_PACKET, wValue) == 2);
static_assert(offsetof(SETUP_PACKET, wIndex) == 4);
static_assert(offsetof(SETUP_PACKET, wLength) == 6);
static_assert(offsetof(SETUP_PACKET, ulTimeOut) == 8);
static_assert(sizeof(SETUP_PACKET) == 12);
static_assert(offsetof(SINGLE_TRANSFER, reserved) == 12);
static_assert(offsetof(SINGLE_TRANSFER, ucEndpointAddress) == 13);
static_assert(offsetof(SINGLE_TRANSFER, NtStatus) == 14);
static_assert(offsetof(SINGLE_TRANSFER, UsbdStatus) == 18);
static_assert(offsetof(SINGLE_TRANSFER, IsoPacketOffset) == 22);
static_assert(offsetof(SINGLE_TRANSFER, IsoPacketLength) == 26);
static_assert(offsetof(SINGLE_TRANSFER, BufferOffset) == 30);
static_assert(offsetof(SINGLE_TRANSFER, BufferLength) == 34);
static_assert(sizeof(SINGLE_TRANSFER) == 38);
static_assert(offsetof(SET_TRANSFER_SIZE_INFO, TransferSize) == 1);
static_assert(sizeof(SET_TRANSFER_SIZE_INFO) == 5);

}  // namespace ssd::windows
