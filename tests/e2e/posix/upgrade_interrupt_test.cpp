// `upgrade` interrupted: signals during the download, a terminal that goes away, Ctrl-C at the
// prompt; and ssdservice's burn, which the same guard keeps. POSIX signals and FIFOs (the
// Windows console's Ctrl-C is not tested here).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <future>

#include <nlohmann/json.hpp>

#include "lab/tree_paths.hpp"
#include "tests/e2e/upgrade_support.hpp"

namespace ssd::e2e {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// ssdlab started with pipes on its standard streams, for tests that interrupt it.
class Child {
  public:
    Child(const std::vector<std::string>& args, const fs::path& dir) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
        const std::string program = test::built_program("ssdlab");
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            if (chdir(dir.c_str()) != 0) _exit(127);
            setenv("SSDFIELD_KEYS", "", 1);
            std::vector<char*> argv{const_cast<char*>(program.c_str())};
            for (const auto& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        out_ = out[0];
    }
    ~Child() {
        if (in_ >= 0) close(in_);
        if (out_ >= 0) close(out_);
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    void write_input(const std::string& text) {
        ASSERT_EQ(write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // Reads until `needle` shows (true) or the output ends (false). The bound only keeps a
    // broken program from hanging the suite.
    bool read_until(const std::string& needle) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (output.find(needle) == std::string::npos) {
            if (std::chrono::steady_clock::now() > give_up) return false;
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, 1000) <= 0) continue;
            char buf[4096];
            const ssize_t n = read(out_, buf, sizeof buf);
            if (n <= 0) return false;
            output.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }
    void interrupt() { kill(pid_, SIGINT); }
    void signal(int number) { kill(pid_, number); }
    // Closes the test's end of the program's standard output, as a terminal that went away.
    void close_output() {
        close(out_);
        out_ = -1;
    }
    int wait() {
        if (out_ >= 0) read_until("\x01never\x01");
        int status = 0;
        waitpid(pid_, &status, 0);
        reaped_ = true;
        return status;
    }
    std::string output;

  private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    bool reaped_ = false;
};

// A built-in scenario written to `dir` with a hold on the drive's first firmware download
// segment (or the first request that `match` names), released through the FIFO `dir`/release.
fs::path scenario_holding_the_download(const fs::path& dir, const std::string& name,
                                       const json& match = {{"nvme_opcode", 0x11}}) {
    json scenario;
    std::ifstream(std::string(ssd::tree::source_dir()) + "/lab/scenarios/" + name + ".json") >>
        scenario;
    const fs::path fifo = dir / "release";
    if (mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
    for (json& drive : scenario["drives"]) {
        if (drive["id"] != "drive") continue;
        if (!drive.contains("faults")) drive["faults"] = json::array();
        drive["faults"].push_back(
            {{"kind", "hold"}, {"match", match}, {"times", 1}, {"hold_fifo", fifo.string()}});
    }
    const fs::path file = dir / "holding.json";
    std::ofstream(file) << scenario.dump();
    return file;
}

// Opens the release FIFO for writing, which returns once the lab holds the segment. -1 when
// the lab never gets there (the bound only keeps a broken program from hanging the suite).
int wait_for_the_hold(const fs::path& dir) {
    const std::string fifo = (dir / "release").string();
    auto opened = std::async(std::launch::async, [fifo] { return ::open(fifo.c_str(), O_WRONLY); });
    if (opened.wait_for(std::chrono::seconds(60)) == std::future_status::ready) return opened.get();
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);  // lets the open return
    ::close(opened.get());
    ::close(reader);
    return -1;
}

// A signal while the first download segment is held: the download goes on to its end.
TEST(UpgradeInterrupt, SignalsDuringTheDownloadDoNotCutItShort) {
    for (const int signal : {SIGINT, SIGTERM, SIGQUIT}) {
        SCOPED_TRACE(strsignal(signal));
        WorkDir dir;
        pack(dir.path(), NVME_BOARD);
        const fs::path scenario = scenario_holding_the_download(dir.path(), "nvme");
        Child child(
            {"--speed", "10", "--scenario-file", scenario.string(), "/dev/nvme0", "upgrade"},
            dir.path());
        child.write_input("yes\n");
        const int release = wait_for_the_hold(dir.path());
        ASSERT_GE(release, 0) << child.output;
        child.signal(signal);
        // The notice comes while the segment is still held, on a line of its own.
        EXPECT_TRUE(
            child.read_until("\nThe firmware download has started and cannot be "
                             "interrupted; please wait until it ends.\n"))
            << child.output;
        ::close(release);
        const int status = child.wait();
        ASSERT_TRUE(WIFEXITED(status)) << child.output;
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_NE(child.output.find("Upgrade succeeded!Please restart your computer.\n"),
                  std::string::npos)
            << child.output;
    }
}

// An SSH session that drops sends SIGHUP and takes the terminal away: the extended upgrade
// still formats, downloads, finds the drive again and marks its bad blocks again.
TEST(UpgradeInterrupt, AHangUpDuringAnExtendedUpgradeLetsItFinish) {
    WorkDir dir;
    pack(dir.path(), BRIDGE_BOARD, json::parse(R"([{"from": "N1FW0000", "to": "N1FW0199"}])"));
    const fs::path scenario = scenario_holding_the_download(dir.path(), "asm236x-moves");
    const std::string state = (dir.path() / "state.json").string();
    Child child({"--speed", "100", "--scenario-file", scenario.string(), "--state", state,
                 "/dev/sdb", "upgrade"},
                dir.path());
    child.write_input("yes\n");
    const int release = wait_for_the_hold(dir.path());
    ASSERT_GE(release, 0) << child.output;
    child.signal(SIGHUP);
    child.close_output();  // the terminal is gone: what the program writes goes nowhere
    ::close(release);
    const int status = child.wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(fs::exists(dir.path() / "error.txt"));

    const auto r = ssdlab({"--scenario", "asm236x-moves", "--state", state, "/dev/sdc", "analysis"},
                          dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const auto files = reports(dir.path());
    ASSERT_EQ(files.size(), 1u) << r.out;
    const Record doc = read_back(files.front());
    const Record& bbt = doc.at(std::string("bbt")).as_record().at(std::string("info")).as_record();
    const Record grown{{Integer(0), Record{{Integer(1), List{17}}}},
                       {Integer(3), Record{{Integer(0), List{101}}}},
                       {Integer(5), Record{{Integer(1), List{64}}}}};
    EXPECT_EQ(bbt.at(std::string("new")).as_record(), grown);
}

TEST(UpgradeInterrupt, CtrlCAtThePromptEndsTheRun) {
    WorkDir dir;
    pack(dir.path(), NVME_BOARD);
    Child child({"/dev/nvme0", "upgrade"}, dir.path());
    ASSERT_TRUE(child.read_until(PROMPT)) << child.output;
    child.interrupt();
    const int status = child.wait();
    ASSERT_TRUE(WIFSIGNALED(status)) << child.output;
    EXPECT_EQ(WTERMSIG(status), SIGINT);
    EXPECT_EQ(child.output.find("Progress:"), std::string::npos);
}

// A signal while a boot image's burn is held: the burn goes on to its end.
TEST(ServiceInterrupt, SignalsDuringABurnDoNotCutItShort) {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        WorkDir dir;
        {
            std::ofstream image(dir.path() / "opal.bin", std::ios::binary);
            image << std::string(40000, 'o');
        }
        // The first OPAL chunk (vendor code 0x29, sub-command 0).
        const fs::path scenario =
            scenario_holding_the_download(dir.path(), "boot", {{"vendor_feature", 0x2900}});
        Child child({"--scenario-file", scenario.string(), "--service", "/dev/nvme0", "burn",
                     "opal", "opal.bin", "--yes"},
                    dir.path());
        const int release = wait_for_the_hold(dir.path());
        ASSERT_GE(release, 0) << child.output;
        child.signal(signal);
        EXPECT_TRUE(
            child.read_until("A burn is under way: it cannot be interrupted and goes on.\n"))
            << child.output;
        ::close(release);
        const int status = child.wait();
        ASSERT_TRUE(WIFEXITED(status)) << child.output;
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_TRUE(child.output.ends_with("The opal image was burned.\n")) << child.output;
        EXPECT_NE(child.output.find("49152/49152 bytes"), std::string::npos) << child.output;
    }
}

}  // namespace
}  // namespace ssd::e2e
