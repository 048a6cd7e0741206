/*
 * Implements the process helpers with POSIX calls; FIFOs and directory links are always available
 * here, so those two helpers either return true or throw.
 */
#include "tests/support/process.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace ssd::test {

int process_id() {
    return static_cast<int>(::getpid());
}

// The final 1 overwrites an existing value.
void set_env(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
}

bool make_fifo(const std::filesystem::path& path) {
    // Mode 0600 limits the FIFO to the user running the tests.
    if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path.string());
    return true;
}

bool make_dir_symlink(const std::filesystem::path& target, const std::filesystem::path& link) {
    // The throwing overload reports failure with std::filesystem::filesystem_error, which derives
    // from std::runtime_error.
    std::filesystem::create_directory_symlink(target, link);
    return true;
}

const char* endless_device() {
    return "/dev/zero";
}

const char* absent_device() {
    return "/dev/nosuchdevice";
}

void unset_env(const std::string& name) {
    ::unsetenv(name.c_str());
}

}  // namespace ssd::test
