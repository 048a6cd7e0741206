// ssdfield: the field tool on real hardware.
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "cli/entry.hpp"
#include "core/memory_tuning.hpp"
#include "disk/platform/platform.hpp"

int main(int argc, char** argv) {
    ssd::tune_memory_for_short_run();
    ssd::ignore_broken_pipe();
    ssd::Console console(std::cin, std::cout, std::cerr, ssd::stdout_wants_colour());
    ssd::install_platform(ssd::native_platform());
    auto result =
        ssd::run_entry(argc, argv, ssd::host_system_name(), console, ssd::default_entry_hooks());
    // End at once: open sessions are not destroyed, so no lock is sent at exit.
    result.session.release();
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(result.status);
}
