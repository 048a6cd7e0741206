#pragma once
// What the service images of both drive families keep and return: the images a boot or loader
// image burns chunk by chunk, the pin words, DIAG_INFO and MST_INFO, laid out byte by byte as
// the drive stores them (little-endian). Nothing here comes from the tool's side.
#include <cstdint>
#include <vector>

#include "core/bytes.hpp"
#include "lab/firmware/drive_scenario.hpp"

namespace ssd::lab {

// One chunk of a burn as the drive took it: its place in 512-byte units, its size in bytes,
// and whether the host marked it the last one (the SATA family's bit 26; the NVMe family's
// OPAL burn has no such mark).
struct BurnChunk {
    std::uint64_t lba = 0;
    std::uint32_t size = 0;
    bool last = false;
    friend bool operator==(const BurnChunk&, const BurnChunk&) = default;
};

inline constexpr std::uint64_t kBurnDigestSeed = 0xCBF29CE484222325ull;

// FNV-1a (64-bit) of `data`, continued from `seed`: the digest a saved lab state keeps of an
// image in place of its bytes.
std::uint64_t burn_digest(CBuf data, std::uint64_t seed = kBurnDigestSeed);

// An image a service image burned: its sub-command (the SATA burn type, 0 for the NVMe OPAL
// burn), its chunks in order and the bytes they assembled.
struct Burn {
    std::uint8_t sub = 0;
    std::vector<BurnChunk> chunks;
    Bytes image;             // empty in a burn restored from a saved lab state
    std::uint64_t size = 0;  // bytes written so far
    std::uint64_t digest = kBurnDigestSeed;

    // Appends a chunk that the firmware has checked lies at `size`.
    void append(std::uint64_t lba, CBuf data, bool last);
};

namespace service_record {

inline constexpr std::size_t kRecordSize = 512;
inline constexpr std::size_t kDiagNandEntries = 104;
inline constexpr std::size_t kDiagNandIdSize = 8;
// The largest image a service image takes in one burn.
inline constexpr std::uint64_t kMaxBurn = 64ull << 20;

// 128 pin words: the virgin pin, the vendor pin, then zeros.
Bytes pin_words(const PinWords& pins);

// DIAG_INFO (512 bytes). std::invalid_argument when the description does not fit the record
// (a NAND id of more than 8 bytes, more than 104 die entries).
Bytes diag_info(const DiagInfoSpec& spec, const FlashGeometry& geometry);

// MST_INFO (512 bytes) with the given status and result.
Bytes mst_info(const MstSpec& spec, std::uint32_t status, std::uint32_t result);

}  // namespace service_record
}  // namespace ssd::lab
