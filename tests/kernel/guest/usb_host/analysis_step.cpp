/*
 * Runs the tool's analysis on one device node and returns what it printed and the report files it
 * left, as JSON. A missing key file or work folder throws `step_skipped` before anything is
 * touched. The keys are installed as global settings for the run and cleared once the analysis
 * returns; console output goes to string streams, and reports are found by walking the "analysis"
 * folder afterwards.
 */
#include "tests/kernel/guest/usb_host/analysis_step.hpp"

#include <sstream>

#include "cli/analysis/analysis.hpp"
#include "cli/console.hpp"
#include "core/settings.hpp"
#include "disk/projects/disk_user.hpp"

namespace ssd::kernel_usb_host {

namespace fs = std::filesystem;

nlohmann::ordered_json analysis_over_bridge(const std::string& node, const fs::path& keys_file,
                                            const fs::path& work_dir) {
    if (keys_file.empty()) throw step_skipped("no --keys");
    if (work_dir.empty()) throw step_skipped("no --work");
    set_key_settings(KeySettings::load_file(keys_file));
    // Emptied first, so every report listed below came from this run.
    fs::remove_all(work_dir / "analysis");
    fs::create_directories(work_dir);

    std::istringstream in;
    std::ostringstream out, err;
    // Reads from an empty stream and writes into two string streams, so nothing reaches the
    // terminal and both outputs can be returned.
    Console console(in, out, err, false);
    {
        // The session's scope closes before the keys are cleared.
        const auto session = DiskUser(node);
        Analysis(*session, console, work_dir);
    }
    set_key_settings(std::nullopt);

    const auto lines_of = [](const std::string& text) {
        nlohmann::ordered_json lines = nlohmann::ordered_json::array();
        std::istringstream s(text);
        std::string line;
        while (std::getline(s, line))
            if (!line.empty()) lines.push_back(line);
        return lines;
    };
    nlohmann::ordered_json reports = nlohmann::ordered_json::array();
    // Without an "analysis" folder the report list stays an empty array; "serial" is the file name
    // without its extension.
    if (fs::is_directory(work_dir / "analysis"))
        for (const auto& e : fs::recursive_directory_iterator(work_dir / "analysis"))
            if (e.is_regular_file())
                reports.push_back({{"name", e.path().filename().string()},
                                   {"bytes", e.file_size()},
                                   {"serial", e.path().stem().string()}});
    return {{"lines", lines_of(out.str())}, {"errors", lines_of(err.str())}, {"reports", reports}};
}

}  // namespace ssd::kernel_usb_host
