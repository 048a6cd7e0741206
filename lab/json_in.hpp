#pragma once
// Reading the lab's JSON files (scenarios, saved states) with errors that say where: every
// value is read through a JsonIn that knows its path ("drives[1].firmware.pec.min"), checks
// the type and range, and refuses keys nobody read (a misspelt key is an error, not a
// silently ignored one).
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "core/bytes.hpp"

namespace ssd::lab {

using Json = nlohmann::ordered_json;

// A scenario or state file that cannot be used; the message names the file and the place.
class scenario_error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class JsonIn {
  public:
    JsonIn(const Json& value, std::string source, std::string path = "");

    [[noreturn]] void fail(const std::string& problem) const;
    const std::string& path() const { return path_; }
    const Json& raw() const { return *value_; }

    bool is_null() const { return value_->is_null(); }
    bool is_object() const { return value_->is_object(); }
    bool is_array() const { return value_->is_array(); }
    bool is_string() const { return value_->is_string(); }

    // Object members. `get` marks the key as read; `done` fails on keys never read.
    std::optional<JsonIn> get(const char* key) const;
    JsonIn at(const char* key) const;  // required
    bool has(const char* key) const { return value_->contains(key); }
    void done() const;

    // Array items.
    std::size_t size() const;  // fails unless an array
    JsonIn item(std::size_t i) const;

    std::string text() const;
    // An integer written as a JSON number or as a "0x..." / decimal string; at most `max`.
    std::uint64_t number(std::uint64_t max = std::numeric_limits<std::uint64_t>::max()) const;
    std::int64_t signed_number(std::int64_t min, std::int64_t max) const;
    unsigned __int128 u128() const;
    bool boolean() const;
    Bytes hex() const;     // "0a1b..." (blanks allowed between pairs)
    Bytes base64() const;  // standard alphabet with padding

    // Reads `key` into `out` when present; the type of `out` sets the range.
    void read(const char* key, std::string& out) const;
    void read(const char* key, bool& out) const;
    template <typename T>
    void read_uint(const char* key, T& out) const {
        if (auto v = get(key)) out = static_cast<T>(v->number(std::numeric_limits<T>::max()));
    }
    template <typename T>
    void read_uint(const char* key, std::optional<T>& out) const {
        if (auto v = get(key)) out = static_cast<T>(v->number(std::numeric_limits<T>::max()));
    }

  private:
    const Json* value_;
    std::string source_;
    std::string path_;
    std::shared_ptr<std::set<std::string>> used_;
};

// Parses `text` (the contents of `source`); scenario_error with the parser's place on failure.
Json parse_json(const std::string& text, const std::string& source);

std::string to_hex(CBuf bytes);
std::string to_base64(CBuf bytes);

}  // namespace ssd::lab
