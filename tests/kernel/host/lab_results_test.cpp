// The real-kernel check's host side, on result ports captured from real runs of both kernels:
// the captured runs pass, and each kind of fault a broken transport or platform module would
// cause fails with the device, the operation and the field named.
#include "tests/kernel/host/lab_results.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

namespace ssd::kernel_lab {
namespace {

using json = nlohmann::ordered_json;

std::string fixture(const std::string& name) {
    std::ifstream in(std::string(SSD_SOURCE_DIR) + "/tests/kernel/fixtures/" + name);
    EXPECT_TRUE(in) << name;
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<Check> check_text(const std::string& results, const std::string& trace) {
    std::istringstream in(results);
    return check_run(parse_results(in), trace);
}

std::vector<Check> failures(const std::vector<Check>& checks) {
    std::vector<Check> out;
    for (const auto& c : checks)
        if (!c.passed) out.push_back(c);
    return out;
}

// Rewrites the guest's result line for (device, op).
std::string edit_guest_line(const std::string& results, const std::string& device,
                            const std::string& op, const std::function<void(json&)>& edit) {
    std::istringstream in(results);
    std::string line, out;
    int edited = 0;
    while (std::getline(in, line)) {
        if (line.rfind("{\"device\"", 0) == 0) {
            json j = json::parse(line);
            if (j["device"] == device && j["op"] == op) {
                edit(j);
                line = j.dump();
                ++edited;
            }
        }
        out += line + "\n";
    }
    EXPECT_EQ(edited, 1) << device << " " << op;
    return out;
}

std::string replace_once(std::string text, const std::string& from, const std::string& to) {
    const auto p = text.find(from);
    EXPECT_NE(p, std::string::npos) << from;
    EXPECT_EQ(text.find(from, p + 1), std::string::npos) << from;
    if (p != std::string::npos) text.replace(p, from.size(), to);
    return text;
}

TEST(KernelLabResults, CapturedRunsOfBothKernelsPass) {
    for (const std::string k : {"6.1", "6.12"}) {
        const auto checks = check_text(fixture("linux-" + k + "-results.txt"),
                                       fixture("linux-" + k + "-qemu-trace.log"));
        EXPECT_GT(checks.size(), 150u) << k;
        for (const auto& c : failures(checks))
            ADD_FAILURE() << k << ": " << describe(c);
    }
}

struct Fault {
    const char* what;
    std::function<std::string(const std::string&)> results;
    std::function<std::string(const std::string&)> trace;
    // The failing check every such fault must produce, and a part of its message.
    std::string device, operation, field, message;
};

TEST(KernelLabResults, EachFaultFailsNamingDeviceAndField) {
    const auto same = [](const std::string& s) { return s; };
    const auto guest = [](const std::string& dev, const std::string& op,
                          std::function<void(json&)> edit) {
        return [=](const std::string& r) { return edit_guest_line(r, dev, op, edit); };
    };
    const std::vector<Fault> faults = {
        {"identify of the namespace list instead of the controller",
         guest("/dev/nvme0", "read_identify", [](json& j) { j["value"]["serial number"] = ""; }),
         same, "/dev/nvme0", "read_identify", "serial number",
         "product gave \"\", expected \"LABNVME0001\" (nvme-cli id-ctrl sn, trimmed)"},
        {"capacity in binary gigabytes",
         guest("/dev/nvme1n1", "read_identify", [](json& j) { j["value"]["CAPACITY"] = "2"; }),
         same, "/dev/nvme1n1", "read_identify", "CAPACITY",
         "expected \"3\" (nvme-cli id-ns nsze x 2^lbads / 10^9)"},
        {"identify keys out of order",
         guest("/dev/nvme0", "read_identify",
               [](json& j) {
                   const json sn = j["value"]["serial number"];
                   j["value"].erase("serial number");
                   j["value"]["serial number"] = sn;
               }),
         same, "/dev/nvme0", "read_identify", "keys", "the identify record's keys"},
        {"health warning lost",
         guest("/dev/nvme1", "read_smart", [](json& j) { j["value"]["critical_warning"] = 0; }),
         same, "/dev/nvme1", "read_smart", "critical_warning", "expected 31"},
        {"a counter read from the wrong offset",
         guest("/dev/nvme0n1", "read_smart",
               [](json& j) { j["value"]["host_read_commands"] = "0"; }),
         same, "/dev/nvme0n1", "read_smart", "host_read_commands",
         "nvme-cli smart-log host_read_commands"},
        {"a refused vendor command taken for a platform error",
         guest("/dev/nvme0", "read_vendor",
               [](json& j) {
                   j["outcome"] = "report_driver_error";
                   j["code"] = 22;
               }),
         same, "/dev/nvme0", "read_vendor", "outcome",
         "expected report_device_error code -2, got report_driver_error code 22"},
        {"a refused firmware download taken for success",
         guest("/dev/nvme1n1", "download_microcode",
               [](json& j) {
                   j = json{{"device", j["device"]}, {"op", j["op"]}, {"outcome", "ok"}};
               }),
         same, "/dev/nvme1n1", "download_microcode", "outcome", "got ok"},
        {"the USB disk taken for a SATA one",
         guest("/dev/sg1", "query_bus_type", [](json& j) { j["value"] = "SATA"; }), same,
         "/dev/sg1", "query_bus_type", "bus type", "expected \"USB\""},
        {"a disk left out of the list",
         guest("", "list_disks",
               [](json& j) {
                   j["value"] = json::array({"/dev/nvme0", "/dev/nvme1", "/dev/sda"});
               }),
         same, "(all)", "list_disks", "names", "missing /dev/sdb"},
        {"a system disk named inside the initramfs",
         guest("", "get_disk_drive_number",
               [](json& j) {
                   j = json{
                       {"device", ""}, {"op", j["op"]}, {"outcome", "ok"}, {"value", "/dev/sda"}};
               }),
         same, "", "get_disk_drive_number", "outcome", "expected report_tool_error, got ok"},
        {"a wrong port name",
         guest("/dev/nvme0", "get_port_name", [](json& j) { j["value"] = "nvme0"; }), same,
         "/dev/nvme0", "get_port_name", "port", "expected \"0000:00:04.0\""},
        {"the error number of a failed open lost",
         guest("/dev/lab-nodriver", "open", [](json& j) { j["code"] = 1; }), same,
         "/dev/lab-nodriver", "open", "outcome", "expected report_driver_error code 6"},
        {"the guest program crashed",
         [](const std::string& r) {
             return r.substr(0, r.find("{\"device\":\"/dev/nvme1\",\"op\":\"open\""));
         },
         same, "guest", "guest", "", "never ended"},
        {"a vendor write that never reached the controller", same,
         [](const std::string& t) {
             std::string out;
             std::istringstream in(t);
             for (std::string l; std::getline(in, l);)
                 if (l.find("0xf1") == std::string::npos) out += l + "\n";
             return out;
         },
         "QEMU", "refused admin opcodes", "write_vendor (opcode 0xF1)", "seen 0 times, expected 4"},
        {"a firmware commit after a refused download", same,
         [](const std::string& t) {
             return t + "pci_nvme_err_invalid_admin_opc invalid admin opcode 0x10\n";
         },
         "QEMU", "refused admin opcodes", "firmware commit (opcode 0x10)", "seen 1 times"},
        {"nvme-cli failed",
         [](const std::string& r) { return replace_once(r, "\"sn\":\"LABNVME0001", "\"sn\":"); },
         same, "/dev/nvme0", "nvme-id-ctrl", "", "nvme-cli gave no JSON for nvme0"},
    };

    const std::string results = fixture("linux-6.1-results.txt");
    const std::string trace = fixture("linux-6.1-qemu-trace.log");
    for (const auto& f : faults) {
        const auto failed = failures(check_text(f.results(results), f.trace(trace)));
        bool found = false;
        for (const auto& c : failed)
            found =
                found || (c.device == f.device && c.operation == f.operation &&
                          c.field == f.field && describe(c).find(f.message) != std::string::npos);
        std::string seen;
        for (const auto& c : failed)
            seen += "\n  " + describe(c);
        EXPECT_TRUE(found) << f.what << ": no failure for " << f.device << " " << f.operation
                           << " \"" << f.field << "\" with \"" << f.message
                           << "\"; failures:" << seen;
    }
}

TEST(KernelLabResults, ReadsSectionsWithCarriageReturnsAndMarkers) {
    std::istringstream in(
        "LAB-READY 1.0 6.1\r\n=== BEGIN a b\r\nx\r\n=== END a b exit=3\r\n=== BEGIN c\r\ny\r\n");
    const LabRun run = parse_results(in);
    ASSERT_EQ(run.markers, std::vector<std::string>{"LAB-READY 1.0 6.1"});
    ASSERT_EQ(run.sections.size(), 2u);
    EXPECT_EQ(run.sections.at("a b").lines, std::vector<std::string>{"x"});
    EXPECT_EQ(run.sections.at("a b").exit_status, 3);
    EXPECT_TRUE(run.sections.at("a b").closed);
    EXPECT_FALSE(run.sections.at("c").closed);
}

}  // namespace
}  // namespace ssd::kernel_lab
