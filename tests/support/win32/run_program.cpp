/*
 * Starts the program with CreateProcessW, giving it a quoted UTF-16 command line, a merged
 * environment block and inheritable handles to files in a fresh temporary folder as its standard
 * streams. After the child exits, the output files are read back with each CRLF turned into "\n"
 * and the folder is deleted. When the start fails, the status is 127 and the system error is
 * appended to err.
 */
#include <windows.h>

#include <cwchar>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "lab/tree_paths.hpp"
#include "tests/support/process.hpp"
#include "tests/support/run_program.hpp"

namespace ssd::test {

namespace {

// The first call measures the UTF-16 length, and the second converts into a buffer of exactly that
// size.
std::wstring wide(const std::string& s) {
    if (s.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

// One argument quoted so that the C runtime's parser gives it back unchanged.
void append_quoted(std::wstring& line, const std::wstring& arg) {
    // An argument with no space, tab, newline, vertical tab or quote is appended bare; an empty
    // one still gets quotes, giving "".
    if (!line.empty()) line += L' ';
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    for (std::size_t i = 0;; ++i) {
        std::size_t backslashes = 0;
        while (i < arg.size() && arg[i] == L'\\') {
            ++i;
            ++backslashes;
        }
        if (i == arg.size()) {
            line.append(backslashes * 2, L'\\');
            break;
        }
        if (arg[i] == L'"') {
            line.append(backslashes * 2 + 1, L'\\');
        } else {
            line.append(backslashes, L'\\');
        }
        line += arg[i];
    }
    line += L'"';
}

// This process's environment with `changes` ("NAME=value"; an empty value removes NAME) laid
// over it, as the sorted block CreateProcessW takes.
std::wstring environment_block(const std::vector<std::string>& changes) {
    // Windows ignores case in variable names, so the map does too: a change to Path replaces PATH
    // rather than adding a second entry, and iteration gives the sorted order the block needs.
    struct NoCase {
        bool operator()(const std::wstring& a, const std::wstring& b) const {
            return _wcsicmp(a.c_str(), b.c_str()) < 0;
        }
    };
    std::map<std::wstring, std::wstring, NoCase> vars;
    if (wchar_t* block = GetEnvironmentStringsW()) {
        for (const wchar_t* p = block; *p; p += wcslen(p) + 1) {
            const std::wstring entry(p);
            const auto eq = entry.find(L'=', 1);  // "=C:=C:\..." entries start with '='
            if (eq != std::wstring::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        FreeEnvironmentStringsW(block);
    }
    for (const auto& c : changes) {
        // A change with no '=' or with an empty value removes the variable.
        const auto eq = c.find('=');
        const std::wstring name = wide(c.substr(0, eq));
        const std::wstring value = eq == std::string::npos ? L"" : wide(c.substr(eq + 1));
        if (value.empty())
            vars.erase(name);
        else
            vars[name] = value;
    }
    std::wstring out;
    for (const auto& [name, value] : vars)
        out += name + L'=' + value + L'\0';
    // Each entry ends in a NUL, and a second NUL closes the block.
    out += L'\0';
    return out;
}

HANDLE inheritable(const std::filesystem::path& file, bool writing) {
    // The handle is inheritable so the child can use it as a standard stream; CreateProcessW is
    // called with inheritance on.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    // Output files are created empty on every run, while the input file must already exist.
    HANDLE h = CreateFileW(file.wstring().c_str(), writing ? GENERIC_WRITE : GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                           writing ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open " + file.string());
    return h;
}

// What the program wrote, with its line ends as the tests expect them: the standard streams of
// a Windows program are in text mode, which writes each "\n" as CRLF.
std::string slurp_lines(const std::filesystem::path& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    std::string text = ss.str();
    std::string out;
    out.reserve(text.size());
    // Only a CR directly before an LF is dropped; a lone CR stays.
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
    return out;
}

}  // namespace

std::string built_program(const std::string& name) {
    // Windows programs carry the .exe extension.
    return std::string(ssd::tree::binary_dir()) + "/" + name + ".exe";
}

ProgramResult run_program(const std::string& program, const std::vector<std::string>& args,
                          const std::string& input, const std::string& workdir,
                          const std::vector<std::string>& env) {
    namespace fs = std::filesystem;
    const fs::path tmp = make_temp_dir("ssd-run");
    std::ofstream(tmp / "in", std::ios::binary) << input;
    HANDLE in = inheritable(tmp / "in", false);
    HANDLE out = inheritable(tmp / "out", true);
    HANDLE err = inheritable(tmp / "err", true);

    std::wstring line;
    append_quoted(line, wide(program));
    for (const auto& a : args)
        append_quoted(line, wide(a));
    // The block is built for the child only, so the changes never touch this process's
    // environment.
    std::wstring block = environment_block(env);
    const std::wstring dir = wide(workdir);

    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in;
    si.hStdOutput = out;
    si.hStdError = err;
    PROCESS_INFORMATION pi{};
    // Wine now and then refuses a process start with ERROR_INTERNAL_ERROR (a fresh prefix, about
    // one run of the suite in four); the program never ran, so the start is tried again.
    BOOL started = FALSE;
    DWORD start_error = 0;
    for (int attempt = 0; attempt < 5 && !started; ++attempt) {
        // line.data() is passed because CreateProcessW may write into the command line buffer; the
        // block is UTF-16, hence CREATE_UNICODE_ENVIRONMENT.
        started = CreateProcessW(wide(program).c_str(), line.data(), nullptr, nullptr, TRUE,
                                 CREATE_UNICODE_ENVIRONMENT, block.data(),
                                 dir.empty() ? nullptr : dir.c_str(), &si, &pi);
        start_error = started ? 0 : GetLastError();
        // Only ERROR_INTERNAL_ERROR is retried; success or any other error ends the loop.
        if (start_error != ERROR_INTERNAL_ERROR) break;
    }
    // The parent's copies of the handles are closed once the child holds its own, so afterwards
    // only the child keeps the files open.
    CloseHandle(in);
    CloseHandle(out);
    CloseHandle(err);
    ProgramResult r;
    if (!started) {
        // 127 matches the status the POSIX runner gives a program that could not start.
        r.status = 127;
    } else {
        WaitForSingleObject(pi.hProcess, INFINITE);
        DWORD code = 0;
        GetExitCodeProcess(pi.hProcess, &code);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        // The exit code is taken whole; unlike POSIX, there is no separate case for a signal.
        r.status = static_cast<int>(code);
    }
    r.out = slurp_lines(tmp / "out");
    r.err = slurp_lines(tmp / "err");
    if (!started) r.err += "CreateProcessW failed: error " + std::to_string(start_error) + "\n";
    std::error_code ec;
    // Errors from removal go into ec and are not thrown, so the result is still returned.
    fs::remove_all(tmp, ec);
    return r;
}

}  // namespace ssd::test
