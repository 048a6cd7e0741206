#pragma once
// The operating-system seam: everything that differs between Linux and Windows below the
// platform's device modules. Each system implements it once, in core/os/posix/ or
// core/os/win32/, and the build compiles the one for its target, so no other source asks
// which system it is built for. The interrupt guard (core/os/interrupt_guard.hpp) and the
// bounded regular-file reads and appends (core/regular_file.hpp) and the allocator tuning
// (core/memory_tuning.hpp) belong to the seam too.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

namespace ssd::os {

// "Linux" or "Windows".
const char* system_name();

// The local calendar time of `t`.
std::tm local_time(std::time_t t);

// The running program's own file; empty when the system does not tell.
std::filesystem::path program_path();

// An environment variable that names a file or folder; nullopt when it is unset or empty. On
// Windows it is read in UTF-16, so that a user folder such as C:\Users\Łukasz stays whole.
std::optional<std::filesystem::path> environment_path(const char* name);

// Sets an environment variable of this process to a path (for the programs and libraries it
// then runs).
void set_environment(const char* name, const std::filesystem::path& value);

// The user's and then the system's key settings file, where the system keeps one; the caller
// checks which exists. (The environment setting and the working directory come first and are
// the same on every system.)
std::optional<std::filesystem::path> user_settings_file();
std::optional<std::filesystem::path> system_settings_file();

// True when standard output is a terminal that shows colours; on Windows this also turns the
// console's escape-sequence processing on.
bool stdout_is_colour_terminal();

// A console that went away must not end the program: writes to it then fail instead of
// raising SIGPIPE (POSIX; nothing to do on Windows).
void ignore_broken_pipe();

// Memory for a large buffer, mapped straight from the system and backed by huge pages where
// the kernel allows; nullptr where the system maps none (the caller takes ordinary memory).
// Throws std::bad_alloc when the mapping fails.
void* map_large(std::size_t size);
void unmap_large(void* memory, std::size_t size);

// What whole-file replacement needs of the system. Descriptors are the C runtime's.
int current_pid();
// True while the process `pid` runs (or cannot be looked at).
bool process_running(int pid);
// Creates a new file for writing only, failing with errno EEXIST when it exists.
int open_new_file(const std::filesystem::path& path);
// Writes at most `n` bytes: the count written, or -1 with errno.
long write_some(int fd, const std::uint8_t* data, std::size_t n);
int flush_to_disk(int fd);
int close_file(int fd);
// Renames `from` over `to`, replacing it; on failure `reason` says why.
bool rename_over(const std::filesystem::path& from, const std::filesystem::path& to,
                 std::string& reason);
// Makes a rename in `folder` durable, where the system needs a step for that.
void flush_folder(const std::filesystem::path& folder);
// The file being written: removed when Ctrl-C, Ctrl-Break or one of SIGINT, SIGTERM, SIGHUP
// and SIGQUIT (where their action is the default) ends the program before clear. One at a
// time; the caller serialises.
void register_pending_removal(const std::filesystem::path& path);
void clear_pending_removal();

}  // namespace ssd::os
