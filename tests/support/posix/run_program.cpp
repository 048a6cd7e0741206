/*
 * Forks a child whose standard streams are redirected to files in a fresh temporary folder, runs
 * the program there with execv and waits for it, then reads the output files back and deletes the
 * folder. Input goes through a file written before the fork, so no pipe has to be fed while the
 * program runs.
 */
#include "tests/support/run_program.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "lab/tree_paths.hpp"
#include "tests/support/process.hpp"

namespace ssd::test {

namespace {
std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}
}  // namespace

// On POSIX the program name is used as it is, with no extension.
std::string built_program(const std::string& name) {
    return std::string(ssd::tree::binary_dir()) + "/" + name;
}

ProgramResult run_program(const std::string& program, const std::vector<std::string>& args,
                          const std::string& input, const std::string& workdir,
                          const std::vector<std::string>& env) {
    namespace fs = std::filesystem;
    const fs::path tmp = make_temp_dir("ssd-run");
    const std::string in_path = tmp / "in", out_path = tmp / "out", err_path = tmp / "err";
    std::ofstream(in_path, std::ios::binary) << input;

    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    // Any failure in the child before execv ends it with _exit(127), which skips atexit handlers
    // and stdio buffers copied from the parent; the parent then sees status 127.
    if (pid == 0) {
        const int in = open(in_path.c_str(), O_RDONLY);
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0) _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        if (!workdir.empty() && chdir(workdir.c_str()) != 0) _exit(127);
        // putenv changes only the child's copy of the environment, and the strings stay valid
        // until execv replaces the process.
        for (const auto& e : env)
            putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    ProgramResult r;
    // A program killed by a signal gets 128 plus the signal number, e.g. 137 for signal 9.
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    r.out = slurp(out_path);
    r.err = slurp(err_path);
    fs::remove_all(tmp);
    return r;
}

}  // namespace ssd::test
