// The device side of the real-kernel check's USB test: a USB-to-ATA bridge on the guest's own
// USB stack (dummy_hcd's device controller, through GadgetFS). It prints one line per event;
// lines starting with "complaint:" are bytes the host sent that the bridge must not receive.
//
//   ssd_kernel_gadget [--gadgetfs /dev/gadget] [--controller dummy_udc]
//                     [--hold-file <path>] --model <text> --serial <text> [--firmware <text>]
//
// While <path> exists, the next IN transfer is held back (and the file removed): the host's
// time-out must end that command, and its soft reset must bring the bridge back.
#include <unistd.h>

#include <iostream>
#include <string>

#include "tests/kernel/guest/usb_gadget/canned_bridge.hpp"
#include "tests/kernel/guest/usb_gadget/gadgetfs_loop.hpp"

int main(int argc, char** argv) {
    using namespace ssd::kernel_gadget;
    GadgetConfig config{"/dev/gadget", "dummy_udc", "ep2out-bulk", "ep6in-bulk", 0x02, 0x86};
    CannedDrive drive{"", "", "LAB1"};
    std::string hold_file;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string opt = argv[i], value = argv[i + 1];
        if (opt == "--gadgetfs")
            config.gadgetfs = value;
        else if (opt == "--controller")
            config.controller = value;
        else if (opt == "--hold-file")
            hold_file = value;
        else if (opt == "--model")
            drive.model = value;
        else if (opt == "--serial")
            drive.serial = value;
        else if (opt == "--firmware")
            drive.firmware = value;
        else {
            std::cerr << "unknown option " << opt << "\n";
            return 2;
        }
    }
    // Each line is flushed: the program is stopped by a signal when the test is over.
    const auto say = [](const std::string& line) { std::cout << line << std::endl; };
    CannedBridge bridge(drive, [&](const std::string& c) { say("complaint: " + c); });
    InHold hold(
        bridge, [&] { return !hold_file.empty() && ::unlink(hold_file.c_str()) == 0; }, say);
    return run_gadget(config, hold, say);
}
