// ssdfile: makes and reads the tool's data files.
#include <iostream>

#include "cli/ssdfile/ssdfile.hpp"

int main(int argc, char** argv) {
    return ssd::run_ssdfile(argc, argv, std::cout, std::cerr);
}
