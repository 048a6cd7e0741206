#pragma once
// ssdlab: the tool's own entry and workflows over the virtual drive lab.
//
//   ssd::Console console(std::cin, std::cout, std::cerr, ssd::stdout_wants_colour());
//   ssd::lab::SsdlabRun run = ssd::lab::run_ssdlab(argc, argv, console);
//   // end the process as ssdfield does, keeping run alive: no session is destroyed
//
// A run picks the scenario (--scenario NAME, --scenario-file FILE, else the default), builds
// the lab (restarted from --state FILE when that file exists), installs the chosen system's
// platform modules over the lab's kernel and a clock running --speed times faster, and runs
// the entry with the remaining arguments. With --state the drives' state is saved after the
// entry, whatever the entry's outcome, so an upgrade followed by an analysis meets the same
// drive; a power cut (a power_cut fault) writes it there at the cut as well, so a run cut short
// leaves what the drive kept (the save after the entry writes the dark drive unchanged).
//
// Keys: when SSDFIELD_KEYS is unset or empty it is set to the lab's own key file (lab/lab.keys),
// so the tool and the lab's drives read the same keys; a non-empty SSDFIELD_KEYS is kept.
#include <iosfwd>
#include <memory>
#include <vector>

#include "cli/console.hpp"
#include "disk/projects/session.hpp"
#include "lab/ssdlab/options.hpp"

namespace ssd::lab {

// Exit status of ssdlab's own failures (bad option, unknown scenario, unreadable scenario or
// state file); every other status is the entry's.
inline constexpr int SSDLAB_USAGE_STATUS = 2;

class SsdlabWorld;

struct SsdlabRun {
    SsdlabRun();
    SsdlabRun(SsdlabRun&&) noexcept;
    SsdlabRun& operator=(SsdlabRun&&) noexcept;
    ~SsdlabRun();

    int status = 0;
    // The lab, the installed platform modules and clock (declared first, so destroyed last).
    std::unique_ptr<SsdlabWorld> world;
    // The entry's session, still open: the program ends without destroying it.
    std::unique_ptr<UserSession> session;
};

SsdlabRun run_ssdlab(int argc, const char* const* argv, Console& console);

// The lines of `ssdlab --list`: a header, then one line per built-in scenario with the device
// names of its drives under test (Linux node and Windows disk number) and its description.
std::string scenario_list();

// Sets SSDFIELD_KEYS to the lab's key file unless it names one already.
void use_lab_keys();

}  // namespace ssd::lab
