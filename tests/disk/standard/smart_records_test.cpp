/*
 * Reads one 512-byte internal SMART sector into ATA_SMART_ATTRI_ID_DATA and checks that fields at
 * fixed byte offsets come out with the right width and signedness.
 */
#include "disk/standard/smart_records.hpp"

#include <gtest/gtest.h>

#include "core/bytes.hpp"

namespace ssd {
namespace {

TEST(SmartRecords, SataInternalSmartSignedTemperaturesAndLinkDowngrades) {
    Bytes sector(512, 0);
    put_le<std::uint64_t>(sector, 0, 7'200'000'000);  // needs more than 32 bits
    sector[112] = 0xF6;                               // current board temperature -10
    sector[113] = 0x80;                               // minimum -128
    sector[114] = 0x7F;                               // maximum 127
    put_le<std::uint16_t>(sector, 158, 3);            // total: 1.5 Gb/s downgrades
    put_le<std::uint16_t>(sector, 168, 5);            // current: 3 Gb/s downgrades
    put_le<std::uint16_t>(sector, 172, 7);            // recent: no connection
    put_le<std::uint16_t>(sector, 180, 0xFFF6);       // CPU temperature -10
    // Only the top and bottom bits are set, so DriveStatus must be read as a full unsigned 64-bit
    // value.
    put_le<std::uint64_t>(sector, 240, 0x8000000000000001);

    // 0xF6 and 0xFFF6 must both decode as -10, and 0x80 and 0x7F as the ends of the signed byte
    // range, so the temperatures are read as signed.
    const auto smart = read_record<ATA_SMART_ATTRI_ID_DATA>(sector);
    EXPECT_EQ(smart.powerOnPeriod, 7'200'000'000u);
    EXPECT_EQ(smart.currentTemperature, -10);
    EXPECT_EQ(smart.minTemperature, -128);
    EXPECT_EQ(smart.maxTemperature, 127);
    EXPECT_EQ(smart.totalSataLinkDowngradeCnt.oneDotFiveG, 3);
    // Only the word at 158 is set among the total counters, so a zero here shows the fields next
    // to it stay separate.
    EXPECT_EQ(smart.totalSataLinkDowngradeCnt.noConnect, 0);
    EXPECT_EQ(smart.curSataLinkDowngradeCnt.threeG, 5);
    EXPECT_EQ(smart.recentSataLinkDowngradeCnt.noConnect, 7);
    EXPECT_EQ(smart.curCpuTemperature, -10);
    EXPECT_EQ(smart.DriveStatus, 0x8000000000000001u);
}

}  // namespace
}  // namespace ssd
