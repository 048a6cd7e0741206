#pragma once
// Running the built ssdlab and ssdfile programs, each test in a working folder of its own,
// and reading back the reports they write.
#include <filesystem>
#include <string>
#include <vector>

#include "core/value.hpp"
#include "tests/e2e/e2e_drive.hpp"
#include "tests/support/run_program.hpp"

namespace ssd::e2e {

// A fresh temporary working folder, removed with its contents at the end.
class WorkDir {
  public:
    WorkDir();
    ~WorkDir();
    WorkDir(const WorkDir&) = delete;
    WorkDir& operator=(const WorkDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    // An empty folder in place of this one, under a new name: Windows (Wine too) may hold the
    // folder a program has just run in for a moment after it ends, so a folder removed and made
    // again under the same name can still be pending deletion, and a program started in it fails.
    void renew();

  private:
    std::filesystem::path path_;
};

// ssdlab with the lab's own keys (SSDFIELD_KEYS cleared), run in `dir`, `input` on its
// standard input.
test::ProgramResult ssdlab(const std::vector<std::string>& args, const std::filesystem::path& dir,
                           const std::string& input = "");
// ssdfile with the lab's key file.
test::ProgramResult ssdfile(const std::vector<std::string>& args, const std::filesystem::path& dir);

// Writes the drive's scenario file into `dir`; returns its path.
std::filesystem::path write_scenario(const std::filesystem::path& dir, const Drive& d);

// Every report under dir/analysis, sorted.
std::vector<std::filesystem::path> reports(const std::filesystem::path& dir);

// A report deciphered with the lab's key, each section's "info" read into what it stands for.
Record read_back(const std::filesystem::path& report);

// Compares two documents entry by entry, showing the differing sections as record texts.
void expect_document(const Record& actual, const Record& expected);

}  // namespace ssd::e2e
