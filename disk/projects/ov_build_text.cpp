/*
 * Turns a drive's build-information text into Records. build_info_record finds the text behind an
 * NVME_DRIVE_INFO_T header in a page and hands it to build_text_record. build_text_record decodes
 * strict UTF-8, takes the first line as the branch and picks values from the "* Version:" and "*
 * Compiling time:" lines. t2_device_info_record decodes the page from byte 16 onward and extracts
 * labelled values, adding either the user fields or the loader fields according to "Firmware
 * type". Failed decoding, a missing label and a header offset past the page all raise
 * report_tool_error.
 */
#include "disk/projects/ov_build_text.hpp"

#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/text.hpp"
#include "disk/calls/errors.hpp"
#include "disk/standard/device_records.hpp"

namespace ssd {

namespace {

// blanks trims a value on a single line; white_space also strips newlines from labelled values
// that span lines.
constexpr std::string_view blanks = " \t";
constexpr std::string_view white_space = " \t\n\r\v\f";

// A string made only of the given characters comes back empty.
std::string_view trim_left(std::string_view s, std::string_view chars) {
    const auto first = s.find_first_not_of(chars);
    return first == std::string_view::npos ? std::string_view{} : s.substr(first);
}

std::string_view trim(std::string_view s, std::string_view chars) {
    s = trim_left(s, chars);
    const auto last = s.find_last_not_of(chars);
    return last == std::string_view::npos ? std::string_view{} : s.substr(0, last + 1);
}

// Wraps the decoding failure so the message names which field was bad.
std::string strict_text(CBuf bytes, const char* what) {
    try {
        return utf8_strict(bytes);
    } catch (const decode_error& e) {
        throw report_tool_error(std::string("the drive's ") + what +
                                " is not UTF-8 text: " + e.what());
    }
}

// The build text inside the page. The drive's header may claim a longer text than the page
// carries; the lines that the page holds still name the branch and the version, so the text
// is cut at the page's end. A text that would start past the page is no text at all.
CBuf located_build_text(CBuf page) {
    // Example: a 512-byte page with headerSize 64 and payloadSize 1000 has room for 448 bytes, so
    // 448 bytes are returned from offset 64. A headerSize of exactly 512 gives an empty span
    // rather than an error.
    const auto header = read_record<NVME_DRIVE_INFO_T>(page);
    if (header.headerSize > page.size())
        throw report_tool_error("the drive's build information starts at offset " +
                                std::to_string(header.headerSize) + " past its " +
                                std::to_string(page.size()) + "-byte page");
    const std::size_t room = page.size() - header.headerSize;
    return page.subspan(header.headerSize, std::min<std::size_t>(header.payloadSize, room));
}

// The value after the first occurrence of `label`: up to the first newline followed by "*",
// a second occurrence of the label, or the end of the text, with white space stripped.
std::string labelled(std::string_view text, std::string_view label) {
    const auto at = text.find(label);
    if (at == std::string_view::npos)
        throw report_tool_error("the drive's T2 build information has no \"" + std::string(label) +
                                "\"");
    // Example: "Firmware Name: X\n* Next" gives "X" for the label "Firmware Name:".
    const std::size_t start = at + label.size();
    // The earliest of the three bounds wins; a find that fails returns npos, which never beats
    // text.size().
    const std::size_t end =
        std::min({text.find("\n*", start), text.find(label, start), text.size()});
    return std::string(trim(text.substr(start, end - start), white_space));
}

// "1.2.3" -> "1.02.0003"; anything but three decimal numbers stays as it is.
std::string loader_version_text(const std::string& v) {
    // Examples: "1.2" has two parts and "1..3" has an empty part, so both come back unchanged. A
    // sign or any non-digit also makes from_chars fail, and the input is then returned unchanged.
    std::vector<unsigned long long> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = v.find('.', start);
        const std::string_view part =
            std::string_view(v).substr(start, dot == std::string::npos ? dot : dot - start);
        unsigned long long n = 0;
        const auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
        if (part.empty() || ec != std::errc{} || ptr != part.data() + part.size()) return v;
        parts.push_back(n);
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    if (parts.size() != 3) return v;
    return fmt::format("{:01d}.{:02d}.{:04d}", parts[0], parts[1], parts[2]);
}

}  // namespace

Record build_info_record(CBuf page) {
    return build_text_record(located_build_text(page));
}

Record build_text_record(CBuf bytes) {
    const std::string text = strict_text(bytes, "build information");
    const auto lines = split_lines(text);
    if (lines.empty()) throw report_tool_error("the drive's build information has no text");

    constexpr std::string_view version = "* Version:";
    constexpr std::string_view compiled = "* Compiling time:";
    Record r;
    // Only the first line gives the branch, with leading '*', spaces and tabs removed; the other
    // keys come from later lines only.
    r.set("firmware branch", std::string(trim_left(lines[0], "* \t")));
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        if (line.starts_with(version))
            r.set("firmware type", std::string(trim_left(line.substr(version.size()), blanks)));
        else if (line.starts_with(compiled))
            r.set("firmware compile time",
                  std::string(trim_left(line.substr(compiled.size()), blanks)));
    }
    return r;
}

Record t2_device_info_record(CBuf page) {
    // The first 16 bytes of the page are skipped before decoding.
    constexpr std::size_t text_start = 16;
    const std::string decoded =
        strict_text(slice(page, text_start, page.size() - text_start), "T2 build information");
    // Strips NUL padding from both ends so that it does not end up in the last labelled value.
    const std::string_view text = trim(decoded, std::string_view("\0", 1));

    Record r;
    r.set("Firmware name", labelled(text, "Firmware Name:"));
    r.set("Firmware type", labelled(text, "Firmware Type:"));
    r.set("Firmware version", labelled(text, "Firmware Version:"));
    r.set("Compiling date", labelled(text, "Compiling Date:"));
    r.set("Branch name", labelled(text, "Branch Name:"));
    r.set("Branch hash", labelled(text, "Branch Hash:"));
    r.set("Branch commit", labelled(text, "Branch Commit:"));
    r.set("Config", labelled(text, "Configuration ID:"));
    // The four keys are preset to empty so the record has the same keys whatever the firmware
    // type.
    for (const char* key :
         {"User version", "User configuration", "Loader version", "Loader configuration"})
        r.set(key, "");

    const std::string& type = r.at("Firmware type").as_text();
    // A firmware type other than "loader" or "user" leaves all four fields empty, and their labels
    // are not required.
    if (type == "loader") {
        r.set("User version", labelled(text, "User Version:"));
        r.set("User configuration", labelled(text, "User Configuration ID:"));
    } else if (type == "user") {
        r.set("Loader version", loader_version_text(labelled(text, "Loader Version:")));
        r.set("Loader configuration", labelled(text, "Loader Configuration ID:"));
    }
    return r;
}

}  // namespace ssd
