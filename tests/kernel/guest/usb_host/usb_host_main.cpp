// The host side of the real-kernel check's USB test. It runs inside the QEMU guest, linked
// against the system's libusb (the one program of the check that is not static), and reaches
// the bridge that the device program puts on the guest's own USB stack through the tool's own
// Linux platform: its device module, transport driver and Cypress transport, over libusb and
// usbfs. Each step prints one line:
//   {"device": "cypress", "op": ..., "outcome": "ok", "value": ...}
//   {"device": "cypress", "op": ..., "outcome": "exception", "message": ...}
// ("skipped" in place of "exception": a step this build cannot run).
//
//   ssd_kernel_usb_host [--wait-seconds <n>] [--hold-file <path>] [--keys <file> --work <folder>]
//
// --hold-file names the file whose existence makes the device program hold back its next IN
// transfer; the stall step creates it. --keys and --work are the analysis step's key file and
// working folder. The device program checks every byte it receives and
// names any it did not expect, so a command block that the transport gets wrong shows there.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/bytes.hpp"
#include "disk/calls/bus_table.hpp"
#include "disk/calls/errors.hpp"
#include "disk/disk_base.hpp"
#include "disk/disk_driver.hpp"
#include "disk/platform/linux/kernel.hpp"
#include "disk/platform/linux/linux_platform.hpp"
#include "tests/kernel/guest/usb_host/analysis_step.hpp"

namespace ssd::kernel_usb_host {
namespace {

using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr const char* DEVICE = "cypress";
constexpr unsigned BULK_TIMEOUT_MS = 15000;

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::string id_text(std::uint16_t vendor, std::uint16_t product) {
    char b[16];
    std::snprintf(b, sizeof b, "%04x:%04x", vendor, product);
    return b;
}

void run(const std::string& op, const std::function<json()>& body) {
    json line = {{"device", DEVICE}, {"op", op}};
    try {
        json value = body();
        line["outcome"] = "ok";
        line["value"] = std::move(value);
    } catch (const step_skipped& e) {
        line["outcome"] = "skipped";
        line["message"] = e.what();
    } catch (const std::exception& e) {
        line["outcome"] = "exception";
        line["message"] = e.what();
    }
    std::cout << line.dump() << std::endl;
}

// How a call of the tool's ended: its error kind and code, or none.
json outcome_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const report_device_error& e) {
        return {{"kind", "device"}, {"code", e.code}, {"message", e.what()}};
    } catch (const report_driver_error& e) {
        return {{"kind", "driver"}, {"code", e.code}, {"message", e.what()}};
    } catch (const std::exception& e) {
        return {{"kind", "other"}, {"message", e.what()}};
    }
    return {{"kind", "none"}};
}

// IDENTIFY DEVICE through the tool's own disk facade, transport driver and Cypress transport.
json identify(const std::string& node) {
    const auto t0 = Clock::now();
    DiskBase disk(node);
    const Record id = disk.read_identify();
    const auto text = [&](const char* key) {
        const Value* v = id.find(std::string(key));
        return v && v->is_text() ? v->as_text() : std::string();
    };
    return {{"bus", disk.driver.bus_type},
            {"model", text("model name")},
            {"serial", text("serial number")},
            {"firmware", text("product version")},
            {"seconds", seconds_since(t0)}};
}

struct Found {
    int bus = 0;
    int address = 0;
    std::string node;
};

int main(int argc, char** argv) {
    double wait_seconds = 30;
    std::string hold_file, keys_file, work_dir;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string opt = argv[i], value = argv[i + 1];
        if (opt == "--wait-seconds")
            wait_seconds = std::stod(value);
        else if (opt == "--hold-file")
            hold_file = value;
        else if (opt == "--keys")
            keys_file = value;
        else if (opt == "--work")
            work_dir = value;
        else {
            std::cerr << "unknown option " << opt << "\n";
            return 2;
        }
    }
    const auto kernel = linux_kernel::real_kernel();

    // libusb learns of devices that arrive after it starts only from udev, which the guest
    // does not run: wait in sysfs until the bridge is there before libusb's first call.
    bool present = false;
    run("wait_for_device", [&] {
        const auto t0 = Clock::now();
        for (;;) {
            for (const auto& d : kernel->list_dir("/sys/bus/usb/devices")) {
                const auto v = kernel->read_file("/sys/bus/usb/devices/" + d + "/idVendor");
                const auto p = kernel->read_file("/sys/bus/usb/devices/" + d + "/idProduct");
                if (!v || !p) continue;
                const UsbId id{static_cast<std::uint16_t>(std::stoul(*v, nullptr, 16)),
                               static_cast<std::uint16_t>(std::stoul(*p, nullptr, 16))};
                if (is_cypress_usb_id(id)) {
                    present = true;
                    return json{{"sysfs", d}, {"seconds", seconds_since(t0)}};
                }
            }
            if (seconds_since(t0) > wait_seconds)
                throw std::runtime_error("no device with a Cypress bridge's ids in sysfs after " +
                                         std::to_string(wait_seconds) + " s");
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    if (!present) return 1;

    std::optional<Found> found;
    run("enumerate", [&] {
        json all = json::array(), bridges = json::array();
        for (const auto& d : kernel->usb_devices()) {
            all.push_back(id_text(d.vendor_id, d.product_id));
            if (!is_cypress_usb_id({d.vendor_id, d.product_id})) continue;
            char node[32];
            std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", d.bus, d.address);
            bridges.push_back({{"bus", d.bus},
                               {"address", d.address},
                               {"id", id_text(d.vendor_id, d.product_id)},
                               {"node", node},
                               {"node_present", kernel->device_number(node).has_value()}});
            if (!found) found = Found{d.bus, d.address, node};
        }
        return json{{"bridges", bridges}, {"all", all}};
    });
    if (!found) return 1;

    // From here on every step goes through the tool's own Linux platform: the device module
    // names the bridge by its usbfs node, the transport driver binds the Cypress transport, and
    // that transport reaches the bridge through libusb.
    PlatformOverride use{linux_platform::make_modules(kernel)};
    run("listed", [&] {
        const auto disks = list_disks();
        const bool listed = std::find(disks.begin(), disks.end(), found->node) != disks.end();
        return json{
            {"listed", listed},
            {"bus", platform().device->query_bus_type(found->node, std::nullopt).value_or("none")}};
    });
    DeviceControls& controls = *platform().cypress_controls;
    run("get_uid", [&] {
        const auto uid = controls.get_uid(found->node);
        if (!uid) throw std::runtime_error("the identifier request failed");
        return json{{"uid", *uid}};
    });
    run("is_disk_connected", [&] {
        return json{{"connected", controls.is_disk_connected(found->node)}};
    });
    run("hard_reset", [&] { return json{{"result", controls.reset(found->node).value_or(-1)}}; });
    run("identify", [&] { return identify(found->node); });

    // The bridge holds back the IDENTIFY data: the transfer's own time-out must end the
    // command, and after both pipes are aborted and the bridge soft-reset the next command
    // must work.
    run("stall", [&] {
        if (hold_file.empty()) throw std::runtime_error("no --hold-file");
        std::ofstream(hold_file) << "hold\n";
        const auto t0 = Clock::now();
        json out = outcome_of([&] { identify(found->node); });
        out["seconds"] = seconds_since(t0);
        out["timeout_ms"] = BULK_TIMEOUT_MS;
        out["hold_taken"] = !std::ifstream(hold_file).good();
        return out;
    });
    run("identify_after_stall", [&] { return identify(found->node); });

    // The tool's whole analysis through the bridge.
    run("analysis", [&] { return analysis_over_bridge(found->node, keys_file, work_dir); });
    return 0;
}

}  // namespace
}  // namespace ssd::kernel_usb_host

int main(int argc, char** argv) {
    return ssd::kernel_usb_host::main(argc, argv);
}
