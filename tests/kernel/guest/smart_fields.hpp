#pragma once
// The fields of the NVMe SMART / Health Information log that the check compares, decoded from
// the record read_smart returns, under the key names nvme-cli's smart-log JSON uses.
#include <nlohmann/json.hpp>

#include "core/bytes.hpp"

namespace ssd::kernel_guest {

// The 128-bit counters are decimal texts (as nvme-cli prints them), the others integers.
// Also gives "record_size", the size of the whole record. Throws bounds_error on a short one.
nlohmann::ordered_json smart_fields(CBuf record);

}  // namespace ssd::kernel_guest
