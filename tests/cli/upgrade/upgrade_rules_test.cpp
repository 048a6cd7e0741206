// The upgrade's decisions that need no drive: the compatibility rules, the bad blocks to mark
// again after the extended path, the waits and the board configuration text.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <stdexcept>

#include "cli/upgrade/upgrade.hpp"
#include "disk/calls/errors.hpp"

namespace ssd {
namespace {

TEST(UpgradeRules, CompatibilityAndBadBlockTable) {
    struct Case {
        const char* name;
        std::vector<RangeRule> rules;
        const char* current;
        CompatibilityDecision expected;
    };
    const RangeRule all{"00000000", "FFFFFFFF"};
    const Case cases[] = {
        {"no rules", {}, "N1FW0102", {true, true}},
        {"below the range", {{"N1FW0200", "N1FW0299"}}, "N1FW0102", {true, true}},
        {"above the range", {{"N1FW0000", "N1FW0101"}}, "N1FW0102", {true, true}},
        {"equal to from", {{"N1FW0102", "N1FW0199"}}, "N1FW0102", {false, true}},
        {"equal to to (bounds inclusive)", {{"N1FW0000", "N1FW0102"}}, "N1FW0102", {false, true}},
        {"empty texts cover every hexadecimal version", {{"", ""}}, "1203A0FF", {false, true}},
        {"empty texts cover the lowest", {{"", ""}}, "00000000", {false, true}},
        // An empty bound is no bound: a letter above F sorts after "FFFFFFFF" as a text and is
        // still covered.
        {"empty texts cover a version past FFFFFFFF", {{"", ""}}, "N1FW0102", {false, true}},
        {"empty from only", {{"", "N1FW0100"}}, "N1FW0102", {true, true}},
        {"empty from covers everything below to", {{"", "N1FW0102"}}, "\x01", {false, true}},
        {"empty to covers everything above from", {{"N1FW0100", ""}}, "\xff\xff", {false, true}},
        {"given bounds still compare as texts",
         {{"00000000", "FFFFFFFF"}},
         "N1FW0102",
         {true, true}},
        {"text comparison, not numeric", {{"N1FW0100", "N1FW099"}}, "N1FW0102", {false, true}},
        {"second rule clears the table", {{"", ""}, all}, "12030000", {false, false}},
        {"second rule with empty texts keeps it", {{"", ""}, {"", ""}}, "12030000", {false, true}},
        {"second rule lower case keeps it",
         {{"", ""}, {"00000000", "ffffffff"}},
         "12030000",
         {false, true}},
        {"three rules keep it", {{"", ""}, all, all}, "12030000", {false, true}},
        {"compatible image ignores the second rule", {{"X", "Y"}, all}, "N1FW0102", {true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decide_compatibility(c.rules, c.current), c.expected);
    }
}

// Only the rules a decision uses are read: a bad rule that nothing needs stops nothing, one
// that is needed fails the decision.
TEST(UpgradeRules, OnlyTheRulesInUseAreRead) {
    struct Case {
        const char* name;
        std::vector<RangeRule> rules;
        std::size_t bad;                                // the rule that cannot be read
        std::optional<CompatibilityDecision> expected;  // nullopt: the decision fails
        std::vector<std::size_t> read;
    };
    const Case cases[] = {
        {"a bad third rule", {{"", ""}, {}, {}}, 2, CompatibilityDecision{false, true}, {0}},
        {"a compatible image never reads the second rule",
         {{"X", "Y"}, {}},
         1,
         CompatibilityDecision{true, true},
         {0}},
        {"an incompatible image reads the second of two", {{"", ""}, {}}, 1, std::nullopt, {0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::size_t> read;
        const auto rule = [&](std::size_t i) {
            read.push_back(i);
            if (i == c.bad) throw std::runtime_error("the rule lacks a text \"from\"");
            return c.rules[i];
        };
        if (c.expected)
            EXPECT_EQ(decide_compatibility(c.rules.size(), rule, "N1FW0102"), *c.expected);
        else
            EXPECT_THROW(decide_compatibility(c.rules.size(), rule, "N1FW0102"),
                         std::runtime_error);
        EXPECT_EQ(read, c.read);
    }
}

Record plane_table(
    std::initializer_list<std::pair<int, std::initializer_list<std::pair<int, List>>>> dies) {
    Record table;
    for (const auto& [die, planes] : dies) {
        Record p;
        for (const auto& [plane, blocks] : planes)
            p.set(Integer(plane), blocks);
        table.set(Integer(die), p);
    }
    return table;
}

TEST(UpgradeRules, BadBlocksToRestore) {
    // One plane holding 7 and 9 while the drive now holds 7: one mark, for 9.
    EXPECT_EQ(bad_blocks_to_restore(plane_table({{0, {{1, List{7, 9}}}}}),
                                    plane_table({{0, {{1, List{7}}}}})),
              (std::vector<BadBlockMark>{{0, 1, 9}}));

    // Dies and planes in descending numeric order (not the order the table lists them); a
    // die or plane the current table lacks counts as empty.
    const Record saved = plane_table(
        {{2, {{0, List{5}}, {1, List{6}}}}, {10, {{0, List{3, 4}}}}, {1, {{1, List{8}}}}});
    const Record current = plane_table({{10, {{0, List{4}}}}, {2, {{1, List{6}}}}});
    EXPECT_EQ(bad_blocks_to_restore(saved, current),
              (std::vector<BadBlockMark>{{10, 0, 3}, {2, 0, 5}, {1, 1, 8}}));

    // Nothing new: nothing to mark.
    EXPECT_TRUE(bad_blocks_to_restore(saved, saved).empty());
    EXPECT_TRUE(bad_blocks_to_restore(Record{}, current).empty());
}

TEST(UpgradeRules, BadBlockTablesThatTheToolCannotSendAreRefused) {
    const Record ok = plane_table({{0, {{0, List{1}}}}});
    Record text_die;
    text_die.set(std::string("0"), Record{{Integer(0), List{1}}});
    Record negative_block = plane_table({{0, {{0, List{-1}}}}});
    Record huge_plane;
    huge_plane.set(Integer(0),
                   Record{{Integer::from_u128(static_cast<unsigned __int128>(1) << 64), List{1}}});
    Record plane_not_list;
    plane_not_list.set(Integer(0), Record{{Integer(0), Value(5)}});
    for (const Record* bad : {&text_die, &negative_block, &huge_plane, &plane_not_list}) {
        EXPECT_THROW(bad_blocks_to_restore(*bad, ok), report_tool_error);
        EXPECT_THROW(bad_blocks_to_restore(ok, *bad), report_tool_error);
    }
}

TEST(UpgradeRules, Waits) {
    EXPECT_EQ(format_seconds(0), 10u);
    EXPECT_EQ(format_seconds(1000), 45u);
    EXPECT_EQ(format_seconds(2048), 81u);  // 71.68 rounded down, plus 10
    EXPECT_EQ(extended_wait_seconds(1000, BusType::ASM236X), 85u);
    EXPECT_EQ(extended_wait_seconds(1000, BusType::NVME), 85u);
    EXPECT_EQ(extended_wait_seconds(1000, BusType::SATA), 55u);
    EXPECT_EQ(extended_wait_seconds(1000, BusType::CYPRESS), 55u);
}

}  // namespace
}  // namespace ssd
