#pragma once
// Firmware mode selection: the factories that build a personality for a device name. Each
// builds a new facade for the name and returns the personality for the facade's bus type,
// which owns the facade. A failure to build the facade reaches the caller unchanged; a
// personality that cannot be built releases the facade with its failure.
#include <memory>
#include <string>

#include "disk/projects/personality.hpp"
#include "disk/projects/session.hpp"

namespace ssd {

// OvVirgin on NVME and ASM236X, MxVirgin on every other bus.
std::unique_ptr<VirginPersonality> DiskVirgin(const std::string& name);
// OvBoot / MxBoot.
std::unique_ptr<Personality> DiskBoot(const std::string& name);
// MxDiag; the NVMe buses fail with "unsupported firmware type".
std::unique_ptr<Personality> DiskDiag(const std::string& name);
// MxTest; the NVMe buses fail with "unsupported firmware type".
std::unique_ptr<Personality> DiskTest(const std::string& name);
// The user-mode session: OvUser on NVME and ASM236X, MxUser on every other bus.
std::unique_ptr<UserSession> DiskUser(const std::string& name);
// OvLoader / MxLoader.
std::unique_ptr<Personality> DiskLoader(const std::string& name);

}  // namespace ssd
