#pragma once
// Runs a built program of the project with arguments and optional standard input, and
// returns its exit status and what it wrote (on Windows with each CRLF read as "\n").
#include <string>
#include <vector>

namespace ssd::test {

struct ProgramResult {
    int status = -1;
    std::string out;
    std::string err;
};

ProgramResult run_program(const std::string& program, const std::vector<std::string>& args,
                          const std::string& input = "", const std::string& workdir = "",
                          const std::vector<std::string>& env = {});

// The path of a program built next to the tests.
std::string built_program(const std::string& name);

}  // namespace ssd::test
