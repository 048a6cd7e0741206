/*
 * Implements the sign-and-magnitude Integer and the copy-on-write Record. Integer keeps a sign
 * flag and a 128-bit magnitude, and its conversions and ordering work on those two fields. Copies
 * of a Record share one entry vector, and mut clones that vector before any write, so changing a
 * copy leaves the original unchanged. Lookups are linear scans in insertion order.
 */
#include "core/value.hpp"

#include <algorithm>
#include <stdexcept>

namespace ssd {

Integer::Integer(long long v) {
    negative_ = v < 0;
    // Negating v + 1 avoids overflow on INT64_MIN: that value gives INT64_MAX, and adding 1 yields
    // 2^63.
    magnitude_ = negative_ ? static_cast<unsigned __int128>(-(v + 1)) + 1
                           : static_cast<unsigned __int128>(v);
}

std::optional<long long> Integer::to_i64() const {
    constexpr unsigned __int128 max_pos = static_cast<unsigned __int128>(INT64_MAX);
    if (!negative_) {
        if (magnitude_ > max_pos) return std::nullopt;
        return static_cast<long long>(magnitude_);
    }
    if (magnitude_ > max_pos + 1) return std::nullopt;
    // A negative magnitude of 2^63 is exactly INT64_MIN, which cannot be produced by negating a
    // long long.
    if (magnitude_ == max_pos + 1) return INT64_MIN;
    return -static_cast<long long>(magnitude_);
}

std::string Integer::to_string() const {
    if (magnitude_ == 0) return "0";
    std::string digits;
    unsigned __int128 m = magnitude_;
    while (m) {
        digits.push_back(static_cast<char>('0' + static_cast<int>(m % 10)));
        m /= 10;
    }
    // Digits are collected least significant first, and the sign is appended before the reversal:
    // -120 builds "021-", which reverses to "-120".
    if (negative_) digits.push_back('-');
    std::reverse(digits.begin(), digits.end());
    return digits;
}

std::strong_ordering operator<=>(const Integer& a, const Integer& b) {
    if (a.negative_ != b.negative_)
        return a.negative_ ? std::strong_ordering::less : std::strong_ordering::greater;
    if (a.magnitude_ == b.magnitude_) return std::strong_ordering::equal;
    bool less = a.magnitude_ < b.magnitude_;
    // Between two negatives, the larger magnitude is the smaller value, so -5 < -3.
    if (a.negative_) less = !less;
    return less ? std::strong_ordering::less : std::strong_ordering::greater;
}

Record::Record(std::initializer_list<Entry> entries) {
    // Entries go through set, so a key repeated in the list keeps its first position and its last
    // value.
    for (const auto& e : entries)
        set(e.first, e.second);
}

std::vector<Record::Entry>& Record::mut() {
    if (!entries_)
        entries_ = std::make_shared<std::vector<Entry>>();
    else if (entries_.use_count() > 1)
        entries_ = std::make_shared<std::vector<Entry>>(*entries_);
    return *entries_;
}

Record& Record::set(Key key, Value value) {
    auto& v = mut();
    for (auto& e : v) {
        if (e.first == key) {
            e.second = std::move(value);
            return *this;
        }
    }
    v.emplace_back(std::move(key), std::move(value));
    return *this;
}

const Value* Record::find(const Key& key) const {
    if (!entries_) return nullptr;
    for (const auto& e : *entries_)
        if (e.first == key) return &e.second;
    return nullptr;
}

Value* Record::find(const Key& key) {
    if (!entries_) return nullptr;
    // Uses mut because the returned pointer allows writes, so even a lookup on a shared record
    // detaches it from the other copies.
    for (auto& e : mut())
        if (e.first == key) return &e.second;
    return nullptr;
}

const Value& Record::at(const Key& key) const {
    if (const Value* v = find(key)) return *v;
    const std::string name = std::holds_alternative<std::string>(key)
                                 ? std::get<std::string>(key)
                                 : std::get<Integer>(key).to_string();
    throw std::out_of_range("no entry '" + name + "' in record");
}

std::size_t Record::size() const {
    return entries_ ? entries_->size() : 0;
}

namespace {
// For an empty record, begin and end must come from the same container so that they compare equal.
const std::vector<Record::Entry>& empty_entries() {
    static const std::vector<Record::Entry> e;
    return e;
}
}  // namespace

std::vector<Record::Entry>::const_iterator Record::begin() const {
    return entries_ ? entries_->cbegin() : empty_entries().cbegin();
}
std::vector<Record::Entry>::const_iterator Record::end() const {
    return entries_ ? entries_->cend() : empty_entries().cend();
}

bool operator==(const Record& a, const Record& b) {
    if (a.size() != b.size()) return false;
    // Comparison depends on order: the same entries in a different order are not equal.
    return std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace ssd
