// The guest program of the real-kernel check. It runs inside a QEMU guest on Debian's kernel,
// statically linked, and drives the emulated disks through the product's own Linux platform
// modules and command sets. Each operation prints one JSON line:
//   {"device": ..., "op": ..., "outcome": "ok", "value": ...}
//   {"device": ..., "op": ..., "outcome": "report_device_error", "code": -2, "message": ...}
// The host-side checker compares these lines with nvme-cli's, smartctl's and hdparm's view of
// the same disks.
//
//   ssd_kernel_guest [--nvme <device>]... [--ata <device>]... [--disk <device>]...
//                    [--missing <device>]...
#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/bytes.hpp"
#include "core/settings.hpp"
#include "core/value.hpp"
#include "disk/calls/disk_cmd.hpp"
#include "disk/calls/errors.hpp"
#include "disk/disk_base.hpp"
#include "disk/disk_driver.hpp"
#include "disk/platform/ata_sense.hpp"
#include "disk/platform/linux/kernel.hpp"
#include "disk/platform/linux/linux_platform.hpp"
#include "disk/standard/ata_base.hpp"
#include "disk/standard/nvme_base.hpp"
#include "tests/kernel/guest/smart_fields.hpp"

namespace ssd::kernel_guest {
namespace {

using json = nlohmann::ordered_json;

json to_json(const Value& v) {
    if (v.is_int()) {
        const auto i = v.as_int().to_i64();
        return i ? json(*i) : json(v.as_int().to_string());
    }
    if (v.is_text()) return v.as_text();
    if (v.is_bytes()) {
        std::string hex;
        for (auto b : v.as_bytes().bytes) {
            char h[3];
            std::snprintf(h, sizeof h, "%02x", b);
            hex += h;
        }
        return hex;
    }
    if (v.is_list()) {
        json out = json::array();
        for (const auto& e : v.as_list())
            out.push_back(to_json(e));
        return out;
    }
    json out = json::object();
    for (const auto& [key, value] : v.as_record()) {
        const std::string k = std::holds_alternative<std::string>(key)
                                  ? std::get<std::string>(key)
                                  : std::get<Integer>(key).to_string();
        out[k] = to_json(value);
    }
    return out;
}

// Runs one operation and prints its line; every outcome, an error kind included, is a result.
void run(const std::string& device, const std::string& op, const std::function<json()>& body) {
    json line = {{"device", device}, {"op", op}};
    const auto coded = [&](const char* kind, const report_coded_error& e) {
        line["outcome"] = kind;
        line["code"] = e.code;
        line["message"] = e.what();
    };
    try {
        json value = body();
        line["outcome"] = "ok";
        line["value"] = std::move(value);
    } catch (const report_device_error& e) {
        coded("report_device_error", e);
    } catch (const report_driver_error& e) {
        coded("report_driver_error", e);
    } catch (const report_encrypter_error& e) {
        coded("report_encrypter_error", e);
    } catch (const report_io_error& e) {
        coded("report_io_error", e);
    } catch (const report_tool_error& e) {
        line["outcome"] = "report_tool_error";
        line["message"] = e.what();
    } catch (const std::exception& e) {
        line["outcome"] = "exception";
        line["message"] = e.what();
    }
    std::cout << line.dump() << std::endl;
}

void check_nvme(const std::string& name) {
    std::unique_ptr<DiskBase> disk;
    run(name, "open", [&] {
        disk = std::make_unique<DiskBase>(name);
        const bool nvme_set = dynamic_cast<NvmeBase*>(disk->disk.get()) != nullptr;
        return json{{"bus_type", disk->driver.bus_type},
                    {"command_set", nvme_set ? "NvmeBase" : "other"}};
    });
    if (!disk) return;
    run(name, "read_identify", [&] { return to_json(Value(disk->read_identify())); });
    run(name, "read_namespace_identify", [&] { return json(disk->read_namespace_identify()); });
    run(name, "read_smart", [&] { return smart_fields(disk->read_smart()); });
    run(name, "get_port_name", [&] {
        const auto port = disk->get_port_name();
        return port ? json(*port) : json(nullptr);
    });
    // The emulated controller knows none of these commands; each must come back as the drive's
    // refusal, through the same path a real drive's refusal takes.
    run(name, "read_vendor", [&] {
        Bytes data(4096);
        disk->read_vendor(disk_cmd::NVME_VU_BUILD_INFO, 0, 0, data);
        return json(nullptr);
    });
    run(name, "write_vendor", [&] {
        Bytes data(4096, 0x5A);
        disk->write_vendor(disk_cmd::NVME_VU_TEST_CONFIG, 0, 0, data);
        return json(nullptr);
    });
    run(name, "ctrl_vendor", [&] {
        disk->ctrl_vendor(disk_cmd::NVME_VU_TEST_CONTROL, 0, 0);
        return json(nullptr);
    });
    run(name, "download_microcode", [&] {
        Bytes image(4097, 0xA5);
        disk->download_microcode(image);
        return json(nullptr);
    });
}

json hex(CBuf bytes) {
    std::string out;
    for (auto b : bytes) {
        char h[3];
        std::snprintf(h, sizeof h, "%02x", b);
        out += h;
    }
    return out;
}

json optional_byte(const std::optional<std::uint8_t>& b) {
    return b ? json(*b) : json(nullptr);
}

const char* layout_name(SenseLayout layout) {
    switch (layout) {
        case SenseLayout::descriptor:
            return "descriptor";
        case SenseLayout::fixed_sat:
            return "fixed_sat";
        case SenseLayout::fixed_libata_old:
            return "fixed_libata_old";
        case SenseLayout::none:
            break;
    }
    return "none";
}

// What read_sense() and sat_result() make of a sense buffer.
json sense_json(CBuf sense) {
    const SenseReading r = read_sense(sense);
    json out = {
        {"layout", layout_name(r.layout)}, {"key", r.key}, {"asc", r.asc}, {"ascq", r.ascq}};
    if (r.registers) {
        const SenseRegisters& g = *r.registers;
        json lba = json::array();
        for (const auto& b : g.lba)
            lba.push_back(optional_byte(b));
        out["registers"] = {{"error", g.error},
                            {"status", g.status},
                            {"device", optional_byte(g.device)},
                            {"count", g.count ? json(*g.count) : json(nullptr)},
                            {"lba", lba}};
    }
    out["sat_result"] = sat_result(r);
    return out;
}

// The 48-bit LBA the raw vendor command carries; a refusing drive leaves it in its registers.
constexpr std::uint64_t RAW_VENDOR_LBA = 0x123456;

// One non-data 48-bit command sent as a hand-built ATA PASS-THROUGH (16) with CK_COND over
// SG_IO, the descriptor-sense bit of the device left as the kernel has it (clear): the sense
// bytes as they arrive, and their reading.
json raw_sense(const std::string& name, std::uint8_t command, std::uint8_t feature,
               std::uint64_t lba) {
    const int fd = ::open(name.c_str(), O_RDWR | O_NONBLOCK);
    if (fd < 0) throw report_driver_error(errno);
    std::uint8_t cdb[16] = {0x85,
                            0x06 | 0x01,  // non-data, EXTEND
                            0x20,         // CK_COND
                            0,
                            feature,
                            0,
                            0,
                            static_cast<std::uint8_t>(lba >> 24),
                            static_cast<std::uint8_t>(lba),
                            static_cast<std::uint8_t>(lba >> 32),
                            static_cast<std::uint8_t>(lba >> 8),
                            static_cast<std::uint8_t>(lba >> 40),
                            static_cast<std::uint8_t>(lba >> 16),
                            0xE0,
                            command,
                            0};
    Bytes sense(32, 0);
    sg_io_hdr h{};
    h.interface_id = 'S';
    h.dxfer_direction = SG_DXFER_NONE;
    h.cmd_len = sizeof cdb;
    h.cmdp = cdb;
    h.mx_sb_len = static_cast<unsigned char>(sense.size());
    h.sbp = sense.data();
    h.timeout = 20000;
    const int r = ::ioctl(fd, SG_IO, &h);
    const int err = errno;
    ::close(fd);
    if (r < 0) throw report_driver_error(err);
    sense.resize(h.sb_len_wr);
    return {{"scsi_status", h.status},
            {"host_status", h.host_status},
            {"driver_status", h.driver_status},
            {"sense", hex(sense)},
            {"reading", sense_json(sense)}};
}

void check_ata(const std::string& name) {
    std::unique_ptr<DiskBase> disk;
    run(name, "open", [&] {
        disk = std::make_unique<DiskBase>(name);
        const bool ata_set = dynamic_cast<AtaBase*>(disk->disk.get()) != nullptr;
        return json{{"bus_type", disk->driver.bus_type},
                    {"command_set", ata_set ? "AtaBase" : "other"}};
    });
    if (!disk) return;
    run(name, "read_identify", [&] { return to_json(Value(disk->read_identify())); });
    run(name, "read_smart", [&] { return ata_smart_fields(disk->read_smart()); });
    // The emulated drive knows none of the vendor, firmware and security commands; each must
    // come back as the refusal the sense data reports.
    run(name, "read_vendor", [&] {
        Bytes data(4096);
        disk->read_vendor(disk_cmd::ATA_VU_BUILD_INFO, 0, 0, data);
        return json(nullptr);
    });
    run(name, "write_vendor", [&] {
        Bytes data(4096, 0x5A);
        disk->write_vendor(disk_cmd::ATA_VU_TEST_CONFIG, 0, 0, data);
        return json(nullptr);
    });
    // The task file starts out filled with EEh: what the sense does not hold keeps that value.
    ATA_TASKFILE tf{0xEEEE, 0xEEEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    run(name, "ctrl_vendor", [&] {
        disk->ctrl_vendor(disk_cmd::ATA_VU_TEST_CONTROL, 0, RAW_VENDOR_LBA, &tf);
        return json(nullptr);
    });
    run(name, "ctrl_vendor_taskfile", [&] {
        return json{{"feature", tf.feature}, {"scnt", tf.scnt},       {"command", tf.command},
                    {"device", tf.device},   {"lbal", tf.lbal},       {"lbam", tf.lbam},
                    {"lbah", tf.lbah},       {"prelbal", tf.prelbal}, {"prelbam", tf.prelbam},
                    {"prelbah", tf.prelbah}};
    });
    run(name, "download_microcode", [&] {
        Bytes image(4097, 0xA5);
        disk->download_microcode(image);
        return json(nullptr);
    });
    run(name, "secure_erase", [&] { return json(disk->secure_erase()); });
    run(name, "set_features", [&] {
        disk->set_features(3);
        return json(nullptr);
    });
    // The same two by hand: a vendor command the drive refuses, and SET FEATURES 03h (set
    // transfer mode), which set_features(3) sends.
    run(name, "raw_vendor_sense",
        [&] { return raw_sense(name, disk_cmd::ATA_VENDOR_COMMAND, 0, RAW_VENDOR_LBA); });
    run(name, "raw_set_features_sense",
        [&] { return raw_sense(name, disk_cmd::ATA_SET_FEATURES, 3, 0); });
}

void check_bus(const std::string& name) {
    DeviceModule& module = *platform().device;
    run(name, "query_bus_type", [&] {
        const auto bus = module.query_bus_type(name, std::nullopt);
        return bus ? json(*bus) : json(nullptr);
    });
    run(name, "query_bus_type_with_handle", [&] {
        const Handle h = module.open_device(name);
        if (h < 0) throw report_driver_error(-h);
        const auto bus = module.query_bus_type(name, h);
        module.close_device(h);
        return bus ? json(*bus) : json(nullptr);
    });
}

void check_missing(const std::string& name) {
    run(name, "open", [&] {
        DiskBase disk(name);
        return json{{"bus_type", disk.driver.bus_type}};
    });
}

int main(int argc, char** argv) {
    std::vector<std::string> nvme, ata, disks, missing;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string opt = argv[i];
        if (opt == "--nvme")
            nvme.push_back(argv[i + 1]);
        else if (opt == "--ata")
            ata.push_back(argv[i + 1]);
        else if (opt == "--disk")
            disks.push_back(argv[i + 1]);
        else if (opt == "--missing")
            missing.push_back(argv[i + 1]);
        else {
            std::cerr << "unknown option " << opt << "\n";
            return 2;
        }
    }
    install_platform(linux_platform::make_modules(linux_kernel::real_kernel()));
    // secure_erase sets this temporary password first; the emulated drives refuse it.
    set_key_settings(KeySettings::parse("erase_password = " + std::string(64, '5'), "guest"));

    for (const auto& n : nvme)
        check_bus(n);
    for (const auto& n : disks)
        check_bus(n);
    run("", "list_disks", [] { return json(list_disks()); });
    run("", "get_disk_drive_number", [] { return json(get_disk_drive_number()); });
    for (const auto& n : nvme)
        check_nvme(n);
    for (const auto& n : ata)
        check_ata(n);
    for (const auto& n : missing)
        check_missing(n);
    return 0;
}

}  // namespace
}  // namespace ssd::kernel_guest

int main(int argc, char** argv) {
    return ssd::kernel_guest::main(argc, argv);
}
