#pragma once
// Where a Windows transport prints its console messages. The module set chooses it; the
// default writes the line to standard output.
#include <functional>
#include <string_view>

namespace ssd::windows {

using LineSink = std::function<void(std::string_view line)>;

// Writes the line and a newline to std::cout.
LineSink stdout_sink();

}  // namespace ssd::windows
