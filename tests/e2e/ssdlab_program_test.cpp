// The ssdlab program itself: its options, the entry texts per system, the scenario list, and
// the state kept between runs.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/e2e/e2e_support.hpp"
#include "tests/support/process.hpp"

namespace ssd::e2e {
namespace {

namespace fs = std::filesystem;

// Checks the version text and the device naming of each system.
TEST(SsdlabProgram, VersionAndDeviceNamingFollowTheChosenSystem) {
    WorkDir dir;
    for (const auto& [os, version] :
         {std::pair{"linux", "1.1.2.2 Linux\n"}, std::pair{"windows", "1.1.2.2 Windows\n"}}) {
        // Both -v and --version print the version followed by the chosen system's name.
        auto r = ssdlab({"--os", os, "-v"}, dir.path());
        EXPECT_EQ(r.status, 0) << os;
        EXPECT_EQ(r.out, version);
        EXPECT_EQ(r.err, "");
    }
    // The default system is Linux.
    EXPECT_EQ(ssdlab({"--version"}, dir.path()).out, "1.1.2.2 Linux\n");

    // Windows names the drive \\.\PHYSICALDRIVE<arg>: "/dev/nvme0" names nothing there, and a
    // disk number names nothing on Linux.
    for (const auto& args : {std::vector<std::string>{"--os", "windows", "/dev/nvme0", "analysis"},
                             std::vector<std::string>{"--os", "windows", "x", "analysis"},
                             std::vector<std::string>{"--os", "windows", "7", "analysis"},
                             std::vector<std::string>{"1", "analysis"},
                             std::vector<std::string>{"/dev/nvme3", "nonsense"}}) {
        // Each argument list names a device the chosen system does not have: a Linux node, "x" or
        // disk 7 on Windows, disk 1 on Linux, /dev/nvme3 on Linux. All exit 0 with the same
        // message on stdout, and args[1] labels the failing case.
        auto r = ssdlab(args, dir.path());
        EXPECT_EQ(r.status, 0) << args[1];
        EXPECT_EQ(r.out, "error: device not support or device not found!\n") << args[1];
    }
    // The function name is case-sensitive: "Analysis" on a real Windows disk is refused, and no
    // run in this test leaves a report behind.
    auto r = ssdlab({"--os", "windows", "1", "Analysis"}, dir.path());
    EXPECT_EQ(r.out, "Device not support the function\n");
    EXPECT_TRUE(reports(dir.path()).empty());

    // -h shows the lab's options, then the tool's own help with the system's device text.
    r = ssdlab({"--os", "windows", "-h"}, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("--scenario NAME"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("device number (ex:1)"), std::string::npos) << r.out;
}

// Parses the --list table: a header line starting with "scenario", then one row per scenario
// holding its name, an optional "(default)" tag, and then its Linux and Windows device.
TEST(SsdlabProgram, ListNamesEachBuiltInScenarioWithItsDevices) {
    WorkDir dir;
    const auto r = ssdlab({"--list"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::map<std::string, std::pair<std::string, std::string>> rows;
    std::istringstream lines(r.out);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line.rfind("scenario", 0), 0u) << line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string name, linux_dev, windows_dev;
        words >> name;
        // Only the nvme row may carry the tag; it is read into a throwaway word so that the device
        // columns line up with the untagged rows.
        if (line.find("(default)") != std::string::npos) {
            EXPECT_EQ(name, "nvme");
            std::string tag;
            words >> tag;
        }
        words >> linux_dev >> windows_dev;
        rows[name] = {linux_dev, windows_dev};
    }
    EXPECT_EQ(rows["nvme"], (std::pair<std::string, std::string>{"/dev/nvme0", "1"}));
    EXPECT_EQ(rows["asm236x"], (std::pair<std::string, std::string>{"/dev/sdb", "1"}));
    // Only the presence of these names is checked; their devices may be anything.
    for (const char* name : {"worn", "old-event-log", "large"})
        EXPECT_TRUE(rows.count(name)) << name << " missing from:\n" << r.out;
}

TEST(SsdlabProgram, BadScenariosAndOptionsAreClearErrors) {
    WorkDir dir;
    // An unknown scenario name exits 2 with nothing on stdout, and the error names both the bad
    // name and the known ones.
    auto r = ssdlab({"--scenario", "nosuch", "/dev/nvme0", "analysis"}, dir.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("nosuch"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("asm236x"), std::string::npos) << r.err;  // the names it knows

    // A drive with an attach value the lab does not know is rejected, and the error gives both the
    // file name and the JSON path of the bad field.
    std::ofstream(dir.path() / "bad.json") << "{\"drives\": [{\"attach\": \"floppy\"}]}";
    r = ssdlab({"--scenario-file", (dir.path() / "bad.json").string(), "/dev/nvme0", "analysis"},
               dir.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("bad.json"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("drives[0].attach"), std::string::npos) << r.err;

    r = ssdlab({"--scenario-file", (dir.path() / "missing.json").string(), "-v"}, dir.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("missing.json"), std::string::npos) << r.err;

    // A FIFO or a folder is refused at once, not waited on.
    std::vector<std::string> names = {"."};
    // A FIFO is added only when one can be made here; the folder "." is always tried. Each run
    // asks only for -v, yet still exits 2, so the scenario file is checked before the version is
    // printed.
    if (test::make_fifo(dir.path() / "fifo.json")) names.push_back("fifo.json");
    for (const std::string& name : names) {
        r = ssdlab({"--scenario-file", (dir.path() / name).string(), "-v"}, dir.path());
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("is not a regular file"), std::string::npos) << r.err;
    }

    // An unknown system exits 2, and none of the failed runs writes a report.
    r = ssdlab({"--os", "beos", "/dev/nvme0", "analysis"}, dir.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--os is linux or windows"), std::string::npos) << r.err;
    EXPECT_TRUE(reports(dir.path()).empty());
}

// The default scenario is NVMe; its analysis writes exactly one report, which ssdfile then shows.
TEST(SsdlabProgram, DefaultScenarioAnalysisShownBySsdfile) {
    WorkDir dir;
    auto r = ssdlab({"/dev/nvme0", "analysis"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("The data has saved in \"analysis\" folder"), std::string::npos) << r.out;
    const auto files = reports(dir.path());
    ASSERT_EQ(files.size(), 1u);

    // ssdfile runs in the same folder, so it is given the report's path relative to that folder.
    const std::string file = fs::relative(files[0], dir.path()).string();
    auto shown = ssdfile({"vda", "show", file}, dir.path());
    ASSERT_EQ(shown.status, 0) << shown.err;
    // Every section must show error 0; the unecc section is also an empty record.
    for (const char* section :
         {"info: error 0", "smart: error 0", "bbt: error 0", "pec: error 0", "unecc: error 0\n  {}",
          "die: error 0", "events: error 0", "panic: error 0", "ftl: error 0", "vpd: error 0"})
        EXPECT_NE(shown.out.find(section), std::string::npos) << section << "\n" << shown.out;

    shown = ssdfile({"vda", "show", file, "--json"}, dir.path());
    ASSERT_EQ(shown.status, 0) << shown.err;
    // The JSON form is checked for the document version and for the types of a few fields.
    const auto j = nlohmann::ordered_json::parse(shown.out);
    EXPECT_EQ(j["version"], "0.0.1");
    EXPECT_TRUE(j["info"]["info"]["flash id"].is_array());
    EXPECT_TRUE(j["smart"]["info"]["standard smart"]["Temperature"].is_number_integer());
    EXPECT_EQ(j["unecc"]["info"], nlohmann::ordered_json::object());
}

// --state keeps the drives between runs: created on the first run, read at the next start and
// written again at its end; a state saved from another scenario is refused before anything runs.
TEST(SsdlabProgram, StateFileKeepsTheDrivesBetweenRuns) {
    WorkDir dir;
    const fs::path state = dir.path() / "lab-state.json";
    auto r = ssdlab({"--state", state.string(), "/dev/nvme0", "analysis"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(fs::exists(state));
    // The state written by the first run records the scenario it came from.
    auto saved = nlohmann::ordered_json::parse(std::ifstream(state));
    EXPECT_EQ(saved["scenario"], "nvme");

    // What the drive holds comes from the state, not from the scenario: change it there.
    for (auto& drive : saved["drives"])
        if (drive["id"] == "drive") {
            drive["identity"]["product_version"] = "P7.7.7";
            drive["firmware"]["firmware_version"] = "N1FW0777";
        }
    std::ofstream(state) << saved.dump();
    // The old analysis folder is removed so that reports() finds only the file from the next run.
    fs::remove_all(dir.path() / "analysis");
    // The second run uses Windows with the same state: the state is tied to its scenario, not to
    // the system.
    r = ssdlab({"--os", "windows", "--state", state.string(), "1", "analysis"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const auto files = reports(dir.path());
    ASSERT_EQ(files.size(), 1u);
    const Record info =
        read_back(files[0]).at(std::string("info")).as_record().at(std::string("info")).as_record();
    EXPECT_EQ(info.at(std::string("product version")).as_text(), "P7.7.7");
    // The 8-character version runs on into the MCU version bytes that follow it.
    EXPECT_EQ(info.at(std::string("firmware version")).as_text().substr(0, 8), "N1FW0777");
    // The state was written again at the end of the run and still holds the edited version.
    saved = nlohmann::ordered_json::parse(std::ifstream(state));
    bool kept = false;
    for (const auto& drive : saved["drives"])
        if (drive["id"] == "drive") kept = drive["identity"]["product_version"] == "P7.7.7";
    EXPECT_TRUE(kept) << saved.dump();

    // A state saved from the nvme scenario is refused for asm236x: exit 2, nothing on stdout, and
    // the error names the saved scenario.
    r = ssdlab({"--scenario", "asm236x", "--state", state.string(), "/dev/sdb", "analysis"},
               dir.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("\"nvme\""), std::string::npos) << r.err;
}

}  // namespace
}  // namespace ssd::e2e
