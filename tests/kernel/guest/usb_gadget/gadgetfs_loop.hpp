#pragma once
// Puts a lab USB function on the guest kernel's own USB stack through GadgetFS: the function's
// ids and one vendor-specific interface with a bulk OUT and a bulk IN endpoint go to the UDC,
// control requests that reach user space go to function.control, bulk OUT transfers to
// function.bulk_out, and whatever the function has pending on its IN endpoint is written to
// the IN endpoint file, where it waits until the host reads it. The loop knows nothing of the
// protocol the function speaks.
#include <cstdint>
#include <functional>
#include <string>

#include "lab/devices/usb_function.hpp"

namespace ssd::kernel_gadget {

struct GadgetConfig {
    std::string gadgetfs = "/dev/gadget";  // where gadgetfs is mounted
    std::string controller;                // the UDC's file there ("dummy_udc")
    // The endpoint files of the UDC to use and the addresses the host sees for them.
    std::string out_file;
    std::string in_file;
    std::uint8_t out_address = 0;
    std::uint8_t in_address = 0;
};

// Runs until the gadget is unbound or ep0 fails; `log` receives one line per event worth
// showing (connection, configuration, control requests, held-back and refused transfers).
// Returns the process exit status.
int run_gadget(const GadgetConfig& config, lab::UsbFunction& function,
               const std::function<void(const std::string&)>& log);

}  // namespace ssd::kernel_gadget
