/*
 * Implements the burn digest and chunk bookkeeping that both families' service images share, and
 * encodes the 512-byte pin words, DIAG_INFO and MST_INFO records.
 */
#include "lab/firmware/service_records.hpp"

#include <algorithm>
#include <stdexcept>

namespace ssd::lab {

// Each byte is xored in and then multiplied, wrapping modulo 2^64. Passing an earlier digest as
// the seed continues it, so digesting chunks one after another equals digesting the joined image.
std::uint64_t burn_digest(CBuf data, std::uint64_t seed) {
    std::uint64_t h = seed;
    for (std::uint8_t b : data) {
        h ^= b;
        h *= 0x100000001B3ull;
    }
    return h;
}

// Checks nothing about lba or order; the caller must already have matched lba to size. The chunk
// size is kept as 32 bits, and the digest chains from the previous chunks.
void Burn::append(std::uint64_t lba, CBuf data, bool last) {
    chunks.push_back(BurnChunk{lba, static_cast<std::uint32_t>(data.size()), last});
    image.insert(image.end(), data.begin(), data.end());
    size += data.size();
    digest = burn_digest(data, digest);
}

namespace service_record {

// Only the first two words are set; the other 126 stay zero.
Bytes pin_words(const PinWords& pins) {
    Bytes r(kRecordSize, 0);
    put_le<std::uint32_t>(r, 0, pins.virgin);
    put_le<std::uint32_t>(r, 4, pins.vendor);
    return r;
}

Bytes diag_info(const DiagInfoSpec& d, const FlashGeometry& g) {
    if (d.nand_id.size() > kDiagNandIdSize)
        throw std::invalid_argument("a DIAG_INFO NAND id holds at most 8 bytes");
    std::vector<DiagNandDie> dies;
    if (d.nand_details) {
        dies = *d.nand_details;
    } else {
        // An explicit nand_dies overrides the geometry's die count, but no more than 104 entries
        // are generated.
        const std::uint32_t n =
            std::min<std::uint32_t>(d.nand_dies.value_or(g.die_number), kDiagNandEntries);
        const std::uint32_t channels = std::max<std::uint32_t>(g.channel_number, 1);
        const std::uint32_t ces = std::max<std::uint32_t>(g.ce_number, 1);
        for (std::uint32_t i = 0; i < n; ++i)
            dies.push_back(DiagNandDie{static_cast<std::uint8_t>(i),
                                       static_cast<std::uint8_t>(i % channels),
                                       static_cast<std::uint8_t>(i / channels % ces), 0});
    }
    // Only explicit nand_details can exceed the limit, because generated lists are already capped.
    if (dies.size() > kDiagNandEntries)
        throw std::invalid_argument("DIAG_INFO holds at most 104 NAND die entries");

    Bytes r(kRecordSize, 0);
    const std::uint32_t words[] = {d.magic,        d.header_size, d.header_version, d.payload_size,
                                   d.progress,     d.status,      d.error,          d.dram_status,
                                   d.dram_error,   d.dram_time,   d.dram_capacity,  d.dram_type,
                                   d.nor_status,   d.nor_error,   d.nor_time,       d.nor_id,
                                   d.nor_capacity, d.nand_status, d.nand_error,     d.nand_time};
    for (std::size_t i = 0; i < std::size(words); ++i)
        put_le<std::uint32_t>(r, 4 * i, words[i]);  // bytes 0 to 79
    std::copy(d.nand_id.begin(), d.nand_id.end(), r.begin() + 80);
    // The count word reports nand_dies when it is set, even beyond the entries written. For
    // example, nand_dies 200 writes 104 entries but stores 200.
    put_le<std::uint32_t>(r, 88, d.nand_dies.value_or(static_cast<std::uint32_t>(dies.size())));
    put_le<std::uint32_t>(r, 92, d.nand_capacity);
    // Entries start at byte 96, 4 bytes each, so 104 entries end exactly at byte 512.
    for (std::size_t i = 0; i < dies.size(); ++i) {
        const std::size_t at = 96 + 4 * i;
        r[at] = dies[i].die;
        r[at + 1] = dies[i].chn;
        r[at + 2] = dies[i].dev;
        r[at + 3] = dies[i].err;
    }
    return r;
}

// Four little-endian words: magic, version, status, result. The rest of the record stays zero.
Bytes mst_info(const MstSpec& spec, std::uint32_t status, std::uint32_t result) {
    Bytes r(kRecordSize, 0);
    put_le<std::uint32_t>(r, 0, spec.magic);
    put_le<std::uint32_t>(r, 4, spec.version);
    put_le<std::uint32_t>(r, 8, status);
    put_le<std::uint32_t>(r, 12, result);
    return r;
}

}  // namespace service_record
}  // namespace ssd::lab
