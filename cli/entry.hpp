#pragma once
// The program's entry: parses `<device> <cmd>`, forms the device name, rescans, opens the
// user session and dispatches to a workflow. Returns the process status; the caller ends the
// process at once with it (no session is destroyed, so no lock is sent).
#include <functional>
#include <memory>
#include <string>

#include "cli/console.hpp"
#include "disk/projects/session.hpp"

namespace ssd {

inline constexpr const char* TOOL_VERSION = "1.1.2.2";

struct EntryHooks {
    // Opens the user session; DiskUser unless a test supplies another.
    std::function<std::unique_ptr<UserSession>(const std::string&)> open_session;
    // The two workflows. Each runs the whole workflow for the session and returns when it is
    // over; a thrown error is handled as the entry's failure table says.
    std::function<void(UserSession&, Console&, const std::string& device)> upgrade;
    std::function<void(UserSession&, Console&)> analysis;
    // Checks, before the drive is touched, the settings that the command word needs (a key
    // missing from the key settings file); throws with a message naming the setting and file.
    std::function<void(const std::string& cmd)> check_settings;
};

struct EntryResult {
    int status = 0;
    // The session stays open to the end: the program ends without destroying it, so that no
    // lock is sent at exit.
    std::unique_ptr<UserSession> session;
};

// `system` is "Windows" or anything else (taken as Linux for the texts and device naming).
EntryResult run_entry(int argc, const char* const* argv, const std::string& system,
                      Console& console, EntryHooks hooks);

// The default hooks of the product: DiskUser and the real workflows.
EntryHooks default_entry_hooks();

// The name of the running system for the texts: "Windows" or "Linux".
std::string host_system_name();

}  // namespace ssd
