#pragma once
// Byte buffers and little-endian field access with bounds checks.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace ssd {

using Bytes = std::vector<std::uint8_t>;
// A caller-owned buffer of fixed size; its size is the transfer length. An empty span means
// "no buffer".
using Buf = std::span<std::uint8_t>;
using CBuf = std::span<const std::uint8_t>;

// Thrown when a length, count or offset that came from outside reaches past a buffer.
class bounds_error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Reads an unsigned little-endian integer of sizeof(T) bytes at `offset`.
template <typename T>
T get_le(CBuf b, std::size_t offset) {
    static_assert(std::is_unsigned_v<T>);
    if (offset > b.size() || b.size() - offset < sizeof(T))
        throw bounds_error("read of " + std::to_string(sizeof(T)) + " bytes at offset " +
                           std::to_string(offset) + " past a buffer of " +
                           std::to_string(b.size()) + " bytes");
    T v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i)
        v |= static_cast<T>(b[offset + i]) << (8 * i);
    return v;
}

template <typename T>
void put_le(Buf b, std::size_t offset, T value) {
    static_assert(std::is_unsigned_v<T>);
    if (offset > b.size() || b.size() - offset < sizeof(T))
        throw bounds_error("write of " + std::to_string(sizeof(T)) + " bytes at offset " +
                           std::to_string(offset) + " past a buffer of " +
                           std::to_string(b.size()) + " bytes");
    for (std::size_t i = 0; i < sizeof(T); ++i)
        b[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Copies a trivially copyable record out of / into a byte buffer of at least its size.
template <typename T>
T read_record(CBuf b, std::size_t offset = 0) {
    static_assert(std::is_trivially_copyable_v<T>);
    if (offset > b.size() || b.size() - offset < sizeof(T))
        throw bounds_error("record of " + std::to_string(sizeof(T)) + " bytes at offset " +
                           std::to_string(offset) + " past a buffer of " +
                           std::to_string(b.size()) + " bytes");
    T r;
    std::memcpy(&r, b.data() + offset, sizeof(T));
    return r;
}

template <typename T>
Buf as_buf(T& record) {
    static_assert(std::is_trivially_copyable_v<T>);
    return Buf(reinterpret_cast<std::uint8_t*>(&record), sizeof(T));
}

// A sub-range [offset, offset + len) of `b`, or bounds_error.
inline CBuf slice(CBuf b, std::size_t offset, std::size_t len) {
    if (offset > b.size() || b.size() - offset < len)
        throw bounds_error("range of " + std::to_string(len) + " bytes at offset " +
                           std::to_string(offset) + " past a buffer of " +
                           std::to_string(b.size()) + " bytes");
    return b.subspan(offset, len);
}

}  // namespace ssd
