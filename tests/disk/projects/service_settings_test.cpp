// The settings records of the self tests, as the drive receives them, and the burn's image
// checks.
#include "disk/projects/service_settings.hpp"

#include <gtest/gtest.h>

namespace ssd::test {
namespace {

// "slc number" is added only when given, and "run" only when with_run is set, so the tests can
// check both missing keys. "nand bist" 0 is expected to set nandTestDisable.
Record mst_settings(std::optional<Value> slc, bool copy_task, bool with_run = true) {
    Record r;
    r.set(std::string("nand bist"), Integer(0));
    r.set(std::string("nand cycles"), Integer(3));
    if (slc) r.set(std::string("slc number"), *slc);
    r.set(std::string("dram bist"), Integer(1));
    r.set(std::string("dram cycles"), Integer(7));
    r.set(std::string("copy task"), Integer(copy_task ? 1 : 0));
    if (with_run) r.set(std::string("run"), Integer(1));
    return r;
}

// Expects a 512-byte request with one little-endian 32-bit word per test, in the order dram, nor,
// nand; any nonzero setting becomes 1 (5 gives 1) and the rest is zero. A missing key must name
// itself, in quotes, in the error.
TEST(ServiceSettings, DiagRequestSetsOneWordPerTest) {
    Record s;
    s.set(std::string("dram bist"), Integer(1));
    s.set(std::string("nor bist"), Integer(0));
    s.set(std::string("nand bist"), Integer(5));
    const Bytes req = diag_request(s);
    ASSERT_EQ(req.size(), 512u);
    EXPECT_EQ(get_le<std::uint32_t>(req, 0), 1u);
    EXPECT_EQ(get_le<std::uint32_t>(req, 4), 0u);
    EXPECT_EQ(get_le<std::uint32_t>(req, 8), 1u);
    EXPECT_TRUE(std::all_of(req.begin() + 12, req.end(), [](auto b) { return b == 0; }));

    Record missing;
    missing.set(std::string("dram bist"), Integer(1));
    missing.set(std::string("nor bist"), Integer(1));
    try {
        diag_request(missing);
        FAIL() << "no error";
    } catch (const report_tool_error& e) {
        EXPECT_NE(std::string(e.what()).find("\"nand bist\""), std::string::npos) << e.what();
    }
}

// An absent, "0" or negative slc number leaves SLC mode off with 0 blocks; "8" as text and 12 as
// an integer turn it on with that block count. copy task sets both imageCopyEnable and
// rebootAfterTest, and every other field keeps the fixed value listed.
TEST(ServiceSettings, MstConfigFieldsAndFixedLimits) {
    struct Case {
        std::optional<Value> slc;
        bool copy_task;
        std::uint32_t slc_enable, slc_blocks, reboot_after;
    };
    const Case cases[] = {
        {std::nullopt, false, 0, 0, 0},           {Value(std::string("0")), false, 0, 0, 0},
        {Value(std::string("8")), true, 1, 8, 1}, {Value(Integer(12)), false, 1, 12, 0},
        {Value(Integer(-4)), false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        const MST_CFG cfg = mst_config(mst_settings(c.slc, c.copy_task));
        EXPECT_EQ(cfg.slcModeEnable, c.slc_enable);
        EXPECT_EQ(cfg.slcBlockNum, c.slc_blocks);
        EXPECT_EQ(cfg.rebootAfterTest, c.reboot_after);
        EXPECT_EQ(cfg.imageCopyEnable, c.copy_task ? 1u : 0u);
        EXPECT_EQ(cfg.nandTestDisable, 1u);  // "nand bist" false
        EXPECT_EQ(cfg.lapRequired, 3u);
        EXPECT_EQ(cfg.dramTestEnable, 1u);
        EXPECT_EQ(cfg.dramTestCycles, 7u);
        EXPECT_EQ(cfg.magicNum, 0u);
        EXPECT_EQ(cfg.version, 0u);
        EXPECT_EQ(cfg.planeNbbCheckEnable, 1);
        EXPECT_EQ(cfg.planeNbbRatio, 10u);
        EXPECT_EQ(cfg.planeFbbCheckEnable, 1);
        EXPECT_EQ(cfg.planeFbbRatio, 100u);
        EXPECT_EQ(cfg.chipTbbCheckEnable, 1);
        EXPECT_EQ(cfg.chipTbbRatio, 120u);
        EXPECT_EQ(cfg.diskTbbCheckEnable, 1);
        EXPECT_EQ(cfg.diskTbbRatio, 60u);
    }
}

// Refused values are non-numeric text, empty text, text with a trailing blank, a number too large
// for a 32-bit field, and negative nand cycles.
TEST(ServiceSettings, MstConfigRefusesWhatNoFieldHolds) {
    for (const char* bad : {"x", "", "8 ", "99999999999"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(mst_config(mst_settings(Value(std::string(bad)), false)), report_tool_error);
    }
    Record negative_cycles = mst_settings(std::nullopt, false);
    negative_cycles.set(std::string("nand cycles"), Integer(-1));
    EXPECT_THROW(mst_config(negative_cycles), report_tool_error);
    // "run" is read only after the configuration: building it does not need the key.
    const Record no_run = mst_settings(std::nullopt, false, false);
    EXPECT_NO_THROW(mst_config(no_run));
    EXPECT_THROW(mst_run(no_run), report_tool_error);
}

// 70000 bytes padded to 70144 (137 units of 512) go out in 65536-byte chunks, so the last chunk
// holds 4608 bytes. Its image data ends at index 4463, and zero padding starts at 4464. Progress
// reports the running total.
TEST(ServiceSettings, BurnSendsPaddedChunksAndRefusesBeforeSending) {
    Bytes image(70000, 0xAB);
    std::vector<std::tuple<std::size_t, std::size_t, bool>> sent;
    std::vector<std::size_t> progress;
    send_image_chunks(
        image, 70144, 65536, 1u << 26, "firmware",
        [&](std::size_t s, std::size_t total) {
            EXPECT_EQ(total, 70144u);
            progress.push_back(s);
        },
        [&](std::size_t pos, Buf chunk, bool last) {
            sent.emplace_back(pos, chunk.size(), last);
            if (last) {
                // The image's tail, then the zero padding.
                EXPECT_EQ(chunk[70000 - 65536 - 1], 0xAB);
                EXPECT_EQ(chunk[70000 - 65536], 0);
            }
        });
    const std::vector<std::tuple<std::size_t, std::size_t, bool>> want = {{0, 65536, false},
                                                                          {65536, 4608, true}};
    EXPECT_EQ(sent, want);
    EXPECT_EQ(progress, (std::vector<std::size_t>{65536, 70144}));

    auto never = [](std::size_t, Buf, bool) { ADD_FAILURE() << "sent"; };
    // An empty image, and a total one 512-byte unit past the limit, must both be refused before
    // any chunk is sent.
    EXPECT_THROW(send_image_chunks(Bytes{}, 0, 65536, 1u << 26, "firmware", {}, never),
                 report_tool_error);
    // One 512-byte unit past what the chunk address can carry.
    EXPECT_THROW(send_image_chunks(Bytes(1), (std::size_t{1} << 35) + 512, 65536, 1u << 26,
                                   "firmware", {}, never),
                 report_tool_error);
}

}  // namespace
}  // namespace ssd::test
