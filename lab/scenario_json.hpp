#pragma once
// Scenarios as JSON files, and the built-in ones of lab/scenarios/ by name.
//
//   auto s = lab::load_builtin_scenario("asm236x");
//   auto t = lab::load_scenario_file("my.json");
//   for (auto& d : lab::device_names(s)) ...   // what ssdlab --list shows
//
// Errors are scenario_error (lab/json_in.hpp) naming the file, the place in it and the
// problem: "worn.json: drives[1].firmware.pec.min: expected an unsigned integer up to 65535,
// got 70000". Keys the loader does not know are errors too.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "lab/json_in.hpp"
#include "lab/scenario.hpp"

namespace ssd::lab {

Scenario parse_scenario(const std::string& text, const std::string& source);
// A list of bad blocks as scenarios and saved states write it: [[die, plane, block], ...].
std::vector<BadBlock> read_bad_block_list(const JsonIn& list);
// Scenario and lab state files are regular files of at most this size.
inline constexpr std::uint64_t MAX_SCENARIO_FILE_BYTES = std::uint64_t{16} << 20;
Scenario load_scenario_file(const std::filesystem::path& path);

// The folder of the built-in scenarios (lab/scenarios of the source tree).
std::filesystem::path builtin_scenario_dir();
// Their names (file names without .json), sorted.
std::vector<std::string> builtin_scenario_names();
// scenario_error naming the known names when there is no such scenario.
Scenario load_builtin_scenario(const std::string& name);

// Where the kernels show each drive of a scenario, as the lab places them.
struct DeviceNames {
    std::string id;
    Attach attach = Attach::nvme;
    bool system_disk = false;
    std::string linux_node;  // "/dev/nvme0", "/dev/sdb", "/dev/bus/usb/002/002"
    int windows_disk = -1;   // \\.\PHYSICALDRIVE<n>; -1 for a Cypress bridge, which is no disk
    // The name the Windows tool opens: \\.\PHYSICALDRIVE<n>, or a Cypress bridge's interface
    // path \\?\USB#VID_04B4&PID_6830#<serial>#{ae18aa60-7f6a-11d4-97dd-00010229b959}.
    std::string windows_name;
};
std::vector<DeviceNames> device_names(const Scenario& scenario);

const char* attach_name(Attach a);

}  // namespace ssd::lab
