// Gathering a `fwb` folder: 8 bundles with 32 MiB images each, all for one board configuration
// in rising versions, plus 4 bad files of the same size. Compared with deciphering the same
// files with `openssl enc -d -aes-256-ecb -nopad`, and its peak memory with that of gathering
// one of those bundles alone (memory grows with the records kept, not the files read).
//
// The files are made at start in a temporary folder from deterministic bytes and a made-up key.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

#include "cli/bundles/gather.hpp"
#include "disk_utils/data_cipher.hpp"

namespace ssd {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t image_size = 32 * 1024 * 1024;
constexpr int bundle_count = 8;
constexpr const char* board = "BENCH-BOARD";

Bytes deterministic_bytes(std::size_t n, std::uint64_t seed) {
    Bytes out(n);
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 1;
    for (std::size_t i = 0; i < n; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        for (std::size_t k = 0; k < 8 && i + k < n; ++k)
            out[i + k] = static_cast<std::uint8_t>(x >> (8 * k));
    }
    return out;
}

void write_file(const fs::path& p, CBuf bytes) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
    if (!f) throw std::runtime_error("cannot write " + p.string());
}

std::string bundle_text(int i, bool with_name) {
    const std::string v = "1.0." + std::to_string(i);
    std::string text = R"({"version":"0.0.1","files":[{)";
    if (with_name) text += std::string(R"("file name":")") + board + "\",";
    text += R"("product version":")" + v + R"(","file version":")" + v +
            R"(.0","incompatilble files":[],"file binary":")";
    text += base64_encode(deterministic_bytes(image_size, static_cast<std::uint64_t>(i) + 1));
    text += "\"}]}";
    return text;
}

struct BenchFolder {
    fs::path root, fwb, one, none;
    Secret key;
    Secret wrong_key;
    std::vector<fs::path> files;
    std::uint64_t total_bytes = 0;

    BenchFolder() {
        char tmpl[] = "/tmp/ssd-bundle-bench-XXXXXX";
        if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
        root = tmpl;
        fwb = root / "fwb";
        one = root / "one";
        none = root / "none";
        fs::create_directories(fwb);
        fs::create_directories(one);
        fs::create_directories(none);
        key = Secret(deterministic_bytes(32, 1000));
        wrong_key = Secret(deterministic_bytes(32, 1001));

        for (int i = 0; i < bundle_count; ++i) {
            const fs::path p = fwb / ("bundle_" + std::to_string(i) + ".fwb");
            write_file(p, encrypt_data(pad(bundle_text(i, true)), key));
            files.push_back(p);
        }
        fs::create_hard_link(files.front(), one / "bundle_0.fwb");

        // Four bad files of a bundle's size: truncated, another key, broken JSON, a record
        // without its board configuration.
        std::string text = pad(bundle_text(100, true));
        Bytes cipher = encrypt_data(text, key);
        cipher.resize(cipher.size() - 8);
        write_file(fwb / "bad_truncated.fwb", cipher);
        write_file(fwb / "bad_key.fwb", encrypt_data(text, wrong_key));
        text.replace(text.rfind('}'), 1, " ");
        write_file(fwb / "bad_json.fwb", encrypt_data(text, key));
        write_file(fwb / "bad_record.fwb", encrypt_data(pad(bundle_text(101, false)), key));
        for (const char* bad :
             {"bad_truncated.fwb", "bad_key.fwb", "bad_json.fwb", "bad_record.fwb"})
            files.push_back(fwb / bad);
        for (const auto& f : files)
            total_bytes += fs::file_size(f);
    }
    ~BenchFolder() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

const BenchFolder& folder() {
    static BenchFolder f;
    return f;
}

bool gathered_newest(const GatherResult& r) {
    return !r.failure && r.records.size() == 1 && r.records.count(board) == 1 &&
           r.records.at(board).product_version() == "1.0." + std::to_string(bundle_count - 1);
}

std::string hex(CBuf b) {
    static constexpr char d[] = "0123456789abcdef";
    std::string s;
    for (auto v : b) {
        s += d[v >> 4];
        s += d[v & 15];
    }
    return s;
}

double cpu_seconds(const rusage& u) {
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// openssl on each file, one process per file as a user would run it. Returns the processor
// time (user and system) the processes took.
double openssl_decipher_all(const BenchFolder& f, const std::vector<fs::path>& files) {
    double cpu = 0;
    const std::string key_hex = hex(f.key.bytes());  // made-up benchmark key, never printed
    for (const auto& file : files) {
        const pid_t pid = fork();
        if (pid == 0) {
            const int null = ::open("/dev/null", O_WRONLY);
            if (null >= 0) dup2(null, 2);
            execlp("openssl", "openssl", "enc", "-d", "-aes-256-ecb", "-nopad", "-K",
                   key_hex.c_str(), "-in", file.c_str(), "-out", "/dev/null", nullptr);
            _exit(127);
        }
        int status = 0;
        rusage usage{};
        wait4(pid, &status, 0, &usage);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
            throw std::runtime_error("openssl could not be run");
        cpu += cpu_seconds(usage);
    }
    return cpu;
}

double thread_cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return cpu_seconds(u);
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_GatherFwbVsOpenssl(benchmark::State& state) {
    const BenchFolder& f = folder();
    double gather_s = 0, openssl_s = 0, gather_cpu = 0, openssl_cpu = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        const double c0 = thread_cpu_seconds();
        const GatherResult r = gather_firmware_records(f.fwb, f.key);
        gather_cpu += thread_cpu_seconds() - c0;
        gather_s += seconds_since(t0);
        if (!gathered_newest(r)) state.SkipWithError("the gathering kept the wrong record");
        t0 = std::chrono::steady_clock::now();
        openssl_cpu += openssl_decipher_all(f, f.files);
        openssl_s += seconds_since(t0);
    }
    // What starting a process costs openssl, for reading the comparison.
    std::vector<fs::path> tiny(f.files.size(), f.root / "tiny.fwb");
    write_file(tiny.front(), Bytes(16, 0));
    auto t0 = std::chrono::steady_clock::now();
    const double startup_cpu = openssl_decipher_all(f, tiny);
    const double startup_s = seconds_since(t0);

    const double n = static_cast<double>(state.iterations());
    state.counters["gather_ms"] = 1000 * gather_s / n;
    state.counters["openssl_ms"] = 1000 * openssl_s / n;
    state.counters["ratio"] = gather_s / openssl_s;
    state.counters["openssl_startup_ms"] = 1000 * startup_s;
    // Processor time, less disturbed by other work on the machine than elapsed time.
    state.counters["gather_cpu_ms"] = 1000 * gather_cpu / n;
    state.counters["openssl_cpu_ms"] = 1000 * openssl_cpu / n;
    state.counters["cpu_ratio"] = gather_cpu / openssl_cpu;
    state.counters["openssl_startup_cpu_ms"] = 1000 * startup_cpu;
    state.counters["MiB"] = static_cast<double>(f.total_bytes) / (1 << 20);
}
BENCHMARK(BM_GatherFwbVsOpenssl)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Peak resident memory of a child process that gathers `folder`, in MiB.
double gather_peak_mib(const BenchFolder& f, const fs::path& dir, bool expect_record) {
    const pid_t pid = fork();
    if (pid == 0) {
        const GatherResult r = gather_firmware_records(dir, f.key);
        _exit(expect_record == !r.records.empty() ? 0 : 1);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("the gathering in the child process failed");
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

void BM_GatherPeakMemory(benchmark::State& state) {
    const BenchFolder& f = folder();
    double base = 0, one = 0, all = 0;
    for (auto _ : state) {
        base = gather_peak_mib(f, f.none, false);
        one = gather_peak_mib(f, f.one, true);
        all = gather_peak_mib(f, f.fwb, true);
    }
    state.counters["base_MiB"] = base;
    state.counters["one_bundle_MiB"] = one;
    state.counters["folder_MiB"] = all;
    state.counters["ratio"] = all / one;
    state.counters["ratio_above_base"] = (all - base) / (one - base);
}
BENCHMARK(BM_GatherPeakMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The upgrade decodes the chosen record's image once.
void BM_DecodeChosenImage(benchmark::State& state) {
    const BenchFolder& f = folder();
    const GatherResult r = gather_firmware_records(f.one, f.key);
    const FirmwareRecord& record = r.records.at(board);
    for (auto _ : state) {
        Bytes image = record.decode_image();
        benchmark::DoNotOptimize(image.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * image_size));
}
BENCHMARK(BM_DecodeChosenImage)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ssd
