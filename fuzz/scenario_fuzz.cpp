// The lab's scenario files, which users write for `ssdlab`: JSON with the drives, their
// records, tables, faults and placements. Promises: a file is refused only with
// scenario_error (naming the place in the file) or, for records that the lab cannot lay out,
// std::invalid_argument; a scenario that loads builds its lab and names its devices without
// allocating past the run's limits.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "fuzz/support/fuzz_support.hpp"
#include "lab/lab.hpp"
#include "lab/scenario_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ssd;
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::optional<lab::Scenario> scenario;
    if (!fuzz::fails_only_with<lab::scenario_error>(
            "parse_scenario", [&] { scenario = lab::parse_scenario(text, "fuzz.json"); }))
        return 0;
    fuzz::fails_only_with<lab::scenario_error, std::invalid_argument>("Lab", [&] {
        lab::Lab built(*scenario);
        (void)lab::device_names(built.scenario());
    });
    return 0;
}
