#include "tests/kernel/host/lab_results.hpp"

#include <cerrno>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

namespace ssd::kernel_lab {

namespace {

// Ordered, so that the order of the keys in the product's records can be checked too.
using json = nlohmann::ordered_json;

const std::string kMissing = "<missing>";

std::string show(const json& v) {
    return v.is_discarded() ? kMissing : v.dump();
}

std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n\v\f");
    if (b == std::string::npos) return "";
    const auto e = s.find_last_not_of(" \t\r\n\v\f");
    return s.substr(b, e - b + 1);
}

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::string cur;
    std::istringstream in(s);
    while (std::getline(in, cur, sep))
        out.push_back(cur);
    return out;
}

// "nvme\tnvme0\tserial=...\tmodel=..." lines of the sysfs section.
struct SysfsEntry {
    std::string kind, name;
    std::map<std::string, std::string> attrs;
};

std::vector<SysfsEntry> sysfs_entries(const LabRun& run) {
    std::vector<SysfsEntry> out;
    auto it = run.sections.find("sysfs");
    if (it == run.sections.end()) return out;
    for (const auto& line : it->second.lines) {
        const auto parts = split(line, '\t');
        if (parts.size() < 2) continue;
        SysfsEntry e{parts[0], parts[1], {}};
        for (std::size_t i = 2; i < parts.size(); ++i) {
            const auto eq = parts[i].find('=');
            if (eq != std::string::npos) e.attrs[parts[i].substr(0, eq)] = parts[i].substr(eq + 1);
        }
        out.push_back(std::move(e));
    }
    return out;
}

json section_json(const LabRun& run, const std::string& name) {
    auto it = run.sections.find(name);
    if (it == run.sections.end()) return json(json::value_t::discarded);
    std::string text;
    for (const auto& l : it->second.lines)
        text += l + "\n";
    return json::parse(text, nullptr, false);
}

class Checker {
  public:
    explicit Checker(const LabRun& run) {
        auto it = run.sections.find("guest");
        if (it == run.sections.end()) return;
        for (const auto& line : it->second.lines) {
            if (line.empty() || line[0] != '{') {
                stray_.push_back(line);
                continue;
            }
            json j = json::parse(line, nullptr, false);
            if (j.is_discarded() || !j.contains("device") || !j.contains("op")) {
                stray_.push_back(line);
                continue;
            }
            results_[{j["device"].get<std::string>(), j["op"].get<std::string>()}] = j;
        }
    }

    void pass(const std::string& dev, const std::string& op, const std::string& field,
              const std::string& detail) {
        checks.push_back({dev, op, field, true, detail});
    }
    void fail(const std::string& dev, const std::string& op, const std::string& field,
              const std::string& detail) {
        checks.push_back({dev, op, field, false, detail});
    }
    void expect(bool ok, const std::string& dev, const std::string& op, const std::string& field,
                const std::string& detail) {
        ok ? pass(dev, op, field, detail) : fail(dev, op, field, detail);
    }

    // The guest's line for (device, op), or nullptr after recording why it is unusable.
    const json* result(const std::string& dev, const std::string& op) {
        auto it = results_.find({dev, op});
        if (it == results_.end()) {
            fail(dev, op, "", "the guest printed no result for it");
            return nullptr;
        }
        return &it->second;
    }

    // The value of a successful operation, or nullptr after recording the outcome seen.
    const json* ok_value(const std::string& dev, const std::string& op) {
        const json* r = result(dev, op);
        if (!r) return nullptr;
        if (r->value("outcome", "") != "ok") {
            fail(dev, op, "outcome", "expected success, got " + outcome_text(*r));
            return nullptr;
        }
        pass(dev, op, "outcome", "ok");
        return &(*r)["value"];
    }

    void expect_value(const std::string& dev, const std::string& op, const std::string& field,
                      const json& actual, const json& expected, const std::string& source) {
        const bool ok = !actual.is_discarded() && actual == expected;
        expect(ok, dev, op, field,
               ok ? show(actual)
                  : "product gave " + show(actual) + ", expected " + show(expected) + " (" +
                        source + ")");
    }

    void expect_kind(const std::string& dev, const std::string& op, const std::string& kind) {
        const json* r = result(dev, op);
        if (!r) return;
        const bool ok = r->value("outcome", "") == kind;
        expect(ok, dev, op, "outcome",
               ok ? outcome_text(*r) : "expected " + kind + ", got " + outcome_text(*r));
    }

    void expect_outcome(const std::string& dev, const std::string& op, const std::string& kind,
                        long long code) {
        const json* r = result(dev, op);
        if (!r) return;
        const bool ok = r->value("outcome", "") == kind && r->contains("code") &&
                        (*r)["code"].is_number_integer() && (*r)["code"].get<long long>() == code;
        expect(ok, dev, op, "outcome",
               ok ? outcome_text(*r)
                  : "expected " + kind + " code " + std::to_string(code) + ", got " +
                        outcome_text(*r));
    }

    static std::string outcome_text(const json& r) {
        std::string s = r.value("outcome", "<no outcome>");
        if (r.contains("code")) s += " code " + r["code"].dump();
        if (r.contains("message")) s += " (" + r["message"].get<std::string>() + ")";
        if (s == "ok" && r.contains("value")) s += " " + r["value"].dump();
        return s;
    }

    const std::vector<std::string>& stray() const { return stray_; }
    std::vector<Check> checks;

  private:
    std::map<std::pair<std::string, std::string>, json> results_;
    std::vector<std::string> stray_;
};

json field_of(const json* obj, const std::string& key) {
    if (!obj || !obj->is_object() || !obj->contains(key)) return json(json::value_t::discarded);
    return (*obj)[key];
}

// nvme-cli prints 128-bit counters as texts and narrower fields as numbers.
json as_counter_text(const json& v) {
    if (v.is_string()) return v;
    if (v.is_number_unsigned()) return std::to_string(v.get<unsigned long long>());
    if (v.is_number_integer()) return std::to_string(v.get<long long>());
    return json(json::value_t::discarded);
}

// Decimal gigabytes from Identify Namespace: NSZE x 2^LBADS of the format FLBAS selects.
json capacity_from(const json& idns) {
    if (!idns.is_object() || !idns.contains("nsze") || !idns.contains("flbas") ||
        !idns.contains("lbafs"))
        return json(json::value_t::discarded);
    const auto format = idns["flbas"].get<unsigned>() & 0xF;
    const auto& lbafs = idns["lbafs"];
    if (!lbafs.is_array() || format >= lbafs.size()) return json(json::value_t::discarded);
    const auto ds = lbafs[format]["ds"].get<unsigned>();
    const unsigned __int128 bytes =
        static_cast<unsigned __int128>(idns["nsze"].get<unsigned long long>()) << ds;
    return std::to_string(static_cast<unsigned long long>(bytes / 1000000000u));
}

void check_health(Checker& c, const LabRun& run) {
    bool ready = false, done = false;
    for (const auto& m : run.markers) {
        if (m.rfind("LAB-READY", 0) == 0) ready = true;
        if (m.rfind("LAB-DONE", 0) == 0) done = true;
        if (m.rfind("LAB-MISSING", 0) == 0)
            c.fail("guest", "wait for disks", "", "these never appeared:" + m.substr(11));
    }
    c.expect(ready, "guest", "boot", "/init", ready ? "reached" : "the guest never ran /init");
    c.expect(done, "guest", "boot", "end", done ? "reached" : "the guest stopped before the end");
    if (auto it = run.sections.find("modules"); it != run.sections.end()) {
        for (const auto& l : it->second.lines)
            if (l.rfind("insmod failed", 0) == 0) c.fail("guest", "load modules", "", l);
    }
    for (const auto& [name, s] : run.sections) {
        if (!s.closed)
            c.fail("guest", name, "", "the section never ended (crash or time-out)");
        else if (name == "guest" && s.exit_status != 0)
            c.fail("guest", "guest program", "exit status",
                   "ended with status " + std::to_string(s.exit_status));
    }
    c.expect(run.sections.count("guest") == 1, "guest", "guest program", "ran",
             run.sections.count("guest") ? "yes" : "no guest section");
    for (const auto& l : c.stray())
        c.fail("guest", "guest program", "output", "stray line: " + l);
}

std::string nvme_controller_of(const std::string& dev) {
    // /dev/nvme0n1 -> nvme0, /dev/nvme0 -> nvme0
    std::string n = dev.substr(dev.rfind('/') + 1);
    const auto p = n.find('n', 4);
    return p == std::string::npos ? n : n.substr(0, p);
}

void check_nvme_device(Checker& c, const LabRun& run, const std::string& dev,
                       const EmulatedNvme& hw) {
    const std::string ctrl = nvme_controller_of(dev);
    const json idctrl = section_json(run, "nvme-id-ctrl " + ctrl);
    const json idns = section_json(run, "nvme-id-ns " + ctrl + "n1");
    const json smart = section_json(run, "nvme-smart-log " + ctrl);
    for (const auto& [name, j] :
         {std::pair{"nvme-id-ctrl", &idctrl}, {"nvme-id-ns", &idns}, {"nvme-smart-log", &smart}})
        if (j->is_discarded()) c.fail(dev, name, "", "nvme-cli gave no JSON for " + ctrl);

    // Bus type, from the driver that opened it and from the device module.
    if (const json* open = c.ok_value(dev, "open")) {
        c.expect_value(dev, "open", "bus_type", field_of(open, "bus_type"), "NVME", "NVMe device");
        c.expect_value(dev, "open", "command_set", field_of(open, "command_set"), "NvmeBase",
                       "the command set bound for bus NVME");
    }
    for (const char* op : {"query_bus_type", "query_bus_type_with_handle"})
        if (const json* v = c.ok_value(dev, op))
            c.expect_value(dev, op, "bus type", *v, "NVME", "NVMe device");

    // Identity against nvme-cli's id-ctrl and id-ns of the same controller.
    if (const json* id = c.ok_value(dev, "read_identify")) {
        const auto text = [&](const char* key) {
            const json v = field_of(&idctrl, key);
            return v.is_string() ? json(trim(v.get<std::string>()))
                                 : json(json::value_t::discarded);
        };
        c.expect_value(dev, "read_identify", "serial number", field_of(id, "serial number"),
                       text("sn"), "nvme-cli id-ctrl sn, trimmed");
        c.expect_value(dev, "read_identify", "serial number", field_of(id, "serial number"),
                       hw.serial, "QEMU serial=");
        c.expect_value(dev, "read_identify", "model name", field_of(id, "model name"), text("mn"),
                       "nvme-cli id-ctrl mn, trimmed");
        c.expect_value(dev, "read_identify", "product version", field_of(id, "product version"),
                       text("fr"), "nvme-cli id-ctrl fr, trimmed");
        const json oacs = field_of(&idctrl, "oacs");
        c.expect_value(dev, "read_identify", "support vpd", field_of(id, "support vpd"),
                       oacs.is_number() ? json((oacs.get<unsigned>() >> 6) & 1)
                                        : json(json::value_t::discarded),
                       "bit 6 of nvme-cli id-ctrl oacs " + show(oacs));
        c.expect_value(dev, "read_identify", "CAPACITY", field_of(id, "CAPACITY"),
                       capacity_from(idns), "nvme-cli id-ns nsze x 2^lbads / 10^9");
        c.expect_value(dev, "read_identify", "CAPACITY", field_of(id, "CAPACITY"), hw.capacity,
                       "the emulated disk's size");
        std::vector<std::string> keys;
        for (auto it = id->begin(); it != id->end(); ++it)
            keys.push_back(it.key());
        const std::vector<std::string> want = {"serial number", "product version", "model name",
                                               "support vpd", "CAPACITY"};
        c.expect_value(dev, "read_identify", "keys", keys, want, "the identify record's keys");
    }

    if (const json* cap = c.ok_value(dev, "read_namespace_identify"))
        c.expect_value(dev, "read_namespace_identify", "capacity", *cap, capacity_from(idns),
                       "nvme-cli id-ns nsze x 2^lbads / 10^9");

    // Health log against nvme-cli's smart-log.
    if (const json* s = c.ok_value(dev, "read_smart")) {
        c.expect_value(dev, "read_smart", "record_size", field_of(s, "record_size"), 4096,
                       "the 4096-byte health record");
        for (const char* f : {"critical_warning", "temperature", "avail_spare", "spare_thresh",
                              "percent_used", "warning_temp_time", "critical_comp_time"})
            c.expect_value(dev, "read_smart", f, field_of(s, f), field_of(&smart, f),
                           "nvme-cli smart-log " + std::string(f));
        for (const char* f :
             {"data_units_read", "data_units_written", "host_read_commands", "host_write_commands",
              "controller_busy_time", "power_cycles", "power_on_hours", "unsafe_shutdowns",
              "media_errors", "num_err_log_entries"})
            c.expect_value(dev, "read_smart", f, field_of(s, f),
                           as_counter_text(field_of(&smart, f)),
                           "nvme-cli smart-log " + std::string(f));
        c.expect_value(dev, "read_smart", "critical_warning", field_of(s, "critical_warning"),
                       hw.critical_warning, "QEMU smart_critical_warning=");
    }

    if (const json* port = c.ok_value(dev, "get_port_name"))
        c.expect_value(dev, "get_port_name", "port", *port, hw.pci_address,
                       "the controller's PCI slot on the QEMU command line");

    // Commands the emulated controller refuses (0x4001, Invalid Command Opcode).
    for (const char* op : {"read_vendor", "write_vendor", "ctrl_vendor", "download_microcode"})
        c.expect_outcome(dev, op, "report_device_error", -2);
}

// QEMU's trace of refused admin opcodes: the vendor commands and the firmware download must
// have reached the controller (one per NVMe device node the guest drove), and no firmware
// commit may follow a download the controller refused.
void check_trace(Checker& c, const std::string& trace, std::size_t nvme_nodes) {
    std::map<unsigned, std::size_t> refused;
    std::istringstream in(trace);
    std::string line;
    const std::string tag = "invalid admin opcode 0x";
    while (std::getline(in, line)) {
        const auto p = line.find(tag);
        if (p == std::string::npos) continue;
        refused[std::stoul(line.substr(p + tag.size()), nullptr, 16)]++;
    }
    const std::pair<unsigned, const char*> sent[] = {{0xF2, "read_vendor (opcode 0xF2)"},
                                                     {0xF1, "write_vendor (opcode 0xF1)"},
                                                     {0xF0, "ctrl_vendor (opcode 0xF0)"},
                                                     {0x11, "download_microcode (opcode 0x11)"}};
    for (const auto& [opc, what] : sent)
        c.expect(refused[opc] == nvme_nodes, "QEMU", "refused admin opcodes", what,
                 "seen " + std::to_string(refused[opc]) + " times, expected " +
                     std::to_string(nvme_nodes));
    c.expect(
        refused[0x10] == 0, "QEMU", "refused admin opcodes", "firmware commit (opcode 0x10)",
        "seen " + std::to_string(refused[0x10]) + " times, expected none after a refused download");
}

}  // namespace

LabRun parse_results(std::istream& in) {
    LabRun run;
    std::string line;
    Section* current = nullptr;
    std::string current_name;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("=== BEGIN ", 0) == 0) {
            current_name = line.substr(10);
            current = &run.sections[current_name];
            *current = Section{};
            continue;
        }
        if (current && line.rfind("=== END " + current_name + " exit=", 0) == 0) {
            current->closed = true;
            current->exit_status = std::stoi(line.substr(8 + current_name.size() + 6));
            current = nullptr;
            continue;
        }
        if (current)
            current->lines.push_back(line);
        else if (!line.empty())
            run.markers.push_back(line);
    }
    return run;
}

const Hardware& emulated_hardware() {
    static const Hardware hw{
        {{"LABNVME0001", "0000:00:04.0", 0, "5"}, {"LABNVMEWARN", "0000:00:05.0", 31, "3"}},
        {{"LAB-SATA-SSD", "SATA"}, {"QEMU HARDDISK", "USB"}},
        {{"/dev/nvme9", ENOENT}, {"/dev/lab-nodriver", ENXIO}}};
    return hw;
}

std::vector<Check> check_run(const LabRun& run, const std::string& qemu_trace, const Hardware& hw) {
    Checker c(run);
    const auto sysfs = sysfs_entries(run);
    check_health(c, run);

    std::set<std::string> expected_disks;
    std::size_t nvme_nodes = 0;
    for (const auto& hwn : hw.nvme) {
        const SysfsEntry* ctrl = nullptr;
        for (const auto& e : sysfs)
            if (e.kind == "nvme" && e.attrs.count("serial") && e.attrs.at("serial") == hwn.serial)
                ctrl = &e;
        if (!ctrl) {
            c.fail("serial " + hwn.serial, "sysfs", "", "no NVMe controller with this serial");
            continue;
        }
        c.expect_value("/dev/" + ctrl->name, "sysfs", "address",
                       ctrl->attrs.count("address") ? json(ctrl->attrs.at("address"))
                                                    : json(json::value_t::discarded),
                       hwn.pci_address, "QEMU addr=");
        expected_disks.insert("/dev/" + ctrl->name);
        for (const std::string& dev : {"/dev/" + ctrl->name, "/dev/" + ctrl->name + "n1"}) {
            check_nvme_device(c, run, dev, hwn);
            ++nvme_nodes;
        }
    }

    for (const auto& hwd : hw.disks) {
        const SysfsEntry* disk = nullptr;
        for (const auto& e : sysfs)
            if (e.kind == "disk" && e.attrs.count("model") && e.attrs.at("model") == hwd.model)
                disk = &e;
        if (!disk) {
            c.fail("model " + hwd.model, "sysfs", "", "no SCSI disk with this model");
            continue;
        }
        expected_disks.insert("/dev/" + disk->name);
        std::vector<std::string> nodes = {"/dev/" + disk->name};
        if (disk->attrs.count("sg") && !disk->attrs.at("sg").empty())
            nodes.push_back("/dev/" + disk->attrs.at("sg"));
        for (const auto& dev : nodes)
            for (const char* op : {"query_bus_type", "query_bus_type_with_handle"})
                if (const json* v = c.ok_value(dev, op))
                    c.expect_value(dev, op, "bus type", *v, hwd.bus, hwd.model);
    }

    // Every disk: the root file system lives in the initramfs, on no disk, so none is left out.
    // NVMe controllers are listed by their controller node.
    if (const json* v = c.ok_value("", "list_disks")) {
        std::set<std::string> got;
        if (v->is_array())
            for (const auto& d : *v)
                got.insert(d.is_string() ? d.get<std::string>() : d.dump());
        std::string missing, extra;
        for (const auto& d : expected_disks)
            if (!got.count(d)) missing += " " + d;
        for (const auto& d : got)
            if (!expected_disks.count(d)) extra += " " + d;
        c.expect(missing.empty() && extra.empty(), "(all)", "list_disks", "names",
                 missing.empty() && extra.empty()
                     ? v->dump()
                     : "product gave " + v->dump() +
                           (missing.empty() ? "" : "; missing" + missing) +
                           (extra.empty() ? "" : "; not expected" + extra));
    }

    // Nor is there a system disk to name.
    c.expect_kind("", "get_disk_drive_number", "report_tool_error");

    for (const auto& [dev, err] : hw.absent)
        c.expect_outcome(dev, "open", "report_driver_error", err);

    if (!qemu_trace.empty()) check_trace(c, qemu_trace, nvme_nodes);
    return c.checks;
}

std::string describe(const Check& c) {
    std::string s = c.passed ? "ok   " : "FAIL ";
    s += c.device + " " + c.operation;
    if (!c.field.empty()) s += " \"" + c.field + "\"";
    s += ": " + c.detail;
    return s;
}

}  // namespace ssd::kernel_lab
