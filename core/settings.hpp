#pragma once
// The key settings file: the data-file keys, the handshake keys of both drive families and
// the temporary security-erase password. Values never leave this object except to the
// cipher that needs them; errors name the setting and the file, never a value.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/bytes.hpp"

namespace ssd {

class settings_error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A secret byte string that wipes its memory when destroyed.
class Secret {
  public:
    Secret() = default;
    explicit Secret(Bytes b) : bytes_(std::move(b)) {}
    Secret(const Secret&) = default;
    Secret& operator=(const Secret&) = default;
    ~Secret();
    CBuf bytes() const { return bytes_; }
    std::size_t size() const { return bytes_.size(); }

  private:
    Bytes bytes_;
};

class KeySettings {
  public:
    // Setting names and their lengths in bytes.
    static constexpr const char* fwb_key = "fwb_key";                // 32
    static constexpr const char* vda_key = "vda_key";                // 32
    static constexpr const char* nvme_xts_key = "nvme_xts_key";      // 64: data key, tweak key
    static constexpr const char* nvme_xts_tweak = "nvme_xts_tweak";  // 16
    static constexpr const char* sata_key = "sata_key";              // 32
    static constexpr const char* erase_password = "erase_password";  // 32

    // Parses a settings file: one `name = hexadecimal value` per line, `#` starts a comment.
    static KeySettings parse(const std::string& text, const std::string& source);
    // A regular file of at most MAX_FILE_BYTES.
    static KeySettings load_file(const std::filesystem::path& path);
    static constexpr std::uint64_t MAX_FILE_BYTES = std::uint64_t{1} << 20;
    // The file that the search order finds: $SSDFIELD_KEYS, ./ssdfield.keys, the user's
    // configuration folder, then the system's. nullopt when none exists.
    static std::optional<std::filesystem::path> locate();

    // The setting's value, checked for its expected length.
    Secret get(const std::string& name) const;
    const std::string& source() const { return source_; }

  private:
    std::string source_;
    std::map<std::string, Secret> values_;
};

// The process-wide settings, loaded on first use through the search order; a program or a
// test may install its own.
const KeySettings& key_settings();
void set_key_settings(std::optional<KeySettings> s);

}  // namespace ssd
