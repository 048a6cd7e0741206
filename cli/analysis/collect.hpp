#pragma once
// The analysis collection: ten sections read from the session in a fixed order, each failure
// contained in its own section.
#include <cstdint>
#include <string>
#include <vector>

#include "cli/report/report_document.hpp"
#include "core/value.hpp"
#include "disk/projects/session.hpp"

namespace ssd {

inline constexpr const char* ANALYSIS_FORMAT_VERSION = "0.0.1";

// Runs the ten steps in order; each step's failure is contained in its own section.
ReportDocument collect_analysis(UserSession& session);

// The steps, exposed for tests of their conversions.
namespace analysis_steps {
Record info(UserSession& s);
Record smart(UserSession& s);
Record bbt(UserSession& s);
Record pec(UserSession& s);
// The record text of the "pec" record for these counts, written straight from them: the
// table of a large drive holds hundreds of thousands of counts.
std::string pec_record_text(const std::vector<std::uint16_t>& counts);
Record die(UserSession& s);
Record events(UserSession& s);
Record panic(UserSession& s);
Record ftl(UserSession& s);
// New bad blocks: those of `total` missing from `factory`, per die and plane, ascending.
Record new_bad_blocks(const Record& factory, const Record& total);
}  // namespace analysis_steps

}  // namespace ssd
