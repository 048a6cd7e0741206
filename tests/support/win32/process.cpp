#include "tests/support/process.hpp"

#include <windows.h>

#include <cstdlib>

namespace ssd::test {

int process_id() {
    return static_cast<int>(GetCurrentProcessId());
}

// Through the C runtime, which keeps its own copies of the environment and passes changes on
// to the system's; in UTF-16, so that a value beyond the ANSI code page stays whole.
void set_env(const std::string& name, const std::string& value) {
    std::wstring wide_value(value.size(), L'\0');
    const int n = MultiByteToWideChar(CP_UTF8, 0, value.data(), static_cast<int>(value.size()),
                                      wide_value.data(), static_cast<int>(wide_value.size()));
    wide_value.resize(static_cast<std::size_t>(n < 0 ? 0 : n));
    _wputenv_s(std::wstring(name.begin(), name.end()).c_str(), wide_value.c_str());
}

bool make_fifo(const std::filesystem::path&) {
    return false;
}

bool make_dir_symlink(const std::filesystem::path& target, const std::filesystem::path& link) {
    std::error_code ec;
    std::filesystem::create_directory_symlink(target, link, ec);
    return !ec;
}

const char* endless_device() {
    return "NUL";
}

const char* absent_device() {
    return "97";
}

void unset_env(const std::string& name) {
    _wputenv_s(std::wstring(name.begin(), name.end()).c_str(), L"");
}

}  // namespace ssd::test
