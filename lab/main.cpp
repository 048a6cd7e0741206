// ssdlab: the field tool's entry and workflows over the virtual drive lab.
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "core/memory_tuning.hpp"
#include "lab/ssdlab/ssdlab.hpp"

int main(int argc, char** argv) {
    ssd::tune_memory_for_short_run();
    ssd::ignore_broken_pipe();
    ssd::Console console(std::cin, std::cout, std::cerr, ssd::stdout_wants_colour());
    ssd::lab::SsdlabRun run = ssd::lab::run_ssdlab(argc, argv, console);
    // End at once, as the field tool does: the session is not destroyed, so no lock is sent at
    // exit (the state was saved by the run).
    const int status = run.status;
    run.session.release();
    run.world.release();
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(status);
}
