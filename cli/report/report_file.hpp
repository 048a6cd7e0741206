#pragma once
// The report file: analysis/VDA-<YYYY-MM-DD>/<serial number>.vda under the working folder,
// holding the padded JSON text of the document enciphered with the report key.
#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/bytes.hpp"
#include "core/settings.hpp"
#include "core/value.hpp"

namespace ssd {

class report_file_error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Enciphers the padded JSON text, where it stands, into the file's content.
using ReportEncipher = std::function<void(Buf padded_text)>;

// The report's cipher: AES-256-ECB of the padded text under the report key (a copy of the key
// is kept by the returned function).
ReportEncipher report_encipher(const Secret& vda_key);

// Today's date in local time.
std::chrono::year_month_day local_today();

// <working_dir>/analysis/VDA-<YYYY-MM-DD>.
std::filesystem::path report_folder(const std::filesystem::path& working_dir,
                                    std::chrono::year_month_day date);

// The serial number followed by ".vda". The serial comes from the drive, so it must not be
// able to name a file outside the report folder: each '/', '\', control character (C0, DEL
// and C1) and each byte of an invalid UTF-8 sequence becomes '_'; everything else is kept,
// so existing report readers find the usual names. Dots are kept: with no separator left
// and ".vda" appended, the name is always one plain entry of the folder ("..", "../x" give
// "...vda", ".._x.vda"). An empty serial gives ".vda".
//
// Under Windows' naming rules (`windows`) the characters < > : " | ? * also become '_', and so
// do dots and blanks at the end of the serial; a serial that Windows reserves for a device
// (CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9, CONIN$, CONOUT$, in any letter case, also with an
// extension) gets a '_' in front: "NUL" gives "_NUL.vda".
std::string report_file_name(const std::string& serial_number, bool windows = false);

// The naming rules of the running platform: Windows' rules when the installed platform modules
// are Windows' (on Windows itself, or the lab's Windows stack), and on a Windows host whatever
// stack runs (the lab's Linux stack there too).
bool windows_file_names();

// Writes the report of `document` (whose "serial number" names the file) into the dated
// folder, creating missing folders and replacing an earlier report in one step, and returns
// the file's absolute path. The content is encipher(pad(JSON text)). Any failure throws:
// report_file_error for the folder and the document, json_text_error for a value the JSON
// text cannot hold, file_write_error for the file; cipher errors pass unchanged.
std::filesystem::path write_report(const Record& document, const ReportEncipher& encipher,
                                   const std::filesystem::path& working_dir,
                                   std::chrono::year_month_day date,
                                   bool windows_names = windows_file_names());

}  // namespace ssd
