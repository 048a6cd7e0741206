/*
 * Each line goes to std::cout with a newline and is flushed straight away.
 */
#include "disk/platform/windows/line_sink.hpp"

#include <iostream>

namespace ssd::windows {

LineSink stdout_sink() {
    return [](std::string_view line) { std::cout << line << '\n' << std::flush; };
}

}  // namespace ssd::windows
