#pragma once
// What the upgrade tests share: the prompt, the lab drives' board configurations, a bundle
// made with `ssdfile fwb pack`, runs of ssdlab on a drive saved between them, and the fixture
// of the tests that upgrade the e2e drive of either family.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/e2e/e2e_support.hpp"

namespace ssd::e2e {

inline const std::string PROMPT =
    "Please check the fw information, if you are sure to upgrade, enter \"yes\", otherwise "
    "enter \"no\": ";

// The lab drives' board configurations.
inline const std::string NVME_BOARD = "N1C1T001";
inline const std::string BRIDGE_BOARD = "N1A2T001";

// Packs fwb/lab.fwb in `dir` with one record for `board` (a lab image announcing
// `lab_version`).
inline void pack(const std::filesystem::path& dir, const std::string& board,
                 const nlohmann::ordered_json& rules = nullptr,
                 const std::string& product_version = "P2.0.0",
                 const std::string& lab_version = "N1FW0200") {
    using json = nlohmann::ordered_json;
    std::filesystem::create_directories(dir / "m");
    std::filesystem::create_directories(dir / "fwb");
    std::ofstream(dir / "m/image.bin", std::ios::binary) << std::string(300000, '\x5a');
    json record = {{"file name", board},
                   {"product version", product_version},
                   {"file version", "F2.0.0"},
                   {"lab firmware version", lab_version},
                   {"image", "image.bin"}};
    if (!rules.is_null()) record["incompatilble files"] = rules;
    std::ofstream(dir / "m/manifest.json") << json{{"version", "0.0.1"}, {"files", {record}}};
    const auto r = ssdfile({"fwb", "pack", (dir / "m/manifest.json").string(), "-o",
                            (dir / "fwb/lab.fwb").string(), "--lab-image"},
                           dir);
    ASSERT_EQ(r.status, 0) << r.err;
}

inline std::string file_text(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// ssdlab run in `dir` on the drives it saves in dir/state.json: `scenario` is
// {"--scenario", NAME} or {"--scenario-file", PATH}.
inline test::ProgramResult ssdlab_on_saved(const std::filesystem::path& dir,
                                           const std::vector<std::string>& scenario,
                                           const std::string& os, const std::string& device,
                                           const std::string& action,
                                           const std::string& input = "") {
    std::vector<std::string> args = scenario;
    args.insert(args.end(), {"--os", os, "--state", (dir / "state.json").string(), device, action});
    return ssdlab(args, dir, input);
}

// The report of an analysis of the saved drive.
inline Record saved_drive_report(const std::filesystem::path& dir,
                                 const std::vector<std::string>& scenario, const std::string& os,
                                 const std::string& device) {
    const auto r = ssdlab_on_saved(dir, scenario, os, device, "analysis");
    EXPECT_EQ(r.status, 0) << r.err;
    const auto files = reports(dir);
    if (files.empty()) {
        ADD_FAILURE() << "no report: " << r.out;
        return {};
    }
    return read_back(files.front());
}

// A section's "info" record in a report.
inline const Record& info_of(const Record& doc, const char* section) {
    return doc.at(std::string(section)).as_record().at(std::string("info")).as_record();
}

// A stack the drive leaves after a download: the system, the drive's attach, the device
// argument, the name the drive comes back under when it moves, and the one it comes back
// under otherwise.
struct UpgradeStack {
    const char* os;
    const char* attach;
    const char* device;
    const char* moved;
    const char* after = device;
};

// Behind the ASM236X bridge.
inline const UpgradeStack NVME_UPGRADE_STACKS[] = {
    {"linux", "asm236x", "/dev/sdb", "/dev/sdc"},
    {"windows", "asm236x", "1", "2"},
};

inline const UpgradeStack SATA_UPGRADE_STACKS[] = {
    {"linux", "sata", "/dev/sdb", "/dev/sdc"},
    {"linux", "usb", "/dev/sdb", "/dev/sdc"},
    {"windows", "sata", "1", "2"},
    {"windows", "ide", "1", "2"},
    // The Cypress bridge comes back under the next USB address after a download (a USB device
    // enumerates again); Windows keeps its path.
    {"linux", "cypress", CYPRESS_LINUX_NODE, "/dev/bus/usb/002/003", "/dev/bus/usb/002/003"},
    {"windows", "cypress", CYPRESS_WINDOWS_PATH, CYPRESS_WINDOWS_PATH},
};

inline std::string upgrade_stack_name(const ::testing::TestParamInfo<UpgradeStack>& info) {
    return std::string(info.param.os) + "_" + info.param.attach;
}

// An upgrade of the e2e drive (tests/e2e/e2e_drive.hpp) of the stack's family, and analyses
// of the drive it leaves.
class DriveUpgrade : public ::testing::TestWithParam<UpgradeStack> {
  protected:
    DriveUpgrade() : drive(GetParam().attach) {
        // The new firmware starts from the factory table, so only a restore brings the grown
        // bad blocks back; a reflash of the new firmware keeps its table.
        drive.activation_drops_grown_bad_blocks = true;
        const nlohmann::ordered_json range = range_holding_the_drive();
        drive.activation_from = range.at("from").get<std::string>();
        drive.activation_to = range.at("to").get<std::string>();
    }

    // The new image's version, and a range of old versions that holds the drive's own: each
    // in the form of the family's versions.
    std::string new_firmware() const {
        return drive.family == FirmwareFamily::nvme ? "E2FW300" : "S1FW0200";
    }
    nlohmann::ordered_json range_holding_the_drive() const {
        if (drive.family == FirmwareFamily::nvme) return {{"from", "E2FW200"}, {"to", "E2FW299"}};
        return {{"from", "S1FW0000"}, {"to", "S1FW0199"}};
    }

    // A bundle for the drive's board with the new image, product version "P2.0.0".
    void pack_bundle(const nlohmann::ordered_json& rules = nullptr) {
        pack(dir.path(), board_config(drive), rules, "P2.0.0", new_firmware());
    }
    // Writes the drive's scenario, then upgrades the drive.
    test::ProgramResult upgrade(const std::string& answer = "yes\n") {
        return upgrade_on(GetParam().device, answer);
    }
    // The same on the drive under `device` (where a relocation left it).
    test::ProgramResult upgrade_on(const std::string& device, const std::string& answer = "yes\n") {
        write_scenario(dir.path(), drive);
        return ssdlab_on_saved(dir.path(), scenario(), GetParam().os, device, "upgrade", answer);
    }
    Record analysis(const std::string& device) {
        return saved_drive_report(dir.path(), scenario(), GetParam().os, device);
    }
    static std::string text(const Record& doc, const char* key) {
        return info_of(doc, "info").at(std::string(key)).as_text();
    }

    WorkDir dir;
    Drive drive;

  private:
    std::vector<std::string> scenario() const {
        return {"--scenario-file", (dir.path() / "scenario.json").string()};
    }
};

}  // namespace ssd::e2e
