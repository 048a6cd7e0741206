#pragma once
// The keyed record: one ordered value type for everything the readers return and the
// report stores. Integers of any size up to 128 bits with a sign, texts, byte strings,
// lists and keyed records whose keys are texts or integers, insertion order kept.
#include <compare>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/bytes.hpp"

namespace ssd {

// A signed integer with a 128-bit magnitude: enough for the drive's 128-bit counters.
class Integer {
  public:
    Integer() = default;
    Integer(int v) : Integer(static_cast<long long>(v)) {}
    Integer(long v) : Integer(static_cast<long long>(v)) {}
    Integer(long long v);
    Integer(unsigned v) : Integer(static_cast<unsigned long long>(v)) {}
    Integer(unsigned long v) : Integer(static_cast<unsigned long long>(v)) {}
    Integer(unsigned long long v) : negative_(false), magnitude_(v) {}
    static Integer from_u128(unsigned __int128 v) {
        Integer i;
        i.magnitude_ = v;
        return i;
    }
    // A sign and a magnitude, for readers of decimal text of any size; minus zero is zero.
    static Integer from_sign_magnitude(bool negative, unsigned __int128 magnitude) {
        Integer i;
        i.magnitude_ = magnitude;
        i.negative_ = negative && magnitude != 0;
        return i;
    }
    // Two little-endian 64-bit halves, low half first.
    static Integer from_halves(std::uint64_t low, std::uint64_t high) {
        return from_u128((static_cast<unsigned __int128>(high) << 64) | low);
    }

    bool negative() const { return negative_; }
    unsigned __int128 magnitude() const { return magnitude_; }
    // The value as a 64-bit signed integer, or nullopt when it does not fit.
    std::optional<long long> to_i64() const;
    std::string to_string() const;

    friend bool operator==(const Integer&, const Integer&) = default;
    friend std::strong_ordering operator<=>(const Integer& a, const Integer& b);

  private:
    bool negative_ = false;  // never true for a zero magnitude
    unsigned __int128 magnitude_ = 0;
};

class Value;
using List = std::vector<Value>;

// Record keys are texts or integers (die and plane numbers).
using Key = std::variant<std::string, Integer>;

class Record {
  public:
    using Entry = std::pair<Key, Value>;
    Record() = default;
    Record(std::initializer_list<Entry> entries);

    // Appends, or replaces the value of an existing key in place.
    Record& set(Key key, Value value);
    const Value* find(const Key& key) const;
    Value* find(const Key& key);
    bool contains(const Key& key) const { return find(key) != nullptr; }
    // The value of `key`; throws std::out_of_range naming the key when absent.
    const Value& at(const Key& key) const;
    std::size_t size() const;
    bool empty() const { return size() == 0; }
    std::vector<Entry>::const_iterator begin() const;
    std::vector<Entry>::const_iterator end() const;
    friend bool operator==(const Record& a, const Record& b);

  private:
    std::shared_ptr<std::vector<Entry>> entries_;  // copy-on-write
    std::vector<Entry>& mut();
};

struct ByteString {
    Bytes bytes;
    friend bool operator==(const ByteString&, const ByteString&) = default;
};

class Value {
  public:
    using Variant = std::variant<Integer, std::string, ByteString, List, Record>;

    Value() : v_(Integer{}) {}
    Value(Integer i) : v_(i) {}
    Value(int i) : v_(Integer(i)) {}
    Value(long i) : v_(Integer(i)) {}
    Value(long long i) : v_(Integer(i)) {}
    Value(unsigned i) : v_(Integer(i)) {}
    Value(unsigned long i) : v_(Integer(i)) {}
    Value(unsigned long long i) : v_(Integer(i)) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(ByteString b) : v_(std::move(b)) {}
    Value(List l) : v_(std::move(l)) {}
    Value(Record r) : v_(std::move(r)) {}

    bool is_int() const { return std::holds_alternative<Integer>(v_); }
    bool is_text() const { return std::holds_alternative<std::string>(v_); }
    bool is_bytes() const { return std::holds_alternative<ByteString>(v_); }
    bool is_list() const { return std::holds_alternative<List>(v_); }
    bool is_record() const { return std::holds_alternative<Record>(v_); }

    // Typed access; throws std::bad_variant_access on the wrong kind.
    const Integer& as_int() const { return std::get<Integer>(v_); }
    const std::string& as_text() const { return std::get<std::string>(v_); }
    const ByteString& as_bytes() const { return std::get<ByteString>(v_); }
    const List& as_list() const { return std::get<List>(v_); }
    List& as_list() { return std::get<List>(v_); }
    const Record& as_record() const { return std::get<Record>(v_); }
    Record& as_record() { return std::get<Record>(v_); }

    const Variant& variant() const { return v_; }
    friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

  private:
    Variant v_;
};

}  // namespace ssd
