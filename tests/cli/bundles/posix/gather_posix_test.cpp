// Gathering where a folder cannot be listed: POSIX permissions, checked as an unprivileged
// user in a child process.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "cli/bundles/gather.hpp"
#include "tests/cli/bundles/bundle_fixture.hpp"

namespace ssd {
namespace {

namespace fs = std::filesystem;
using test::names;
using test::one;
using test::TempFolder;
using test::write_bundle;

// Runs `body` in a child process as an unprivileged user (root lists any folder), and returns
// its exit status.
int as_unprivileged(const std::function<int()>& body) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(100);
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

TEST(BundleGather, WholeGatheringFailureKeepsWhatWasGathered) {
    TempFolder t;
    const Secret key = test::lab_fwb_key();
    write_bundle(t / "fwb/good.fwb", one("GOOD", "1", "1", "g"), key);
    write_bundle(t / "fwb/closed/hidden.fwb", one("HIDDEN", "1", "1", "h"), key);
    write_bundle(t / "fwb/open/later.fwb", one("LATER", "1", "1", "l"), key);
    fs::permissions(t.path(), fs::perms::all);
    for (auto& e : fs::recursive_directory_iterator(t.path()))
        fs::permissions(e.path(), e.is_directory()
                                      ? fs::perms::all
                                      : fs::perms::owner_read | fs::perms::others_read);
    fs::permissions(t / "fwb/closed", fs::perms::none);

    const int status = as_unprivileged([&] {
        const auto r = gather_firmware_records(t / "fwb", key);
        const bool ok = r.failure && r.failure->find("closed") != std::string::npos &&
                        names(r.records) == std::vector<std::string>{"GOOD", "LATER"};
        return ok ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace ssd
