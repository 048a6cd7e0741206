#pragma once
// ssdfile: the tool's data files for the people who make and read them. Each subcommand lives
// in a file of its own under cli/ssdfile/ and registers itself with one function.
#include <functional>
#include <iosfwd>

namespace CLI {
class App;
}

namespace ssd {

// What a chosen subcommand does once the command line is parsed: returns the exit status
// (0 done, 1 a bad or unreadable file, with a message on `err`). Errors it throws are turned
// into status 1 with their message.
using SsdfileAction = std::function<int(std::ostream& out, std::ostream& err)>;

// Registration: adds the subcommand under `parent` and, when the command line chooses it,
// stores its action in `chosen`.
void add_fwb_pack(CLI::App& fwb, SsdfileAction& chosen);
void add_fwb_show(CLI::App& fwb, SsdfileAction& chosen);
void add_vda_show(CLI::App& vda, SsdfileAction& chosen);
void add_vda_html(CLI::App& vda, SsdfileAction& chosen);
void add_vda_summary(CLI::App& vda, SsdfileAction& chosen);

// The whole program: parses, runs the chosen subcommand, returns the exit status (CLI11's own
// for usage errors).
int run_ssdfile(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace ssd
