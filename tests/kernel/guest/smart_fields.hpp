#pragma once
// The SMART fields that the check compares, decoded from the record read_smart returns: the
// NVMe health log under the key names nvme-cli's smart-log JSON uses, and the ATA SMART READ
// DATA sector under the names smartctl's JSON uses.
#include <nlohmann/json.hpp>

#include "core/bytes.hpp"

namespace ssd::kernel_guest {

// The 128-bit counters are decimal texts (as nvme-cli prints them), the others integers.
// Also gives "record_size", the size of the whole record. Throws bounds_error on a short one.
nlohmann::ordered_json smart_fields(CBuf record);

// "record_size", "revision", "checksum_ok" (the 512 bytes sum to 0 modulo 256) and
// "attributes": the used entries (id not 0) in table order, each with "id", "flags", "value"
// (the normalised current value), "worst" and "raw" (48-bit little-endian).
nlohmann::ordered_json ata_smart_fields(CBuf record);

}  // namespace ssd::kernel_guest
