#pragma once
// A working folder for report files, and a small report document.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/bytes.hpp"
#include "core/value.hpp"
#include "tests/support/process.hpp"

namespace ssd::test {

inline constexpr std::chrono::year_month_day report_date{
    std::chrono::year{2021}, std::chrono::month{3}, std::chrono::day{9}};

// Leaves the padded text as it is, so a test can read the file's plain content.
inline void plain(Buf) {}

inline Record report_document(std::string serial) {
    return Record{{std::string("version"), "0.0.1"},
                  {std::string("serial number"), std::move(serial)},
                  {std::string("pec"),
                   Record{{std::string("error"), 0}, {std::string("info"), "{'pec': [3]}"}}}};
}

class ReportFolderTest : public ::testing::Test {
  protected:
    void SetUp() override { work = make_temp_dir("ssd-report-test"); }
    void TearDown() override { std::filesystem::remove_all(work); }

    // Every entry under the working folder, relative to it, with '/' between names.
    std::vector<std::string> tree() const {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::recursive_directory_iterator(work))
            out.push_back(std::filesystem::relative(e.path(), work).generic_string());
        std::sort(out.begin(), out.end());
        return out;
    }

    std::filesystem::path work;
};

}  // namespace ssd::test
