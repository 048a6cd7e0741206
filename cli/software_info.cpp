/*
 * Builds the program's identity record on first use, as a keyed Record of texts plus a list of
 * licence texts, and hands every caller a reference to that one copy.
 */
#include "cli/software_info.hpp"

namespace ssd {

const Record& SOFTWARE_INFO() {
    // A function-local static is built once on the first call (C++11 makes that start thread-safe)
    // and lives to program exit, so the returned reference stays valid.
    static const Record info{
        {std::string("file version"), Value("1.0.0.0")},
        {std::string("product version"), Value("1.0.0")},
        {std::string("file name"), Value("ssdfield")},
        {std::string("product name"), Value("ssdfield")},
        {std::string("description"),
         Value("Field tool for firmware upgrade and health analysis of solid-state drives")},
        {std::string("company"), Value("ssdfield developers")},
        {std::string("legal copyright"), Value("Copyright (c) 2026 ssdfield developers")},
        {std::string("licences"),
         Value(List{Value("OpenSSL (Linux build): Apache-2.0"), Value("{fmt}: MIT"),
                    Value("nlohmann/json: MIT"), Value("CLI11: BSD-3-Clause"),
                    Value("Unicode Character Database: Unicode-DFS-2016"),
                    Value("libusb-1.0 (Linux build): LGPL-2.1-or-later"),
                    Value("mingw-w64 runtime (Windows build): ZPL-2.1")})},
    };
    return info;
}

}  // namespace ssd
