// ssdservice: the service images of one drive, on real hardware.
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "cli/entry.hpp"
#include "cli/service/service.hpp"
#include "core/memory_tuning.hpp"
#include "disk/platform/platform.hpp"

int main(int argc, char** argv) {
    ssd::tune_memory_for_short_run();
    ssd::ignore_broken_pipe();
    ssd::Console console(std::cin, std::cout, std::cerr, ssd::stdout_wants_colour());
    // The native platform is installed before run_service gets the host's name and the console.
    ssd::install_platform(ssd::native_platform());
    const int status = ssd::run_service(argc, argv, ssd::host_system_name(), console);
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    // std::_Exit skips static destructors and atexit handlers, so every stream is flushed by hand
    // first; without that, buffered output could be lost.
    std::_Exit(status);
}
