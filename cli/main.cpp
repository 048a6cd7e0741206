// ssdfield: the field tool on real hardware.
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "cli/entry.hpp"
#include "core/memory_tuning.hpp"
#if defined(_WIN32)
#include "disk/platform/windows/win32/win32_platform.hpp"
#include "disk/platform/windows/windows_platform.hpp"
#else
#include "disk/platform/linux/linux_platform.hpp"
#endif

int main(int argc, char** argv) {
#if !defined(__linux__) && !defined(_WIN32)
    std::fflush(nullptr);
    _exit(1);
#endif
    ssd::tune_memory_for_short_run();
    ssd::ignore_broken_pipe();
    ssd::Console console(std::cin, std::cout, std::cerr, ssd::stdout_wants_colour());
#if defined(__linux__)
    ssd::install_platform(ssd::linux_platform::make_modules(ssd::linux_kernel::real_kernel()));
#elif defined(_WIN32)
    ssd::install_platform(
        ssd::windows::make_modules(ssd::windows::real_device_io(), ssd::windows::real_services()));
#endif
    auto result =
        ssd::run_entry(argc, argv, ssd::host_system_name(), console, ssd::default_entry_hooks());
    // End at once: open sessions are not destroyed, so no lock is sent at exit.
    result.session.release();
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    _exit(result.status);
}
