#pragma once
// The user-mode vendor session that the workflows hold: the interface that both firmware
// families' sessions offer.
#include <memory>
#include <string>

#include "disk/disk_base.hpp"

namespace ssd {

class UserSession {
  public:
    virtual ~UserSession() = default;
    virtual DiskBase& base() = 0;

    std::string serial_number;
    std::string model_name;
    std::string product_version;
    std::string firmware_version;
};

}  // namespace ssd
