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
};
struct Hardware {
    std::vector<EmulatedNvme> nvme;
    std::vector<EmulatedScsiDisk> disks;
    // Names the guest opens that lead to no device, with the error number the kernel gives.
    std::vector<std::pair<std::string, int>> absent;
};
const Hardware& emulated_hardware();

struct Check {
    std::string device;
    std::string operation;
    std::string field;
    bool passed = false;
    std::string detail;  // what was seen and what was expected
};

// Every check of one run; `qemu_trace` is QEMU's NVMe trace log ("" when none was kept).
std::vector<Check> check_run(const LabRun& run, const std::string& qemu_trace = "",
                             const Hardware& hw = emulated_hardware());

std::string describe(const Check& c);

}  // namespace ssd::kernel_lab
