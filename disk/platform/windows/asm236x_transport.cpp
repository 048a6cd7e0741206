/*
 * Adds the Windows part of the ASM236X controls: the UID comes from the port number in the name.
 */
#include "disk/platform/windows/asm236x_transport.hpp"

#include "disk/platform/windows/discovery_rules.hpp"

namespace ssd::windows {

std::optional<std::string> WinAsm236xControls::get_uid(const std::string& name) {
    return get_usb_port_number(name);
}

}  // namespace ssd::windows
