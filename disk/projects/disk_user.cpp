#include "disk/projects/disk_user.hpp"

#include "disk/projects/mx_msic.hpp"
#include "disk/projects/mx_user.hpp"
#include "disk/projects/ov_misc.hpp"
#include "disk/projects/ov_user.hpp"

namespace ssd {

namespace {

bool nvme_family(const DiskBase& base) {
    return base.driver.traits().family == DriveFamily::Nvme;
}

// A personality of this table that is not part of the build yet.
[[noreturn]] void not_built(const char* personality, const DiskBase& base) {
    throw report_tool_error(std::string(personality) + " personality for bus " +
                            base.driver.bus_type + " is not part of this build");
}

}  // namespace

std::unique_ptr<VirginPersonality> DiskVirgin(const std::string& name) {
    auto base = std::make_unique<DiskBase>(name);
    if (nvme_family(*base)) return std::make_unique<OvVirgin>(std::move(base));
    return std::make_unique<MxVirgin>(std::move(base));
}

std::unique_ptr<Personality> DiskBoot(const std::string& name) {
    auto base = std::make_unique<DiskBase>(name);
    not_built(nvme_family(*base) ? "OvBoot" : "MxBoot", *base);
}

std::unique_ptr<Personality> DiskDiag(const std::string& name) {
    auto base = std::make_unique<DiskBase>(name);
    if (nvme_family(*base)) throw report_tool_error("unsupported firmware type");
    not_built("MxDiag", *base);
}

std::unique_ptr<Personality> DiskTest(const std::string& name) {
    auto base = std::make_unique<DiskBase>(name);
    if (nvme_family(*base)) throw report_tool_error("unsupported firmware type");
    not_built("MxTest", *base);
}

std::unique_ptr<UserSession> DiskUser(const std::string& name) {
    auto base = std::make_unique<DiskBase>(name);
    if (nvme_family(*base)) return std::make_unique<OvUser>(std::move(base));
    return std::make_unique<MxUser>(std::move(base));
}

std::unique_ptr<Personality> DiskLoader(const std::string& name) {
    auto base = std::make_unique<DiskBase>(name);
    not_built(nvme_family(*base) ? "OvLoader" : "MxLoader", *base);
}

}  // namespace ssd
