/*
 * Checks the table that turns a command code, feature, buffer size and flag into an ASM236X bridge
 * request: the CDB and its length, the byte count to move, and the direction. A parameterized
 * suite checks every known code. Separate tests cover the flag-to-direction rule, codes with no
 * request, and the fixed status-read, reset and power-down requests. Cdb is a 16-byte array, so a
 * shorter brace list leaves the remaining bytes zero.
 */
#include "disk/platform/asm236x_cdb.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace ssd::asm236x {
namespace {

using Cdb = std::array<std::uint8_t, 16>;

// One table row: a name for output, the inputs to request_for, and the expected cdb_length, CDB,
// transfer length and direction.
struct CdbCase {
    const char* what;
    int cmd, feature;
    std::size_t size;
    int flag;
    std::uint8_t cdb_length;
    Cdb cdb;
    std::uint32_t transfer;
    Direction direction;
};

// gtest finds PrintTo by argument-dependent lookup, so a failing row is shown by its name instead
// of its raw bytes.
void PrintTo(const CdbCase& c, std::ostream* os) {
    *os << c.what;
}

class BridgeCdb : public ::testing::TestWithParam<CdbCase> {};

TEST_P(BridgeCdb, Request) {
    const auto& c = GetParam();
    // request_for returns an optional; a value is required here because every row uses a code from
    // the table.
    const auto r = request_for(c.cmd, c.feature, c.size, c.flag);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->cdb_length, c.cdb_length);
    EXPECT_EQ(r->cdb, c.cdb);
    EXPECT_EQ(r->transfer_length, c.transfer);
    EXPECT_EQ(r->direction, c.direction);
}

// Short aliases keep the rows narrow; None stands for Direction::Unspecified.
constexpr auto In = Direction::In;
constexpr auto Out = Direction::Out;
constexpr auto None = Direction::Unspecified;

// Only inquiry gets a 6-byte CDB, with its length 38 (0x26) in byte 4; every other row gets 16
// bytes. The health log always moves 4096 bytes, even from an 8192-byte buffer. For codes 128 and
// 130, byte 4 follows the feature (F1 gives 2, F2 gives 1, F0 gives 0). For code 129 it follows
// the direction set by the flag. Code 129 writes the size big-endian into bytes 10 to 13, so
// 0x1234567 becomes 01 23 45 67. Codes 128 and 130 put their 64 or 16 in byte 13.
INSTANTIATE_TEST_SUITE_P(
    Asm236x, BridgeCdb,
    ::testing::Values(
        CdbCase{"inquiry", 18, 0, 38, 2, 6, {0x12, 0, 0, 0, 0x26}, 38, In},
        // 0x03FF: one less than the 1024 dwords of the log, whatever the buffer says.
        CdbCase{"health log", 2, 0, 4096, 2, 16, {0xE6, 0x02, 0, 0x02, 0, 0, 0x03, 0xFF}, 4096, In},
        CdbCase{"health log, big buffer",
                2,
                0,
                8192,
                2,
                16,
                {0xE6, 0x02, 0, 0x02, 0, 0, 0x03, 0xFF},
                4096,
                In},
        CdbCase{"identify namespace", 6, 0, 4096, 8, 16, {0xE6, 0x06, 0x01, 0}, 4096, In},
        CdbCase{"identify controller", 6, 0, 4096, 2, 16, {0xE6, 0x06, 0, 0x01}, 4096, In},
        CdbCase{"identify, flag 10", 6, 0, 4096, 10, 16, {0xE6, 0x06, 0, 0x01}, 4096, In},
        CdbCase{"power down", 0, 0, 0, 4, 16, {0xEA, 0x5A, 0x00}, 0, Out},
        CdbCase{"reset", 1, 0, 0, 4, 16, {0xEA, 0x5A, 0x01}, 0, Out},
        CdbCase{"relink", 4, 0, 0, 4, 16, {0xEA, 0x5A, 0x04}, 0, Out},
        CdbCase{"status read",
                90,
                0,
                64,
                2,
                16,
                {0xEB, 0x5A, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x40},
                64,
                In},
        CdbCase{"send command, data out",
                128,
                0xF1,
                64,
                4,
                16,
                {0xEA, 0x5A, 0x80, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0x40},
                64,
                Out},
        CdbCase{"send command, data in",
                128,
                0xF2,
                64,
                4,
                16,
                {0xEA, 0x5A, 0x80, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0x40},
                64,
                Out},
        CdbCase{"send command, no data",
                128,
                0xF0,
                64,
                4,
                16,
                {0xEA, 0x5A, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x40},
                64,
                Out},
        CdbCase{"data out",
                129,
                0xF2,
                4096,
                4,
                16,
                {0xEA, 0x5A, 0x81, 0, 2, 0, 0, 0, 0, 0, 0x00, 0x00, 0x10, 0x00},
                4096,
                Out},
        CdbCase{"data in",
                129,
                0xF1,
                4096,
                2,
                16,
                {0xEB, 0x5A, 0x81, 0, 1, 0, 0, 0, 0, 0, 0x00, 0x00, 0x10, 0x00},
                4096,
                In},
        CdbCase{"data in, odd size",
                129,
                0xF2,
                0x1234567,
                2,
                16,
                {0xEB, 0x5A, 0x81, 0, 1, 0, 0, 0, 0, 0, 0x01, 0x23, 0x45, 0x67},
                0x1234567,
                In},
        CdbCase{"no data", 129, 0xF0, 0, 0, 16, {0xEB, 0x5A, 0x81}, 0, None},
        CdbCase{"completion, data out",
                130,
                0xF1,
                16,
                2,
                16,
                {0xEB, 0x5A, 0x82, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0x10},
                16,
                In},
        CdbCase{"completion, data in",
                130,
                0xF2,
                16,
                2,
                16,
                {0xEB, 0x5A, 0x82, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0x10},
                16,
                In},
        CdbCase{"completion, no data",
                130,
                0xF0,
                16,
                2,
                16,
                {0xEB, 0x5A, 0x82, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10},
                16,
                In}));

// Flag 6 is 4|2 and comes out In, so the data-in bit 2 is tested before the data-out bit 4. Flag 8
// counts as In by itself, and 10 (8|2) and 12 (8|4) follow bits 2 and 4.
TEST(Asm236xCdb, DirectionFromFlagTestsDataInFirst) {
    EXPECT_EQ(direction_of(2), In);
    EXPECT_EQ(direction_of(6), In);
    EXPECT_EQ(direction_of(8), In);  // namespace identify reads
    EXPECT_EQ(direction_of(10), In);
    EXPECT_EQ(direction_of(4), Out);
    EXPECT_EQ(direction_of(12), Out);  // 12 is not the identify value
    EXPECT_EQ(direction_of(0), None);
    EXPECT_EQ(direction_of(1), None);
}

// Codes outside the table, -1 and 255 among them, get no request even with a feature, buffer and
// flag that a listed code would accept.
TEST(Asm236xCdb, CodesOutsideTheTableHaveNoRequest) {
    for (int cmd : {3, 5, 16, 17, 37, 53, 127, 131, 255, -1}) {
        EXPECT_FALSE(request_for(cmd, 0xF0, 512, 2).has_value()) << cmd;
    }
}

// The fixed status read sends the same CDB as code 90 with 0x40 in byte 13, yet it reserves a
// 4096-byte transfer. Reset has no data and goes out.
TEST(Asm236xCdb, DeviceControlRequests) {
    const Request status = status_read_request();
    EXPECT_EQ(status.cdb, (Cdb{0xEB, 0x5A, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x40}));
    EXPECT_EQ(status.cdb_length, 16);
    EXPECT_EQ(status.transfer_length, 4096u);
    EXPECT_EQ(status.direction, In);

    const Request reset = reset_request();
    EXPECT_EQ(reset.cdb, (Cdb{0xEA, 0x5A, 0x01}));
    EXPECT_EQ(reset.cdb_length, 16);
    EXPECT_EQ(reset.transfer_length, 0u);
    EXPECT_EQ(reset.direction, Out);

    // Not the pass-through power-down (byte 2 = 0): a reset code with byte 3 set.
    const Request down = power_down_request();
    EXPECT_EQ(down.cdb, (Cdb{0xEA, 0x5A, 0x01, 0x01}));
    EXPECT_EQ(down.cdb_length, 16);
    EXPECT_EQ(down.transfer_length, 0u);
    EXPECT_EQ(down.direction, Out);
}

}  // namespace
}  // namespace ssd::asm236x
