#pragma once
// ssdlab's own options. They are taken out of the command line wherever they stand; every
// other argument (<device>, <cmd>, -v, -h, ...) goes on, in its order, to the tool's entry.
//
//   --scenario NAME        a built-in scenario (default: nvme)
//   --scenario-file FILE   a scenario file
//   --os linux|windows     the platform stack and entry texts that run (default: linux)
//   --state FILE           keep the drives' state in FILE between runs
//   --speed N              waits run N times faster (default: 1000)
//   --service              run ssdservice's entry instead of the field tool's
//   --list                 name the built-in scenarios and their devices
//   --cpu-report           at the end, print on the error stream where the processor time
//                          went: the lab's setup, the lab's kernels, the rest (the tool)
//   --                     everything after it goes to the entry
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace ssd::lab {

class ssdlab_usage_error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

inline constexpr const char* DEFAULT_SCENARIO = "nvme";
inline constexpr double DEFAULT_SPEED = 1000;

struct SsdlabOptions {
    std::optional<std::string> scenario;
    std::optional<std::string> scenario_file;
    bool windows = false;
    std::optional<std::string> state;
    double speed = DEFAULT_SPEED;
    bool list = false;
    bool service = false;
    bool cpu_report = false;
    // argv[0] first, then the arguments for the entry.
    std::vector<std::string> entry_args;
};

// ssdlab_usage_error for a missing or bad value, an option given twice, or both --scenario
// and --scenario-file.
SsdlabOptions parse_ssdlab_options(int argc, const char* const* argv);

// The lines that describe ssdlab's own options (printed before the entry's help).
std::string ssdlab_usage();

}  // namespace ssd::lab
