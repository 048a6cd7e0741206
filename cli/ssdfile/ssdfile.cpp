#include "cli/ssdfile/ssdfile.hpp"

#include <CLI/CLI.hpp>

#include <ostream>

#include "core/text.hpp"

namespace ssd {

int run_ssdfile(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
    CLI::App app("ssdfile: the data files of ssdfield (firmware bundles, analysis reports)");
    app.name("ssdfile");
    // Options start with '-' on every system: a path that starts with '/' is a path (CLI11's
    // Windows build would take it for an option). Subcommands inherit this.
    app.allow_windows_style_options(false);
    app.require_subcommand(1);
    SsdfileAction chosen;

    CLI::App* fwb = app.add_subcommand("fwb", "firmware bundle files (.fwb)");
    fwb->require_subcommand(1);
    add_fwb_pack(*fwb, chosen);
    add_fwb_show(*fwb, chosen);

    CLI::App* vda = app.add_subcommand("vda", "analysis report files (.vda)");
    vda->require_subcommand(1);
    add_vda_show(*vda, chosen);
    add_vda_html(*vda, chosen);
    add_vda_summary(*vda, chosen);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e, out, err);
    }
    if (!chosen) return 1;
    try {
        return chosen(out, err);
    } catch (const std::exception& e) {
        // Messages may quote a file's name or a short excerpt of its content: escaped, so that
        // nothing in a file can drive the terminal.
        err << "ssdfile: " << terminal_text(e.what()) << '\n';
        return 1;
    }
}

}  // namespace ssd
