/*
 * Tests run_entry, the ssdfield command-line entry, with a fake platform and hooks that record
 * which device names were opened and which workflows ran. The hooks raise driver, tool, device or
 * I/O errors on cue from the device name or from the fixture's fail flags, and each test compares
 * the exit status with the exact stdout and stderr text. Covered are version and help text per
 * system, device naming, how each error maps to a message and status, parser errors and console
 * colouring.
 */
#include "cli/entry.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "tests/support/fake_platform.hpp"

namespace ssd {
namespace {

// Session whose base() throws a tool error; the hooks here never call it, so any workflow that
// reached the facade would fail visibly.
class StubSession : public UserSession {
  public:
    DiskBase& base() override { throw report_tool_error("no facade in this test"); }
};

struct Outcome {
    int status;
    std::string out, err;
};

class EntryTest : public ::testing::Test {
  protected:
    test::FakePlatform fake;
    // Puts the fake's modules in place for the fixture's lifetime, so the tests can count device
    // scans through fake.scans.
    PlatformOverride use{fake.modules};
    std::vector<std::string> opened;
    std::vector<std::string> ran;

    // Opening "bad" fails like a missing device; "raise:<kind>" raises that kind.
    EntryHooks hooks() {
        EntryHooks h;
        // Matches on substrings: "missing" raises a driver error with code 2, "unsupported" a tool
        // error, "locked" a device error with code -2; any other name opens a stub session.
        h.open_session = [this](const std::string& name) -> std::unique_ptr<UserSession> {
            opened.push_back(name);
            if (name.find("missing") != std::string::npos) throw report_driver_error(2);
            if (name.find("unsupported") != std::string::npos)
                throw report_tool_error("unsupported driver(OTHERS)");
            if (name.find("locked") != std::string::npos) throw report_device_error(-2);
            return std::make_unique<StubSession>();
        };
        h.analysis = [this](UserSession&, Console&) {
            ran.push_back("analysis");
            if (fail_analysis) throw report_io_error(5);
        };
        h.upgrade = [this](UserSession&, Console&, const std::string& device) {
            ran.push_back("upgrade " + device);
            if (fail_upgrade) throw report_device_error(-1);
        };
        return h;
    }
    bool fail_analysis = false, fail_upgrade = false;

    // Prepends "ssdfield" as the program name, then runs with empty input and an uncoloured
    // console, returning the status and both captured streams.
    Outcome run(std::vector<const char*> args, const std::string& system = "Linux") {
        std::istringstream in;
        std::ostringstream out, err;
        Console console(in, out, err, false);
        args.insert(args.begin(), "ssdfield");
        auto r = run_entry(static_cast<int>(args.size()), args.data(), system, console, hooks());
        return {r.status, out.str(), err.str()};
    }
};

TEST_F(EntryTest, VersionPerSystemWithoutTouchingDevices) {
    // Version text is the version plus the system name, printed before any device is opened or
    // scanned.
    EXPECT_EQ(run({"-v"}).out, "1.1.2.2 Linux\n");
    const Outcome w = run({"--version"}, "Windows");
    EXPECT_EQ(w.out, "1.1.2.2 Windows\n");
    EXPECT_EQ(w.status, 0);
    EXPECT_TRUE(opened.empty());
    EXPECT_EQ(fake.scans, 0);
}

// On Windows a bare disk name, even the non-numeric "x", becomes a PHYSICALDRIVE path, while full
// paths pass through unchanged; each of the five runs scans once, giving 5 scans.
TEST_F(EntryTest, DeviceNaming) {
    run({"1", "analysis"}, "Windows");
    run({"x", "analysis"}, "Windows");
    run({"/dev/nvme0", "analysis"});
    // A bridge under its USB driver has no disk number: its path is taken as it stands.
    run({"\\\\?\\usb#vid_04b4&pid_6830#5&1a#{ae18aa60-7f6a-11d4-97dd-00010229b959}", "analysis"},
        "Windows");
    run({"/dev/bus/usb/002/005", "analysis"});
    EXPECT_EQ(opened,
              (std::vector<std::string>{
                  "\\\\.\\PHYSICALDRIVE1", "\\\\.\\PHYSICALDRIVEx", "/dev/nvme0",
                  "\\\\?\\usb#vid_04b4&pid_6830#5&1a#{ae18aa60-7f6a-11d4-97dd-00010229b959}",
                  "/dev/bus/usb/002/005"}));
    EXPECT_EQ(fake.scans, 5);
}

// A missing driver prints the not-found text on stdout with status 0; tool and device errors while
// opening go to stderr with status 1. "Upgrade" with a capital letter on a good device prints the
// not-supported text and runs nothing, while lowercase "upgrade" runs the upgrade hook with the
// device name.
TEST_F(EntryTest, FailureTable) {
    struct Case {
        std::vector<const char*> args;
        int status;
        std::string out, err;
        std::vector<std::string> ran;
    };
    const std::string not_found = "error: device not support or device not found!\n";
    const std::vector<Case> cases = {
        {{"/dev/missing", "analysis"}, 0, not_found, "", {}},
        {{"/dev/missing", "Upgrade"}, 0, not_found, "", {}},
        {{"/dev/unsupported", "analysis"},
         1,
         "",
         "Tool report error(unsupported driver(OTHERS))\n",
         {}},
        {{"/dev/locked", "upgrade"}, 1, "", "Device report error(code: -2)\n", {}},
        {{"/dev/ok", "Upgrade"}, 0, "Device not support the function\n", "", {}},
        {{"/dev/ok", "analysis"}, 0, "", "", {"analysis"}},
        {{"/dev/ok", "upgrade"}, 0, "", "", {"upgrade /dev/ok"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.args[0]) + " " + c.args[1]);
        ran.clear();
        const Outcome r = run(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(ran, c.ran);
    }
}

// An analysis failure is reported on stdout with status 0, but a device error during upgrade goes
// to stderr with status 1.
TEST_F(EntryTest, WorkflowFailures) {
    fail_analysis = true;
    Outcome r = run({"/dev/ok", "analysis"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Analysis fail\n");
    fail_upgrade = true;
    r = run({"/dev/ok", "upgrade"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Device report error(code: -1)\n");
}

// Too few or too many arguments give the parser's usage text and a nonzero status before any
// device is opened.
TEST_F(EntryTest, ArgumentErrorsUseParserStatus) {
    for (auto args : std::vector<std::vector<const char*>>{
             {}, {"/dev/nvme0"}, {"/dev/nvme0", "analysis", "more"}}) {
        const Outcome r = run(args);
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find("Usage"), std::string::npos) << r.err;
    }
    EXPECT_TRUE(opened.empty());
}

TEST_F(EntryTest, HelpShowsPlatformTexts) {
    const Outcome l = run({"-h"});
    EXPECT_EQ(l.status, 0);
    EXPECT_NE(l.out.find("an NVMe character device (ex: /dev/nvme0)"), std::string::npos);
    const Outcome w = run({"--help"}, "Windows");
    EXPECT_NE(w.out.find("obtained from \"Disk Management\""), std::string::npos);
    EXPECT_NE(w.out.find("upgrade:upgrade image; analysis:analysis info and save in vda file"),
              std::string::npos);
}

// Colours wrap each warn and alert message and are reset before the newline. prompt returns the
// line as typed, surrounding spaces kept, and nullopt once input runs out.
TEST(Console, ColoursResetAfterEachMessage) {
    std::istringstream in("  YES \nrest\n");
    std::ostringstream out, err;
    Console c(in, out, err, true);
    c.warn("careful");
    c.alert("failed");
    c.line("plain");
    EXPECT_EQ(out.str(), "\x1b[93mcareful\x1b[0m\n\x1b[91mfailed\x1b[0m\nplain\n");
    EXPECT_EQ(c.prompt("go? "), "  YES ");
    EXPECT_EQ(c.prompt("again? "), "rest");
    EXPECT_EQ(c.prompt("eof? "), std::nullopt);
}

}  // namespace
}  // namespace ssd
