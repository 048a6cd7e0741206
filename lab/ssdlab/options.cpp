/*
 * Parses ssdlab's command line in one pass, taking its own options out wherever they stand and
 * passing every other argument, in order, into entry_args after argv[0]. Each value option goes
 * through option_value, which accepts both the spaced and the "=" form and moves the index past a
 * value it takes, then through set_once, which refuses repeats and empty values. Checks that need
 * the whole line (the two scenario options together, the --os word, the --speed number) run after
 * the loop, so the order of the options does not matter. ssdlab_usage gives the text printed ahead
 * of the entry's own help.
 */
#include "lab/ssdlab/options.hpp"

#include <cmath>
#include <cstdlib>

namespace ssd::lab {

namespace {

// "--name value" or "--name=value": the value, or nullopt when `arg` is another argument.
std::optional<std::string> option_value(const std::string& name, int argc, const char* const* argv,
                                        int& i) {
    const std::string arg = argv[i];
    if (arg == name) {
        if (i + 1 >= argc) throw ssdlab_usage_error(name + " needs a value");
        // The spaced form takes the next argument whatever it is, so "--state --list" makes
        // "--list" the state file.
        return std::string(argv[++i]);
    }
    // The "=" in the prefix keeps "--scenario" from matching "--scenario-file=x", since that text
    // does not start with "--scenario=".
    if (arg.rfind(name + "=", 0) == 0) return arg.substr(name.size() + 1);
    return std::nullopt;
}

void set_once(std::optional<std::string>& slot, const std::string& name, std::string value) {
    if (slot) throw ssdlab_usage_error(name + " given twice");
    // "--os=" yields an empty value, which counts as missing.
    if (value.empty()) throw ssdlab_usage_error(name + " needs a value");
    slot = std::move(value);
}

double parse_speed(const std::string& text) {
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // strtod must use the whole text, so "2x" is refused, as are infinity, NaN, zero and
    // negatives; "2.5" gives 2.5.
    if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(v) || v <= 0)
        throw ssdlab_usage_error("--speed needs a positive number, not \"" + text + "\"");
    return v;
}

}  // namespace

SsdlabOptions parse_ssdlab_options(int argc, const char* const* argv) {
    SsdlabOptions o;
    // When argc is 0 or argv[0] is null, "ssdlab" stands in, so entry_args always has a first
    // element.
    o.entry_args.push_back(argc > 0 && argv[0] ? argv[0] : "ssdlab");
    std::optional<std::string> os, speed;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // After "--" nothing is taken as an ssdlab option: "-- --list" hands --list to the entry.
        if (arg == "--") {
            for (++i; i < argc; ++i)
                o.entry_args.push_back(argv[i]);
            break;
        }
        if (arg == "--list") {
            o.list = true;
        } else if (arg == "--service") {
            o.service = true;
        } else if (arg == "--cpu-report") {
            o.cpu_report = true;
        } else if (auto v = option_value("--scenario", argc, argv, i)) {
            set_once(o.scenario, "--scenario", *v);
        } else if (auto v = option_value("--scenario-file", argc, argv, i)) {
            set_once(o.scenario_file, "--scenario-file", *v);
        } else if (auto v = option_value("--os", argc, argv, i)) {
            set_once(os, "--os", *v);
        } else if (auto v = option_value("--state", argc, argv, i)) {
            set_once(o.state, "--state", *v);
        } else if (auto v = option_value("--speed", argc, argv, i)) {
            set_once(speed, "--speed", *v);
        } else {
            // Anything unknown, including the entry's own flags such as -h, goes on unchanged.
            o.entry_args.push_back(arg);
        }
    }
    if (o.scenario && o.scenario_file)
        throw ssdlab_usage_error("--scenario and --scenario-file exclude each other");
    if (os) {
        // The match is exact: "linux" leaves windows false, and "Windows" is refused.
        if (*os == "windows")
            o.windows = true;
        else if (*os != "linux")
            throw ssdlab_usage_error("--os is linux or windows, not \"" + *os + "\"");
    }
    if (speed) o.speed = parse_speed(*speed);
    return o;
}

std::string ssdlab_usage() {
    return "ssdlab: the field tool over the virtual drive lab\n"
           "Usage: ssdlab [--scenario NAME | --scenario-file FILE] [--os linux|windows]\n"
           "              [--state FILE] [--speed N] <device> <cmd>\n"
           "       ssdlab [lab options] --service <device> <action> [options]\n"
           "       ssdlab --list\n"
           "  --scenario NAME       a built-in scenario (default: nvme; see --list)\n"
           "  --scenario-file FILE  a scenario file\n"
           "  --os linux|windows    the platform stack and texts that run (default: linux)\n"
           "  --state FILE          keep the drives' state in FILE between runs\n"
           "  --speed N             waits run N times faster (default: 1000)\n"
           "  --service             run ssdservice (the service images) instead of the tool\n"
           "  --list                name the built-in scenarios and their devices\n"
           "  --cpu-report          print where the processor time went (lab, tool)\n"
           "Keys: lab/lab.keys unless SSDFIELD_KEYS names a key file.\n"
           "The options of the tool, or with --service of ssdservice, follow.\n";
}

}  // namespace ssd::lab
