/*
 * Checks the device-record helpers that turn drive-supplied counts and byte fields into bounded
 * values. ftl_block_pools splits one id area into a map-band list followed by a cache-band list,
 * and throws bounds_error when the two counts together overrun that area. config_id_bytes cuts the
 * config_id field at its first NUL, and board_config_text turns the same field into text. The
 * counts come from the FTL record itself, so the tests try an exact fill, one past it, and pairs
 * whose sum wraps in 32 bits.
 */
#include "disk/standard/device_records.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ssd {
namespace {

NVME_FTL_CONFIGURATION_INFO ftl_with_counts(std::uint32_t map, std::uint32_t cache) {
    NVME_FTL_CONFIGURATION_INFO info;
    info.MapBandBlockCount = map;
    info.CacheBandBlockCount = cache;
    return info;
}

// Counts 3 and 2 at bytes 8 and 12 select five ids from byte 1024. The first three form the map
// band and the next two the cache band, so the word at 1044 (1024 + 5 × 4) is never read.
TEST(FtlBlockPools, MapIdsThenCacheIdsFromByte1024) {
    Bytes page(4096, 0);
    put_le<std::uint32_t>(page, 8, 3);
    put_le<std::uint32_t>(page, 12, 2);
    const std::uint32_t ids[] = {11, 12, 0xDEADBEEF, 21, 22};
    for (std::size_t i = 0; i < 5; ++i)
        put_le<std::uint32_t>(page, 1024 + 4 * i, ids[i]);
    put_le<std::uint32_t>(page, 1044, 99);  // not part of either pool

    const auto pools = ftl_block_pools(read_record<NVME_FTL_CONFIGURATION_INFO>(page));
    EXPECT_EQ(pools.map_band, (std::vector<std::uint32_t>{11, 12, 0xDEADBEEF}));
    EXPECT_EQ(pools.cache_band, (std::vector<std::uint32_t>{21, 22}));
}

TEST(FtlBlockPools, EmptyPoolsAndAFullArea) {
    const auto none = ftl_block_pools(ftl_with_counts(0, 0));
    EXPECT_TRUE(none.map_band.empty());
    EXPECT_TRUE(none.cache_band.empty());

    // 700 + 68 = 768 ids of 4 bytes fill the area exactly, and the last cache id lands at
    // Reserved2 offset 3068. Raising either count by one, as 769 does below, must throw.
    auto full = ftl_with_counts(700, 68);
    put_le<std::uint32_t>(Buf(full.Reserved2), 3068, 0xCAFE);
    const auto pools = ftl_block_pools(full);
    EXPECT_EQ(pools.map_band.size(), 700u);
    ASSERT_EQ(pools.cache_band.size(), 68u);
    EXPECT_EQ(pools.cache_band.back(), 0xCAFEu);
}

TEST(FtlBlockPools, CountsPastTheAreaAreRefused) {
    struct Case {
        std::uint32_t map, cache;
    };
    // Each pair needs more than 768 ids, either directly or after 32-bit wrap-around. Each must
    // throw bounds_error rather than be read as a small total.
    const Case cases[] = {
        {769, 0},        {0, 769},
        {400, 369},      {0xFFFFFFFF, 1},  // wraps to 0 in 32 bits
        {1, 0xFFFFFFFF}, {0xFFFFFFFF, 0xFFFFFFFF},
    };
    for (const auto& c : cases)
        EXPECT_THROW(ftl_block_pools(ftl_with_counts(c.map, c.cache)), bounds_error)
            << c.map << " + " << c.cache;
}

template <typename T>
class ConfigId : public ::testing::Test {};
using DeviceInfoTypes = ::testing::Types<USER_DEVICE_INFO, ATA_USER_DEVICE_INFO>;
TYPED_TEST_SUITE(ConfigId, DeviceInfoTypes);

TYPED_TEST(ConfigId, StopsAtNulOrTheEndOfTheField) {
    TypeParam info;
    // Filling the next field with printable bytes checks that an eight-character id with no NUL is
    // not extended past config_id.
    info.max_rated_pec = 0x41414141;  // the bytes right after the field are not text
    const std::string full = "CFG12345";
    std::copy(full.begin(), full.end(), info.config_id);
    CBuf got = config_id_bytes(info);
    EXPECT_EQ(std::string(got.begin(), got.end()), full);

    std::fill(std::begin(info.config_id), std::end(info.config_id), 0);
    const std::string shorter = "CFG12";
    std::copy(shorter.begin(), shorter.end(), info.config_id);
    info.config_id[6] = 'X';  // after the terminator: ignored
    got = config_id_bytes(info);
    EXPECT_EQ(std::string(got.begin(), got.end()), shorter);
}

TEST(BoardConfig, TextOfTheIdentifier) {
    struct Case {
        const char* bytes;
        std::size_t size;
        const char* expected;
    };
    const Case cases[] = {
        {"N1A2T001", 8, "N1A2T001"},   // eight letters, no terminator
        {"N1W\rRN01", 8, "N1WMRN01"},  // carriage return read as M
        {"N1\0XXXXX", 8, "N1"},        // up to the first zero byte
        {"N1\xff\xfeZ", 5, "N1Z"},     // undecodable bytes dropped
    };
    for (const Case& c : cases) {
        USER_DEVICE_INFO info;
        std::memcpy(info.config_id, c.bytes, c.size);
        EXPECT_EQ(board_config_text(info), c.expected) << c.expected;
    }
}

}  // namespace
}  // namespace ssd
