/*
 * Collects the analysis sections from the session, writes them as a report enciphered with the
 * configured key and dated today in working_dir, then prints the summary.
 */
#include "cli/analysis/analysis.hpp"

#include "cli/analysis/collect.hpp"
#include "cli/report/report_file.hpp"
#include "cli/report/summary.hpp"
#include "core/settings.hpp"

namespace ssd {

void Analysis(UserSession& session, Console& console, const std::filesystem::path& working_dir) {
    const ReportDocument doc = collect_analysis(session);
    write_report(doc.document(), report_encipher(key_settings().get(KeySettings::vda_key)),
                 working_dir, local_today());
    print_summary(console, doc);
}

}  // namespace ssd
