#pragma once
// The analysis collection: ten sections read from the session in a fixed order, each failure
// contained in its own section.
#include <optional>
#include <string>
#include <vector>

#include "core/value.hpp"
#include "disk/session.hpp"

namespace ssd {

inline constexpr const char* ANALYSIS_FORMAT_VERSION = "0.0.1";

struct SectionResult {
    std::string name;
    int error = 0;  // 0 read (or recognised as not offered), -1 failed
    // The section's record when the step succeeded; nullopt when `message` stands instead.
    std::optional<Record> record;
    std::string message;
};

struct AnalysisDocument {
    std::string version = ANALYSIS_FORMAT_VERSION;
    std::string serial_number;
    std::vector<SectionResult> sections;  // in the chain's order

    const SectionResult* section(const std::string& name) const;
};

AnalysisDocument collect_analysis(UserSession& session);

// The steps, exposed for tests of their conversions.
namespace analysis_steps {
Record info(UserSession& s);
Record smart(UserSession& s);
Record bbt(UserSession& s);
Record pec(UserSession& s);
Record die(UserSession& s);
Record events(UserSession& s);
Record panic(UserSession& s);
Record ftl(UserSession& s);
// New bad blocks: those of `total` missing from `factory`, per die and plane, ascending.
Record new_bad_blocks(const Record& factory, const Record& total);
}  // namespace analysis_steps

}  // namespace ssd
