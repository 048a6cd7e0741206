/*
 * Splits the FTL configuration's Reserved2 area into the map band's and cache band's block ids,
 * stored as consecutive 32-bit little-endian words.
 */
#include "disk/standard/device_records.hpp"

#include <string>

namespace ssd {

FtlBlockPools ftl_block_pools(const NVME_FTL_CONFIGURATION_INFO& info) {
    constexpr std::size_t id_size = sizeof(std::uint32_t);
    // 3072 bytes at 4 bytes per id gives room for 768 ids.
    constexpr std::size_t capacity = sizeof(info.Reserved2) / id_size;
    // Counts are widened to 64 bits so their sum cannot wrap, e.g. 0xFFFFFFFF + 1 stays above 768
    // and throws.
    const std::uint64_t map = info.MapBandBlockCount;
    const std::uint64_t cache = info.CacheBandBlockCount;
    if (map + cache > capacity)
        throw bounds_error("FTL block pools of " + std::to_string(map) + " and " +
                           std::to_string(cache) + " ids exceed the " + std::to_string(capacity) +
                           " the record holds");
    const CBuf area(info.Reserved2, sizeof(info.Reserved2));
    FtlBlockPools pools;
    pools.map_band.reserve(map);
    pools.cache_band.reserve(cache);
    for (std::size_t i = 0; i < map; ++i)
        pools.map_band.push_back(get_le<std::uint32_t>(area, i * id_size));
    for (std::size_t i = 0; i < cache; ++i)
        pools.cache_band.push_back(get_le<std::uint32_t>(area, (map + i) * id_size));
    return pools;
}

}  // namespace ssd
