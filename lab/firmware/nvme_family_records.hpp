#pragma once
// The NVMe-family firmware's own encoders of the records it returns, laid out byte by byte as
// the drive stores them (little-endian, naturally aligned), and the generators that fill a
// drive's tables from a seed. Nothing here comes from the tool's side.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/bytes.hpp"
#include "lab/firmware/nvme_firmware_scenario.hpp"

namespace ssd::lab::ov_record {

inline constexpr std::size_t kPage = 4096;
inline constexpr std::size_t kBbtEntries = 4096;
inline constexpr std::size_t kBbtEntrySize = 16;
inline constexpr std::size_t kBbtSize = kBbtEntries * kBbtEntrySize;
inline constexpr std::size_t kSidSize = 512;
inline constexpr std::size_t kEventSlot = 16;
inline constexpr std::size_t kPanicHeaderSize = 4096;
inline constexpr std::size_t kPanicTableOffset = 64;
inline constexpr std::size_t kPanicSectionHeaderSize = 20;
inline constexpr std::size_t kFtlPoolIds = 768;

// USER_DEVICE_INFO into the first 4096 bytes of `out` (zero-filled first).
void user_device_info(const FlashGeometry& g, std::uint32_t max_pec, Buf out);

struct DeviceInfo {
    std::string firmware_version;
    Bytes mcu_version;
    std::uint8_t support = 0, link_speed = 0, link_width = 0;
    std::uint8_t fw_version_type = 0, loader_version_type = 0;
    std::uint16_t vid = 0, did = 0, ssvid = 0, ssdid = 0;
    std::uint32_t bootloader_major = 0, bootloader_minor = 0, bootloader_build = 0;
    std::string cfx_reader_mcu_version;
};
// NVME_DEVICE_INFO into the first 4096 bytes of `out`.
void device_info(const DeviceInfo& d, Buf out);

// 4096 BAD_BLOCK_INFO entries: `first` then `second`, cut at 4096 entries, then zero entries.
Bytes bad_block_table(const std::vector<BadBlock>& first, const std::vector<BadBlock>& second);

// The event log of both families with its header slot filled and its entry slots zero.
// std::invalid_argument when the entries do not fit.
Bytes event_log_frame(const EventLogSpec& spec, const std::vector<EventLogEntry>& entries);
// The whole event log: the header slot then `max_entries` entry slots (N1_EVENT_LOG_ENTRY).
Bytes event_log(const EventLogSpec& spec, const std::vector<EventLogEntry>& entries);

// The panic image: PANIC_HEADER (4096 bytes), the section table at byte 64, then each
// section's data. `sections` are the resolved data in the description's order.
Bytes panic_image(const PanicSpec& spec, const std::vector<Bytes>& sections,
                  const std::string& firmware_version);

// The 4096-byte build-information page in the description's form.
void build_info(const BuildInfoSpec& spec, const std::string& text, Buf out);
// The text a drive reports when the scenario gives none.
std::string default_build_text(BuildInfoSpec::Form form, const std::string& firmware_version,
                               const std::string& config_id);

// NVME_FTL_CONFIGURATION_INFO; the two pools share 768 ids (more is std::invalid_argument).
void ftl_configuration(const FtlSpec& spec, Buf out);

// SID_INFO: the text in the first 32 bytes.
void sid_info(const std::string& sid, Buf out);

// NVME_SMART_ATTRI_ID_DATA fields by name: offset and width in bytes.
struct SmartField {
    const char* name;
    std::size_t offset;
    std::size_t size;
};
const std::vector<SmartField>& internal_smart_fields();
const SmartField* find_internal_smart_field(const std::string& name);
// Writes every field of `values` (each checked against its width: std::invalid_argument).
void internal_smart(const std::map<std::string, std::uint64_t>& values, Buf out);

// Deterministic generators (the same seed gives the same table on every platform).
class SeededRandom {
  public:
    explicit SeededRandom(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next();
    // Uniform in [0, bound); bound > 0.
    std::uint64_t below(std::uint64_t bound);

  private:
    std::uint64_t state_;
};

// `count` bad blocks not in `taken`, within the geometry, sorted by die, plane and block.
// std::invalid_argument when the geometry has too few blocks.
std::vector<BadBlock> generate_bad_blocks(const Generated& g, const FlashGeometry& geometry,
                                          const std::vector<BadBlock>& taken);
std::vector<std::uint16_t> generate_pec(const PecSpec::Range& r, std::uint32_t blocks);
std::vector<EventLogEntry> generate_events(const Generated& g, std::uint32_t first_time_stamp);
// Exactly `size` bytes of panic log lines (ASCII).
Bytes generate_panic_text(std::uint32_t size, std::uint64_t seed);
Bytes generate_bytes(std::size_t size, std::uint64_t seed);

}  // namespace ssd::lab::ov_record
