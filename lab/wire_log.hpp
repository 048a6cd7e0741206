#pragma once
// What crossed one drive's wire: counters that are always kept, and logs of the NVMe
// commands the drive received, the CDBs its SCSI face received and the platform requests
// that reached its device nodes. Logging can be switched off for benchmarks; counting cannot.
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/bytes.hpp"
#include "lab/devices/usb_function.hpp"
#include "lab/scenario.hpp"

namespace ssd::lab {

// Where an NVMe command came from.
enum class Via : std::uint8_t { linux_native, windows_native, bridge };

// Direction of a data transfer as the host set it up.
enum class DataDir : std::uint8_t { none, to_device, from_device, both };

struct NvmeLogEntry {
    Via via = Via::linux_native;
    std::uint8_t opcode = 0;
    std::uint32_t nsid = 0;
    std::array<std::uint32_t, 6> cdw{};  // CDW10 .. CDW15
    std::uint32_t transfer = 0;          // bytes of host buffer offered for the data
    std::uint32_t moved = 0;             // bytes that moved
    Bytes data;                          // what the drive received (to-device commands)
    std::uint16_t status = 0;            // the 15-bit status field of the completion
    std::uint32_t result = 0;            // completion dword 0
    std::uint32_t timeout_ms = 0;        // as the host asked (0: the default)

    std::uint32_t cdw10() const { return cdw[0]; }
    std::uint32_t cdw11() const { return cdw[1]; }
    std::uint32_t cdw12() const { return cdw[2]; }
    std::uint32_t cdw13() const { return cdw[3]; }
    std::uint32_t cdw14() const { return cdw[4]; }
    std::uint32_t cdw15() const { return cdw[5]; }
};

struct CdbLogEntry {
    std::array<std::uint8_t, 16> cdb{};
    std::uint8_t cdb_len = 0;
    DataDir dir = DataDir::none;
    std::uint32_t transfer = 0;  // bytes the host offered
    std::uint32_t moved = 0;
    std::uint8_t scsi_status = 0;  // 0 GOOD, 2 CHECK CONDITION
    std::uint8_t sense_key = 0;
    std::uint8_t asc = 0;
    std::uint8_t ascq = 0;
    std::uint32_t timeout_ms = 0;
};

// One ATA command as the drive received it, and how it ended.
struct AtaLogEntry {
    std::uint8_t command = 0;
    std::uint16_t feature = 0;
    std::uint16_t count = 0;
    std::uint64_t lba = 0;
    std::uint8_t device = 0;
    bool ext = false;  // a 48-bit command
    DataDir dir = DataDir::none;
    std::uint32_t transfer = 0;  // bytes the command's count asks to move
    std::uint32_t moved = 0;
    Bytes data;  // what the drive received (to-device commands)
    std::uint8_t status = 0;
    std::uint8_t error = 0;
    std::uint32_t timeout_ms = 0;  // as the host asked
};

// One transfer that reached a USB function (the Cypress bridge), as the function saw it.
struct UsbLogEntry {
    enum class Kind : std::uint8_t { bulk_out, bulk_in, control };
    Kind kind = Kind::bulk_out;
    std::uint8_t endpoint = 0;
    std::uint32_t length = 0;  // the host's transfer size (control: wLength)
    std::uint32_t moved = 0;
    UsbStatus status = UsbStatus::ok;
    std::optional<UsbPhase> phase;  // bulk transfers the bridge placed in an exchange
    UsbSetupPacket setup;           // control transfers
    // The bytes that moved, except those of a data phase: the wrappers, the register block,
    // a control transfer's data.
    Bytes data;
};

enum class Api : std::uint8_t {
    linux_open,
    linux_usb_open,  // usb_open of a USB device the tool drives itself
    linux_nvme_admin,
    linux_sg_io,
    windows_open,
    windows_ioctl,
};

// One platform request that named this drive's device, with the kernel's answer.
struct RequestLogEntry {
    Api api = Api::linux_open;
    std::uint32_t code = 0;   // Windows control code
    std::int64_t result = 0;  // what the kernel returned
    bool injected = false;    // failed by an injected platform error
    // Windows firmware controls: flags, slot, image offset and segment size.
    std::uint32_t flags = 0;
    std::uint8_t slot = 0;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

struct WireCounters {
    std::uint64_t requests = 0;  // platform requests on the drive's devices (not opens)
    std::uint64_t opens = 0;
    std::uint64_t platform_errors = 0;  // requests failed by an injected platform error
    std::uint64_t nvme_commands = 0;
    std::array<std::uint64_t, 256> nvme_by_opcode{};
    std::uint64_t cdbs = 0;
    std::array<std::uint64_t, 256> cdb_by_opcode{};
    std::array<std::uint64_t, 256> bridge_by_step{};  // byte 2 of 0xEA/0xEB 0x5A CDBs
    std::uint64_t ata_commands = 0;
    std::array<std::uint64_t, 256> ata_by_command{};
    std::uint64_t check_conditions = 0;
    std::uint64_t unknown_cdbs = 0;
    std::uint64_t bytes_to_drive = 0;
    std::uint64_t bytes_from_drive = 0;
    std::uint64_t rescans = 0;            // rescans that named this drive
    std::uint64_t controller_resets = 0;  // NVMe controller resets (sysfs, bridge)

    // A USB function (the Cypress bridge), as it saw the transfers.
    std::uint64_t usb_bulk_out = 0;
    std::uint64_t usb_bulk_in = 0;
    std::uint64_t usb_controls = 0;
    std::uint64_t usb_no_answers = 0;  // transfers the function never completed
    std::uint64_t usb_halts = 0;       // transfers answered with a STALL (a halted endpoint)
    std::uint64_t usb_clear_halts = 0;
    std::uint64_t cbws = 0;          // well-formed command block wrappers taken
    std::uint64_t invalid_cbws = 0;  // malformed ones, which halt both bulk endpoints
    std::uint64_t csws = 0;          // status wrappers given whole
    std::uint64_t register_reads = 0;
    std::uint64_t bridge_soft_resets = 0;
    std::uint64_t bridge_processor_resets = 0;  // the processor held in reset and let run again
    // The host's side of it.
    std::uint64_t usb_timeouts = 0;         // transfers the host's time-out ended (libusb on Linux)
    std::uint64_t usb_driver_detaches = 0;  // the kernel's storage driver let go (Linux)
    std::uint64_t usb_driver_attaches = 0;  // and bound again
    // Windows overlapped requests (CyUSB bulk transfers): destroyed while still pending (the
    // host freed their records under the driver's feet) and ended by cancel() or an abort of
    // their pipe. Hung: transfers that would have blocked the caller for ever on a real
    // system: a libusb transfer without a time-out (0), a CyUSB transfer on a handle opened
    // without FILE_FLAG_OVERLAPPED or through the synchronous ioctl; the lab ends them at
    // once instead (LIBUSB_ERROR_TIMEOUT, ERROR_SEM_TIMEOUT).
    std::uint64_t usb_requests_abandoned = 0;
    std::uint64_t usb_requests_aborted = 0;
    std::uint64_t usb_requests_hung = 0;
};

class WireLog {
  public:
    bool enabled = true;
    WireCounters counters;
    std::vector<NvmeLogEntry> nvme;
    std::vector<CdbLogEntry> cdbs;
    std::vector<AtaLogEntry> ata;
    std::vector<RequestLogEntry> requests;
    std::vector<UsbLogEntry> usb;

    void clear() {
        counters = WireCounters{};
        nvme.clear();
        cdbs.clear();
        ata.clear();
        requests.clear();
        usb.clear();
    }
};

}  // namespace ssd::lab
