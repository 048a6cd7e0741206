/*
 * Gives every personality its default answers: a lookup in its operation list, a refusal message,
 * and a default for each write-type operation that throws that refusal.
 */
#include "disk/projects/personality.hpp"

#include <algorithm>

namespace ssd {

// operations() builds a new vector on each call, and the search is a linear, exact match.
bool Personality::offers(std::string_view operation) const {
    const auto ops = operations();
    return std::find(ops.begin(), ops.end(), operation) != ops.end();
}

// For example, "reboot" on a personality named OvBoot offering {"a","b"} gives "reboot is not
// offered by OvBoot (it offers read_identify, a, b)". An empty list leaves just read_identify.
report_tool_error Personality::not_offered(std::string_view operation) const {
    std::string offered;
    for (const std::string& op : operations())
        offered += (offered.empty() ? "" : ", ") + op;
    return report_tool_error(std::string(operation) + " is not offered by " + name() +
                             " (it offers read_identify" + (offered.empty() ? "" : ", " + offered) +
                             ")");
}

void Personality::write_identify(const std::string&, const std::string&) {
    throw not_offered("write_identify");
}
void Personality::burn_firmware(CBuf, const std::string&, const BurnProgress&) {
    throw not_offered("burn_firmware");
}
void Personality::burn_opal(CBuf, const BurnProgress&) {
    throw not_offered("burn_opal");
}
void Personality::delete_file(const std::string&) {
    throw not_offered("delete_file");
}
void Personality::low_level_format(bool) {
    throw not_offered("low_level_format");
}
void Personality::run_diag(const Record&) {
    throw not_offered("run_diag");
}
void Personality::set_mst(const Record&) {
    throw not_offered("set_mst");
}

}  // namespace ssd
