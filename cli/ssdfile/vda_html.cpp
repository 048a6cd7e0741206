// ssdfile vda html FILE.vda [-o FILE.html]
//
// Deciphers a report with vda_key and writes its page (report_page.hpp): by default next to
// the report, with the extension .html. The page replaces an earlier file of that name whole,
// never leaving a part of it.
#include <CLI/CLI.hpp>

#include <filesystem>
#include <ostream>

#include "cli/report/replace_file.hpp"
#include "cli/report/report_reader.hpp"
#include "cli/ssdfile/report_page.hpp"
#include "cli/ssdfile/ssdfile.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"

namespace ssd {

namespace {

namespace fs = std::filesystem;

struct HtmlOptions {
    std::string file;
    std::string output;
};

int vda_html(const HtmlOptions& o, std::ostream& out) {
    const fs::path report(o.file);
    const fs::path page_file =
        o.output.empty() ? fs::path(report).replace_extension(".html") : fs::path(o.output);
    std::error_code ec;
    if (fs::equivalent(report, page_file, ec))
        throw std::runtime_error("the page would replace the report itself: choose another -o");
    const Secret key = key_settings().get(KeySettings::vda_key);
    const Record document = read_report_file(report, key);
    const std::string page = report_page(document, report.filename().string());
    replace_file(page_file, CBuf(reinterpret_cast<const std::uint8_t*>(page.data()), page.size()));
    out << terminal_text(page_file.string()) << '\n';
    out.flush();
    return out ? 0 : 1;
}

}  // namespace

void add_vda_html(CLI::App& vda, SsdfileAction& chosen) {
    auto options = std::make_shared<HtmlOptions>();
    CLI::App* html = vda.add_subcommand(
        "html",
        "write a report as one self-contained page (identity and verdict, P/E histogram, "
        "bad-block map, event timeline, SMART, panic log) and print the page's path");
    html->add_option("file", options->file, "the report file (.vda)")->required();
    html->add_option("-o,--output", options->output,
                     "the page to write (default: the report's name with .html)");
    html->callback([options, &chosen] {
        chosen = [options](std::ostream& out, std::ostream&) { return vda_html(*options, out); };
    });
}

}  // namespace ssd
