// The built ssdfield program on this machine's real kernel.
#include <gtest/gtest.h>

#include "tests/support/run_program.hpp"

namespace ssd {
namespace {

TEST(SsdfieldProgram, VersionAndMissingDevice) {
    const std::string tool = test::built_program("ssdfield");
    auto r = test::run_program(tool, {"-v"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "1.1.2.2 Linux\n");

    for (const char* cmd : {"analysis", "Upgrade", "upgrade", "nonsense"}) {
        r = test::run_program(tool, {"/dev/nosuchdevice", cmd});
        EXPECT_EQ(r.status, 0) << cmd;
        EXPECT_EQ(r.out, "error: device not support or device not found!\n") << cmd;
        EXPECT_EQ(r.err, "") << cmd;
    }

    r = test::run_program(tool, {"/dev/nosuchdevice"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("Usage"), std::string::npos);
}

}  // namespace
}  // namespace ssd
