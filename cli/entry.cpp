#include "cli/entry.hpp"

#include <CLI/CLI.hpp>

#include <sstream>

#include "cli/analysis/analysis.hpp"
#include "cli/bundles/gather.hpp"
#include "cli/upgrade/upgrade.hpp"
#include "core/os.hpp"
#include "core/settings.hpp"
#include "disk/disk_driver.hpp"
#include "disk/platform/system_conventions.hpp"
#include "disk/projects/disk_user.hpp"

namespace ssd {

namespace {

constexpr const char* CMD_HELP =
    "The <cmd> is used to upgrade image or analysis info for SSD(upgrade:upgrade image; "
    "analysis:analysis info and save in vda file)";

// Prints what CLI11 prints for a parse outcome, to the console's streams.
int parser_exit(CLI::App& app, const CLI::Error& e, Console& console) {
    std::ostringstream out, err;
    const int status = app.exit(e, out, err);
    if (!out.str().empty()) {
        std::string text = out.str();
        if (!text.empty() && text.back() == '\n') text.pop_back();
        console.lines(text);
    }
    if (!err.str().empty()) {
        std::string text = err.str();
        if (!text.empty() && text.back() == '\n') text.pop_back();
        console.error_lines(text);
    }
    return status;
}

}  // namespace

std::string host_system_name() {
    return os::system_name();
}

EntryResult run_entry(int argc, const char* const* argv, const std::string& system,
                      Console& console, EntryHooks hooks) {
    const SystemConventions& conventions = system_conventions(system);
    CLI::App app("ssdfield: firmware upgrade and health analysis of one solid-state drive");
    app.name(argc > 0 && argv[0] ? std::string(argv[0]) : "ssdfield");
    // Options are -v and --version on every system. CLI11's Windows build would otherwise take
    // an argument that starts with '/' (a Linux device name given to the lab) for an option.
    app.allow_windows_style_options(false);
    std::string device, cmd;
    app.add_option("device", device, conventions.device_help)->required();
    app.add_option("cmd", cmd, CMD_HELP)->required();
    app.set_version_flag("-v,--version", std::string(TOOL_VERSION) + " " + conventions.system);
    app.failure_message(CLI::FailureMessage::help);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return {parser_exit(app, e, console), nullptr};
    }

    const std::string name = conventions.device_name(device);

    // A key that the workflow needs and cannot have is said at once, before the drive is
    // opened, rather than after the whole collection or as "no bundle for the drive".
    if (hooks.check_settings && (cmd == "upgrade" || cmd == "analysis")) {
        try {
            hooks.check_settings(cmd);
        } catch (const std::exception& e) {
            console.error_line(e.what());
            console.line(cmd == "analysis" ? "Analysis fail" : "Get fwb file fail");
            return {0, nullptr};
        }
    }

    std::unique_ptr<UserSession> session;
    try {
        scan_device();
        session = hooks.open_session ? hooks.open_session(name) : DiskUser(name);
    } catch (const report_driver_error&) {
        console.line("error: device not support or device not found!");
        return {0, nullptr};
    } catch (const std::exception& e) {
        console.error_line(e.what());
        return {1, nullptr};
    }

    try {
        if (cmd == "upgrade") {
            if (!hooks.upgrade) throw report_tool_error("upgrade is not part of this build");
            hooks.upgrade(*session, console, name);
        } else if (cmd == "analysis") {
            if (!hooks.analysis) throw report_tool_error("analysis is not part of this build");
            try {
                hooks.analysis(*session, console);
            } catch (const std::exception& e) {
                // The cause on the error stream, then the workflow's own message.
                console.error_line(e.what());
                console.line("Analysis fail");
            }
        } else {
            console.line("Device not support the function");
        }
    } catch (const std::exception& e) {
        console.error_line(e.what());
        return {1, std::move(session)};
    }
    return {0, std::move(session)};
}

EntryHooks default_entry_hooks() {
    EntryHooks h;
    h.open_session = [](const std::string& name) { return DiskUser(name); };
    h.upgrade = [](UserSession& session, Console& console, const std::string& device) {
        const FirmwareRecords records = gather_firmware_for_upgrade(console);
        Upgrade(session, records, device, console);
    };
    h.analysis = [](UserSession& session, Console& console) { Analysis(session, console); };
    h.check_settings = [](const std::string& cmd) {
        key_settings().get(cmd == "analysis" ? KeySettings::vda_key : KeySettings::fwb_key);
    };
    return h;
}

}  // namespace ssd
