#pragma once
// The console summary printed after the report is written: wear, grown bad blocks and
// whether the drive holds a panic.
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/console.hpp"
#include "cli/report/report_document.hpp"

namespace ssd {

// No summary can be given: the "smart" step failed, or its record lacks a value the summary
// needs. Thrown before anything is printed; the analysis then ends as failed.
class summary_error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The five summary lines. `smart` and `panic` are the records of the two sections, nullptr
// when the step failed.
std::vector<std::string> summary_lines(const Record* smart, const Record* panic);

// Prints the summary of `document` on the console.
void print_summary(Console& console, const ReportDocument& document);

}  // namespace ssd
