#pragma once
// The virtual drive lab: builds the drives of a scenario and the two kernels over them.
//
//   lab::Scenario s;
//   lab::DriveSpec d;                    // a native NVMe drive, /dev/nvme0, disk 0
//   d.vendor_table.push_back({0xE0, 0x01, 0, bytes});
//   s.drives.push_back(d);
//   lab::Lab lab(s);
//   auto kernel = lab.linux_kernel();     // ssd::linux_kernel::Kernel
//   auto io = lab.windows_io();           // ssd::windows::DeviceIo
//   auto services = lab.windows_services();
//   ... drive the kernels ...
//   lab.drive(0).nvme_log();              // what the drive received
//   lab.drive(0).counters();              // commands by opcode/CDB, bytes each way
//
// Keeping drives between runs (ssdlab --state FILE):
//   lab::Lab lab(scenario, "state.json");  // a restart: the drives as last saved, if saved
//   ... upgrade ...
//   lab.save_state("state.json");
//
// A power cut or the host's death at the drive's k-th request (faults power_cut, host_dies):
//   lab.set_cut_state_file("cut.json");    // a power cut writes the state that survives it
//   lab.on_cut([&](const lab::LabDrive& d, lab::FaultKind kind) { ... });
//   ... upgrade: the drive goes dark, or every request fails from the k-th on ...
//   lab.host_restart();                    // after host_dies: the host boots again
//   lab::Lab again(scenario, "cut.json");  // after power_cut: power on
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "disk/platform/linux/kernel.hpp"
#include "disk/platform/windows/device_io.hpp"
#include "lab/drive.hpp"
#include "lab/lab_core.hpp"
#include "lab/scenario.hpp"

namespace ssd::lab {

class LabLinuxKernel;
class LabWindowsStack;

class Lab {
  public:
    // Throws std::invalid_argument for a scenario whose names clash or whose records do not
    // fit (a patch past a record's end, more than 64 LBA formats).
    explicit Lab(Scenario scenario);
    // The lab restarted with the drives as `state_file` saved them: identity, firmware
    // versions, tables, switches and where each drive sits after a relocation. Restarting is a
    // power cycle: every drive is on the bus, locked, and a committed image runs. A missing
    // file (or an empty path) is a first start. scenario_error when the file is not a state
    // of this scenario.
    Lab(Scenario scenario, const std::filesystem::path& state_file);
    ~Lab();
    Lab(const Lab&) = delete;
    Lab& operator=(const Lab&) = delete;

    // The kernels stay valid after the Lab is gone; each call returns the same object.
    std::shared_ptr<linux_kernel::Kernel> linux_kernel();
    std::shared_ptr<windows::DeviceIo> windows_io();
    std::shared_ptr<windows::Services> windows_services();

    std::size_t drive_count() const { return core_->drives.size(); }
    LabDrive& drive(std::size_t index);
    // By the scenario id; throws std::out_of_range naming it.
    LabDrive& drive(std::string_view id);

    const LabCounters& counters() const { return core_->counters; }
    const Scenario& scenario() const { return core_->scenario; }

    // Writes what the drives hold now (a temporary file renamed over `file`, so an
    // interrupted save leaves the previous state). Grown bad blocks marked without a flush
    // are not kept: a restart loses them, as a power cycle does.
    void save_state(const std::filesystem::path& file) const;

    // Where a power cut writes the lab's state, as save_state would at that moment (what
    // survives the loss; the unflushed marks dropped). Empty: nowhere. A cut whose file
    // cannot be written leaves its error in cut_state_error().
    void set_cut_state_file(std::filesystem::path file);
    std::string cut_state_error() const;
    // Called right after the request at which a power_cut or host_dies fault fires, with the
    // drive and the kind. It runs inside the kernel call, under the lab's lock: it may read
    // the drive and copy files, but must not call the lab or its kernels.
    void on_cut(std::function<void(const LabDrive&, FaultKind)> hook);
    // After a host_dies fault: the host is dead until host_restart.
    bool host_dead() const;
    // The host boots again: requests reach the drives again, every handle opened before is
    // stale, a drive off the bus is enumerated where it is now, and each drive (a dark one
    // excepted) is reset as a host's boot resets it: an NVMe controller reset, an ATA hard
    // reset (LabDrive::start). The drives kept power: their unflushed marks stay.
    void host_restart();

    // Logs cost memory per command; benchmarks switch them off. Counters always run.
    void set_logging(bool on);
    void clear_logs();

  private:
    std::shared_ptr<LabCore> core_;
    std::shared_ptr<LabLinuxKernel> linux_;
    std::shared_ptr<LabWindowsStack> windows_;
};

}  // namespace ssd::lab
