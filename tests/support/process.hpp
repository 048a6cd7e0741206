#pragma once
// What tests ask of the process they run in, the same on Linux and Windows.
#include <filesystem>
#include <string>

namespace ssd::test {

int process_id();

// Sets an environment variable of this process to `value` (UTF-8), and removes one. On Windows
// an empty value removes the variable too.
void set_env(const std::string& name, const std::string& value);
void unset_env(const std::string& name);

// Makes a FIFO at `path` (std::runtime_error when that fails); false, making nothing, on a
// system without FIFOs in its file system (Windows).
bool make_fifo(const std::filesystem::path& path);

// Makes a symbolic link to a folder (std::runtime_error when that fails); false, making
// nothing, where the system refuses the user symbolic links (Windows without the privilege).
bool make_dir_symlink(const std::filesystem::path& target, const std::filesystem::path& link);

// A character device that reads without end: /dev/zero, or NUL on Windows.
const char* endless_device();

// A device argument of ssdfield that names no drive: /dev/nosuchdevice, or disk number 97 on
// Windows.
const char* absent_device();

// A new empty folder under the system's temporary folder, named after `prefix`, this process
// and a counter.
std::filesystem::path make_temp_dir(const std::string& prefix);

}  // namespace ssd::test
