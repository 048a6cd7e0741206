// The built ssdfield program on this machine's real kernel (on Windows, or Wine's storage
// stack).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/os.hpp"
#include "lab/tree_paths.hpp"
#include "tests/support/process.hpp"
#include "tests/support/run_program.hpp"

namespace ssd {
namespace {

TEST(SsdfieldProgram, VersionAndMissingDevice) {
    const std::string tool = test::built_program("ssdfield");
    auto r = test::run_program(tool, {"-v"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "1.1.2.2 " + std::string(os::system_name()) + "\n");

    const std::string keys =
        "SSDFIELD_KEYS=" + std::string(ssd::tree::source_dir()) + "/lab/lab.keys";
    for (const char* cmd : {"analysis", "Upgrade", "upgrade", "nonsense"}) {
        r = test::run_program(tool, {test::absent_device(), cmd}, "", "", {keys});
        EXPECT_EQ(r.status, 0) << cmd;
        EXPECT_EQ(r.out, "error: device not support or device not found!\n") << cmd;
        EXPECT_EQ(r.err, "") << cmd;
    }

    r = test::run_program(tool, {test::absent_device()});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("Usage"), std::string::npos);
}

// The key a command needs is checked before the drive is looked for: its absence is named
// with the file, instead of "Analysis fail" after the whole collection or "no upgrade file".
TEST(SsdfieldProgram, AMissingKeyIsNamedBeforeTheDriveIsTouched) {
    const std::string tool = test::built_program("ssdfield");
    const std::filesystem::path dir = test::make_temp_dir("ssd-prog-keys");
    const std::filesystem::path only_fwb = dir / "only-fwb.keys";
    std::ofstream(only_fwb) << "fwb_key = " << std::string(64, 'a') << "\n";
    const std::filesystem::path only_vda = dir / "only-vda.keys";
    std::ofstream(only_vda) << "vda_key = " << std::string(64, 'b') << "\n";
    struct Case {
        std::filesystem::path keys;
        const char* cmd;
        const char* out;
        const char* setting;
    };
    const Case cases[] = {
        {only_fwb, "analysis", "Analysis fail\n", "'vda_key' is missing from"},
        {only_vda, "upgrade", "Get fwb file fail\n", "'fwb_key' is missing from"},
    };
    for (const Case& c : cases) {
        const auto r = test::run_program(tool, {test::absent_device(), c.cmd}, "", dir.string(),
                                         {"SSDFIELD_KEYS=" + c.keys.string()});
        EXPECT_EQ(r.status, 0) << c.cmd;
        EXPECT_EQ(r.out, c.out) << c.cmd;
        EXPECT_NE(r.err.find(c.setting), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.keys.string()), std::string::npos) << r.err;
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ssd
