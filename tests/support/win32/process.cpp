#include "tests/support/process.hpp"

#include <windows.h>

#include <cstdlib>

namespace ssd::test {

int process_id() {
    return static_cast<int>(GetCurrentProcessId());
}

// Through the C runtime, which keeps its own copy of the environment for getenv() and passes
// it on to the Win32 one.
void set_env(const std::string& name, const std::string& value) {
    _putenv_s(name.c_str(), value.c_str());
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
    _putenv_s(name.c_str(), "");
}

}  // namespace ssd::test
