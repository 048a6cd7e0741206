/*
 * Checks one lab run of the product against independent readings. parse_results splits the guest's
 * captured output into named sections, each running from a "=== BEGIN name" line to a "=== END
 * name exit=N" line, plus loose marker lines. check_run then compares the product's JSON result
 * lines with nvme-cli, smartctl and hdparm output from the same run, with the emulated hardware
 * table, and with QEMU's trace when one is given. A Checker indexes the product's results by
 * device and operation, and every helper appends its passes and failures, in the order the checks
 * run, to the one list the Checker holds. expected_fixed_sense_layout picks the sense layout
 * expected of a kernel release, and describe turns one Check into a report line.
 */
#include "tests/kernel/host/lab_results.hpp"

#include <cerrno>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <tuple>

namespace ssd::kernel_lab {

namespace {

// Ordered, so that the order of the keys in the product's records can be checked too.
using json = nlohmann::ordered_json;

// Shown in place of a missing value. A present string value is dumped with its quotes, so a real
// "<missing>" text still reads differently.
const std::string kMissing = "<missing>";

// Renders a value for a check's detail: the value's JSON text, or the missing marker when the
// value is discarded.
std::string show(const json& v) {
    return v.is_discarded() ? kMissing : v.dump();
}

// Strips the six C whitespace characters from both ends. A text made only of them gives an empty
// string.
std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n\v\f");
    if (b == std::string::npos) return "";
    const auto e = s.find_last_not_of(" \t\r\n\v\f");
    return s.substr(b, e - b + 1);
}

// Splits on each separator with getline. Inner empty pieces are kept, so "a\t\tb" gives three
// pieces, but a trailing separator adds no empty piece and an empty text gives no pieces at all.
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
    // kind is the first tab-separated field, such as "nvme" or "disk", and name is the second, the
    // node's base name.
    std::string kind, name;
    // The key=value fields after the first two. The value runs from the first '=' on, so it may
    // itself contain '='.
    std::map<std::string, std::string> attrs;
};

// Turns each line of the "sysfs" section into one entry. A run without that section gives no
// entries.
std::vector<SysfsEntry> sysfs_entries(const LabRun& run) {
    std::vector<SysfsEntry> out;
    auto it = run.sections.find("sysfs");
    if (it == run.sections.end()) return out;
    for (const auto& line : it->second.lines) {
        const auto parts = split(line, '\t');
        // A line without at least a kind and a name can't be matched to hardware, so it is
        // dropped.
        if (parts.size() < 2) continue;
        SysfsEntry e{parts[0], parts[1], {}};
        for (std::size_t i = 2; i < parts.size(); ++i) {
            const auto eq = parts[i].find('=');
            // Fields with no '=' are ignored, and a repeated key keeps the later value.
            if (eq != std::string::npos) e.attrs[parts[i].substr(0, eq)] = parts[i].substr(eq + 1);
        }
        out.push_back(std::move(e));
    }
    return out;
}

// Parses one tool's section as a single JSON document, with its lines rejoined by newlines.
json section_json(const LabRun& run, const std::string& name) {
    auto it = run.sections.find(name);
    // A missing section gives the same discarded value as unparsable output, so callers only need
    // to test is_discarded.
    if (it == run.sections.end()) return json(json::value_t::discarded);
    std::string text;
    for (const auto& l : it->second.lines)
        text += l + "\n";
    // Parsing without exceptions returns a discarded value on any syntax error instead of
    // throwing.
    return json::parse(text, nullptr, false);
}

// Holds the product's result lines and the growing list of checks. Every helper records through
// pass, fail or expect. The lookups record a failure themselves when a result is absent or
// unsuccessful, so callers only have to skip on nullptr.
class Checker {
  public:
    // The result lines of the guest program and of the USB test's host program.
    explicit Checker(const LabRun& run) {
        // The guest section is read before usb-host, so a (device, op) pair present in both ends
        // up holding the usb-host line.
        for (const char* name : {"guest", "usb-host"}) {
            auto it = run.sections.find(name);
            if (it == run.sections.end()) continue;
            for (const auto& line : it->second.lines) {
                // Anything that is not a JSON object line is kept as stray output, which
                // check_health reports as a failure.
                if (line.empty() || line[0] != '{') {
                    stray_.push_back(line);
                    continue;
                }
                json j = json::parse(line, nullptr, false);
                // A line that is JSON but lacks device or op can't be filed under a key, so it
                // counts as stray too.
                if (j.is_discarded() || !j.contains("device") || !j.contains("op")) {
                    stray_.push_back(line);
                    continue;
                }
                // A repeated (device, op) replaces the earlier line, so only the last one is
                // checked.
                results_[{j["device"].get<std::string>(), j["op"].get<std::string>()}] = j;
            }
        }
    }

    // pass and fail append a Check with an explicit verdict. An empty field means the check
    // concerns the operation as a whole.
    void pass(const std::string& dev, const std::string& op, const std::string& field,
              const std::string& detail) {
        checks.push_back({dev, op, field, true, detail});
    }
    void fail(const std::string& dev, const std::string& op, const std::string& field,
              const std::string& detail) {
        checks.push_back({dev, op, field, false, detail});
    }
    // Records a verdict the caller computed. The detail should already be worded for that verdict.
    void expect(bool ok, const std::string& dev, const std::string& op, const std::string& field,
                const std::string& detail) {
        ok ? pass(dev, op, field, detail) : fail(dev, op, field, detail);
    }

    // The guest's line for (device, op), or nullptr after recording why it is unusable.
    const json* result(const std::string& dev, const std::string& op) {
        // The key must match the exact device and op texts the guest printed.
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
        // A result without an outcome reads as "" here, so it fails like any other outcome that
        // isn't ok.
        if (r->value("outcome", "") != "ok") {
            fail(dev, op, "outcome", "expected success, got " + outcome_text(*r));
            return nullptr;
        }
        pass(dev, op, "outcome", "ok");
        // The ok outcome is recorded as a pass before the value is handed back, so each successful
        // call adds one check even when the caller compares nothing.
        return &(*r)["value"];
    }

    // Compares one product value with one expected value and records the result under field.
    // source names where the expectation came from and appears only in the failure detail.
    void expect_value(const std::string& dev, const std::string& op, const std::string& field,
                      const json& actual, const json& expected, const std::string& source) {
        // A missing product value fails outright, whatever the expected value is.
        const bool ok = !actual.is_discarded() && actual == expected;
        expect(ok, dev, op, field,
               ok ? show(actual)
                  : "product gave " + show(actual) + ", expected " + show(expected) + " (" +
                        source + ")");
    }

    // Used for operations that must fail in a given way when the code is not fixed, so only the
    // outcome kind is compared.
    void expect_kind(const std::string& dev, const std::string& op, const std::string& kind) {
        const json* r = result(dev, op);
        if (!r) return;
        const bool ok = r->value("outcome", "") == kind;
        expect(ok, dev, op, "outcome",
               ok ? outcome_text(*r) : "expected " + kind + ", got " + outcome_text(*r));
    }

    // Passes only when the outcome matches and the result carries an integer code equal to code.
    // For example, a "report_device_error" result with code -2 passes against
    // (report_device_error, -2), while the same outcome with no code fails.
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

    // Builds text such as "report_device_error code -2 (message)" or, for a success, "ok" followed
    // by the value's JSON.
    static std::string outcome_text(const json& r) {
        std::string s = r.value("outcome", "<no outcome>");
        if (r.contains("code")) s += " code " + r["code"].dump();
        if (r.contains("message")) s += " (" + r["message"].get<std::string>() + ")";
        // The value is appended only when nothing else was added, that is, for an ok outcome with
        // neither code nor message.
        if (s == "ok" && r.contains("value")) s += " " + r["value"].dump();
        return s;
    }

    // The lines that were not usable results, in the order they were read.
    const std::vector<std::string>& stray() const { return stray_; }
    // Every verdict so far, in the order recorded. check_run returns this list as it stands.
    std::vector<Check> checks;

  private:
    // Keyed by (device, op) exactly as the guest or USB host program printed them.
    std::map<std::pair<std::string, std::string>, json> results_;
    std::vector<std::string> stray_;
};

// Looks up one member. A null pointer, a non-object or a missing key all give a discarded value,
// which expect_value then fails.
json field_of(const json* obj, const std::string& key) {
    if (!obj || !obj->is_object() || !obj->contains(key)) return json(json::value_t::discarded);
    return (*obj)[key];
}

// nvme-cli prints 128-bit counters as texts and narrower fields as numbers.
json as_counter_text(const json& v) {
    // Gives a text form so that numbers and strings compare alike: 5 becomes "5", a string stays
    // as it is, and anything else is discarded.
    if (v.is_string()) return v;
    if (v.is_number_unsigned()) return std::to_string(v.get<unsigned long long>());
    if (v.is_number_integer()) return std::to_string(v.get<long long>());
    return json(json::value_t::discarded);
}

// Decimal gigabytes from Identify Namespace: NSZE x 2^LBADS of the format FLBAS selects.
json capacity_from(const json& idns) {
    // If any of the three members is missing, the result is a discarded value, which fails the
    // comparison.
    if (!idns.is_object() || !idns.contains("nsze") || !idns.contains("flbas") ||
        !idns.contains("lbafs"))
        return json(json::value_t::discarded);
    // The low four bits of FLBAS select the LBA format in use.
    const auto format = idns["flbas"].get<unsigned>() & 0xF;
    const auto& lbafs = idns["lbafs"];
    // A format index past the listed formats yields a discarded value rather than a read past the
    // array.
    if (!lbafs.is_array() || format >= lbafs.size()) return json(json::value_t::discarded);
    const auto ds = lbafs[format]["ds"].get<unsigned>();
    // The shift is done in 128 bits so that a large NSZE can't overflow. For example, nsze 2097152
    // with ds 9 gives 1073741824 bytes.
    const unsigned __int128 bytes =
        static_cast<unsigned __int128>(idns["nsze"].get<unsigned long long>()) << ds;
    // The division truncates, so 1073741824 bytes gives "1". The result is text, to match the
    // product's CAPACITY field.
    return std::to_string(static_cast<unsigned long long>(bytes / 1000000000u));
}

// Checks that the guest booted and ran to the end, that modules loaded, that every section closed,
// that the two result programs exited with 0, and that they printed nothing but results.
void check_health(Checker& c, const LabRun& run) {
    bool ready = false, done = false;
    for (const auto& m : run.markers) {
        if (m.rfind("LAB-READY", 0) == 0) ready = true;
        if (m.rfind("LAB-DONE", 0) == 0) done = true;
        // The text after "LAB-MISSING" (11 characters) lists the disks that never appeared. Each
        // such marker adds a failure.
        if (m.rfind("LAB-MISSING", 0) == 0)
            c.fail("guest", "wait for disks", "", "these never appeared:" + m.substr(11));
    }
    c.expect(ready, "guest", "boot", "/init", ready ? "reached" : "the guest never ran /init");
    c.expect(done, "guest", "boot", "end", done ? "reached" : "the guest stopped before the end");
    if (auto it = run.sections.find("modules"); it != run.sections.end()) {
        for (const auto& l : it->second.lines)
            if (l.rfind("insmod failed", 0) == 0) c.fail("guest", "load modules", "", l);
    }
    // An unclosed section means its END line never came. Exit status is checked only once a
    // section has closed, and only for the two result programs.
    for (const auto& [name, s] : run.sections) {
        if (!s.closed)
            c.fail("guest", name, "", "the section never ended (crash or time-out)");
        else if ((name == "guest" || name == "usb-host") && s.exit_status != 0)
            c.fail("guest", name + " program", "exit status",
                   "ended with status " + std::to_string(s.exit_status));
    }
    // Sections are held in a map by name, so count is 0 or 1 and this only checks that the guest
    // section exists.
    c.expect(run.sections.count("guest") == 1, "guest", "guest program", "ran",
             run.sections.count("guest") ? "yes" : "no guest section");
    // This must run after the Checker is built, because its constructor collects the stray lines.
    for (const auto& l : c.stray())
        c.fail("guest", "guest program", "output", "stray line: " + l);
}

// Reduces a device path to its controller name by cutting at the first 'n' at or after index 4,
// past the leading "nvme". For example, "/dev/nvme10n1" gives "nvme10".
std::string nvme_controller_of(const std::string& dev) {
    // /dev/nvme0n1 -> nvme0, /dev/nvme0 -> nvme0
    std::string n = dev.substr(dev.rfind('/') + 1);
    // A name with no 'n' at or after index 4 is already a controller name and is returned whole.
    const auto p = n.find('n', 4);
    return p == std::string::npos ? n : n.substr(0, p);
}

// Checks one NVMe node, controller or namespace, against nvme-cli's id-ctrl, id-ns and smart-log
// of its controller and against the emulated controller's settings. The id-ns reading is always
// that of namespace 1.
void check_nvme_device(Checker& c, const LabRun& run, const std::string& dev,
                       const EmulatedNvme& hw) {
    const std::string ctrl = nvme_controller_of(dev);
    // Each tool's output is found by a section name joining the tool and the controller, such as
    // "nvme-id-ctrl nvme0" or "nvme-id-ns nvme0n1".
    const json idctrl = section_json(run, "nvme-id-ctrl " + ctrl);
    const json idns = section_json(run, "nvme-id-ns " + ctrl + "n1");
    const json smart = section_json(run, "nvme-smart-log " + ctrl);
    // A missing tool output is reported once here. Later comparisons against it also fail, because
    // its fields read as discarded.
    for (const auto& [name, j] :
         {std::pair{"nvme-id-ctrl", &idctrl}, {"nvme-id-ns", &idns}, {"nvme-smart-log", &smart}})
        if (j->is_discarded()) c.fail(dev, name, "", "nvme-cli gave no JSON for " + ctrl);

    // Bus type, from the driver that opened it and from the device module.
    if (const json* open = c.ok_value(dev, "open")) {
        // The expected texts are JSON strings, so the product must give exactly these strings.
        c.expect_value(dev, "open", "bus_type", field_of(open, "bus_type"), "NVME", "NVMe device");
        c.expect_value(dev, "open", "command_set", field_of(open, "command_set"), "NvmeBase",
                       "the command set bound for bus NVME");
    }
    // Both queries must report NVME, and each one adds its own outcome and value checks.
    for (const char* op : {"query_bus_type", "query_bus_type_with_handle"})
        if (const json* v = c.ok_value(dev, op))
            c.expect_value(dev, op, "bus type", *v, "NVME", "NVMe device");

    // Identity against nvme-cli's id-ctrl and id-ns of the same controller.
    if (const json* id = c.ok_value(dev, "read_identify")) {
        // NVMe identify strings are space-padded, so sn, mn and fr are trimmed before comparison.
        // A field that isn't a string becomes discarded.
        const auto text = [&](const char* key) {
            const json v = field_of(&idctrl, key);
            return v.is_string() ? json(trim(v.get<std::string>()))
                                 : json(json::value_t::discarded);
        };
        // The serial is checked twice, against nvme-cli and against the serial the emulator was
        // given. This tells a wrong tool reading apart from a wrong product reading.
        c.expect_value(dev, "read_identify", "serial number", field_of(id, "serial number"),
                       text("sn"), "nvme-cli id-ctrl sn, trimmed");
        c.expect_value(dev, "read_identify", "serial number", field_of(id, "serial number"),
                       hw.serial, "QEMU serial=");
        c.expect_value(dev, "read_identify", "model name", field_of(id, "model name"), text("mn"),
                       "nvme-cli id-ctrl mn, trimmed");
        c.expect_value(dev, "read_identify", "product version", field_of(id, "product version"),
                       text("fr"), "nvme-cli id-ctrl fr, trimmed");
        const json oacs = field_of(&idctrl, "oacs");
        // The expected flag is bit 6 of OACS, as 0 or 1. For example, oacs 64 gives 1 and oacs 10
        // gives 0, and a non-number gives discarded.
        c.expect_value(dev, "read_identify", "support vpd", field_of(id, "support vpd"),
                       oacs.is_number() ? json((oacs.get<unsigned>() >> 6) & 1)
                                        : json(json::value_t::discarded),
                       "bit 6 of nvme-cli id-ctrl oacs " + show(oacs));
        // CAPACITY must match both the value derived from id-ns and the emulated size, each as
        // decimal-gigabyte text.
        c.expect_value(dev, "read_identify", "CAPACITY", field_of(id, "CAPACITY"),
                       capacity_from(idns), "nvme-cli id-ns nsze x 2^lbads / 10^9");
        c.expect_value(dev, "read_identify", "CAPACITY", field_of(id, "CAPACITY"), hw.capacity,
                       "the emulated disk's size");
        // The ordered JSON type keeps the product's key order, so this comparison checks both the
        // key names and their order.
        std::vector<std::string> keys;
        for (auto it = id->begin(); it != id->end(); ++it)
            keys.push_back(it.key());
        const std::vector<std::string> want = {"serial number", "product version", "model name",
                                               "support vpd", "CAPACITY"};
        c.expect_value(dev, "read_identify", "keys", keys, want, "the identify record's keys");
    }

    // The namespace query's value is itself the capacity text, compared against the same
    // derivation as CAPACITY.
    if (const json* cap = c.ok_value(dev, "read_namespace_identify"))
        c.expect_value(dev, "read_namespace_identify", "capacity", *cap, capacity_from(idns),
                       "nvme-cli id-ns nsze x 2^lbads / 10^9");

    // Health log against nvme-cli's smart-log.
    if (const json* s = c.ok_value(dev, "read_smart")) {
        // A plain integer 4096 is expected, not text.
        c.expect_value(dev, "read_smart", "record_size", field_of(s, "record_size"), 4096,
                       "the 4096-byte health record");
        // These fields are compared with nvme-cli's values exactly as they stand.
        for (const char* f : {"critical_warning", "temperature", "avail_spare", "spare_thresh",
                              "percent_used", "warning_temp_time", "critical_comp_time"})
            c.expect_value(dev, "read_smart", f, field_of(s, f), field_of(&smart, f),
                           "nvme-cli smart-log " + std::string(f));
        // These counters go through as_counter_text, because nvme-cli may print them as texts or
        // numbers, while the product's field must equal the text form.
        for (const char* f :
             {"data_units_read", "data_units_written", "host_read_commands", "host_write_commands",
              "controller_busy_time", "power_cycles", "power_on_hours", "unsafe_shutdowns",
              "media_errors", "num_err_log_entries"})
            c.expect_value(dev, "read_smart", f, field_of(s, f),
                           as_counter_text(field_of(&smart, f)),
                           "nvme-cli smart-log " + std::string(f));
        // The critical warning must also equal the value the emulator was configured with.
        c.expect_value(dev, "read_smart", "critical_warning", field_of(s, "critical_warning"),
                       hw.critical_warning, "QEMU smart_critical_warning=");
    }

    // The port name must equal the controller's PCI address exactly.
    if (const json* port = c.ok_value(dev, "get_port_name"))
        c.expect_value(dev, "get_port_name", "port", *port, hw.pci_address,
                       "the controller's PCI slot on the QEMU command line");

    // Commands the emulated controller refuses (0x4001, Invalid Command Opcode).
    for (const char* op : {"read_vendor", "write_vendor", "ctrl_vendor", "download_microcode"})
        c.expect_outcome(dev, op, "report_device_error", -2);
}

// hdparm -I: the "Name:  value" lines of the identify block, and the names listed under
// "Commands/features:" (every feature the drive supports, enabled or not).
struct HdparmInfo {
    // True only when an identify block with a Serial Number line was found.
    bool present = false;
    // The identify lines by name, with values trimmed. When a name repeats, the first occurrence
    // wins.
    std::map<std::string, std::string> fields;
    // Feature names with any leading enabled star removed, so supported but disabled features are
    // included too.
    std::set<std::string> features;
};

// Parses one hdparm section. Unindented lines are headings and switch the feature-list mode on or
// off. Indented lines are either features or "Name: value" fields.
HdparmInfo hdparm_info(const LabRun& run, const std::string& section) {
    HdparmInfo out;
    auto it = run.sections.find(section);
    if (it == run.sections.end()) return out;
    bool in_features = false;
    for (const auto& line : it->second.lines) {
        // Blank lines neither end the feature list nor add anything.
        if (line.empty()) continue;
        const bool indented = line[0] == '\t' || line[0] == ' ';
        if (!indented) {
            // Any heading other than "Commands/features:" ends the feature list, so later indented
            // lines are read as fields again.
            in_features = line.rfind("Commands/features:", 0) == 0;
            continue;
        }
        if (in_features) {
            // "\t   *\tSMART feature set": a star marks an enabled one.
            std::string name = trim(line);
            // The star and the whitespace after it are dropped, so "*\tSMART feature set" becomes
            // "SMART feature set".
            if (!name.empty() && name[0] == '*') name = trim(name.substr(1));
            // The column header line of the feature table is not a feature.
            if (name != "Enabled\tSupported:" && !name.empty()) out.features.insert(name);
            continue;
        }
        const auto colon = line.find(':');
        // The split happens at the first colon only, so a value containing colons stays whole.
        // Lines without a colon are ignored.
        if (colon != std::string::npos)
            out.fields.emplace(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
    // A missing section leaves fields empty, so present is false both then and when no serial was
    // printed.
    out.present = out.fields.count("Serial Number") > 0;
    return out;
}

// Fetches a parsed hdparm field as JSON text, or a discarded value when the field is absent.
json text_field(const std::map<std::string, std::string>& m, const std::string& key) {
    auto it = m.find(key);
    return it == m.end() ? json(json::value_t::discarded) : json(it->second);
}

// The product reports feature flags as the texts "Y" and "N".
json yes_no(bool b) {
    return b ? "Y" : "N";
}

// Decimal gigabytes, rounded down, of a byte count or of a count of 512-byte sectors.
json gb_of_bytes(const json& bytes) {
    // Only an unsigned JSON number is accepted. For example, 500107862016 bytes gives "500".
    if (!bytes.is_number_unsigned()) return json(json::value_t::discarded);
    return std::to_string(bytes.get<unsigned long long>() / 1000000000u);
}

// The sector count arrives as text. For example, "976773168" times 512 is 500107862016 bytes,
// which gives "500".
json gb_of_sectors(const json& sectors) {
    if (!sectors.is_string()) return json(json::value_t::discarded);
    try {
        // stoull throws on text with no leading digits, and that becomes a discarded value instead
        // of ending the run.
        return std::to_string(std::stoull(sectors.get<std::string>()) * 512 / 1000000000u);
    } catch (const std::exception&) {
        return json(json::value_t::discarded);
    }
}

// Follows nested object keys, such as "trim" then "supported". Any step that isn't an object, or
// any missing key, gives a discarded value.
json at_path(const json& j, std::initializer_list<const char*> path) {
    const json* cur = &j;
    for (const char* key : path) {
        if (!cur->is_object() || !cur->contains(key)) return json(json::value_t::discarded);
        cur = &(*cur)[key];
    }
    return *cur;
}

// The release field of the "LAB-READY <uptime> <release>" marker.
std::string kernel_release(const LabRun& run) {
    for (const auto& m : run.markers)
        if (m.rfind("LAB-READY ", 0) == 0) {
            const auto parts = split(m, ' ');
            // Splitting "LAB-READY 12.3 6.1.0" on single spaces gives the release as the third
            // piece. A marker with fewer pieces is passed over, and if none has one the result is
            // "".
            if (parts.size() >= 3) return parts[2];
        }
    return "";
}

// The ATA error and status a refusing drive reports: ABRT, and DRDY with ERR. QEMU's IDE model
// leaves DSC (bit 4) clear, so the status is 0x41 rather than the 0x51 the tool takes for a
// refusal (-2): sat_result() gives -1.
constexpr unsigned ATA_ERROR_ABRT = 0x04;
constexpr unsigned ATA_STATUS_DRDY_ERR = 0x41;
// The drive-status code the product must give for each refused ATA command, and the sat_result
// expected in the decoded sense.
constexpr long long REFUSED_RESULT = -1;
constexpr unsigned SENSE_KEY_ABORTED = 0x0B;
// The LBA the guest's raw vendor command and ctrl_vendor carry (RAW_VENDOR_LBA in the guest),
// and the byte its task file starts out filled with.
constexpr unsigned RAW_LBA[3] = {0x56, 0x34, 0x12};
constexpr unsigned TASKFILE_FILL = 0xEE;

// Checks the decoded sense of the guest's raw vendor command: SCSI status, sense key, the ATA
// registers and the transport's result. When the kernel release settles the fixed-sense layout, it
// also checks that layout and the LBA bytes it carries.
void check_raw_sense(Checker& c, const std::string& dev, const std::string& release) {
    const json* v = c.ok_value(dev, "raw_vendor_sense");
    if (!v) return;
    const std::string op = "raw_vendor_sense";
    c.expect_value(dev, op, "scsi_status", field_of(v, "scsi_status"), 2, "CHECK CONDITION");
    const json sense = field_of(v, "sense");
    const json reading = field_of(v, "reading");
    const json regs = field_of(&reading, "registers");
    c.expect_value(dev, op, "sense key", field_of(&reading, "key"), SENSE_KEY_ABORTED,
                   "ABORTED COMMAND for an ATA error, sense " + show(sense));
    c.expect_value(dev, op, "error", field_of(&regs, "error"), ATA_ERROR_ABRT,
                   "ABRT from the drive, sense " + show(sense));
    c.expect_value(dev, op, "status", field_of(&regs, "status"), ATA_STATUS_DRDY_ERR,
                   "DRDY|ERR from the drive, sense " + show(sense));
    // The device register reads back what the command set (E0h; libata keeps bit 4 for the
    // drive number, 0 here) and the count what it sent (0).
    c.expect_value(dev, op, "device", field_of(&regs, "device"), 0xE0,
                   "the device register the command carried, sense " + show(sense));
    c.expect_value(dev, op, "count", field_of(&regs, "count"), 0,
                   "the count the command carried, sense " + show(sense));
    c.expect_value(dev, op, "sat_result", field_of(&reading, "sat_result"), REFUSED_RESULT,
                   "status 0x41 under ABORTED COMMAND is a failure");

    // An empty layout means the release is unparsable or lies between the two known ranges.
    const std::string layout = expected_fixed_sense_layout(release);
    // For such a kernel either fixed layout is accepted, and the layout-specific byte checks are
    // skipped.
    if (layout.empty()) {
        c.expect(field_of(&reading, "layout") == "fixed_sat" ||
                     field_of(&reading, "layout") == "fixed_libata_old",
                 dev, op, "layout",
                 "kernel " + release + " may give either fixed layout, got " +
                     show(field_of(&reading, "layout")));
        return;
    }
    c.expect_value(dev, op, "layout", field_of(&reading, "layout"), layout,
                   "the fixed sense of kernel " + release + ", sense " + show(sense));
    // The first two hex digits of the sense text are the response code, so a sense text starting
    // "f0" passes for fixed_sat and one starting "70" passes for the old layout.
    const std::string lead = layout == "fixed_sat" ? "f0" : "70";
    c.expect_value(dev, op, "sense byte 0",
                   sense.is_string() ? json(sense.get<std::string>().substr(0, 2))
                                     : json(json::value_t::discarded),
                   lead, "response code of kernel " + release + "'s fixed sense");
    // Only the SAT layout carries LBA bits 23:0; the old one loses them.
    const json lba = field_of(&regs, "lba");
    // Six entries. Under the SAT layout the first three hold the command's LBA bytes 56h, 34h and
    // 12h; under the old layout they are null. The last three are null in both layouts.
    const json want_lba =
        layout == "fixed_sat"
            ? json::array({RAW_LBA[0], RAW_LBA[1], RAW_LBA[2], nullptr, nullptr, nullptr})
            : json::array({nullptr, nullptr, nullptr, nullptr, nullptr, nullptr});
    c.expect_value(dev, op, "lba", lba, want_lba,
                   "LBA bytes the layout holds, sense " + show(sense));
}

// ctrl_vendor's task file after the refusal: device and the LBA bytes the sense holds, the
// rest as the guest filled it; feature, count and command cleared.
void check_taskfile(Checker& c, const std::string& dev, const std::string& release) {
    const json* tf = c.ok_value(dev, "ctrl_vendor_taskfile");
    if (!tf) return;
    // For a release with no settled layout the LBA registers can't be predicted, so they are
    // skipped below while the other registers are still checked.
    const std::string layout = expected_fixed_sense_layout(release);
    const bool lba_back = layout == "fixed_sat";
    // Every register starts at its cleared or fixed value and only the LBA registers are
    // overwritten, so feature, count and command stay 0 and device stays E0h.
    json want = {{"feature", 0}, {"scnt", 0}, {"command", 0}, {"device", 0xE0}, {"lbal", 0},
                 {"lbam", 0},    {"lbah", 0}, {"prelbal", 0}, {"prelbam", 0},   {"prelbah", 0}};
    const char* low[3] = {"lbal", "lbam", "lbah"};
    // Under fixed_sat, lbal, lbam and lbah become 56h, 34h and 12h. Otherwise they keep the fill
    // byte EEh.
    for (int i = 0; i < 3; ++i)
        want[low[i]] = lba_back ? RAW_LBA[i] : TASKFILE_FILL;
    for (const char* high : {"prelbal", "prelbam", "prelbah"})
        want[high] = TASKFILE_FILL;
    for (auto it = want.begin(); it != want.end(); ++it) {
        // rfind at 0 matches only names beginning with "lba", so the prelba registers are still
        // checked.
        if (layout.empty() && it.key().rfind("lba", 0) == 0) continue;
        c.expect_value(dev, "ctrl_vendor_taskfile", it.key(), field_of(tf, it.key()), it.value(),
                       "fill_taskfile from the " + (layout.empty() ? "fixed" : layout) +
                           " sense of kernel " + release);
    }
}

// Checks one SCSI disk that speaks ATA. This covers the smartctl and hdparm output; open, identify
// and SMART read against both tools and the emulated settings; the refused commands; and the sense
// and task file they leave behind.
void check_ata_device(Checker& c, const LabRun& run, const std::string& dev,
                      const EmulatedScsiDisk& hw, const std::string& release) {
    // The node's base name, such as "sda" from "/dev/sda", selects the "smartctl sda" and "hdparm
    // sda" sections.
    const std::string node = dev.substr(dev.rfind('/') + 1);
    const json smart = section_json(run, "smartctl " + node);
    const HdparmInfo hdparm = hdparm_info(run, "hdparm " + node);
    if (smart.is_discarded()) c.fail(dev, "smartctl", "", "smartctl gave no JSON for " + node);
    if (!hdparm.present) c.fail(dev, "hdparm", "", "hdparm -I printed no identify for " + node);
    // at_path gives a discarded value when the smartctl output is missing, so this check then
    // fails as well.
    c.expect_value(dev, "smartctl", "exit_status", at_path(smart, {"smartctl", "exit_status"}), 0,
                   "smartctl -a on a healthy drive");

    if (const json* open = c.ok_value(dev, "open")) {
        // hw.bus is the bus type text expected for this disk.
        c.expect_value(dev, "open", "bus_type", field_of(open, "bus_type"), hw.bus,
                       "a libata disk (Linux has no IDE bus type)");
        c.expect_value(dev, "open", "command_set", field_of(open, "command_set"), "AtaBase",
                       "the command set bound for bus " + hw.bus);
    }

    // QEMU 7.2's AHCI model copies its live status, DRQ still set, into the PIO Setup FIS, and
    // libata hands that on as the result of a PIO data-in command sent with CK_COND: IDENTIFY
    // and SMART READ DATA end in ABORTED COMMAND with status 0x58 although the data arrived.
    // A real AHCI controller reports the final status. The emulation is wrong there, so the
    // product's outcome on that disk is shown, not asserted; the PIIX disk has no such fault and
    // carries the identify and SMART checks.
    const auto artefact = [&](const char* op) {
        // Records the outcome as a pass, so the operation still shows in the report without
        // deciding the run. A missing result still fails.
        const json* r = c.result(dev, op);
        if (!r) return;
        c.pass(
            dev, op, "outcome",
            "not asserted (QEMU AHCI PIO data-in status artefact): " + Checker::outcome_text(*r));
    };

    // On an affected disk, neither identify nor SMART data are compared; they are only shown.
    if (hw.pio_in_status_artefact) {
        artefact("read_identify");
    } else if (const json* id = c.ok_value(dev, "read_identify")) {
        const std::string op = "read_identify";
        // Checks one identify field against both smartctl and hdparm, each with its own source
        // label.
        const auto both = [&](const char* key, const json& from_smartctl, const char* smartctl_name,
                              const json& from_hdparm, const char* hdparm_name) {
            c.expect_value(dev, op, key, field_of(id, key), from_smartctl,
                           std::string("smartctl ") + smartctl_name);
            c.expect_value(dev, op, key, field_of(id, key), from_hdparm,
                           std::string("hdparm -I ") + hdparm_name);
        };
        both("serial number", at_path(smart, {"serial_number"}), "serial_number",
             text_field(hdparm.fields, "Serial Number"), "Serial Number");
        c.expect_value(dev, op, "serial number", field_of(id, "serial number"), hw.serial,
                       "QEMU serial=");
        both("model name", at_path(smart, {"model_name"}), "model_name",
             text_field(hdparm.fields, "Model Number"), "Model Number");
        both("product version", at_path(smart, {"firmware_version"}), "firmware_version",
             text_field(hdparm.fields, "Firmware Revision"), "Firmware Revision");
        // Both tools' values are reduced to decimal gigabytes, rounded down, before comparison:
        // bytes from smartctl and 512-byte sectors from hdparm.
        both("CAPACITY", gb_of_bytes(at_path(smart, {"user_capacity", "bytes"})),
             "user_capacity.bytes / 10^9",
             gb_of_sectors(text_field(hdparm.fields, "LBA48  user addressable sectors")),
             "LBA48 user addressable sectors x 512 / 10^9");
        c.expect_value(dev, op, "CAPACITY", field_of(id, "CAPACITY"), hw.capacity,
                       "the emulated disk's size");
        // hdparm lists every supported feature; smartctl reports SMART and TRIM. Neither reports
        // the Trusted Computing word (48), so "TCG" has no peer to compare with and is shown
        // only. QEMU fills word 48 with 0001h, the old double-word I/O flag, whose bits 15:14 do
        // not mark the word as valid.
        const auto listed = [&](const char* feature) {
            // Without hdparm output the expectation is discarded, so the flag fails rather than
            // being read as N.
            return hdparm.present ? yes_no(hdparm.features.count(feature) > 0)
                                  : json(json::value_t::discarded);
        };
        c.expect_value(dev, op, "LBA48", field_of(id, "LBA48"),
                       listed("48-bit Address feature set"),
                       "hdparm -I \"48-bit Address feature set\"");
        c.expect_value(dev, op, "NCQ", field_of(id, "NCQ"), listed("Native Command Queueing (NCQ)"),
                       "hdparm -I \"Native Command Queueing (NCQ)\"");
        c.expect_value(dev, op, "SMART", field_of(id, "SMART"), listed("SMART feature set"),
                       "hdparm -I \"SMART feature set\"");
        // smartctl's boolean becomes "Y" or "N", and any other type gives a discarded value.
        const json smart_available = at_path(smart, {"smart_support", "available"});
        c.expect_value(dev, op, "SMART", field_of(id, "SMART"),
                       smart_available.is_boolean() ? yes_no(smart_available.get<bool>())
                                                    : json(json::value_t::discarded),
                       "smartctl smart_support.available");
        const json trim_supported = at_path(smart, {"trim", "supported"});
        // TRIM is compared only when smartctl reports it as a boolean. Otherwise no TRIM check is
        // recorded at all.
        if (trim_supported.is_boolean())
            c.expect_value(dev, op, "TRIM", field_of(id, "TRIM"),
                           yes_no(trim_supported.get<bool>()), "smartctl trim.supported");
        c.pass(dev, op, "TCG",
               "not asserted (no peer reports word 48): product gave " + show(field_of(id, "TCG")));
        // Key names and their order are checked just as for the NVMe record.
        std::vector<std::string> keys;
        for (auto it = id->begin(); it != id->end(); ++it)
            keys.push_back(it.key());
        const std::vector<std::string> want = {"serial number", "product version",
                                               "model name",    "CAPACITY",
                                               "UDMA MODE",     "LBA48",
                                               "NCQ",           "TRIM",
                                               "SMART",         "TCG",
                                               "transfer mode", "security_status"};
        c.expect_value(dev, op, "keys", keys, want, "the identify record's keys");
    }

    if (hw.pio_in_status_artefact) {
        artefact("read_smart");
    } else if (const json* s = c.ok_value(dev, "read_smart")) {
        const std::string op = "read_smart";
        // A plain integer 512 is expected.
        c.expect_value(dev, op, "record_size", field_of(s, "record_size"), 512,
                       "the SMART READ DATA sector");
        c.expect_value(dev, op, "checksum_ok", field_of(s, "checksum_ok"), true,
                       "the sector's bytes sum to 0");
        // Fetched once and used for both the id list and the per-attribute values.
        const json table = at_path(smart, {"ata_smart_attributes", "table"});
        c.expect_value(dev, op, "revision", field_of(s, "revision"),
                       at_path(smart, {"ata_smart_attributes", "revision"}),
                       "smartctl ata_smart_attributes.revision");
        const json attrs = field_of(s, "attributes");
        // Entries without an id are listed as -1 on both sides, so positions stay aligned.
        json ids = json::array(), peer_ids = json::array();
        if (attrs.is_array())
            for (const auto& a : attrs)
                ids.push_back(a.value("id", -1));
        if (table.is_array())
            for (const auto& a : table)
                peer_ids.push_back(a.value("id", -1));
        // When either side is not an array, its raw value is compared instead of an id list.
        c.expect_value(dev, op, "attribute ids", attrs.is_array() ? ids : attrs,
                       table.is_array() ? peer_ids : table, "smartctl attribute table ids");
        // Per-attribute values are compared by position, so this happens only when both id lists
        // are equal.
        if (attrs.is_array() && table.is_array() && ids == peer_ids) {
            for (std::size_t i = 0; i < attrs.size(); ++i) {
                const std::string id = std::to_string(attrs[i].value("id", -1));
                // Each product field maps to a JSON pointer into smartctl's entry; for example,
                // raw maps to /raw/value. A pointer that smartctl's entry lacks gives a discarded
                // value.
                for (const auto& [mine, theirs] : {std::pair{"value", json::json_pointer("/value")},
                                                   {"worst", json::json_pointer("/worst")},
                                                   {"raw", json::json_pointer("/raw/value")},
                                                   {"flags", json::json_pointer("/flags/value")}})
                    c.expect_value(dev, op, "attribute " + id + " " + mine,
                                   field_of(&attrs[i], mine),
                                   table[i].contains(theirs) ? table[i][theirs]
                                                             : json(json::value_t::discarded),
                                   "smartctl attribute " + id + " " + theirs.to_string());
            }
        }
    }

    // Commands the emulated drive refuses: ABRT with status 0x41, which the sense reports and
    // the transport makes -1 (checked byte by byte in raw_vendor_sense).
    for (const char* op :
         {"read_vendor", "write_vendor", "ctrl_vendor", "download_microcode", "secure_erase"})
        c.expect_outcome(dev, op, "report_device_error", REFUSED_RESULT);
    // Both of these read the sense layout from the release, so they depend on kernel_release
    // having found the marker.
    check_taskfile(c, dev, release);
    check_raw_sense(c, dev, release);

    // SET FEATURES 03h (set transfer mode) never reaches the drive: libata refuses it from a
    // pass-through itself (the controller's timing would no longer match the drive's mode),
    // with ILLEGAL REQUEST / INVALID FIELD IN CDB and no registers. The product takes that for
    // a failure like any other sense key (-1).
    c.expect_outcome(dev, "set_features", "report_device_error", REFUSED_RESULT);
    // This refusal comes from libata itself, so only the sense key, ASC and sat_result are
    // checked, not the registers.
    if (const json* v = c.ok_value(dev, "raw_set_features_sense")) {
        const json reading = field_of(v, "reading");
        const std::string src = "libata's refusal, sense " + show(field_of(v, "sense"));
        c.expect_value(dev, "raw_set_features_sense", "sense key", field_of(&reading, "key"), 5,
                       "ILLEGAL REQUEST, " + src);
        c.expect_value(dev, "raw_set_features_sense", "asc", field_of(&reading, "asc"), 0x24,
                       "INVALID FIELD IN CDB, " + src);
        c.expect_value(dev, "raw_set_features_sense", "sat_result",
                       field_of(&reading, "sat_result"), REFUSED_RESULT, src);
    }
}

// QEMU's trace of the commands its IDE model executed (AHCI and PIIX alike): every refused
// vendor, firmware and security command must have reached the drives, one of each per ATA disk
// (four vendor commands: read, write, control and the raw one), and a refused SECURITY SET
// PASSWORD must be followed by DISABLE PASSWORD and by no erase.
void check_ide_trace(Checker& c, const std::string& trace, std::size_t ata_disks) {
    // Counts executed commands by opcode. operator[] starts any opcode not yet seen at 0.
    std::map<unsigned, std::size_t> seen;
    std::istringstream in(trace);
    std::string line;
    const std::string tag = "; cmd 0x";
    while (std::getline(in, line)) {
        // Only lines that start with the ide_exec_cmd trace event are read.
        if (line.rfind("ide_exec_cmd", 0) != 0) continue;
        const auto p = line.find(tag);
        // The opcode is read as hex after "; cmd 0x", stopping at the first non-hex character.
        if (p != std::string::npos) seen[std::stoul(line.substr(p + tag.size()), nullptr, 16)]++;
    }
    // Each row holds an opcode, its executions per ATA disk and a label. The erase rows expect 0,
    // so any execution of them fails.
    const std::tuple<unsigned, std::size_t, const char*> expected[] = {
        {0xFF, 4, "vendor command (FFh)"},         {0x92, 1, "DOWNLOAD MICROCODE (92h)"},
        {0xF1, 1, "SECURITY SET PASSWORD (F1h)"},  {0xF6, 1, "SECURITY DISABLE PASSWORD (F6h)"},
        {0xF3, 0, "SECURITY ERASE PREPARE (F3h)"}, {0xF4, 0, "SECURITY ERASE UNIT (F4h)"}};
    // The expected counts scale with the number of disks: with two ATA disks, FFh must appear 8
    // times and F1h twice.
    for (const auto& [cmd, per_disk, what] : expected)
        c.expect(seen[cmd] == per_disk * ata_disks, "QEMU", "IDE commands executed", what,
                 "seen " + std::to_string(seen[cmd]) + " times, expected " +
                     std::to_string(per_disk * ata_disks));
}

// QEMU's trace of refused admin opcodes: the vendor commands and the firmware download must
// have reached the controller (one per NVMe device node the guest drove), and no firmware
// commit may follow a download the controller refused.
void check_trace(Checker& c, const std::string& trace, std::size_t nvme_nodes) {
    // Counts each refused admin opcode reported in the trace.
    std::map<unsigned, std::size_t> refused;
    std::istringstream in(trace);
    std::string line;
    const std::string tag = "invalid admin opcode 0x";
    while (std::getline(in, line)) {
        // Any line containing the tag counts, wherever the tag appears in it.
        const auto p = line.find(tag);
        if (p == std::string::npos) continue;
        refused[std::stoul(line.substr(p + tag.size()), nullptr, 16)]++;
    }
    // The vendor opcodes and the firmware download, each expected once per NVMe node the guest
    // drove.
    const std::pair<unsigned, const char*> sent[] = {{0xF2, "read_vendor (opcode 0xF2)"},
                                                     {0xF1, "write_vendor (opcode 0xF1)"},
                                                     {0xF0, "ctrl_vendor (opcode 0xF0)"},
                                                     {0x11, "download_microcode (opcode 0x11)"}};
    // For example, two controllers give four nodes (each controller plus its namespace), so each
    // opcode must be refused four times.
    for (const auto& [opc, what] : sent)
        c.expect(refused[opc] == nvme_nodes, "QEMU", "refused admin opcodes", what,
                 "seen " + std::to_string(refused[opc]) + " times, expected " +
                     std::to_string(nvme_nodes));
    // The commit opcode 10h must not appear among the refused opcodes at all.
    c.expect(
        refused[0x10] == 0, "QEMU", "refused admin opcodes", "firmware commit (opcode 0x10)",
        "seen " + std::to_string(refused[0x10]) + " times, expected none after a refused download");
}

}  // namespace

// The USB test: the device program's bridge on dummy_hcd, reached by the product's libusb code
// through the guest kernel's USB stack. Device "cypress" in every check.
void check_usb_bridge(Checker& c, const LabRun& run, const EmulatedUsbBridge& hw) {
    // All USB results are filed under this device name, whatever node the bridge appears at.
    const std::string dev = "cypress";
    // GadgetFS offers dummy_hcd's device controller.
    {
        // The usb-gadgetfs section lists the device controllers on offer. Its lines are joined for
        // the failure detail.
        auto it = run.sections.find("usb-gadgetfs");
        bool listed = false;
        std::string seen;
        if (it != run.sections.end())
            for (const auto& l : it->second.lines) {
                seen += (seen.empty() ? "" : " ") + l;
                // Lines are trimmed, so padding around the name still matches.
                if (trim(l) == "dummy_udc") listed = true;
            }
        c.expect(listed, dev, "gadgetfs", "controllers",
                 listed ? "dummy_udc" : "expected dummy_udc, gadgetfs showed \"" + seen + "\"");
    }
    // The device program's own account: endpoints configured as the bridge's, no byte it did
    // not expect, and one IN transfer held back.
    {
        auto it = run.sections.find("usb-gadget");
        // An empty list takes the place of a missing section, so the loop below runs zero times
        // and the endpoint check then fails.
        const std::vector<std::string> none;
        const auto& lines = it != run.sections.end() ? it->second.lines : none;
        bool configured = false;
        int holds = 0;
        for (const auto& l : lines) {
            // Each complaint line from the device program is its own failure, with the text after
            // "complaint: " as its detail.
            if (l.rfind("complaint: ", 0) == 0)
                c.fail(dev, "device program", "received", l.substr(11));
            // The prefix must match exactly, endpoint numbers included.
            if (l.rfind("configured: ep2out-bulk as 02, ep6in-bulk as 86", 0) == 0)
                configured = true;
            if (l.rfind("holding back an IN transfer", 0) == 0) ++holds;
        }
        c.expect(configured, dev, "device program", "endpoints",
                 configured ? "bulk OUT 02h, bulk IN 86h"
                            : "the device program never configured its endpoints as 02h and 86h");
        // Exactly one held-back IN transfer is required, so both none and two fail.
        c.expect(holds == 1, dev, "device program", "held-back transfers",
                 std::to_string(holds) + " (expected 1)");
    }

    // Only the outcome is checked here; the value is not used.
    c.ok_value(dev, "wait_for_device");
    if (const json* v = c.ok_value(dev, "enumerate")) {
        const json& bridges = (*v)["bridges"];
        // Exactly one bridge must be enumerated, and its fields are checked only in that case.
        const bool one = bridges.is_array() && bridges.size() == 1;
        c.expect(one, dev, "enumerate", "bridges",
                 one ? bridges.dump() : "expected one bridge, got " + bridges.dump());
        if (one) {
            const json& b = bridges[0];
            c.expect_value(dev, "enumerate", "id", b["id"], hw.id, "the device program's ids");
            // A missing bus or address reads as 0, which fails the node check below.
            const int bus = b.value("bus", 0), address = b.value("address", 0);
            char node[32];
            // The expected node uses three-digit bus and address numbers, so bus 1 and address 2
            // give "/dev/bus/usb/001/002".
            std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", bus, address);
            c.expect(bus > 0 && address > 0 && b.value("node", "") == node, dev, "enumerate",
                     "node",
                     b.value("node", "") + " at bus " + std::to_string(bus) + ", address " +
                         std::to_string(address));
            c.expect_value(dev, "enumerate", "node present", b["node_present"], true, "devtmpfs");
        }
    }
    if (const json* v = c.ok_value(dev, "listed")) {
        c.expect_value(dev, "listed", "listed", (*v)["listed"], true, "the tool's disk list");
        c.expect_value(dev, "listed", "bus", (*v)["bus"], "CYPRESS", "the bridge's USB ids");
    }
    // get_uid, like wait_for_device, is checked for success only.
    c.ok_value(dev, "get_uid");
    if (const json* v = c.ok_value(dev, "is_disk_connected"))
        c.expect_value(dev, "is_disk_connected", "connected", (*v)["connected"], true,
                       "byte 1 of the answer");
    if (const json* v = c.ok_value(dev, "hard_reset"))
        c.expect_value(dev, "hard_reset", "result", (*v)["result"], 0, "both transfers");

    // The identity must read the same before and after the stall, so both reads are checked
    // against the same emulated drive.
    for (const char* op : {"identify", "identify_after_stall"}) {
        const json* v = c.ok_value(dev, op);
        if (!v) continue;
        c.expect_value(dev, op, "bus", (*v)["bus"], "CYPRESS", "the transport driver");
        c.expect_value(dev, op, "model", (*v)["model"], hw.model, "the device program's drive");
        c.expect_value(dev, op, "serial", (*v)["serial"], hw.serial, "the device program's drive");
        c.expect_value(dev, op, "firmware", (*v)["firmware"], hw.firmware,
                       "the device program's drive");
    }

    if (const json* v = c.ok_value(dev, "stall")) {
        // The transport ends a transfer that does not finish with the drive-status code -4.
        c.expect_value(dev, "stall", "kind", (*v)["kind"], "device", "report_device_error");
        c.expect_value(dev, "stall", "code", (*v)["code"], -4, "a transfer that timed out");
        const json& s = (*v)["seconds"];
        // The stall must last from 0.1 s below USB_BULK_TIMEOUT_S up to USB_TIMEOUT_MARGIN_S above
        // it. A non-number fails.
        const bool timed = s.is_number() && s.get<double>() >= USB_BULK_TIMEOUT_S - 0.1 &&
                           s.get<double>() <= USB_BULK_TIMEOUT_S + USB_TIMEOUT_MARGIN_S;
        // The accepted range is written with one decimal place into the failure detail.
        char range[64];
        std::snprintf(range, sizeof range, "%.1f to %.1f", USB_BULK_TIMEOUT_S - 0.1,
                      USB_BULK_TIMEOUT_S + USB_TIMEOUT_MARGIN_S);
        c.expect(timed, dev, "stall", "seconds",
                 timed ? s.dump() : "took " + s.dump() + " s, expected " + range);
        c.expect_value(dev, "stall", "hold taken", (*v)["hold_taken"], true,
                       "the device program removes the hold file");
    }

    // The tool's whole analysis over the bridge: its summary of the drive, nothing on the error
    // stream, and one report named after the drive's serial.
    if (const json* v = c.ok_value(dev, "analysis")) {
        // The expected lines, in order, taken from the hardware table.
        json summary = json::array();
        for (const auto& l : hw.analysis_summary)
            summary.push_back(l);
        c.expect_value(dev, "analysis", "summary", (*v)["lines"], summary,
                       "the drive's wear and errors");
        // An empty array is expected, so any text on the error stream fails.
        c.expect_value(dev, "analysis", "errors", (*v)["errors"], json::array(),
                       "the error stream");
        const json& reports = (*v)["reports"];
        const bool one = reports.is_array() && reports.size() == 1;
        c.expect(one, dev, "analysis", "reports",
                 one ? reports.dump() : "expected one report, got " + reports.dump());
        if (one) {
            // The single report must be named as the serial followed by ".vda".
            c.expect_value(dev, "analysis", "report name", reports[0]["name"], hw.serial + ".vda",
                           "the drive's serial");
            const json& bytes = reports[0]["bytes"];
            // The size must be an unsigned number above zero.
            const bool sized = bytes.is_number_unsigned() && bytes.get<std::uint64_t>() > 0;
            c.expect(sized, dev, "analysis", "report size",
                     sized ? bytes.dump() + " bytes"
                           : "expected a report with data, got " + bytes.dump());
        }
    }
}

// Reads the guest's captured stream line by line into named sections and markers.
LabRun parse_results(std::istream& in) {
    LabRun run;
    std::string line;
    Section* current = nullptr;
    std::string current_name;
    while (std::getline(in, line)) {
        // Strips a trailing carriage return so that CRLF streams parse like LF ones.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // A BEGIN line opens the section named by the rest of the line, after its first 10
        // characters, and replaces any earlier section of that name. A section still open at that
        // point stays unclosed.
        if (line.rfind("=== BEGIN ", 0) == 0) {
            current_name = line.substr(10);
            current = &run.sections[current_name];
            *current = Section{};
            continue;
        }
        // Only the END line of the section currently open closes it. An END line for any other
        // name is kept as an ordinary line of the open section.
        if (current && line.rfind("=== END " + current_name + " exit=", 0) == 0) {
            current->closed = true;
            // The exit status starts after "=== END " (8 characters), the name and " exit=" (6
            // characters). For example, "=== END guest exit=3" gives 3.
            current->exit_status = std::stoi(line.substr(8 + current_name.size() + 6));
            current = nullptr;
            continue;
        }
        // Inside a section every line is kept, blank ones included. Outside a section, only
        // non-blank lines become markers.
        if (current)
            current->lines.push_back(line);
        else if (!line.empty())
            run.markers.push_back(line);
    }
    return run;
}

// The hardware the lab emulates, built once on the first call. It lists two NVMe controllers,
// three SCSI disks, and two device paths the product must fail to open, with ENOENT and ENXIO. It
// also holds the USB bridge, the drive it presents and the summary its analysis must print.
const Hardware& emulated_hardware() {
    // The first summary line has 26 spaces between its two counts, so the product's spacing must
    // match exactly.
    static const Hardware hw{
        {{"LABNVME0001", "0000:00:04.0", 0, "5"}, {"LABNVMEWARN", "0000:00:05.0", 31, "3"}},
        {{"LAB-SATA-SSD", "SATA", true, "LABSATA0001", "2", true},
         {"LAB-PATA-SSD", "SATA", true, "LABPATA0001", "3", false},
         {"QEMU HARDDISK", "USB", false, "", "", false}},
        {{"/dev/nvme9", ENOENT}, {"/dev/lab-nodriver", ENXIO}},
        {"04b4:6830",
         "LAB S1 SATA SSD 512GB",
         "S1LAB0000000000001",
         "P1.0.2",
         {"P/E Count: 40" + std::string(26, ' ') + "Grown Bad Block Count: 0", "Fatal Error: no",
          "The data has saved in \"analysis\" folder"}}};
    return hw;
}

// Runs every check in a fixed order: health, NVMe controllers, SCSI disks, the disk list, the
// system-disk and absent-device queries, the USB bridge, and finally the QEMU trace when one is
// given.
std::vector<Check> check_run(const LabRun& run, const std::string& qemu_trace, const Hardware& hw) {
    Checker c(run);
    // The sysfs entries link each emulated device to the node name the guest kernel gave it.
    const auto sysfs = sysfs_entries(run);
    // Empty when no LAB-READY marker carries a release; the layout checks then accept either fixed
    // layout.
    const std::string release = kernel_release(run);
    check_health(c, run);

    std::set<std::string> expected_disks;
    std::size_t nvme_nodes = 0, ata_disks = 0;
    for (const auto& hwn : hw.nvme) {
        const SysfsEntry* ctrl = nullptr;
        // The controller is found by serial. If several entries match, the last one is used.
        for (const auto& e : sysfs)
            if (e.kind == "nvme" && e.attrs.count("serial") && e.attrs.at("serial") == hwn.serial)
                ctrl = &e;
        // An unmatched controller is reported under its serial, and none of its node checks run.
        if (!ctrl) {
            c.fail("serial " + hwn.serial, "sysfs", "", "no NVMe controller with this serial");
            continue;
        }
        c.expect_value("/dev/" + ctrl->name, "sysfs", "address",
                       ctrl->attrs.count("address") ? json(ctrl->attrs.at("address"))
                                                    : json(json::value_t::discarded),
                       hwn.pci_address, "QEMU addr=");
        expected_disks.insert("/dev/" + ctrl->name);
        // Each controller is checked as both the controller node and namespace 1, so nvme_nodes
        // grows by two per controller.
        for (const std::string& dev : {"/dev/" + ctrl->name, "/dev/" + ctrl->name + "n1"}) {
            check_nvme_device(c, run, dev, hwn);
            ++nvme_nodes;
        }
    }

    for (const auto& hwd : hw.disks) {
        const SysfsEntry* disk = nullptr;
        // Disks are found by model, again taking the last match.
        for (const auto& e : sysfs)
            if (e.kind == "disk" && e.attrs.count("model") && e.attrs.at("model") == hwd.model)
                disk = &e;
        if (!disk) {
            c.fail("model " + hwd.model, "sysfs", "", "no SCSI disk with this model");
            continue;
        }
        expected_disks.insert("/dev/" + disk->name);
        std::vector<std::string> nodes = {"/dev/" + disk->name};
        // The SCSI generic node, when sysfs names one, must report the same bus type as the block
        // node.
        if (disk->attrs.count("sg") && !disk->attrs.at("sg").empty())
            nodes.push_back("/dev/" + disk->attrs.at("sg"));
        for (const auto& dev : nodes)
            for (const char* op : {"query_bus_type", "query_bus_type_with_handle"})
                if (const json* v = c.ok_value(dev, op))
                    c.expect_value(dev, op, "bus type", *v, hwd.bus, hwd.model);
        // Only ATA disks get the full checks and count toward the IDE trace expectations.
        if (hwd.ata) {
            check_ata_device(c, run, "/dev/" + disk->name, hwd, release);
            ++ata_disks;
        }
    }

    // Every disk: the root file system lives in the initramfs, on no disk, so none is left out.
    // NVMe controllers are listed by their controller node.
    if (const json* v = c.ok_value("", "list_disks")) {
        // Entries that aren't strings are kept as their JSON text, so they show up as unexpected
        // names.
        std::set<std::string> got;
        if (v->is_array())
            for (const auto& d : *v)
                got.insert(d.is_string() ? d.get<std::string>() : d.dump());
        std::string missing, extra;
        // missing and extra collect names each led by a space, such as " /dev/sdb", for the
        // failure detail.
        for (const auto& d : expected_disks)
            if (!got.count(d)) missing += " " + d;
        for (const auto& d : got)
            if (!expected_disks.count(d)) extra += " " + d;
        // Passes only when the set of names equals the expected set exactly. Order and duplicates
        // don't matter.
        c.expect(missing.empty() && extra.empty(), "(all)", "list_disks", "names",
                 missing.empty() && extra.empty()
                     ? v->dump()
                     : "product gave " + v->dump() +
                           (missing.empty() ? "" : "; missing" + missing) +
                           (extra.empty() ? "" : "; not expected" + extra));
    }

    // Nor is there a system disk to name.
    c.expect_kind("", "get_disk_drive_number", "report_tool_error");

    // Each absent path must fail to open with the driver-error outcome and its errno value as the
    // code.
    for (const auto& [dev, err] : hw.absent)
        c.expect_outcome(dev, "open", "report_driver_error", err);

    check_usb_bridge(c, run, hw.usb_bridge);

    // Without a trace, the opcode checks are left out entirely.
    if (!qemu_trace.empty()) {
        check_trace(c, qemu_trace, nvme_nodes);
        check_ide_trace(c, qemu_trace, ata_disks);
    }
    return c.checks;
}

// Maps a kernel release to the fixed sense layout it should produce: the old libata layout below
// 6.6, the SAT layout from 6.11 on, and "" in between or when the release doesn't start with
// major.minor.
std::string expected_fixed_sense_layout(const std::string& release) {
    unsigned major = 0, minor = 0;
    char dot = 0;
    std::istringstream in(release);
    // Reads only the leading "major.minor". For example, "6.1.0-rc1" parses as 6 and 1, and the
    // rest is ignored.
    if (!(in >> major >> dot >> minor) || dot != '.') return "";
    const auto v = std::pair{major, minor};
    // Pairs compare major first and then minor, so both (6, 1) and (5, 15) are below (6, 6).
    if (v < std::pair{6u, 6u}) return "fixed_libata_old";
    if (v >= std::pair{6u, 11u}) return "fixed_sat";
    // Releases 6.6 through 6.10 fall through to "".
    return "";
}

// Formats one check as a report line, such as: ok   /dev/nvme0 open "bus_type": "NVME".
std::string describe(const Check& c) {
    // Both prefixes are five characters wide, so the device names line up.
    std::string s = c.passed ? "ok   " : "FAIL ";
    s += c.device + " " + c.operation;
    // The field is quoted only when present, so checks on a whole operation print no field.
    if (!c.field.empty()) s += " \"" + c.field + "\"";
    s += ": " + c.detail;
    return s;
}

}  // namespace ssd::kernel_lab
