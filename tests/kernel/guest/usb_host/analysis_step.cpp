#include "tests/kernel/guest/usb_host/analysis_step.hpp"

namespace ssd::kernel_usb_host {

// The Linux platform does not serve bus CYPRESS in this build: there is no transport to run
// the analysis through yet.
nlohmann::ordered_json analysis_over_bridge(const std::string& node) {
    throw step_skipped("the Linux platform has no Cypress transport to reach " + node);
}

}  // namespace ssd::kernel_usb_host
