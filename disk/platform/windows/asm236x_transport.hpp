#pragma once
// The ASM236X USB-to-NVMe bridge on Windows: the shared bridge transport and controls over
// the direct SCSI pass-through control.
#include <memory>
#include <optional>
#include <string>

#include "disk/platform/asm236x_transport.hpp"
#include "disk/platform/windows/device_io.hpp"
#include "disk/platform/windows/scsi_pass_through.hpp"

namespace ssd::windows {

class WinAsm236xTransport : public Asm236xTransport {
  public:
    explicit WinAsm236xTransport(std::shared_ptr<DeviceIo> io)
        : Asm236xTransport(std::make_shared<WinScsiPassThrough>(std::move(io))) {}
};

class WinAsm236xControls : public Asm236xControls {
  public:
    explicit WinAsm236xControls(std::shared_ptr<DeviceIo> io)
        : Asm236xControls(std::make_shared<WinScsiPassThrough>(std::move(io))) {}
    // The bridge's port digits taken from the name; nullopt where the number would be -1.
    std::optional<std::string> get_uid(const std::string& name) override;
};

}  // namespace ssd::windows
