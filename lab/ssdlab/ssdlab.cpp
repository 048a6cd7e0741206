/*
 * Runs ssdlab end to end: it parses the options, then either prints the scenario table or builds
 * an SsdlabWorld, which holds the lab, a scaled clock and the chosen system's platform modules
 * installed as overrides. It then runs the tool's or the service's entry over that world, saves
 * the lab state and reports processor time. Failures before the entry runs are printed and end
 * with SSDLAB_USAGE_STATUS; after that the status is the entry's, except that a failed state save
 * turns 0 into 1. SsdlabRun carries the world and the entry's open session out to the caller.
 */
#include "lab/ssdlab/ssdlab.hpp"

#include "cli/service/service.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

#include "cli/entry.hpp"
#include "core/clock.hpp"
#include "core/os.hpp"
#include "disk/platform/linux/linux_platform.hpp"
#include "disk/platform/windows/windows_platform.hpp"
#include "lab/cpu_meter.hpp"
#include "lab/lab.hpp"
#include "lab/lab_folder.hpp"
#include "lab/scenario_json.hpp"

namespace ssd::lab {

// Everything the tool runs over, alive for the whole run.
class SsdlabWorld {
  public:
    // Members are built in declaration order, so lab exists before modules() reads it; an empty
    // path means no --state.
    SsdlabWorld(Scenario scenario, const SsdlabOptions& o, Console& console,
                std::shared_ptr<CpuMeter> meter)
        : lab(std::move(scenario),
              o.state ? std::filesystem::path(*o.state) : std::filesystem::path()),
          clock(o.speed),
          use_clock(clock),
          use_platform(modules(o.windows, console, std::move(meter))) {
        // A power cut leaves in the state file what survives it.
        if (o.state) lab.set_cut_state_file(*o.state);
    }

    // use_clock is given clock, and use_platform gets modules over lab's kernels, so both are
    // declared after, and destroyed before, what they were given.
    Lab lab;
    ScaledClock clock;
    ClockOverride use_clock;
    PlatformOverride use_platform;

  private:
    std::shared_ptr<PlatformModules> modules(bool windows, Console& console,
                                             std::shared_ptr<CpuMeter> meter) {
        // The lab's command logs serve tests that look at the wire; a run needs none.
        lab.set_logging(false);
        if (!windows) {
            auto kernel = lab.linux_kernel();
            // With a meter, the kernel is wrapped so that its time and calls count in the meter.
            return linux_platform::make_modules(meter ? metered(kernel, meter) : kernel);
        }
        auto io = lab.windows_io();
        auto services = lab.windows_services();
        if (meter) {
            io = metered(io, meter);
            services = metered(services, meter);
        }
        // The line sink holds console by reference, so the console must outlive the world.
        return windows::make_modules(io, services,
                                     [&console](std::string_view line) { console.line(line); });
    }
};

SsdlabRun::SsdlabRun() = default;
SsdlabRun::SsdlabRun(SsdlabRun&&) noexcept = default;
SsdlabRun& SsdlabRun::operator=(SsdlabRun&&) noexcept = default;
SsdlabRun::~SsdlabRun() {
    // The session locks its drive when destroyed: the lab must still be there.
    session.reset();
    world.reset();
}

namespace {

// Index 0 is argv[0]; an -h or --help anywhere after it counts, including one passed after "--".
bool asks_for_help(const std::vector<std::string>& entry_args) {
    for (std::size_t i = 1; i < entry_args.size(); ++i)
        if (entry_args[i] == "-h" || entry_args[i] == "--help") return true;
    return false;
}

Scenario chosen_scenario(const SsdlabOptions& o) {
    if (o.scenario_file) return load_scenario_file(*o.scenario_file);
    // Without either option the built-in "nvme" scenario is used.
    return load_builtin_scenario(o.scenario.value_or(DEFAULT_SCENARIO));
}

// Processor time of the parts of a run, for --cpu-report.
struct CpuSpans {
    double setup = 0, state = 0;
    std::shared_ptr<CpuMeter> kernel;
};

// Adds the thread CPU time f takes to `into` through a destructor, so the time is counted even
// when f throws; returns f's result.
template <class F>
auto timed(double& into, F&& f) {
    const double start = thread_cpu_seconds();
    struct Add {
        double& into;
        double start;
        ~Add() { into += thread_cpu_seconds() - start; }
    } add{into, start};
    return f();
}

void print_cpu_report(Console& console, const CpuSpans& spans) {
    const double total = process_cpu_seconds();
    const double kernel = spans.kernel ? spans.kernel->seconds : 0;
    // Tool time is what remains: total 0.5 s, setup 0.1, kernel 0.2 and state 0.05 print
    // tool_ms=150.000.
    const double tool = total - spans.setup - kernel - spans.state;
    console.error_line(fmt::format(
        "ssdlab cpu: total_ms={:.3f} lab_setup_ms={:.3f} lab_kernel_ms={:.3f} lab_state_ms={:.3f} "
        "tool_ms={:.3f} lab_calls={}",
        total * 1e3, spans.setup * 1e3, kernel * 1e3, spans.state * 1e3, tool * 1e3,
        spans.kernel ? spans.kernel->calls : 0));
}

}  // namespace

void use_lab_keys() {
    // An SSDFIELD_KEYS that already names a path is kept.
    if (os::environment_path("SSDFIELD_KEYS")) return;
    os::set_environment("SSDFIELD_KEYS", lab_folder() / "lab.keys");
}

std::string scenario_list() {
    std::string out =
        fmt::format("{:<24} {:<12} {:<8} {}\n", "scenario", "linux", "windows", "description");
    for (const std::string& name : builtin_scenario_names()) {
        // Each scenario is fully loaded to get its device names, so a bad built-in file makes
        // --list fail with status 2 through run_ssdlab's catch.
        const Scenario s = load_builtin_scenario(name);
        std::string linux_nodes, windows_disks;
        for (const DeviceNames& d : device_names(s)) {
            // System disks are left out; only the drives under test are listed.
            if (d.system_disk) continue;
            linux_nodes += (linux_nodes.empty() ? "" : ",") + d.linux_node;
            // A Cypress bridge is no disk: it goes by its interface path.
            windows_disks +=
                (windows_disks.empty() ? "" : ",") +
                (d.windows_disk >= 0 ? std::to_string(d.windows_disk) : d.windows_name);
        }
        const std::string label = name == DEFAULT_SCENARIO ? name + " (default)" : name;
        out += fmt::format("{:<24} {:<12} {:<8} {}\n", label, linux_nodes, windows_disks,
                           s.description);
    }
    return out;
}

SsdlabRun run_ssdlab(int argc, const char* const* argv, Console& console) {
    SsdlabRun run;
    SsdlabOptions o;
    CpuSpans spans;
    try {
        o = parse_ssdlab_options(argc, argv);
        if (o.list) {
            std::string text = scenario_list();
            if (!text.empty() && text.back() == '\n') text.pop_back();
            console.lines(text);
            return run;
        }
        use_lab_keys();
        // The meter exists only with --cpu-report; while it is null, modules() installs the bare
        // kernels.
        if (o.cpu_report) spans.kernel = std::make_shared<CpuMeter>();
        // The setup span covers loading the scenario and building the lab, including a restart
        // from --state.
        run.world = timed(spans.setup, [&] {
            return std::make_unique<SsdlabWorld>(chosen_scenario(o), o, console, spans.kernel);
        });
    } catch (const ssdlab_usage_error& e) {
        console.error_line(std::string("ssdlab: ") + e.what());
        console.error_line("Run ssdlab -h for the options.");
        run.status = SSDLAB_USAGE_STATUS;
        return run;
    } catch (const std::exception& e) {
        // An unknown scenario, a scenario or state file that cannot be used, the lab's files
        // missing: nothing has run yet.
        console.error_line(std::string("ssdlab: ") + e.what());
        run.status = SSDLAB_USAGE_STATUS;
        return run;
    }

    // ssdlab's lines come first; the entry still runs and prints its own help.
    if (asks_for_help(o.entry_args)) {
        std::string usage = ssdlab_usage();
        // Drops the final newline the usage text ends with.
        usage.pop_back();
        console.lines(usage);
    }
    // The pointers refer to o.entry_args, which lives until the function returns, past the entry
    // call.
    std::vector<const char*> args;
    for (const std::string& a : o.entry_args)
        args.push_back(a.c_str());
    const char* system = o.windows ? "Windows" : "Linux";
    if (o.service) {
        run.status = run_service(static_cast<int>(args.size()), args.data(), system, console);
    } else {
        EntryResult result = run_entry(static_cast<int>(args.size()), args.data(), system, console,
                                       default_entry_hooks());
        run.status = result.status;
        // Moving the session into run keeps it open after the function returns.
        run.session = std::move(result.session);
    }

    if (o.state) {
        // A failed save at a power cut is reported but does not change the status.
        const std::string cut_error = run.world->lab.cut_state_error();
        if (!cut_error.empty())
            console.error_line("ssdlab: the lab state at the power cut was not saved: " +
                               cut_error);
        try {
            timed(spans.state, [&] { run.world->lab.save_state(*o.state); });
        } catch (const std::exception& e) {
            console.error_line(std::string("ssdlab: the lab state was not saved: ") + e.what());
            // Only a status of 0 becomes 1; a failing entry keeps its own status.
            if (run.status == 0) run.status = 1;
        }
    }
    // Printed last, so the state save is counted.
    if (o.cpu_report) print_cpu_report(console, spans);
    return run;
}

}  // namespace ssd::lab
