// The report file and the processes around it: a signal while it is written, and the
// temporary files of processes that have ended (POSIX processes and signals).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>

#include "cli/report/replace_file.hpp"
#include "cli/report/report_file.hpp"
#include "cli/report/text_escape.hpp"
#include "tests/cli/report/report_fixture.hpp"

namespace ssd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

class ReportFilePosix : public test::ReportFolderTest {};

// A signal that ends the program while a report is written removes the half-written
// temporary file; the program still ends by that signal.
TEST_F(ReportFilePosix, ASignalWhileWritingRemovesTheTemporaryFile) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(sig);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            TemporaryFile temp(work);
            temp.write_all(text_bytes(std::string(4096, 'x')));
            ::raise(sig);
            _exit(0);  // not reached: the signal ends the child
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
        EXPECT_TRUE(tree().empty()) << tree().front();
    }
}

// Temporary files of processes that have ended are removed before a report is written; one
// whose process runs, one just written, and other files are left.
TEST_F(ReportFilePosix, StaleTemporaryFilesAreRemoved) {
    const pid_t ended = fork();
    ASSERT_GE(ended, 0);
    if (ended == 0) _exit(0);
    ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
    const fs::path folder = work / "analysis" / "VDA-2021-03-09";
    fs::create_directories(folder);
    const auto make = [&](const std::string& name, bool old) {
        std::ofstream(folder / name) << "half";
        if (old) fs::last_write_time(folder / name, fs::file_time_type::clock::now() - hours(1));
    };
    const std::string dead = ".ssdfield-" + std::to_string(ended) + "-0.tmp";
    const std::string alive = ".ssdfield-" + std::to_string(getppid()) + "-0.tmp";
    const std::string fresh = ".ssdfield-" + std::to_string(ended) + "-1.tmp";
    make(dead, true);
    make(alive, true);
    make(fresh, false);
    make(".ssdfield-x-0.tmp", true);
    make("notes.tmp", true);
    write_report(test::report_document("SN1"), test::plain, work, test::report_date);
    EXPECT_FALSE(fs::exists(folder / dead));
    for (const std::string& kept : {alive, fresh, std::string(".ssdfield-x-0.tmp"),
                                    std::string("notes.tmp"), std::string("SN1.vda")})
        EXPECT_TRUE(fs::exists(folder / kept)) << kept;
}

}  // namespace
}  // namespace ssd
