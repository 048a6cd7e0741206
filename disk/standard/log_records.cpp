/*
 * Locates the panic header, section table and section data inside a panic image, and the per-die
 * results in a diagnostic report. The drive's counts and offsets are checked against the bytes
 * actually held, and bounds_error is thrown rather than reading past them.
 */
#include "disk/standard/log_records.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace ssd {

PANIC_HEADER read_panic_header(CBuf image) {
    if (image.size() < PANIC_HEADER_PROPER_SIZE)
        throw bounds_error("panic image of " + std::to_string(image.size()) +
                           " bytes is shorter than its header");
    PANIC_HEADER header;
    // Copies only what the image holds, so a 512-byte image fills the first 512 bytes and the rest
    // keeps its zero defaults.
    std::memcpy(&header, image.data(), std::min(image.size(), sizeof(header)));
    return header;
}

std::vector<PANIC_SECTION_HEADER> panic_section_table(CBuf image) {
    const PANIC_HEADER header = read_panic_header(image);
    // Computed in 64 bits so a huge entry count times 20 cannot wrap into a small size.
    const std::uint64_t table_bytes =
        std::uint64_t{header.sectionEntries} * sizeof(PANIC_SECTION_HEADER);
    // Checking the offset first keeps the subtraction from underflowing; with offset 100 in a
    // 512-byte image, 20 entries (400 bytes) fit in the 412 left.
    if (header.sectionTableOffset > image.size() ||
        table_bytes > image.size() - header.sectionTableOffset)
        throw bounds_error("panic section table of " + std::to_string(header.sectionEntries) +
                           " entries at offset " + std::to_string(header.sectionTableOffset) +
                           " past an image of " + std::to_string(image.size()) + " bytes");
    std::vector<PANIC_SECTION_HEADER> table;
    table.reserve(header.sectionEntries);
    for (std::size_t i = 0; i < header.sectionEntries; ++i)
        table.push_back(read_record<PANIC_SECTION_HEADER>(
            image, header.sectionTableOffset + i * sizeof(PANIC_SECTION_HEADER)));
    return table;
}

CBuf panic_section_data(CBuf image, const PANIC_SECTION_HEADER& section) {
    return slice(image, section.dataOffset, section.dataSize);
}

std::span<const DIAG_NAND_INFO> diag_nand_details(const DIAG_INFO& info) {
    const std::size_t capacity = std::size(info.nandDetails);
    // Up to 104 dies pass; 105 or more throws.
    if (info.nandDies > capacity)
        throw bounds_error("diagnostic report of " + std::to_string(info.nandDies) +
                           " dies has room for " + std::to_string(capacity));
    // The span points into info, so info must outlive it.
    return std::span<const DIAG_NAND_INFO>(info.nandDetails, info.nandDies);
}

}  // namespace ssd
