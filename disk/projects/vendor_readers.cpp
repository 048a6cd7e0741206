/*
 * Turns raw records and counts that a drive reports into checked values and readable records.
 * Every count or size the drive gives is checked against a fixed bound before anything is
 * allocated for it. The panic log is read in two stages: a first read gives the size word, then
 * the image is fetched in chunks, its log section is found and decoded. Lower-level bounds_error
 * and decode_error are turned into report_tool_error, so callers see one kind of failure.
 */
#include "disk/projects/vendor_readers.hpp"

#include <algorithm>
#include <string>

#include "core/text.hpp"
#include "disk/calls/errors.hpp"
#include "disk/standard/log_records.hpp"

namespace ssd {

namespace {

bool all_zero(const BAD_BLOCK_INFO& e) {
    return e.die == 0 && e.plane == 0 && e.block == 0;
}

// Blocks grouped by die and plane, each level in order of first appearance.
template <typename T>
T& group(std::vector<std::pair<std::uint32_t, T>>& groups, std::uint32_t key) {
    // A linear search keeps groups in order of first appearance. The returned reference stays
    // valid only until the next emplace_back into the same vector, so each use must finish before
    // `group` is called on that vector again.
    for (auto& g : groups)
        if (g.first == key) return g.second;
    return groups.emplace_back(key, T{}).second;
}

}  // namespace

Record bad_block_table(const BAD_BLOCK_TABLE& table) {
    using Planes = std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>>;
    std::vector<std::pair<std::uint32_t, Planes>> dies;
    for (std::size_t i = 0; i < table.size(); ++i) {
        const BAD_BLOCK_INFO& e = table[i];
        // A zero entry is block 0 of plane 0 of die 0 unless the table ends with it: the next
        // entry is zero too, or there is none.
        if (all_zero(e) && (i + 1 == table.size() || all_zero(table[i + 1]))) break;
        // The inner call returns the die's plane list. The outer call finds or adds the plane
        // inside it, and the block is appended in table order.
        group(group(dies, e.die), e.plane).push_back(e.block);
    }
    Record result;
    for (const auto& [die, planes] : dies) {
        Record plane_record;
        for (const auto& [plane, blocks] : planes)
            plane_record.set(Integer(plane), List(blocks.begin(), blocks.end()));
        result.set(Integer(die), std::move(plane_record));
    }
    return result;
}

std::uint32_t event_log_count(const EVENT_LOG_HEADER& header) {
    if (header.signature != EVENT_LOG_SIGNATURE)
        throw report_tool_error("Unknown event log header");
    const std::uint32_t n = header.maxSupportedLogEntryCnt;
    if (n > MAX_EVENT_LOG_ENTRIES)
        throw report_tool_error("the drive's event log header reports " + std::to_string(n) +
                                " entries, more than the " + std::to_string(MAX_EVENT_LOG_ENTRIES) +
                                " the tool reads");
    return n;
}

std::uint32_t checked_panic_size(std::uint32_t size) {
    if (size > MAX_PANIC_BYTES)
        throw report_tool_error("the drive reports a panic image of " + std::to_string(size) +
                                " bytes, more than the " + std::to_string(MAX_PANIC_BYTES) +
                                " the tool reads");
    return size;
}

std::uint32_t checked_pec_blocks(std::uint32_t blocks) {
    if (blocks > MAX_PEC_TABLE_BLOCKS)
        throw report_tool_error("the drive reports " + std::to_string(blocks) +
                                " blocks, more than the " + std::to_string(MAX_PEC_TABLE_BLOCKS) +
                                " a P/E-count table may hold");
    return blocks;
}

std::vector<std::uint16_t> pec_counts(CBuf table, std::uint32_t blocks) {
    std::vector<std::uint16_t> counts;
    counts.reserve(blocks);
    for (std::size_t i = 0; i < blocks; ++i)
        counts.push_back(get_le<std::uint16_t>(table, i * sizeof(std::uint16_t)));
    return counts;
}

Bytes fetch_panic_image(std::size_t total,
                        const std::function<void(std::uint64_t, Buf)>& read_chunk) {
    Bytes image(total);
    for (std::size_t done = 0; done < total;) {
        const std::size_t n = std::min(PANIC_CHUNK_BYTES, total - done);
        // The LBA counts 512-byte units already fetched. With total 66048, the first chunk is
        // 65536 bytes at LBA 0, and the second is 512 bytes at LBA 128.
        read_chunk(done / 512, Buf(image).subspan(done, n));
        done += n;
    }
    return image;
}

std::optional<std::string> read_panic_log_with(
    std::size_t first_bytes, const std::function<std::size_t(std::size_t)>& aligned,
    const std::function<void(int, std::uint64_t, Buf)>& read) {
    Bytes first(first_bytes);
    // The size word sits little-endian in the first four bytes of this first read.
    read(0, 0, first);
    const std::uint32_t size = checked_panic_size(get_le<std::uint32_t>(first, 0));
    // A size word of 0 means the drive holds no panic image, so no second read is sent.
    if (size == 0) return std::nullopt;
    const Bytes image = fetch_panic_image(
        aligned(size), [&](std::uint64_t lba, Buf chunk) { read(1, lba, chunk); });
    return panic_log_text(image);
}

std::string panic_log_text(CBuf image) {
    std::vector<PANIC_SECTION_HEADER> table;
    try {
        table = panic_section_table(image);
    } catch (const bounds_error& e) {
        throw report_tool_error(std::string("the drive's panic image is inconsistent: ") +
                                e.what());
    }
    for (const PANIC_SECTION_HEADER& s : table) {
        if (s.type != PANIC_SECTION_TYPE_LOG) continue;
        // An offset equal to the image size passes and gives an empty log.
        if (s.dataOffset > image.size())
            throw report_tool_error("the drive's panic log section starts at offset " +
                                    std::to_string(s.dataOffset) + " past an image of " +
                                    std::to_string(image.size()) + " bytes");
        PANIC_SECTION_HEADER cut = s;
        // The size is cut on a copy so that panic_section_data sees a range inside the image.
        // Example: image 4096, offset 4000, size 500 gives 96 bytes.
        cut.dataSize = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(s.dataSize, image.size() - s.dataOffset));
        try {
            return utf8_strict(panic_section_data(image, cut));
        } catch (const decode_error& e) {
            throw report_tool_error(std::string("the drive's panic log is not UTF-8 text: ") +
                                    e.what());
        }
    }
    // Only reached when no section has the log type.
    return PANIC_WITHOUT_LOG;
}

std::vector<DIE_INFO> die_table(std::uint32_t die_number, std::uint32_t lun_number,
                                std::uint32_t ce_number, std::uint32_t channel_number) {
    if (die_number > MAX_DIE_NUMBER)
        throw report_tool_error("the drive reports " + std::to_string(die_number) +
                                " dies, more than the " + std::to_string(MAX_DIE_NUMBER) +
                                " a die table may hold");
    // Three 32-bit counts: their product needs up to 96 bits and must not wrap to a small one.
    const unsigned __int128 combinations =
        static_cast<unsigned __int128>(lun_number) * ce_number * std::uint64_t{channel_number};
    if (combinations > die_number)
        throw report_tool_error("the drive's " + std::to_string(channel_number) + " channels x " +
                                std::to_string(ce_number) + " chip enables x " +
                                std::to_string(lun_number) + " LUNs exceed its " +
                                std::to_string(die_number) + " dies");
    constexpr std::uint32_t field_values = 256;  // DIE_INFO holds 8-bit numbers
    // The limit is 256, not 255: a count of 256 uses indices 0 to 255, which all fit in 8 bits.
    // When any count is zero, no entry is written, so the other counts are not checked.
    if (combinations > 0 &&
        (lun_number > field_values || ce_number > field_values || channel_number > field_values))
        throw report_tool_error(
            "the drive's channel, chip-enable or LUN count does not fit a "
            "die table entry");
    std::vector<DIE_INFO> dies(die_number);
    // No combinations, so every entry stays zero.
    if (combinations == 0) return dies;
    // `k` stays below die_number because the combinations were checked not to exceed it.
    std::size_t k = 0;
    for (std::uint32_t lun = 0; lun < lun_number; ++lun)
        for (std::uint32_t ce = 0; ce < ce_number; ++ce)
            for (std::uint32_t chn = 0; chn < channel_number; ++chn) {
                dies[k].chn = static_cast<std::uint8_t>(chn);
                dies[k].dev = static_cast<std::uint8_t>(ce);
                dies[k].lun = static_cast<std::uint8_t>(lun);
                ++k;
            }
    return dies;
}

}  // namespace ssd
