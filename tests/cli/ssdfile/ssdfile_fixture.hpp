/*
 * Helpers for ssdfile tests. ReportFiles loads the lab keys into the global key settings in SetUp
 * and clears them in TearDown. In between, write enciphers a report under the vda key into a dated
 * folder, by default under the working folder with a fixed date, so ssdfile can read it back.
 * run_ssdfile_args runs ssdfile in the same process and returns its status and captured output.
 */
#pragma once
// Reports written by the report writer into a temporary folder, under the lab's keys, and
// ssdfile run in process over them.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "cli/report/report_document.hpp"
#include "cli/report/report_file.hpp"
#include "cli/ssdfile/ssdfile.hpp"
#include "core/settings.hpp"
#include "lab/tree_paths.hpp"
#include "tests/support/process.hpp"

namespace ssd::test {

struct SsdfileRun {
    int status;
    std::string out, err;
};

// Puts "ssdfile" first as argv[0], as a command line would. The c_str pointers stay valid because
// args lives until the call returns.
inline SsdfileRun run_ssdfile_args(std::vector<std::string> args) {
    args.insert(args.begin(), "ssdfile");
    std::vector<const char*> argv;
    for (const auto& a : args)
        argv.push_back(a.c_str());
    std::ostringstream out, err;
    const int status = run_ssdfile(static_cast<int>(argv.size()), argv.data(), out, err);
    return {status, out.str(), err.str()};
}

class ReportFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        work = make_temp_dir("ssd-ssdfile");
        set_key_settings(
            KeySettings::load_file(std::string(ssd::tree::source_dir()) + "/lab/lab.keys"));
    }
    void TearDown() override {
        // Clearing the settings keeps one test's keys from reaching the next test.
        set_key_settings(std::nullopt);
        std::filesystem::remove_all(work);
    }

    // Writes the report into <folder>/analysis/VDA-<date>/<serial>.vda.
    std::filesystem::path write(const Record& document, const std::filesystem::path& folder,
                                std::chrono::year_month_day date = std::chrono::year_month_day{
                                    std::chrono::year{2024}, std::chrono::month{5},
                                    std::chrono::day{1}}) {
        // The key is read from the settings at each write, so a write made after the settings
        // change uses the new key.
        const Secret k = key_settings().get(KeySettings::vda_key);
        return write_report(document, report_encipher(k), folder, date);
    }
    std::filesystem::path write(const Record& document) { return write(document, work); }

    std::filesystem::path work;
};

}  // namespace ssd::test
