#pragma once
// What every fuzz target shares: the check that a failure is one of the errors the tool
// raises on purpose, the lab's keys, and scratch files for parsers that read from a file.
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/bytes.hpp"

namespace ssd::fuzz {

// Ends the run so that libFuzzer keeps the input: a parser broke one of its promises.
[[noreturn]] void finding(const std::string& what);

namespace detail {
template <typename Allowed, typename... Rest>
bool is_one_of(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const Allowed&) {
        return true;
    } catch (...) {
        if constexpr (sizeof...(Rest) > 0) return is_one_of<Rest...>(failure);
        return false;
    }
}
std::string describe(const std::exception_ptr& failure);
}  // namespace detail

// Runs `f`: true when it returns, false when it fails with one of `Allowed`. Any other
// failure (a standard library's range error, a JSON library's own exception, bad_alloc) is a
// finding: bad input reached code that did not expect it.
template <typename... Allowed, typename F>
bool fails_only_with(const char* step, F&& f) {
    try {
        f();
        return true;
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        if constexpr (sizeof...(Allowed) > 0)
            if (detail::is_one_of<Allowed...>(failure)) return false;
        finding(std::string(step) + " failed with " + detail::describe(failure));
    }
}

// The lab's key settings installed for the process (the tool's keys come from a file).
void use_lab_keys();

// `text` as the tool writes its data files: padded with blanks to whole cipher blocks and
// enciphered under `key` (AES-256-ECB). Any bytes, UTF-8 or not: a file from outside is.
Bytes enciphered(std::string_view text, CBuf key);

// A file of this process's own for `name`, in a folder that the run removes at exit.
std::filesystem::path scratch_file(std::string_view name);
// Writes `bytes` to `path`, replacing it.
void write_file(const std::filesystem::path& path, CBuf bytes);

// A finding when `text` holds a control character other than a line end or a tab: what the
// tool prints is escaped.
void expect_printable(std::string_view what, std::string_view text);

}  // namespace ssd::fuzz
