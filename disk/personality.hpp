#pragma once
// The personalities the mode factories build: one per firmware family and firmware mode.
// Every personality owns the facade it was built on.
#include <string>

#include "core/value.hpp"
#include "disk/disk_base.hpp"

namespace ssd {

class Personality {
  public:
    virtual ~Personality() = default;
    virtual DiskBase& base() = 0;
    virtual Record read_identify() { return base().read_identify(); }
};

// The virgin personalities classify the mode a drive is in. They unlock nothing and send no
// lock when destroyed.
class VirginPersonality : public Personality {
  public:
    // "user", "virgin", "boot", "loader", "diag", "mst" (SATA family only) or "Unknown".
    virtual std::string disk_type() = 0;
};

}  // namespace ssd
