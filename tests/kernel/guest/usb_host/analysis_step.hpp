#pragma once
// The tool's `analysis` of the drive behind the bridge, reached by the bridge's usbfs node.
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace ssd::kernel_usb_host {

// Thrown when this build cannot run the step; the line then says "skipped" and why.
class step_skipped : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// What the analysis reported, for the host-side checker to compare with the drive the device
// program plays.
nlohmann::ordered_json analysis_over_bridge(const std::string& node);

}  // namespace ssd::kernel_usb_host
