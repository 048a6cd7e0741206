#pragma once
// The tool's `analysis` of the drive behind the bridge, reached by the bridge's usbfs node.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace ssd::kernel_usb_host {

// Thrown when this build cannot run the step; the line then says "skipped" and why.
class step_skipped : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Runs the tool's analysis workflow on `node` with the keys of `keys_file`, in `work_dir` (the
// report goes into a dated folder under its "analysis" folder, emptied first), and returns what it
// printed: the summary lines ("lines", blank ones left out), anything on the error stream
// ("errors"), and the report files it left ("reports": name, size, and "serial", the name without
// its extension). The keys are never part of the answer.
nlohmann::ordered_json analysis_over_bridge(const std::string& node,
                                            const std::filesystem::path& keys_file,
                                            const std::filesystem::path& work_dir);

}  // namespace ssd::kernel_usb_host
