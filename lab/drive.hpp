#pragma once
// One drive of the lab: its devices (NVMe controller, bridge or SCSI disk), its firmware,
// its faults, where the kernels show it, and what crossed its wire.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lab/devices/asm236x_bridge.hpp"
#include "lab/devices/ata_device.hpp"
#include "lab/devices/cypress_bridge.hpp"
#include "lab/devices/drive_state.hpp"
#include "lab/devices/nvme_controller.hpp"
#include "lab/devices/scsi_target.hpp"
#include "lab/faults.hpp"
#include "lab/firmware/nvme_family_firmware.hpp"
#include "lab/firmware/table_firmware.hpp"
#include "lab/scenario.hpp"
#include "lab/wire_log.hpp"

namespace ssd::lab {

// Where the kernels show the drive. The lab assigns it from the scenario.
struct Placement {
    // Linux
    std::string node;     // /dev/nvme0 or /dev/sdb
    int nvme_index = -1;  // nvme<N>
    int sd_index = -1;    // sda is 0
    int sg_index = -1;
    std::string pci_address;  // NVMe controllers
    int scsi_host = -1;       // SCSI disks
    int ata_port = -1;        // SATA disks: ata<N>
    int usb_port = -1;        // USB devices: 2-<N>
    int usb_address = -1;     // USB devices: the address on bus 2 (usbfs /dev/bus/usb/002/NNN)
    // Windows
    int disk = -1;
    std::string wmi_model;
    std::string interface_type;
    std::uint8_t adapter_bus_type = 0;
    std::string pnp_device_id;
};

// What the host's kernels keep about a USB device that the tool drives itself (the Cypress
// bridge). A device that enumerates again starts afresh.
struct UsbHostState {
    bool driver_bound = true;      // Linux: the kernel's storage driver holds interface 0
    std::uint64_t claimed_by = 0;  // Linux: the usbfs handle that claimed interface 0
    // Windows (CyUSB): each endpoint's transfer size, where the host set one.
    std::map<std::uint8_t, std::uint32_t> transfer_size;
};

// The drive description with every default filled in by attach.
DriveSpec with_defaults(DriveSpec spec, std::size_t index);

class LabDrive {
  public:
    LabDrive(DriveSpec spec, Placement placement);
    LabDrive(const LabDrive&) = delete;
    LabDrive& operator=(const LabDrive&) = delete;

    const DriveSpec& spec() const { return spec_; }
    const std::string& id() const { return spec_.id; }
    const Placement& placement() const { return placement_; }
    bool is_nvme() const { return nvme_ != nullptr; }

    DriveState& state() { return state_; }
    // Null for disks without an NVMe controller.
    NvmeController* nvme() { return nvme_.get(); }
    // Null unless the drive sits behind the ASM236X bridge.
    Asm236xBridge* bridge() { return bridge_; }
    // Null unless the drive sits behind the Cypress bridge.
    CypressBridge* cypress() { return cypress_.get(); }
    // The kernels' state of the Cypress bridge's USB device.
    UsbHostState& usb_host() { return usb_host_; }
    // The SCSI face: the bridge, a SCSI disk, the SAT layer in front of an ATA drive, or the
    // INQUIRY face of a native NVMe drive. Behind the Cypress bridge, which the host drives
    // itself, no kernel shows one.
    ScsiTarget& scsi() { return *scsi_; }
    // Null for drives without an ATA device.
    AtaDevice* ata() { return ata_.get(); }
    // Whether the host's own SCSI/ATA translation (libata, the port driver) stands in front of
    // the ATA drive, rather than one in a bridge or adapter.
    bool host_translates() const {
        return spec_.attach == Attach::sata || spec_.attach == Attach::ide;
    }

    // The vendor firmware; the minimal table firmware unless a test installed another.
    VendorFirmware& firmware();
    void set_firmware(std::unique_ptr<VendorFirmware> firmware);
    // The table firmware while it is the one installed, else null.
    TableFirmware* table_firmware() { return table_; }
    // The NVMe-family firmware while it is the one installed, else null.
    NvmeFamilyFirmware* family_firmware() { return family_; }
    // The SATA-family firmware of the ATA drive, or null when the drive has none.
    SataFamilyFirmware* sata_firmware() { return ata_ ? ata_->firmware() : nullptr; }

    // Whether the drive is on the bus (and has power). A drive that left comes back as its
    // relocation says; `epoch` changes each time it leaves, so handles opened before stay dead.
    bool present() const { return present_ && !dark_; }
    // Off the bus since it left it (an activation, a reboot) and not yet back; a dark drive
    // stays as it was when the power went.
    bool away() const { return !present_; }
    std::uint64_t epoch() const { return epoch_; }
    // Rescans still needed before the drive comes back; nullopt while present, or when only a
    // restart brings it back.
    std::optional<unsigned> rescans_left() const { return rescans_left_; }
    void leave_bus();
    // Counts one rescan; true when this was the one that brings the drive back (the caller
    // then places it and calls come_back).
    bool count_rescan();
    void come_back(Placement placement);
    // Where the drive shows up when it comes back, from the rules and the other drives.
    void set_placement(Placement placement) { placement_ = std::move(placement); }

    // ---- power and requests ----
    // The requests that reached the drive since the lab started, in each transport's own unit:
    // one NVMe admin ioctl or SG_IO call on Linux, one bulk transfer of the Cypress bridge, one
    // Windows control that reaches the drive (a protocol-specific query, a storage protocol
    // command, the firmware download and activate controls, SCSI or ATA pass-through, a CyUSB
    // bulk transfer). Opens, closes, sysfs and WMI reads, control transfers, requests the
    // kernel refuses or fails by an injected platform error are not counted. Counted whether
    // or not a power_cut or host_dies fault is set, and never cleared.
    std::uint64_t requests() const { return requests_; }
    // The kernels call it as a request reaches the drive.
    void count_request() { ++requests_; }
    // The drive lost power: every request fails as on a device that is gone, no kernel lists
    // it, nothing brings it back but a restart of the lab, and its state no longer changes.
    bool dark() const { return dark_; }
    void cut_power();
    // The drive starts again. `power_lost`: it is powered on (a lab restarted from a saved
    // state); otherwise the host booted and reset it while it kept power. What survives is
    // listed in lab/firmware/drive_model.hpp and applied here, in one place.
    void start(bool power_lost);
    // The host booted again (Lab::host_restart): handles opened before are stale, a drive off
    // the bus is enumerated where it is now, and the drive is reset as start(false) says. A
    // dark drive stays dark.
    void host_boot();

    FaultSet& faults() { return faults_; }
    WireLog& wire() { return wire_; }
    const WireCounters& counters() const { return wire_.counters; }
    const std::vector<NvmeLogEntry>& nvme_log() const { return wire_.nvme; }
    const std::vector<CdbLogEntry>& cdb_log() const { return wire_.cdbs; }
    const std::vector<RequestLogEntry>& request_log() const { return wire_.requests; }

  private:
    DriveSpec spec_;
    Placement placement_;
    DriveState state_;
    FaultSet faults_;
    WireLog wire_;
    TableFirmware* table_ = nullptr;
    NvmeFamilyFirmware* family_ = nullptr;
    bool present_ = true;
    bool dark_ = false;
    std::uint64_t requests_ = 0;
    std::uint64_t epoch_ = 0;
    std::optional<unsigned> rescans_left_;
    std::unique_ptr<NvmeController> nvme_;
    std::unique_ptr<AtaDevice> ata_;
    std::unique_ptr<ScsiTarget> scsi_;
    Asm236xBridge* bridge_ = nullptr;
    // The drive's own departure flag behind the Cypress bridge, which passes it on.
    bool cypress_leaves_ = false;
    std::unique_ptr<CypressBridge> cypress_;
    UsbHostState usb_host_;
};

}  // namespace ssd::lab
