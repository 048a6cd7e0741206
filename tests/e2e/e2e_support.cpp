/*
 * Runs the built ssdlab and ssdfile programs in per-test temporary folders and reads back the
 * reports they write. analyse writes the drive's scenario file, runs ssdlab's analysis, lists the
 * files under analysis, and reads the document only when there is exactly one. read_back deciphers
 * a report with the lab's vda key and turns each section's info text into a record, so
 * expect_document can compare it with an expected document.
 */
#include "tests/e2e/e2e_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "cli/report/record_text.hpp"
#include "cli/report/report_reader.hpp"
#include "core/settings.hpp"
#include "lab/tree_paths.hpp"
#include "tests/support/process.hpp"

namespace ssd::e2e {

namespace fs = std::filesystem;

namespace {
// The key file in the source tree: ssdfile gets it through SSDFIELD_KEYS, and read_back takes its
// vda key from it.
const std::string LAB_KEYS = std::string(ssd::tree::source_dir()) + "/lab/lab.keys";
}

WorkDir::WorkDir() {
    path_ = test::make_temp_dir("ssd-e2e");
}

WorkDir::~WorkDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

// The new folder is made before the old one is removed, so path_ always names a live folder;
// removal errors are ignored because the old folder may still be held.
void WorkDir::renew() {
    const fs::path old = path_;
    path_ = test::make_temp_dir("ssd-e2e");
    std::error_code ec;
    fs::remove_all(old, ec);
}

test::ProgramResult ssdlab(const std::vector<std::string>& args, const fs::path& dir,
                           const std::string& input) {
    // SSDFIELD_KEYS is passed empty, so a key file set in the caller's environment does not reach
    // ssdlab.
    return test::run_program(test::built_program("ssdlab"), args, input, dir.string(),
                             {"SSDFIELD_KEYS="});
}

test::ProgramResult ssdfile(const std::vector<std::string>& args, const fs::path& dir) {
    return test::run_program(test::built_program("ssdfile"), args, "", dir.string(),
                             {"SSDFIELD_KEYS=" + LAB_KEYS});
}

fs::path write_scenario(const fs::path& dir, const Drive& d) {
    const fs::path file = dir / "scenario.json";
    std::ofstream(file) << scenario_json(d);
    return file;
}

std::string describe(const Stack& s) {
    return std::string(s.attach) + " on " + s.os;
}

Analysed analyse(const WorkDir& dir, const Drive& d, const Stack& s) {
    const fs::path scenario = write_scenario(dir.path(), d);
    Analysed run;
    run.result = ssdlab({"--scenario-file", scenario.string(), "--os", s.os, s.device, "analysis"},
                        dir.path());
    run.reports = reports(dir.path());
    // With zero or several reports, document stays empty; callers check reports.size() themselves.
    if (run.reports.size() == 1) run.document = read_back(run.reports[0]);
    return run;
}

std::vector<fs::path> reports(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    // A missing analysis folder gives an empty list, and an iteration error ends the walk without
    // throwing because ec is passed.
    if (!fs::is_directory(dir / "analysis")) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir / "analysis", ec))
        if (e.is_regular_file()) out.push_back(e.path());
    // Sorting makes the order independent of the directory listing order.
    std::sort(out.begin(), out.end());
    return out;
}

Record read_back(const fs::path& report) {
    const Record document =
        read_report_file(report, KeySettings::load_file(LAB_KEYS).get(KeySettings::vda_key));
    Record out;
    for (const auto& [key, value] : document) {
        // Non-section entries are copied as they are; a section keeps its error and gets its info
        // text parsed according to the section's key.
        if (!is_section(value)) {
            out.set(key, value);
            continue;
        }
        const Record& s = value.as_record();
        out.set(key,
                Record{{std::string("error"), s.at(std::string("error"))},
                       {std::string("info"), section_info(std::get<std::string>(key),
                                                          s.at(std::string("info")).as_text())}});
    }
    return out;
}

void expect_document(const Record& actual, const Record& expected) {
    std::vector<std::string> actual_keys, expected_keys;
    for (const auto& [k, v] : actual)
        actual_keys.push_back(record_text(std::visit([](const auto& x) { return Value(x); }, k)));
    for (const auto& [k, v] : expected)
        expected_keys.push_back(record_text(std::visit([](const auto& x) { return Value(x); }, k)));
    // Keys are compared as whole lists, so a missing, extra or reordered entry shows up here.
    EXPECT_EQ(actual_keys, expected_keys);
    for (const auto& [k, v] : expected) {
        const Value* a = actual.find(k);
        // A key absent from actual is skipped, since the list comparison above has already
        // reported it.
        if (!a) continue;
        EXPECT_EQ(record_text(*a), record_text(v))
            << "section " << record_text(std::visit([](const auto& x) { return Value(x); }, k));
    }
}

}  // namespace ssd::e2e
