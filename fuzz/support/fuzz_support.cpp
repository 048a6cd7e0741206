/*
 * Shared helpers for the fuzz targets: reporting a broken promise by printing it and aborting,
 * describing a caught failure by its demangled type and message, enciphering padded text,
 * installing the lab's keys, per-process scratch files, and scanning printed text for control
 * characters. The scratch folder is made on the first scratch_file call and removed when the
 * process exits normally.
 */
#include "fuzz/support/fuzz_support.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <typeinfo>

#include <cxxabi.h>

#include "core/settings.hpp"
#include "disk_utils/data_cipher.hpp"
#include "lab/lab_folder.hpp"

namespace ssd::fuzz {

void finding(const std::string& what) {
    std::fprintf(stderr, "FINDING: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

namespace detail {
std::string describe(const std::exception_ptr& failure) {
    std::string type = "an unknown exception";
    // The type comes from the exception being handled, so describe must be called inside a catch
    // handler, as fails_only_with does.
    if (const std::type_info* t = abi::__cxa_current_exception_type()) {
        int status = 0;
        char* name = abi::__cxa_demangle(t->name(), nullptr, nullptr, &status);
        // Falls back to the mangled name when demangling fails.
        type = status == 0 && name ? name : t->name();
        std::free(name);
    }
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return type + ": " + e.what();
    } catch (...) {
        return type;
    }
}
}  // namespace detail

Bytes enciphered(std::string_view text, CBuf key) {
    Bytes bytes(text.begin(), text.end());
    // Pads to whole 16-byte blocks: 20 bytes become 32.
    while (bytes.size() % 16 != 0)
        bytes.push_back(' ');
    // Empty text stays empty and is not enciphered.
    if (!bytes.empty()) encrypt_data_in_place(bytes, key);
    return bytes;
}

void use_lab_keys() {
    set_key_settings(KeySettings::load_file(lab::lab_folder() / "lab.keys"));
}

namespace {

struct ScratchFolder {
    std::filesystem::path path;
    ScratchFolder() {
        // Under /dev/shm when it exists: every execution writes its input there.
        std::filesystem::path base = "/dev/shm";
        if (!std::filesystem::is_directory(base)) base = std::filesystem::temp_directory_path();
        // The process id keeps parallel fuzz workers out of each other's files.
        path = base / ("ssdfield-fuzz-" + std::to_string(::getpid()));
        std::filesystem::create_directories(path);
    }
    ~ScratchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

}  // namespace

std::filesystem::path scratch_file(std::string_view name) {
    // The folder's destructor runs at normal exit; abort in finding skips it.
    static ScratchFolder folder;
    return folder.path / name;
}

void write_file(const std::filesystem::path& path, CBuf bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) finding("cannot write the scratch file " + path.string());
}

void expect_printable(std::string_view what, std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // In UTF-8, 0xC2 followed by 0x80 to 0x9F encodes a C1 control, U+0080 to U+009F.
        const bool c1 = c == 0xC2 && i + 1 < text.size() &&
                        static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F || c1)
            finding(std::string(what) + " printed the control character " + std::to_string(c) +
                    " at byte " + std::to_string(i));
    }
}

}  // namespace ssd::fuzz
