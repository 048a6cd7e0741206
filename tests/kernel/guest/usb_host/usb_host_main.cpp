// The host side of the real-kernel check's USB test. It runs inside the QEMU guest, linked
// against the system's libusb (the one program of the check that is not static), and reaches
// the bridge that the device program puts on the guest's own USB stack through the product's
// real kernel boundary (libusb over usbfs). Each step prints one line:
//   {"device": "cypress", "op": ..., "outcome": "ok", "value": ...}
//   {"device": "cypress", "op": ..., "outcome": "exception", "message": ...}
// ("skipped" in place of "exception": a step this build cannot run).
//
//   ssd_kernel_usb_host [--wait-seconds <n>] [--hold-file <path>]
//
// --hold-file names the file whose existence makes the device program hold back its next IN
// transfer; the stall step creates it. SSD_USB_LAB_CORRUPT="<index>:<hex value>" in the
// environment (on the guest, a kernel parameter: run.sh passes SSD_KERNEL_LAB_APPEND on) sends
// the first IDENTIFY's CBW with that byte changed, to see the device program name it.
#include <libusb.h>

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
#include "disk/platform/linux/kernel.hpp"
#include "tests/kernel/guest/usb_host/analysis_step.hpp"

namespace ssd::kernel_usb_host {
namespace {

using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using linux_kernel::UsbDevice;

constexpr const char* DEVICE = "cypress";
constexpr std::uint8_t BULK_OUT = 0x02;
constexpr std::uint8_t BULK_IN = 0x86;
constexpr unsigned BULK_TIMEOUT_MS = 15000;
constexpr unsigned CONTROL_TIMEOUT_MS = 1000;

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::string hex(CBuf bytes) {
    std::string out;
    for (auto b : bytes) {
        char h[3];
        std::snprintf(h, sizeof h, "%02x", b);
        out += h;
    }
    return out;
}

std::string id_text(std::uint16_t vendor, std::uint16_t product) {
    char b[16];
    std::snprintf(b, sizeof b, "%04x:%04x", vendor, product);
    return b;
}

std::string usb_error(int r) {
    return std::string(libusb_error_name(r)) + " (" + std::to_string(r) + ")";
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

// An ATA string of the identify page: two characters a word, the first in the high byte.
std::string ata_string(CBuf page, std::size_t word, std::size_t words) {
    std::string s;
    for (std::size_t i = 0; i < 2 * words; ++i)
        s += static_cast<char>(page[2 * word + (i ^ 1)]);
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
    return s;
}

// The bridge's exchanges, written here from the bridge's documented traffic so that the device
// program's view is checked against an encoding that is not the product's own.
class Bridge {
  public:
    explicit Bridge(UsbDevice& dev) : dev_(dev) {}

    struct Failure : std::runtime_error {
        Failure(const std::string& phase, int code, double seconds)
            : std::runtime_error(phase + ": " + usb_error(code) + " after " +
                                 std::to_string(seconds) + " s"),
              phase(phase),
              code(code),
              seconds(seconds) {}
        std::string phase;
        int code;
        double seconds;
    };

    // One bulk transfer of the whole buffer; a failure (a time-out included) aborts both
    // pipes and soft-resets the bridge, as the transport does, then throws.
    std::size_t bulk(const std::string& phase, std::uint8_t endpoint, Buf data) {
        const auto t0 = Clock::now();
        const int r = dev_.bulk_transfer(endpoint, data, BULK_TIMEOUT_MS);
        if (r >= 0) return static_cast<std::size_t>(r);
        const double s = seconds_since(t0);
        recovery_ = json{{"clear_halt_out", dev_.clear_halt(BULK_OUT)},
                         {"clear_halt_in", dev_.clear_halt(BULK_IN)},
                         {"soft_reset", vendor_request(1, {})}};
        throw Failure(phase, r, s);
    }

    int vendor_request(std::uint16_t value, Buf data) {
        return dev_.control_transfer(0xC0, 0xAA, value, 0, data, CONTROL_TIMEOUT_MS);
    }

    // Sends the CBW of `block` and returns the CSW's status byte after the data phase. The
    // register read's wrapper announces no data although 12 bytes follow (`announced` false).
    std::uint8_t exchange(const std::string& what, const std::uint8_t (&block)[16], Buf data_in,
                          bool announced = true) {
        Bytes cbw(31, 0);
        put_le<std::uint32_t>(cbw, 0, 0x43425355);
        put_le<std::uint32_t>(cbw, 4, 0xFFFFFFFF);
        if (announced && !data_in.empty()) {
            put_le<std::uint32_t>(cbw, 8, static_cast<std::uint32_t>(data_in.size()));
            cbw[12] = 0x80;
        }
        cbw[14] = 16;
        std::copy(std::begin(block), std::end(block), cbw.begin() + 15);
        if (corrupt_) {
            cbw[corrupt_->first] = corrupt_->second;
            corrupt_.reset();
        }
        bulk(what + " CBW", BULK_OUT, cbw);
        if (!data_in.empty()) {
            const std::size_t got = bulk(what + " data", BULK_IN, data_in);
            if (got != data_in.size())
                throw std::runtime_error(what + " data: " + std::to_string(got) + " of " +
                                         std::to_string(data_in.size()) + " bytes");
        }
        Bytes csw(13, 0);
        const std::size_t got = bulk(what + " CSW", BULK_IN, csw);
        if (got != csw.size() || get_le<std::uint32_t>(csw, 0) != 0x53425355 ||
            get_le<std::uint32_t>(csw, 4) != 0xFFFFFFFF)
            throw std::runtime_error(what + " CSW: " + hex(CBuf(csw).first(got)));
        return csw[12];
    }

    // IDENTIFY DEVICE, then the register read.
    json identify() {
        const auto t0 = Clock::now();
        const std::uint8_t block[16] = {0x24, 0x24, 0x38, 0xFE, 0,    0, 0, 0x01,
                                        0,    0,    0,    0,    0xEC, 0, 0, 0};
        Bytes page(512, 0);
        const std::uint8_t status = exchange("IDENTIFY", block, page);
        if (status != 0) throw std::runtime_error("IDENTIFY: CSW status " + std::to_string(status));
        const std::uint8_t regs_block[16] = {0x24, 0x25, 0xFF, 0x39};
        Bytes regs(12, 0);
        const std::uint8_t regs_status = exchange("register read", regs_block, regs, false);
        if (regs_status != 0)
            throw std::runtime_error("register read: CSW status " + std::to_string(regs_status));
        std::uint8_t sum = 0;
        for (auto b : page)
            sum = static_cast<std::uint8_t>(sum + b);
        return {{"model", ata_string(page, 27, 20)},
                {"serial", ata_string(page, 10, 10)},
                {"firmware", ata_string(page, 23, 4)},
                {"checksum_ok", page[510] == 0xA5 && sum == 0},
                {"registers", hex(regs)},
                {"status", regs[11]},
                {"seconds", seconds_since(t0)}};
    }

    // The next CBW goes out with one byte changed (SSD_USB_LAB_CORRUPT="<index>:<value>").
    void corrupt_next(std::size_t index, std::uint8_t value) {
        if (index < 31) corrupt_ = {index, value};
    }
    const json& recovery() const { return recovery_; }

  private:
    UsbDevice& dev_;
    json recovery_;
    std::optional<std::pair<std::size_t, std::uint8_t>> corrupt_;
};

struct Found {
    int bus = 0;
    int address = 0;
    std::string node;
};

int main(int argc, char** argv) {
    double wait_seconds = 30;
    std::string hold_file;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string opt = argv[i], value = argv[i + 1];
        if (opt == "--wait-seconds")
            wait_seconds = std::stod(value);
        else if (opt == "--hold-file")
            hold_file = value;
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

    std::unique_ptr<UsbDevice> dev;
    run("open", [&] {
        dev = kernel->usb_open(found->bus, found->address);
        if (!dev) throw std::runtime_error("usb_open gave no device");
        // No class driver binds to the bridge's vendor-specific interface; the product still
        // asks, as it does for a bridge that usb-storage holds.
        const int detach = dev->detach_kernel_driver(0);
        const int claim = dev->claim_interface(0);
        if (claim != 0) throw std::runtime_error("claim_interface: " + usb_error(claim));
        return json{{"detach_kernel_driver", detach}, {"claim_interface", claim}};
    });
    if (!dev) return 1;
    Bridge bridge(*dev);

    run("get_uid", [&] {
        Bytes b(2, 0);
        const int r = bridge.vendor_request(2, b);
        if (r < 0) throw std::runtime_error(usb_error(r));
        return json{{"moved", r}, {"bytes", hex(b)}};
    });
    run("is_disk_connected", [&] {
        Bytes b(2, 0);
        const int r = bridge.vendor_request(8, b);
        if (r < 0) throw std::runtime_error(usb_error(r));
        return json{{"moved", r}, {"connected", b[1] == 1}};
    });
    run("hard_reset", [&] {
        json steps = json::array();
        for (std::uint8_t v : {1, 0}) {
            Bytes b = {v};
            const int r = dev->control_transfer(0x40, 0xA0, 0xE600, 0, b, CONTROL_TIMEOUT_MS);
            if (r < 0) throw std::runtime_error("byte " + std::to_string(v) + ": " + usb_error(r));
            steps.push_back(r);
        }
        return steps;
    });
    if (const char* c = std::getenv("SSD_USB_LAB_CORRUPT")) {
        unsigned index = 0, value = 0;
        if (std::sscanf(c, "%u:%x", &index, &value) == 2)
            bridge.corrupt_next(index, static_cast<std::uint8_t>(value));
    }
    run("identify", [&] { return bridge.identify(); });

    // The bridge holds back the IDENTIFY data: the transfer's own time-out must end it, and
    // after both pipes are aborted and the bridge soft-reset the next command must work.
    run("stall", [&] {
        if (hold_file.empty()) throw std::runtime_error("no --hold-file");
        std::ofstream(hold_file) << "hold\n";
        try {
            bridge.identify();
        } catch (const Bridge::Failure& f) {
            return json{{"phase", f.phase},
                        {"error", libusb_error_name(f.code)},
                        {"timeout_ms", BULK_TIMEOUT_MS},
                        {"seconds", f.seconds},
                        {"recovery", bridge.recovery()},
                        {"hold_taken", !std::ifstream(hold_file).good()}};
        }
        throw std::runtime_error("the held-back IDENTIFY completed");
    });
    run("identify_after_stall", [&] { return bridge.identify(); });

    run("close", [&] {
        const int release = dev->release_interface(0);
        const int attach = dev->attach_kernel_driver(0);
        dev.reset();
        return json{{"release_interface", release}, {"attach_kernel_driver", attach}};
    });

    // The tool itself, through its own transport, with the bridge released.
    run("analysis", [&] { return analysis_over_bridge(found->node); });
    return 0;
}

}  // namespace
}  // namespace ssd::kernel_usb_host

int main(int argc, char** argv) {
    return ssd::kernel_usb_host::main(argc, argv);
}
