#pragma once
// The host side of the real-kernel check: reads what the guest wrote on its result port and
// checks it against nvme-cli's view of the same disks and against the emulated hardware that
// run.sh gives QEMU. Every check names the device, the operation and the field.
#include <istream>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace ssd::kernel_lab {

// One "=== BEGIN <name>" ... "=== END <name> exit=<status>" block of the result port.
struct Section {
    std::vector<std::string> lines;
    int exit_status = -1;
    bool closed = false;
};

struct LabRun {
    std::map<std::string, Section> sections;
    // Lines outside every section ("LAB-READY 5.6 6.1.0-58-amd64", "LAB-DONE 8.4", ...).
    std::vector<std::string> markers;
};

LabRun parse_results(std::istream& in);

// The emulated hardware (run.sh's QEMU command line).
struct EmulatedNvme {
    std::string serial;
    std::string pci_address;
    unsigned critical_warning;  // smart_critical_warning
    std::string capacity;       // the image size in decimal GB, rounded down
};
struct EmulatedScsiDisk {
    std::string model;  // as sysfs shows it
    std::string bus;    // what query_bus_type must answer
    // An ATA disk behind libata (the guest drives it with the ATA command set, and smartctl
    // and hdparm read it): its serial= and its image size in decimal GB, rounded down.
    bool ata = false;
    std::string serial;
    std::string capacity;
    // QEMU's AHCI model ends a PIO data-in command sent with CK_COND with a wrong status (see
    // check_ata_device); what the product makes of that is not asserted.
    bool pio_in_status_artefact = false;
};
// The Cypress USB-to-ATA bridge that the guest's device program plays on dummy_hcd, and the
// drive behind it: the lab's "drive" of its cypress scenario (lab/scenarios/cypress.json).
struct EmulatedUsbBridge {
    std::string id;  // "vvvv:pppp"
    std::string model;
    std::string serial;
    std::string firmware;
    // The summary the tool's analysis prints for that drive, one string per non-blank line.
    std::vector<std::string> analysis_summary;
};
struct Hardware {
    std::vector<EmulatedNvme> nvme;
    std::vector<EmulatedScsiDisk> disks;
    // Names the guest opens that lead to no device, with the error number the kernel gives.
    std::vector<std::pair<std::string, int>> absent;
    EmulatedUsbBridge usb_bridge;
};

// The bulk transfer time-out the bridge's commands run with, and how much later than that the
// guest may see a held-back transfer end (the time-out is measured on the guest's real clock).
inline constexpr double USB_BULK_TIMEOUT_S = 15.0;
inline constexpr double USB_TIMEOUT_MARGIN_S = 5.0;
const Hardware& emulated_hardware();

struct Check {
    std::string device;
    std::string operation;
    std::string field;
    bool passed = false;
    std::string detail;  // what was seen and what was expected
};

// The layout of the fixed-format sense libata gives a pass-through command while descriptor
// sense is off, by the kernel release `uname -r` printed: "fixed_libata_old" (byte 0 70h,
// registers at bytes 8-11) before 6.6, "fixed_sat" (byte 0 F0h) from 6.11 on, "" in between
// (the correction reached only some 6.6 to 6.10 releases) or for a release it cannot read.
std::string expected_fixed_sense_layout(const std::string& release);

// Every check of one run; `qemu_trace` is QEMU's NVMe trace log ("" when none was kept).
std::vector<Check> check_run(const LabRun& run, const std::string& qemu_trace = "",
                             const Hardware& hw = emulated_hardware());

std::string describe(const Check& c);

}  // namespace ssd::kernel_lab
