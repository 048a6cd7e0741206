#pragma once
// A host for the lab's Cypress bridge, built by hand from the wire description (never from the
// tool's encoders): command block wrappers with ATA command blocks, the register read, and the
// bulk and control transfers over either lab kernel (libusb over usbfs on Linux, the CyUSB
// driver's controls on Windows).
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "core/bytes.hpp"
#include "lab/lab.hpp"

namespace ssd::lab::test {

using Block = std::array<std::uint8_t, 16>;

inline constexpr std::uint8_t kOut = 0x02;
inline constexpr std::uint8_t kIn = 0x86;
inline constexpr std::uint32_t kTag = 0xFFFFFFFF;

// The 31-byte command block wrapper.
Bytes cbw(std::uint32_t tag, std::uint32_t length, bool data_in, const Block& block);
// The ATA command block in the 28-bit form (action select 0x38, 0x78 with DMA; register
// select 0xFE) and in the 48-bit form (byte 2 0x80, +1 unless data comes from the drive, +2
// with DMA).
Block atacb28(std::uint8_t command, std::uint8_t feature, std::uint8_t count, std::uint32_t lba,
              std::uint8_t device, bool dma = false);
Block atacb48(std::uint8_t command, std::uint16_t feature, std::uint16_t count, std::uint64_t lba,
              std::uint8_t device, bool data_in, bool dma = true);
// The register read: 0x24 0x25, register select 0xFF, 0x39, 1 for the 48-bit registers.
Block register_read(bool ext);

// How a transfer ended, in either kernel's terms.
struct Xfer {
    enum Kind { ok, timeout, halted, gone, refused } kind = ok;
    std::size_t moved = 0;
    int code = 0;  // the kernel's own answer (a byte count, a libusb error, a Windows error)
    bool done() const { return kind == ok; }
};

// One host's pipes to the bridge. Timed-out transfers end before bulk() returns (cancelled
// on Windows, so the caller's buffer is free again).
class CypressHost {
  public:
    virtual ~CypressHost() = default;
    virtual Xfer bulk(std::uint8_t endpoint, Buf data, unsigned timeout_ms = 15000) = 0;
    // A control transfer with wLength = data.size().
    virtual Xfer control(std::uint8_t request_type, std::uint8_t request, std::uint16_t value,
                         Buf data) = 0;
    // Ends what is pending on the endpoint and clears its halt.
    virtual void abort(std::uint8_t endpoint) = 0;

    // The bridge's soft reset (0xC0/0xAA, wValue 1, no data).
    Xfer soft_reset();
    // The host's recovery after a transfer that timed out or halted: both pipes aborted, the
    // bridge soft-reset.
    void recover();
};

// libusb on the lab's Linux kernel: the device at bus 2 and `address`, its storage driver
// detached and interface 0 claimed (both checked).
std::unique_ptr<CypressHost> linux_host(Lab& lab, int address);
// CyUSB on the lab's Windows stack: the interface path opened for overlapped I/O; each bulk
// transfer raises its endpoint's transfer size first when it is too small.
std::unique_ptr<CypressHost> windows_host(Lab& lab, const std::string& path);

// One ATA command's exchange and the register read that follows, as far as it got.
struct AtaExchange {
    Xfer cbw, data, csw, register_cbw, registers, register_csw;
    Bytes csw_bytes = Bytes(13, 0);
    Bytes register_bytes = Bytes(12, 0);
    Bytes register_csw_bytes = Bytes(13, 0);
    bool complete() const {
        return cbw.done() && data.done() && csw.done() && register_cbw.done() && registers.done() &&
               register_csw.done();
    }
    std::uint8_t csw_status() const { return csw_bytes[12]; }
    std::uint8_t status() const { return register_bytes[11]; }
};
// Sends `block` with `data` (from the drive when `data_in`; none when empty), reads the status
// wrapper and then the registers (48-bit ones when `ext`). Stops at the first transfer that
// does not finish.
AtaExchange run_ata(CypressHost& host, const Block& block, bool data_in, Buf data, bool ext,
                    std::uint32_t tag = kTag);

// IDENTIFY DEVICE in the 28-bit PIO form: the 512 bytes, or empty when the exchange failed.
Bytes identify(CypressHost& host);
// The SATA-family handshake through the bridge: the challenge (vendor read 0x2E), its
// AES-256-ECB under the lab's SATA key written back (vendor write 0x2F, lba 3).
bool unlock(CypressHost& host);

// DOWNLOAD MICROCODE with offsets (03h) in the 28-bit form, in segments of `segment` bytes:
// false at the first segment whose exchange fails or that the drive aborts.
bool download(CypressHost& host, CBuf image, std::size_t segment = 65536);

// The interface path of the lab's (first) Cypress bridge, as list_ports builds it from the
// Win32_USBControllerDevice row whose name says "USB Card"; empty when there is none.
std::string interface_path(Lab& lab);

}  // namespace ssd::lab::test
