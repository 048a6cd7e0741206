/*
 * Finds the lab's own files. It returns the first of the source tree's lab folder, <program
 * folder>/lab and <program folder>/../share/ssdlab that holds lab.keys as a regular file; the last
 * two are tried only when the program's folder is known.
 */
#include "lab/lab_folder.hpp"

#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "core/os.hpp"
#include "lab/tree_paths.hpp"

namespace ssd::lab {

namespace fs = std::filesystem;

fs::path lab_folder() {
    std::vector<fs::path> candidates{fs::path(ssd::tree::lab_dir())};
    const fs::path program = os::program_path().parent_path();
    if (!program.empty()) {
        candidates.push_back(program / "lab");
        candidates.push_back(program / ".." / "share" / "ssdlab");
    }
    std::string looked;
    for (const fs::path& c : candidates) {
        std::error_code ec;
        // A failed check counts as absent, and each miss is kept for the error message.
        if (fs::is_regular_file(c / "lab.keys", ec)) return c;
        looked += (looked.empty() ? "" : ", ") + c.string();
    }
    throw std::runtime_error("the lab's files (lab.keys) are in none of: " + looked);
}

}  // namespace ssd::lab
