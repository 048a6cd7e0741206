/*
 * Builds and writes the enciphered report. write_report checks the document's serial number,
 * renders the document as JSON, pads and enciphers it in place, creates the dated folder given by
 * report_folder, names the file with report_file_name and hands the bytes to replace_file.
 * report_file_name turns the drive's serial into one safe entry of that folder, with extra rules
 * when Windows naming is asked for, which windows_file_names decides from the platform and the
 * host.
 */
#include "cli/report/report_file.hpp"

#include <fmt/format.h>

#include <cctype>
#include <ctime>
#include <string_view>
#include <system_error>

#include "cli/report/json_text.hpp"
#include "cli/report/replace_file.hpp"
#include "cli/report/text_escape.hpp"
#include "core/clock.hpp"
#include "core/os.hpp"
#include "core/text.hpp"
#include "disk/platform/platform.hpp"
#include "disk_utils/data_cipher.hpp"

namespace ssd {

namespace fs = std::filesystem;

std::chrono::year_month_day local_today() {
    const std::tm local = local_time_now();
    // tm_year counts years since 1900 and tm_mon runs from 0 to 11, hence the +1900 and +1.
    return std::chrono::year_month_day{std::chrono::year{local.tm_year + 1900},
                                       std::chrono::month{static_cast<unsigned>(local.tm_mon + 1)},
                                       std::chrono::day{static_cast<unsigned>(local.tm_mday)}};
}

fs::path report_folder(const fs::path& working_dir, std::chrono::year_month_day date) {
    // Zero-padded fields keep the folders sorting by date: year 7, month 3, day 5 gives
    // "VDA-0007-03-05".
    return working_dir / "analysis" /
           fmt::format("VDA-{:04}-{:02}-{:02}", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

namespace {

bool reserved_on_windows(const std::string& name) {
    // The part before the first dot, blanks at its end dropped, is what Windows looks at.
    std::string base = name.substr(0, name.find('.'));
    while (!base.empty() && base.back() == ' ')
        base.pop_back();
    for (char& c : base)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    static const char* const reserved[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    for (const char* r : reserved)
        if (base == r) return true;
    // Only the digits 1 to 9 in the fourth place count, so "COM0" and "LPT10" are not reserved.
    return base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT")) &&
           base[3] >= '1' && base[3] <= '9';
}

}  // namespace

std::string report_file_name(const std::string& serial_number, bool windows) {
    std::string name;
    const CBuf bytes = text_bytes(serial_number);
    for (std::size_t i = 0; i < bytes.size();) {
        const std::uint8_t c = bytes[i];
        // Bytes below 0x80 are handled one at a time; a byte from 0x80 up starts a UTF-8 sequence.
        if (c < 0x80) {
            bool unsafe = c == '/' || c == '\\' || c < 0x20 || c == 0x7F;
            if (windows &&
                std::string_view("<>:\"|?*").find(static_cast<char>(c)) != std::string_view::npos)
                unsafe = true;
            name.push_back(unsafe ? '_' : static_cast<char>(c));
            ++i;
            continue;
        }
        const Utf8Char u = utf8_decode_one(bytes, i);
        // Length 0 marks an invalid sequence: only its first byte becomes '_' and decoding resumes
        // at the next byte, so each bad byte gets its own '_'.
        if (u.length == 0) {
            name.push_back('_');
            ++i;
        } else {
            // Code points from U+0080 to U+009F are the C1 controls, and a single '_' replaces the
            // whole two-byte sequence.
            if (u.code_point <= 0x9F)
                name.push_back('_');  // a C1 control
            else
                name.append(serial_number, i, u.length);
            i += u.length;
        }
    }
    if (windows) {
        // Walks back from the end and stops at the first other character: "AB. ." becomes "AB___".
        for (auto it = name.rbegin(); it != name.rend() && (*it == '.' || *it == ' '); ++it)
            *it = '_';
        // Checked after the trailing replacement, so "CON." has already become "CON_", which is no
        // longer reserved.
        if (reserved_on_windows(name)) name.insert(name.begin(), '_');
    }
    return name + ".vda";
}

bool windows_file_names() {
    // The installed platform's system (the lab runs the Windows stack on Linux), and always on
    // a Windows host, whose file system refuses the reserved names whichever stack runs.
    const std::string system = platform_installed() ? platform().system : os::system_name();
    // Either system alone turns Windows naming on.
    return system_conventions(system).windows_file_names ||
           system_conventions(os::system_name()).windows_file_names;
}

ReportEncipher report_encipher(const Secret& vda_key) {
    // The lambda captures its own copy of the key, so the returned function stays usable after
    // vda_key is gone.
    return [key = vda_key](Buf padded_text) { encrypt_data_in_place(padded_text, key); };
}

fs::path write_report(const Record& document, const ReportEncipher& encipher,
                      const fs::path& working_dir, std::chrono::year_month_day date,
                      bool windows_names) {
    const Value* serial = document.find(std::string("serial number"));
    if (!serial || !serial->is_text())
        throw report_file_error("the report document has no \"serial number\" text");

    // The content first: a document or cipher failure then leaves no folder behind.
    std::string content = json_text(document);
    // The text is padded first, and the cipher then runs over the string's own bytes through a Buf
    // built from its pointer and size.
    pad_in_place(content);
    encipher(Buf(reinterpret_cast<std::uint8_t*>(content.data()), content.size()));

    const fs::path folder = report_folder(working_dir, date);
    std::error_code ec;
    // The error_code form reports failure in ec instead of throwing a filesystem error, so it can
    // be rethrown as report_file_error.
    fs::create_directories(folder, ec);
    if (ec)
        throw report_file_error("cannot create the folder " + folder.string() + ": " +
                                ec.message());
    // create_directories is satisfied by an existing file of that name on some libraries.
    if (!fs::is_directory(folder))
        throw report_file_error("cannot create the folder " + folder.string() + ": not a folder");

    const std::string name = report_file_name(serial->as_text(), windows_names);
    // The name is UTF-8; going through u8string keeps it so on every platform.
    const fs::path file = folder / fs::path(std::u8string(name.begin(), name.end()));
    // The file is named after the sanitised serial, so a second report of the same drive on the
    // same day replaces the first.
    replace_file(file, text_bytes(content));

    // Resolved after writing, so a failure here throws although the report is already in place.
    fs::path absolute = fs::absolute(file, ec);
    if (ec) throw report_file_error("cannot resolve " + file.string() + ": " + ec.message());
    return absolute;
}

}  // namespace ssd
