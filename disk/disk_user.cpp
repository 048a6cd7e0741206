#include "disk/disk_user.hpp"

namespace ssd {

std::unique_ptr<UserSession> DiskUser(const std::string& name) {
    auto base = std::make_unique<DiskBase>(name);
    // The vendor sessions of the two firmware families are built on this facade; until a
    // family's session is part of the build its drives are refused with a clear message.
    throw report_tool_error("no user session for bus " + base->driver.bus_type + " in this build");
}

}  // namespace ssd
