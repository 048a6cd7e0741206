/*
 * Chooses the firmware personality for a device name. Each factory builds a DiskBase and asks its
 * driver's traits whether the drive belongs to the NVMe family. It then hands the base to the Ov
 * class in that case, or to the Mx class otherwise. Diag and Test have no NVMe form and throw
 * instead; the base, still held by its unique_ptr, is released as the exception leaves. Exceptions
 * from the DiskBase constructor pass through unchanged.
 */
#include "disk/projects/disk_user.hpp"

#include "disk/projects/mx_msic.hpp"
#include "disk/projects/mx_user.hpp"
#include "disk/projects/ov_misc.hpp"
#include "disk/projects/ov_user.hpp"

namespace ssd {

namespace {

// Decided only by the family reported by the driver's traits, not by the bus name.
bool nvme_family(const DiskBase& base) {
    return base.driver.traits().family == DriveFamily::Nvme;
}

}  // namespace

std::unique_ptr<VirginPersonality> DiskVirgin(const std::string& name) {
    auto base = std::make_unique<DiskBase>(name);
    if (nvme_family(*base)) return std::make_unique<OvVirgin>(std::move(base));
    return std::make_unique<MxVirgin>(std::move(base));
}

std::unique_ptr<Personality> DiskBoot(const std::string& name) {
    auto base = std::make_unique<DiskBase>(name);
    if (nvme_family(*base)) return std::make_unique<OvBoot>(std::move(base));
    return std::make_unique<MxBoot>(std::move(base));
}

std::unique_ptr<Personality> DiskDiag(const std::string& name) {
    auto base = std::make_unique<DiskBase>(name);
    // The check comes after the base is built, so opening the device happens even when this mode
    // is refused.
    if (nvme_family(*base)) throw report_tool_error("unsupported firmware type");
    return std::make_unique<MxDiag>(std::move(base));
}

std::unique_ptr<Personality> DiskTest(const std::string& name) {
    auto base = std::make_unique<DiskBase>(name);
    if (nvme_family(*base)) throw report_tool_error("unsupported firmware type");
    return std::make_unique<MxTest>(std::move(base));
}

std::unique_ptr<UserSession> DiskUser(const std::string& name) {
    auto base = std::make_unique<DiskBase>(name);
    if (nvme_family(*base)) return std::make_unique<OvUser>(std::move(base));
    return std::make_unique<MxUser>(std::move(base));
}

std::unique_ptr<Personality> DiskLoader(const std::string& name) {
    auto base = std::make_unique<DiskBase>(name);
    if (nvme_family(*base)) return std::make_unique<OvLoader>(std::move(base));
    return std::make_unique<MxLoader>(std::move(base));
}

}  // namespace ssd
