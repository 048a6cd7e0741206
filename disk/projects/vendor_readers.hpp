#pragma once
// Pieces of the diagnostic readers that both drive families share: the bad-block table walk,
// the event time stamp, the panic image's chunked fetch and log lookup, the die table, and the
// bounds that keep a drive's counts and sizes from driving huge allocations.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/bytes.hpp"
#include "core/value.hpp"
#include "disk/standard/device_records.hpp"
#include "disk/standard/log_records.hpp"

namespace ssd {

// Largest event log read: 1,048,576 entries (16 MiB). Real drives keep a few thousand entries
// (the header page alone has room for 255), so a larger count is a corrupt header, and the read
// it asks for (up to 64 GiB for a 32-bit count) is refused before anything is allocated.
inline constexpr std::uint32_t MAX_EVENT_LOG_ENTRIES = 1u << 20;

// Largest panic image fetched: 16 MiB. A panic image holds a register dump, a stack and a log
// buffer of a few hundred KiB at most; the 32-bit size word could otherwise ask for 4 GiB.
inline constexpr std::uint64_t MAX_PANIC_BYTES = 16u << 20;
// The panic image travels in chunks of this size; the LBA of a chunk counts 512-byte units.
inline constexpr std::size_t PANIC_CHUNK_BYTES = 65536;

// Largest P/E-count table: 16,777,216 blocks (a 32 MiB read). Even a 256 TB drive with 16 MiB
// erase blocks has 16 Mi blocks; the 32-bit block count could otherwise ask for 8 GiB.
inline constexpr std::uint32_t MAX_PEC_TABLE_BLOCKS = 1u << 24;

// Largest die table: 65,536 dies. Controllers address a few hundred dies at most, and the die
// entries hold 8-bit channel, chip-enable and LUN numbers.
inline constexpr std::uint32_t MAX_DIE_NUMBER = 1u << 16;

// Largest diagnostic report text: 1 MiB. The report holds a few lines per die; the 32-bit size
// word could otherwise ask for 4 GiB.
inline constexpr std::uint32_t MAX_DIAG_REPORT_BYTES = 1u << 20;

// The message of a panic image that has no log section.
inline constexpr const char* PANIC_WITHOUT_LOG =
    "although the panic took place, but the log did not exist, the firmware maybe the debug "
    "version";

// Die number -> plane number -> block numbers, in the drive's order. All 4,096 entries are
// walked; an all-zero entry ends the walk when the next one is all zero as well or when it is
// the last, otherwise it is block 0 of plane 0 of die 0.
Record bad_block_table(const BAD_BLOCK_TABLE& table);

// The drive's event time stamp (units of 1/65.536 ms) in the tool's scale, widened so that the
// product does not wrap: raw 1000 gives 65536.
constexpr std::uint64_t event_time_stamp(std::uint32_t raw) {
    return std::uint64_t{raw} * 65536 / 1000;
}

// The entry count of an event log header: report_tool_error "Unknown event log header" for a
// wrong signature, and a tool error for a count above MAX_EVENT_LOG_ENTRIES.
std::uint32_t event_log_count(const EVENT_LOG_HEADER& header);

// The panic image size word checked against MAX_PANIC_BYTES (report_tool_error above it).
std::uint32_t checked_panic_size(std::uint32_t size);

// The block count of a P/E table checked against MAX_PEC_TABLE_BLOCKS (report_tool_error).
std::uint32_t checked_pec_blocks(std::uint32_t blocks);

// The first `blocks` little-endian 16-bit counts of `table` (which holds at least that many).
std::vector<std::uint16_t> pec_counts(CBuf table, std::uint32_t blocks);

// Fetches `total` bytes (a multiple of the command set's unit) in chunks of PANIC_CHUNK_BYTES,
// in order: `read_chunk(lba, chunk)` fills one chunk whose LBA is the count of 512-byte units
// fetched before it. `total` must already be checked against MAX_PANIC_BYTES.
Bytes fetch_panic_image(std::size_t total,
                        const std::function<void(std::uint64_t, Buf)>& read_chunk);

// The panic log of either family: the size word from a first read of `first_bytes` with
// sub-command 0, then the image (its size aligned by `aligned`) in chunks with sub-command 1;
// nullopt when the size word is 0. `read(subcmd, lba, buffer)` sends one read.
std::optional<std::string> read_panic_log_with(
    std::size_t first_bytes, const std::function<std::size_t(std::size_t)>& aligned,
    const std::function<void(int, std::uint64_t, Buf)>& read);

// The log text of a panic image: the first section of type 4, decoded as strict UTF-8 with
// every byte kept. A section table that reaches past the image fails; a log section whose
// start lies inside the image but whose size reaches past it is cut at the image's end; one
// that starts past the image fails. Failures are report_tool_error.
std::string panic_log_text(CBuf image);

// `die_number` entries filled with LUN outermost, chip enable in the middle and channel
// innermost; entries past the combinations stay zero. Fails (report_tool_error) when the
// combinations outnumber the dies, when die_number exceeds MAX_DIE_NUMBER, or when a channel,
// chip-enable or LUN count exceeds what the 8-bit entry fields hold.
std::vector<DIE_INFO> die_table(std::uint32_t die_number, std::uint32_t lun_number,
                                std::uint32_t ce_number, std::uint32_t channel_number);

}  // namespace ssd
