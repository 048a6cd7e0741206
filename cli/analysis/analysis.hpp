#pragma once
// The `analysis` workflow: collect the ten sections, write the encrypted report, print the
// summary. Any failure that escapes is reported by the entry as "Analysis fail".
#include <filesystem>

#include "cli/console.hpp"
#include "disk/projects/session.hpp"

namespace ssd {

// Runs the whole workflow in `working_dir` (the report goes under its "analysis" folder).
void Analysis(UserSession& session, Console& console,
              const std::filesystem::path& working_dir = std::filesystem::current_path());

}  // namespace ssd
