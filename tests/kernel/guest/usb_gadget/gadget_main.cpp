// The device side of the real-kernel check's USB test: the lab's Cypress USB-to-ATA bridge,
// with the lab's drive behind it, on the guest's own USB stack (dummy_hcd's device controller,
// through GadgetFS). It prints one line per event; lines starting with "complaint:" are bytes
// the host sent that the bridge must not receive.
//
//   ssd_kernel_gadget [--gadgetfs /dev/gadget] [--controller dummy_udc]
//                     [--hold-file <path>] --scenario <file> [--drive <id>]
//
// The scenario is a lab scenario file; --drive names its drive behind a Cypress bridge
// ("drive" unless told). While <path> exists, the next IN transfer is held back (and the file
// removed): the host's time-out must end that command, and its soft reset must bring the
// bridge back.
#include <unistd.h>

#include <exception>
#include <iostream>
#include <string>

#include "lab/lab.hpp"
#include "lab/scenario_json.hpp"
#include "tests/kernel/guest/usb_gadget/cbw_check.hpp"
#include "tests/kernel/guest/usb_gadget/gadgetfs_loop.hpp"

int main(int argc, char** argv) {
    using namespace ssd::kernel_gadget;
    GadgetConfig config{"/dev/gadget", "dummy_udc", "ep2out-bulk", "ep6in-bulk", 0x02, 0x86};
    std::string hold_file, scenario, drive_id = "drive";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string opt = argv[i], value = argv[i + 1];
        if (opt == "--gadgetfs")
            config.gadgetfs = value;
        else if (opt == "--controller")
            config.controller = value;
        else if (opt == "--hold-file")
            hold_file = value;
        else if (opt == "--scenario")
            scenario = value;
        else if (opt == "--drive")
            drive_id = value;
        else {
            std::cerr << "unknown option " << opt << "\n";
            return 2;
        }
    }
    // Each line is flushed: the program is stopped by a signal when the test is over.
    const auto say = [](const std::string& line) { std::cout << line << std::endl; };
    try {
        if (scenario.empty()) throw std::runtime_error("no --scenario");
        ssd::lab::Lab lab(ssd::lab::load_scenario_file(scenario));
        // The wire logs would grow with every command for as long as the test runs.
        lab.set_logging(false);
        ssd::lab::CypressBridge* bridge = lab.drive(drive_id).cypress();
        if (!bridge)
            throw std::runtime_error("drive " + drive_id + " is not behind a Cypress bridge");
        say("scenario " + lab.scenario().name + ", drive " + drive_id);
        CbwCheck checked(*bridge, [&](const std::string& c) { say("complaint: " + c); });
        InHold hold(
            checked, [&] { return !hold_file.empty() && ::unlink(hold_file.c_str()) == 0; }, say);
        return run_gadget(config, hold, say);
    } catch (const std::exception& e) {
        say(std::string("failed: ") + e.what());
        return 1;
    }
}
