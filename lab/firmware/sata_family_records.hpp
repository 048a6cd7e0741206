#pragma once
// The SATA-family firmware's own encoders of the records it returns, laid out byte by byte as
// the drive stores them (little-endian, naturally aligned, ATA strings with each byte pair
// swapped), and the generators of its SATA-only tables. The records both families share (bad
// blocks, panic image, security identifier) come from nvme_family_records.hpp. Nothing here
// comes from the tool's side.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/bytes.hpp"
#include "lab/firmware/sata_firmware_scenario.hpp"

namespace ssd::lab::mx_record {

inline constexpr std::size_t kSector = 512;
inline constexpr std::size_t kConfigSize = 1024;
inline constexpr std::size_t kUneccValues = 256;
inline constexpr std::size_t kEventSlot = 16;

// Text the way ATA strings travel: each byte pair exchanged, NUL-filled to `size` bytes.
Bytes swapped_text(const std::string& text, std::size_t size);
// The reverse, for a field of `width` bytes at the start of `data`: the text up to its first NUL.
std::string unswapped_text(CBuf data, std::size_t width);

// The firmware version text of INTERNEL_VERSION sub-command 3 (512 bytes, pairs swapped).
Bytes firmware_version(const std::string& version);
Bytes mcu_version(const SataVersionRecords& v);
Bytes bootloader_version(const SataVersionRecords& v);
Bytes version_type(const SataVersionRecords& v);

// ATA_USER_DEVICE_INFO: the first 1024 bytes of the device configuration.
Bytes device_configuration(const FlashGeometry& g, std::uint32_t max_pec);

// The whole event log: the header slot then `max_entries` slots of EVENT_LOG_ENTRY.
Bytes event_log(const EventLogSpec& spec, const std::vector<EventLogEntry>& entries);
// Entries with the SATA event ids: mostly the named ones (1 to 34), some the tool leaves out.
std::vector<EventLogEntry> generate_events(const Generated& g, std::uint32_t first_time_stamp);

// ATA_SMART_ATTRI_ID_DATA fields by name: offset, width in bytes, signedness.
struct SmartField {
    const char* name;
    std::size_t offset;
    std::size_t size;
    bool is_signed = false;
};
const std::vector<SmartField>& internal_smart_fields();
const SmartField* find_internal_smart_field(const std::string& name);
// Whether `value` (two's complement for signed fields) fits the field.
bool fits(const SmartField& f, std::uint64_t value);
// The 512-byte record; a value that does not fit its field is std::invalid_argument.
Bytes internal_smart(const std::map<std::string, std::uint64_t>& values);

// 256 unsigned 64-bit values: ECC counts of the dies, then their UNECC counts, then zeros;
// cut at 256 values.
Bytes unecc_table(const std::vector<std::uint64_t>& ecc, const std::vector<std::uint64_t>& unecc);

// Whether a firmware build carries the diagnostic text report: "M2" in its first four
// characters, or a third character from the end of 2, 3 or G.
bool carries_diag_report(const std::string& firmware_version);
// The report the firmware writes: an ECC table and a die table over `geometry`'s dies.
std::string diag_report(const std::string& firmware_version, const FlashGeometry& geometry,
                        const std::vector<std::uint64_t>& ecc,
                        const std::vector<std::uint64_t>& unecc);

// The build text a drive keeps when the scenario gives none.
std::string default_build_text(const std::string& firmware_version, const std::string& config_id);

}  // namespace ssd::lab::mx_record
