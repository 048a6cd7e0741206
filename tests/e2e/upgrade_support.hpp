#pragma once
// What the upgrade tests share: the prompt, the lab drives' board configurations and a bundle
// made with `ssdfile fwb pack`.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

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

}  // namespace ssd::e2e
