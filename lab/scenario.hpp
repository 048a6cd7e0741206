#pragma once
// A lab scenario: which drives sit on which bus under which names, what they hold and which
// faults they inject. Plain data with defaults, so that a test can write one in a few lines
// and a later loader can fill it from a file. Empty names and ids are assigned by the lab.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/bytes.hpp"
#include "lab/firmware/nvme_firmware_scenario.hpp"
#include "lab/firmware/sata_firmware_scenario.hpp"

namespace ssd::lab {

// How the drive is attached to the host.
enum class Attach {
    nvme,     // native NVMe on PCIe
    asm236x,  // NVMe behind the ASM236X USB bridge (a SCSI disk to the host)
    usb,      // a plain USB mass-storage disk
    sata,     // an ATA disk on an AHCI port
    scsi,     // a disk on a SCSI host adapter
    ide,      // an ATA disk on a parallel ATA (IDE) interface
    cypress,  // an ATA disk behind a Cypress USB-to-ATA bridge that the host drives itself
              // (libusb over usbfs on Linux, the CyUSB driver on Windows)
};

// The sense data a SCSI/ATA translation layer answers an ATA PASS-THROUGH with.
enum class SatSense {
    descriptor,   // descriptor format (0x72) with the ATA Status Return descriptor
    libata_6_1,   // Linux libata before the fixed-format fix: registers at bytes 8-11, no LBA
    libata_6_12,  // Linux libata since: SAT fixed layout, VALID set, bytes 3-6 and 9-11
};

// Raw bytes laid over a drive record after it is built: for records a test wants malformed.
struct BytePatch {
    std::size_t offset = 0;
    Bytes bytes;
};

struct LbaFormat {
    std::uint16_t metadata_size = 0;
    std::uint8_t lbads = 9;  // log2 of the logical block size
    std::uint8_t relative_performance = 0;
};

// The Identify Controller data. Text fields are raw bytes: a text shorter than its field is
// followed by `pad` bytes, a longer one is cut.
struct NvmeIdentity {
    std::string serial = "LAB0000000000000001";
    std::string model = "LAB NVMe SSD";
    std::string firmware_rev = "1.0.0";
    char pad = ' ';
    std::uint16_t vid = 0x1b36;
    std::uint16_t ssvid = 0x1af4;
    std::uint16_t oacs = 0x0006;  // Format NVM, Firmware Download/Commit
    std::uint8_t frmw = 0x02;     // one firmware slot, slot 1 writable
    std::uint8_t lpa = 0x02;
    std::uint32_t version = 0x00010400;
    std::uint16_t wctemp = 343;
    std::uint16_t cctemp = 353;
    std::vector<BytePatch> patches;
};

// Namespace 1 (the only one).
struct NamespaceSpec {
    std::uint64_t nsze = 1000215216;
    std::uint64_t ncap = 0;  // 0: equal to nsze
    std::uint64_t nuse = 0;  // 0: equal to nsze
    std::uint8_t flbas = 0;
    std::vector<LbaFormat> lba_formats{LbaFormat{}};
    std::vector<BytePatch> patches;
};

// The SMART / Health Information log (log page 02h).
struct SmartSpec {
    std::uint8_t critical_warning = 0;
    std::uint16_t temperature = 310;  // kelvin
    std::uint8_t available_spare = 100;
    std::uint8_t spare_threshold = 10;
    std::uint8_t percentage_used = 0;
    unsigned __int128 data_units_read = 0;
    unsigned __int128 data_units_written = 0;
    unsigned __int128 host_read_commands = 0;
    unsigned __int128 host_write_commands = 0;
    unsigned __int128 controller_busy_time = 0;
    unsigned __int128 power_cycles = 0;
    unsigned __int128 power_on_hours = 0;
    unsigned __int128 unsafe_shutdowns = 0;
    unsigned __int128 media_errors = 0;
    unsigned __int128 error_log_entries = 0;
    std::uint32_t warning_temp_time = 0;
    std::uint32_t critical_temp_time = 0;
    std::array<std::uint16_t, 8> temp_sensors{};
    std::vector<BytePatch> patches;
};

// One answer of the minimal vendor firmware: a read of (code, sub, lba) returns `data` (cut
// or zero-filled to the requested length) with `status`; a write or control that matches
// ends with `status`. No `lba` matches any lba.
struct VendorReply {
    std::uint8_t code = 0;
    std::uint8_t sub = 0;
    std::optional<std::uint64_t> lba;
    Bytes data;
    std::uint16_t status = 0;
};

// One SMART attribute of an ATA drive.
struct SmartAttribute {
    std::uint8_t id = 0;
    std::uint16_t flags = 0x0003;
    std::uint8_t current = 100;
    std::uint8_t worst = 100;
    std::uint64_t raw = 0;  // 48 bits
};

// One answer of the ATA drive's table firmware to vendor command 0xFF with feature word
// (code << 8 | sub): a read returns `data` (cut or zero-filled to the length asked); every
// command ends with `status` and `error` and leaves `returned_lba` in the LBA registers. No
// `lba` matches any lba.
struct AtaVendorReply {
    std::uint8_t code = 0;
    std::uint8_t sub = 0;
    std::optional<std::uint64_t> lba;
    Bytes data;
    std::uint8_t status = 0x50;
    std::uint8_t error = 0;
    std::uint64_t returned_lba = 0;
};

// An ATA drive: what IDENTIFY DEVICE and SMART READ DATA report, its security state and how
// its firmware answers vendor commands: the SATA-family firmware when `firmware` is set, the
// table firmware of `vendor_table` otherwise. Texts are cut or space-padded to their fields.
struct AtaSpec {
    std::string serial = "LABSATA0000000000001";
    std::string model = "LAB SATA SSD";
    std::string firmware_rev = "1.0.0";
    std::uint64_t sectors = 1000215216;        // words 100-103
    std::uint16_t sata_capabilities = 0x010E;  // word 76: NCQ, generations 1 to 3
    std::uint16_t sata_current = 0x0006;       // word 77: bits 2:1 the current generation
    std::uint16_t ultra_dma = 0x407F;          // word 88
    std::uint16_t erase_time = 0;              // word 89
    bool lba48 = true;                         // word 83 bit 10
    bool smart = true;                         // word 82 bit 0
    bool trim = true;                          // word 169 bit 0
    bool tcg = false;                          // word 48 bit 0
    bool security = true;                      // word 82 bit 1: the security feature set
    bool security_frozen = false;              // word 128 bit 3
    std::optional<Bytes> user_password;        // set at power-on (32 bytes)
    std::vector<SmartAttribute> smart_attributes{
        {1, 0x000F, 100, 100, 0},   {5, 0x0033, 100, 100, 0},  {9, 0x0032, 100, 100, 1234},
        {12, 0x0032, 100, 100, 56}, {177, 0x0013, 98, 98, 42}, {194, 0x0022, 67, 55, 33}};
    std::optional<SataFirmwareSpec> firmware;
    std::vector<AtaVendorReply> vendor_table;
    std::vector<BytePatch> identify_patches;
    std::vector<BytePatch> smart_patches;
};

// INQUIRY identity of a SCSI-attached disk (and of the bridge).
struct ScsiIdentity {
    std::string vendor;
    std::string product;
    std::string revision;
    std::string serial;
};

// The USB device that carries a USB-attached disk.
struct UsbSpec {
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    std::string manufacturer;
    std::string product;
    std::string serial;
    unsigned speed = 0;    // Mbit/s
    std::string driver;    // "uas" or "usb-storage"
    std::uint8_t uid = 1;  // Cypress bridge: byte 0 of its identifier request
};

struct LinuxNames {
    std::string node;         // "/dev/nvme0", "/dev/sdb", a Cypress bridge's usbfs node
                              // "/dev/bus/usb/002/005"; empty: the next free name
    std::string sg;           // "/dev/sg1" for SCSI disks; empty: the next free name
    std::string pci_address;  // NVMe controllers; empty: assigned
};

struct WindowsNames {
    int disk = -1;               // \\.\PHYSICALDRIVE<disk>; -1: the next free number
    std::string model;           // win32_DiskDrive Model; empty: from the identity
    std::string interface_type;  // win32_DiskDrive InterfaceType; empty: by attach
    int adapter_bus_type = -1;   // STORAGE_ADAPTER_DESCRIPTOR bus type; -1: by attach
    std::string pnp_device_id;   // empty: built from the identity (a Cypress bridge: the USB
                                 // device id, USB\VID_04B4&PID_6830\<serial>)
};

// One step of a Cypress bridge exchange (Bulk-Only Transport): where a fault on a bulk
// transfer hits.
enum class UsbPhase : std::uint8_t {
    cbw,            // the command block wrapper of an ATA command
    data_out,       // its data to the drive
    data_in,        // its data from the drive
    csw,            // its command status wrapper
    register_cbw,   // the command block wrapper of the register read that follows
    register_read,  // the 12 register bytes
    register_csw,   // the register read's command status wrapper
};

// What a fault does when it hits.
enum class FaultKind {
    // The kernel fails the request before it reaches the drive: Linux returns -linux_errno
    // (or, for SG_IO with linux_host_status set, completes with that host status and no
    // data); Windows returns windows_error (an open returns minus it).
    platform_error,
    // The NVMe controller completes the command with nvme_status without executing it.
    nvme_status,
    // The SCSI target (bridge or disk) answers CHECK CONDITION with the sense below.
    check_condition,
    // The ATA drive ends the command with ata_status and ata_error without executing it.
    ata_status,
    // The ATA drive moves only short_bytes of the command's data and reports success.
    short_transfer,
    // The NVMe controller keeps the command until a test releases it: it opens hold_fifo for
    // reading (so the test's open for writing returns once the command is held) and runs the
    // command when the test closes its end. Lets a test act while a command is under way
    // without waiting on a wall clock.
    hold,
    // The Cypress bridge's USB faults, on the bulk transfer the match names (its phase, and the
    // ATA command or vendor feature of the command it belongs to; a register read belongs to
    // the command it reads back). Control transfers are never hit.
    //   usb_no_answer: the transfer never completes (the host's time-out ends it); the bridge
    //     takes and gives nothing and stays where it was in the exchange.
    //   usb_halt: the endpoint halts (a STALL handshake) until the host clears it.
    //   usb_gone: the bridge drops off the bus: this transfer and every request after it fail
    //     as on a device that is no longer there, until the lab restarts.
    usb_no_answer,
    usb_halt,
    usb_gone,
    // The bridge's command status wrapper carries csw_status, a wrong signature or a wrong
    // tag. csw_status on the register read's wrapper (usb_phase register_csw) is a failed
    // register read.
    csw_status,
    csw_signature,
    csw_tag,
    // The register read reports register_status as the drive's status (0x7F, 0x80).
    register_status,
    // The drive takes its first `after` requests and nothing after: right after the `after`-th
    // has completed (LabDrive::requests counts them: one NVMe admin ioctl or SG_IO call, one
    // bulk transfer of the Cypress bridge, one Windows control that reaches the drive) the
    // drive or the host stops. `match` and `times` are not used; each fires once.
    //   power_cut: the drive loses power: every request to it fails as on a device that is gone,
    //     the kernels no longer list it and its state no longer changes, until the lab restarts
    //     from the state it left (Lab::set_cut_state_file).
    //   host_dies: the host dies: every request from it fails the same way without reaching
    //     any drive, which keeps power and everything it holds, until Lab::host_restart.
    power_cut,
    host_dies,
};

// Which requests a fault looks at. Unset fields match anything.
struct FaultMatch {
    bool open = false;                        // true: opens of the drive's devices; false: commands
    std::optional<std::uint8_t> nvme_opcode;  // as the drive sees it (native or tunnelled)
    std::optional<std::uint16_t> vendor_feature;  // code << 8 | sub of a vendor command
    std::optional<std::uint8_t> cdb_opcode;       // CDB byte 0 of a SCSI request
    std::optional<std::uint8_t> bridge_step;      // CDB byte 2 of a bridge 0xEA/0xEB request
    std::optional<std::uint8_t> ata_command;      // the ATA command register
    std::optional<UsbPhase> usb_phase;            // the step of a Cypress bridge exchange
};

struct Fault {
    FaultKind kind = FaultKind::platform_error;
    FaultMatch match;
    unsigned after = 0;                   // matching requests let through before the first hit
    unsigned times = 1;                   // hits in a row; 0: every matching request from then on
    int linux_errno = 5;                  // EIO
    std::uint16_t linux_host_status = 0;  // e.g. 0x03 DID_TIME_OUT
    std::uint32_t windows_error = 1117;   // ERROR_IO_DEVICE
    std::uint16_t nvme_status = 0x4002;   // Invalid Field in Command, DNR
    std::uint8_t sense_key = 0x05;
    std::uint8_t asc = 0x24;
    std::uint8_t ascq = 0x00;
    std::string hold_fifo;  // hold: the FIFO the test releases the command through
    std::uint8_t ata_status = 0x51;
    std::uint8_t ata_error = 0x04;  // ABRT
    std::uint32_t short_bytes = 0;
    std::uint8_t csw_status = 1;  // 1 command failed, 2 phase error
    std::uint8_t register_status = 0x7F;
};

// Shorthands for the usual faults.
inline Fault platform_error_fault(FaultMatch match, unsigned times = 1, unsigned after = 0) {
    Fault f;
    f.match = match;
    f.times = times;
    f.after = after;
    return f;
}
inline Fault status_fault(std::uint16_t status, FaultMatch match, unsigned times = 1,
                          unsigned after = 0) {
    Fault f = platform_error_fault(match, times, after);
    f.kind = FaultKind::nvme_status;
    f.nvme_status = status;
    return f;
}
// The drive refuses the command: Invalid Field in Command.
inline Fault refused_fault(FaultMatch match, unsigned times = 1, unsigned after = 0) {
    return status_fault(0x4002, match, times, after);
}
// The bridge loses the completion: the completion read (step 0x82) fails on the host side.
inline Fault missing_completion_fault(unsigned times = 1, unsigned after = 0) {
    FaultMatch m;
    m.bridge_step = 0x82;
    return platform_error_fault(m, times, after);
}

// The drive loses power (power_cut) or the host dies (host_dies) right after the drive's
// `after`-th request.
inline Fault cut_fault(FaultKind kind, unsigned after) {
    Fault f;
    f.kind = kind;
    f.after = after;
    return f;
}

// A Cypress bridge fault of `kind` on the bulk transfers of `phase` (any phase when unset).
inline Fault usb_fault(FaultKind kind, std::optional<UsbPhase> phase, FaultMatch match = {},
                       unsigned times = 1, unsigned after = 0) {
    Fault f = platform_error_fault(match, times, after);
    f.kind = kind;
    f.match.usb_phase = phase;
    return f;
}
// The register read of the matching commands fails: its status wrapper reports failure.
inline Fault failed_register_read_fault(FaultMatch match = {}, unsigned times = 1,
                                        unsigned after = 0) {
    return usb_fault(FaultKind::csw_status, UsbPhase::register_csw, match, times, after);
}
// The register read of the matching commands reports `status` (0x7F, 0x80) as the drive's.
inline Fault register_status_fault(std::uint8_t status, FaultMatch match = {}, unsigned times = 1,
                                   unsigned after = 0) {
    Fault f = usb_fault(FaultKind::register_status, UsbPhase::register_read, match, times, after);
    f.register_status = status;
    return f;
}

// What happens when the drive drops off the bus (after a firmware activation or a reboot).
// Rescans are what the host does to find devices again: a write to a sysfs rescan or scan
// file on Linux, a re-enumeration of the device tree on Windows. Each one counts.
struct Relocation {
    enum class Returns {
        by_attach,      // hot-plug attaches: after_rescans; native NVMe: at_restart
        after_rescans,  // back on the `rescans`-th rescan
        at_restart,     // only when the lab restarts (a new Lab from a saved state)
    };
    Returns returns = Returns::by_attach;
    unsigned rescans = 1;
    std::string linux_node;  // where it comes back ("/dev/sdc"); empty: where it was
    int windows_disk = -1;   // \\.\PHYSICALDRIVE<n> it comes back as; -1: the same
    // A Cypress bridge: its usbfs node is linux_node ("/dev/bus/usb/002/009"; empty: the next
    // address the kernel hands out), and it keeps its Windows device id (and so its interface
    // path) unless this one is given.
    std::string windows_device_id;
};

struct DriveSpec {
    std::string id;  // how a test finds the drive; empty: "drive<index>"
    Attach attach = Attach::nvme;
    bool system_disk = false;  // holds the running system's root file system / volume C:
    LinuxNames linux_names;
    WindowsNames windows_names;

    // NVMe drives (native and behind the bridge).
    NvmeIdentity identity;
    NamespaceSpec ns;
    SmartSpec smart;
    // The NVMe-family firmware; unset: the minimal table firmware answers from vendor_table.
    std::optional<NvmeFirmwareSpec> firmware;
    std::vector<VendorReply> vendor_table;
    std::uint16_t unknown_vendor_read_status = 0x4002;  // a read that has no table entry
    std::uint32_t max_transfer = 16u << 20;             // larger data transfers are refused

    // ATA drives: always on sata, ide and cypress; on usb a USB-SATA bridge and on scsi a SAT
    // host adapter stand in front of it when set.
    std::optional<AtaSpec> ata;

    // SCSI-attached disks and the bridge; empty fields get defaults by attach.
    ScsiIdentity scsi;
    UsbSpec usb;

    std::vector<Fault> faults;
    Relocation relocation;
};

struct Scenario {
    std::string name;  // built-in scenarios and files carry one; a saved state names it
    std::string description;
    std::vector<DriveSpec> drives;
    std::string board_serial = "LABBOARD0001";
    std::string system_drive = "C:";
    std::map<std::string, std::string> environment;  // besides SystemDrive
    // More Win32_USBControllerDevice dependents, each with "Name" and "DeviceID".
    std::vector<std::map<std::string, std::string>> extra_usb_devices;
    std::vector<std::string> failing_wmi_classes;
    int reenumerate_result = 0;
    // Which libata the Linux kernel runs: how it lays out the fixed-format sense of a failed
    // ATA PASS-THROUGH.
    SatSense libata_sense = SatSense::libata_6_12;
};

}  // namespace ssd::lab
