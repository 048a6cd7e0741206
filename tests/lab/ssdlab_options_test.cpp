/*
 * These tests cover how ssdlab's command line is split. Lab options are removed in either the
 * "--name value" or the "--name=value" form, and every other argument passes through to the entry
 * in its original order, after the program name. A "--" ends lab option parsing. Missing,
 * duplicate or ill-formed values throw `ssdlab_usage_error` with a descriptive message.
 */
#include "lab/ssdlab/options.hpp"

#include <gtest/gtest.h>

namespace ssd::lab {
namespace {

// Adds "ssdlab" as argv[0]. The pointers point into `args`, which stays alive for the whole call.
SsdlabOptions parse(std::vector<std::string> args) {
    args.insert(args.begin(), "ssdlab");
    std::vector<const char*> argv;
    for (const auto& a : args)
        argv.push_back(a.c_str());
    return parse_ssdlab_options(static_cast<int>(argv.size()), argv.data());
}

using Args = std::vector<std::string>;

TEST(SsdlabOptions, LabOptionsAreTakenOutAndTheRestGoesToTheEntryInOrder) {
    auto o = parse({"--scenario", "asm236x", "--os=windows", "1", "--state", "s.json", "analysis",
                    "--speed", "50"});
    EXPECT_EQ(o.scenario, "asm236x");
    EXPECT_FALSE(o.scenario_file);
    EXPECT_TRUE(o.windows);
    EXPECT_EQ(o.state, "s.json");
    EXPECT_EQ(o.speed, 50);
    EXPECT_FALSE(o.list);
    // The unrecognised "1" and "analysis" pass through in the order given, behind the program
    // name.
    EXPECT_EQ(o.entry_args, (Args{"ssdlab", "1", "analysis"}));

    o = parse({"-v"});
    EXPECT_FALSE(o.windows);
    // With no lab options given, the OS is Linux, the speed is `DEFAULT_SPEED` and no scenario is
    // chosen.
    EXPECT_EQ(o.speed, DEFAULT_SPEED);
    EXPECT_FALSE(o.scenario);
    EXPECT_EQ(o.entry_args, (Args{"ssdlab", "-v"}));

    o = parse({"--scenario-file=my.json", "--os", "linux", "--list", "-h", "--cpu-report"});
    EXPECT_EQ(o.scenario_file, "my.json");
    EXPECT_TRUE(o.list);
    EXPECT_TRUE(o.cpu_report);
    EXPECT_EQ(o.entry_args, (Args{"ssdlab", "-h"}));

    // After "--" everything is the entry's, lab option names included.
    o = parse({"--os", "windows", "--", "--os", "x"});
    EXPECT_TRUE(o.windows);
    EXPECT_EQ(o.entry_args, (Args{"ssdlab", "--os", "x"}));
}

TEST(SsdlabOptions, BadOptionsAreUsageErrors) {
    const std::vector<std::pair<Args, std::string>> cases = {
        {{"--scenario"}, "--scenario needs a value"},
        {{"--scenario="}, "--scenario needs a value"},
        {{"--os", "macos"}, "--os is linux or windows, not \"macos\""},
        {{"--speed", "0"}, "--speed needs a positive number"},
        {{"--speed", "-2"}, "--speed needs a positive number"},
        {{"--speed", "fast"}, "--speed needs a positive number"},
        {{"--speed", "inf"}, "--speed needs a positive number"},
        {{"--speed", "10x"}, "--speed needs a positive number"},
        {{"--scenario", "a", "--scenario", "b"}, "--scenario given twice"},
        {{"--scenario", "a", "--scenario-file", "b"}, "exclude each other"},
    };
    // Every case must throw `ssdlab_usage_error`, and its message must contain the expected text.
    for (const auto& [args, message] : cases) {
        try {
            parse(args);
            ADD_FAILURE() << args.front();
        } catch (const ssdlab_usage_error& e) {
            EXPECT_NE(std::string(e.what()).find(message), std::string::npos)
                << args.front() << ": " << e.what();
        }
    }
}

}  // namespace
}  // namespace ssd::lab
