// ssdservice over the lab, as a service technician runs it: ssdlab --service on the service
// images of both families, on the Linux and the Windows stacks.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "lab/tree_paths.hpp"
#include "tests/e2e/e2e_support.hpp"

namespace ssd::e2e {
namespace {

namespace fs = std::filesystem;

// One emulated system, whose os text is passed to ssdlab as --os; windows() is true only for the
// exact text "windows", so every other value is treated as Linux.
struct ServiceStack {
    const char* os;
    bool windows() const { return std::string(os) == "windows"; }
    // The drive under test: disk 1 on Windows; its node on Linux.
    std::string device(bool sata) const {
        // On Windows the target is always disk number "1", whatever the family; on Linux the node
        // depends on the family, so "sata-boot" gives /dev/sdb and "boot" gives /dev/nvme0.
        if (windows()) return "1";
        return sata ? "/dev/sdb" : "/dev/nvme0";
    }
};

// Linux is at index 0 and Windows at index 1; tests that run on one stack only pick it by index.
const ServiceStack SERVICE_STACKS[] = {{"linux"}, {"windows"}};

// The family is decided by the scenario name's prefix alone: "sata" and "sata-mst" count as SATA,
// while "nvme", "boot" and "diag" do not.
bool is_sata(const std::string& scenario) {
    return scenario.starts_with("sata");
}

// Builds the ssdlab command line in a fixed order: --os, --scenario, an optional --state, then
// --service with the device, then the action's words. For example, Linux with "sata-mst" and
// {"mode"} gives: --os linux --scenario sata-mst --service /dev/sdb mode. The input text is what
// the program reads on standard input.
test::ProgramResult service(const ServiceStack& s, const std::string& scenario,
                            std::vector<std::string> args, const fs::path& dir,
                            const std::string& input = "", const fs::path& state = {}) {
    std::vector<std::string> all = {"--os", s.os, "--scenario", scenario};
    // Without a state path each call starts again from the scenario, so only calls that share a
    // state file see one another's writes.
    if (!state.empty()) {
        all.push_back("--state");
        all.push_back(state.string());
    }
    all.push_back("--service");
    all.push_back(s.device(is_sata(scenario)));
    all.insert(all.end(), args.begin(), args.end());
    return ssdlab(all, dir, input);
}

// Both streams are joined so that a failed expectation shows everything the program printed.
std::string trace(const test::ProgramResult& r) {
    return "out:\n" + r.out + "err:\n" + r.err;
}

TEST(ServiceE2e, ModeOfEveryImageOnBothStacks) {
    WorkDir dir;
    struct Case {
        const char* scenario;
        const char* mode;
    };
    const Case cases[] = {
        {"nvme", "user"},      {"boot", "boot"},          {"loader", "loader"},
        {"diag", "diag"},      {"virgin", "virgin"},      {"sata", "user"},
        {"sata-boot", "boot"}, {"sata-loader", "loader"}, {"sata-diag", "diag"},
        {"sata-mst", "mst"},   {"sata-virgin", "virgin"},
    };
    // Every image is checked on both stacks; SCOPED_TRACE names the pair that fails.
    for (const ServiceStack& s : SERVICE_STACKS) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(s.os) + " " + c.scenario);
            const auto r = service(s, c.scenario, {"mode"}, dir.path());
            ASSERT_EQ(r.status, 0) << trace(r);
            // Linux libata keeps the SATA virgin probe to itself: the mode then comes from
            // the identity, and a virgin drive cannot be told from an unknown one.
            const bool unreachable = !s.windows() && is_sata(c.scenario);
            const std::string want =
                unreachable && std::string(c.mode) == "virgin" ? "Unknown" : c.mode;
            EXPECT_EQ(r.out, want + "\n") << trace(r);
            EXPECT_EQ(r.err.find("cannot be told") != std::string::npos, unreachable) << trace(r);
        }
    }
    // The JSON form is checked once, on Windows, where the device field is the disk number "1".
    const auto json = service(SERVICE_STACKS[1], "sata-mst", {"mode", "--json"}, dir.path());
    EXPECT_EQ(json.out, "{\"device\": \"1\", \"mode\": \"mst\"}\n");
}

TEST(ServiceE2e, AnActionTheModeLacksNamesWhatItOffers) {
    WorkDir dir;
    for (const ServiceStack& s : SERVICE_STACKS) {
        SCOPED_TRACE(s.os);
        // The loader image refuses an action it lacks and lists the actions it does offer, in a
        // fixed order.
        auto r = service(s, "sata-loader", {"reboot"}, dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err,
                  "The drive's loader mode (MxLoader) does not offer \"reboot\"; it offers: "
                  "mode, identify, panic-log, format, pins.\n");
        // The NVMe buses have no diagnostic personality.
        r = service(s, "diag", {"diag", "check"}, dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Tool report error(unsupported firmware type)\n");
        // A user drive offers no service action.
        r = service(s, "nvme", {"format", "--yes"}, dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("does not offer \"format\""), std::string::npos) << trace(r);
    }
}

TEST(ServiceE2e, UsageErrorsExitWithTwo) {
    WorkDir dir;
    // Each list is malformed or names an unknown action or option. All run on Linux against
    // "sata-boot"; each must exit 2 and print nothing on standard output, and args[0] labels the
    // case that fails.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"frobnicate"},
                                                 {"burn", "firmware"},
                                                 {"burn", "kernel", "x"},
                                                 {"diag"},
                                                 {"mst", "run"},
                                                 {"delete", "everything", "--yes"},
                                                 {"--mode", "user", "mode"},
                                                 {"write-identify", "wwn", "x", "--yes"},
                                                 {"mode", "--colour"}}) {
        const auto r = service(SERVICE_STACKS[0], "sata-boot", args, dir.path());
        EXPECT_EQ(r.status, 2) << args[0] << trace(r);
        EXPECT_EQ(r.out, "") << args[0];
    }
    // Help needs no scenario or device, exits 0, and spells out the exit statuses.
    const auto help = ssdlab({"--service", "-h"}, dir.path());
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Exit status: 0 done; 1 the drive or the tool failed"),
              std::string::npos)
        << help.out;
}

// A destructive action says what it will do and waits for "yes": any other answer, or a
// closed standard input, sends nothing; --yes answers for a script.
TEST(ServiceE2e, WriteIdentityAsksFirst) {
    // A fresh work folder for each stack and scenario keeps each state file separate, so a serial
    // written in one pass cannot leak into the next.
    for (const ServiceStack& s : SERVICE_STACKS) {
        for (const char* scenario : {"boot", "sata-boot"}) {
            SCOPED_TRACE(std::string(s.os) + " " + scenario);
            WorkDir dir;
            const fs::path state = dir.path() / "lab.state";
            const auto args = std::vector<std::string>{"write-identify", "serial", "SN-NEW-1"};
            // A closed input, "no" and the upper-case "YES" are all refused: each run exits 1,
            // shows the planned write, and reports that nothing was sent.
            for (const char* input : {"", "no\n", "YES\n"}) {
                const auto r = service(s, scenario, args, dir.path(), input, state);
                EXPECT_EQ(r.status, 1) << trace(r);
                EXPECT_NE(r.out.find("Write the serial number \"SN-NEW-1\" on"), std::string::npos)
                    << trace(r);
                EXPECT_NE(r.out.find("nothing was sent to the drive"), std::string::npos);
            }
            // Because the refused runs share the state file, identify would show the new serial
            // had any of them written it.
            auto id = service(s, scenario, {"identify", "--json"}, dir.path(), "", state);
            EXPECT_EQ(id.out.find("SN-NEW-1"), std::string::npos) << trace(id);

            // Only the exact answer "yes" writes; the next identify, reading the same state, then
            // reports the new serial.
            auto r = service(s, scenario, args, dir.path(), "yes\n", state);
            EXPECT_EQ(r.status, 0) << trace(r);
            EXPECT_TRUE(r.out.ends_with("The serial number was written.\n")) << trace(r);
            id = service(s, scenario, {"identify", "--json"}, dir.path(), "", state);
            EXPECT_NE(id.out.find("\"serial number\": \"SN-NEW-1\""), std::string::npos)
                << trace(id);

            // With --yes the confirmation prompt is not shown at all, so no "Type \"yes\"" text
            // appears.
            r = service(s, scenario, {"write-identify", "model", "LAB MODEL 2", "--yes"},
                        dir.path(), "", state);
            EXPECT_EQ(r.status, 0) << trace(r);
            EXPECT_EQ(r.out.find("Type \"yes\""), std::string::npos);
        }
    }
}

TEST(ServiceE2e, BurnShowsItsProgressAndTheDriveKeepsTheImage) {
    for (const ServiceStack& s : SERVICE_STACKS) {
        for (const char* scenario : {"boot", "sata-boot"}) {
            SCOPED_TRACE(std::string(s.os) + " " + scenario);
            WorkDir dir;
            const fs::path image = dir.path() / "image.bin";
            {
                // A 70000-byte image whose bytes vary with their position, so it is neither empty
                // nor uniform.
                std::ofstream f(image, std::ios::binary);
                for (int i = 0; i < 70000; ++i)
                    f.put(static_cast<char>(i * 7));
            }
            // The same file is burned once as each image type, and each run must show the progress
            // bar and end with that type's message.
            for (const char* type : {"firmware", "opal"}) {
                const auto r =
                    service(s, scenario, {"burn", type, image.string(), "--yes"}, dir.path());
                EXPECT_EQ(r.status, 0) << type << trace(r);
                EXPECT_NE(r.out.find("Burn the " + std::string(type) + " image"),
                          std::string::npos);
                EXPECT_NE(r.out.find("Burning: ["), std::string::npos) << trace(r);
                EXPECT_TRUE(r.out.ends_with("The " + std::string(type) + " image was burned.\n"))
                    << trace(r);
            }
            // A zero-byte file is refused with status 1 and an "is empty" error.
            const fs::path empty = dir.path() / "empty.bin";
            std::ofstream(empty).close();
            const auto r =
                service(s, scenario, {"burn", "firmware", empty.string(), "--yes"}, dir.path());
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find("is empty"), std::string::npos) << trace(r);
        }
    }
}

// Each action runs without a state file, so each starts from the scenario's drive; only the exit
// status is checked.
TEST(ServiceE2e, DeleteFormatAndRebootOfTheBootImages) {
    for (const ServiceStack& s : SERVICE_STACKS) {
        for (const char* scenario : {"boot", "sata-boot"}) {
            SCOPED_TRACE(std::string(s.os) + " " + scenario);
            WorkDir dir;
            for (const std::vector<std::string>& args :
                 {std::vector<std::string>{"delete", "firmwares", "--yes"},
                  {"delete", "all", "--yes"},
                  {"format", "--keep-bad-blocks", "--yes"},
                  {"pins"},
                  {"reboot"}}) {
                const auto r = service(s, scenario, args, dir.path());
                EXPECT_EQ(r.status, 0) << args[0] << trace(r);
            }
        }
    }
}

TEST(ServiceE2e, SelfTestsOfTheDiagnosticAndMstImages) {
    for (const ServiceStack& s : SERVICE_STACKS) {
        SCOPED_TRACE(s.os);
        WorkDir dir;
        // Running only the NAND self-test makes the summary report DRAM and NOR as off.
        auto r = service(s, "sata-diag", {"diag", "run", "--nand"}, dir.path());
        EXPECT_EQ(r.status, 0) << trace(r);
        EXPECT_NE(r.out.find("(DRAM off, NOR off, NAND on)"), std::string::npos) << trace(r);
        r = service(s, "sata-diag", {"diag", "check", "--json"}, dir.path());
        EXPECT_EQ(r.status, 0) << trace(r);
        EXPECT_TRUE(r.out.starts_with("{\"magicNumber\": ")) << trace(r);

        const fs::path settings = dir.path() / "mst.json";
        // Settings that the mst set action accepts; the test checks only the confirmation text and
        // the start of the status JSON.
        std::ofstream(settings) << R"({"nand bist": true, "nand cycles": 2, "slc number": "8",
            "dram bist": false, "dram cycles": 0, "copy task": false, "run": true})";
        r = service(s, "sata-mst", {"mst", "set", settings.string()}, dir.path());
        EXPECT_EQ(r.status, 0) << trace(r);
        EXPECT_EQ(r.out, "The MST configuration was written and the test started.\n");
        r = service(s, "sata-mst", {"mst", "check", "--json"}, dir.path());
        EXPECT_EQ(r.status, 0) << trace(r);
        EXPECT_TRUE(r.out.starts_with("{\"magicNum\": ")) << trace(r);

        // The file is rewritten with a text where a boolean is required, and that setting is
        // refused with status 1.
        std::ofstream(settings) << R"({"nand bist": "yes"})";
        r = service(s, "sata-mst", {"mst", "set", settings.string()}, dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("\"nand bist\" must be true or false"), std::string::npos) << trace(r);
        // The MST image also accepts a delete of everything.
        r = service(s, "sata-mst", {"delete", "all", "--yes"}, dir.path());
        EXPECT_EQ(r.status, 0) << trace(r);
    }
}

TEST(ServiceE2e, PanicLogOfTheLoaders) {
    for (const ServiceStack& s : SERVICE_STACKS) {
        for (const char* scenario : {"loader", "sata-loader"}) {
            SCOPED_TRACE(std::string(s.os) + " " + scenario);
            WorkDir dir;
            // Each loader image must print some panic log, answer pins as JSON, and format when
            // --yes is given.
            auto r = service(s, scenario, {"panic-log"}, dir.path());
            EXPECT_EQ(r.status, 0) << trace(r);
            EXPECT_FALSE(r.out.empty());
            r = service(s, scenario, {"pins", "--json"}, dir.path());
            EXPECT_EQ(r.status, 0) << trace(r);
            EXPECT_TRUE(r.out.starts_with("{\"vendor pin\": ")) << trace(r);
            r = service(s, scenario, {"format", "--yes"}, dir.path());
            EXPECT_EQ(r.status, 0) << trace(r);
        }
    }
}

// A diagnostic report whose die count runs past the record's table of 104 dies: the count is
// shown as the drive gave it, and only the table's entries are read.
TEST(ServiceE2e, DiagReportWithTooManyDies) {
    WorkDir dir;
    // The built-in sata-diag scenario is read from the source tree and its drive given 1000 NAND
    // dies by adding a key just after the "progress": 100 entry.
    std::ifstream in(std::string(ssd::tree::source_dir()) + "/lab/scenarios/sata-diag.json");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string from = "\"progress\": 100,";
    const auto at = text.find(from);
    // If that anchor text is missing, the test stops here instead of silently running the scenario
    // unchanged.
    ASSERT_NE(at, std::string::npos);
    text.replace(at, from.size(), from + " \"nand\": {\"dies\": 1000},");
    const fs::path scenario = dir.path() / "hostile.json";
    std::ofstream(scenario) << text;
    // The edited scenario is loaded with --scenario-file on Windows, where the drive is disk 1.
    const auto r = ssdlab({"--os", "windows", "--scenario-file", scenario.string(), "--service",
                           "1", "diag", "check", "--json"},
                          dir.path());
    ASSERT_EQ(r.status, 0) << trace(r);
    EXPECT_NE(r.out.find("\"nandDies\": 1000"), std::string::npos) << r.out;
    // Counts the die entries in the output; the search restarts one character past each match, so
    // every entry is counted once.
    std::size_t entries = 0;
    for (auto p = r.out.find("{\"die\": "); p != std::string::npos;
         p = r.out.find("{\"die\": ", p + 1))
        ++entries;
    EXPECT_EQ(entries, 104u);
}

}  // namespace
}  // namespace ssd::e2e
