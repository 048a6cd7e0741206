#pragma once
// The fuzzer's bytes read front to back as the values a target needs: integers (little-endian,
// as many bytes as their type, fewer when the input runs out), integers within a range, and
// runs of bytes. An exhausted input reads as zeros and empty runs, so every input is a valid
// script. Written here rather than taken from libFuzzer's FuzzedDataProvider so that the
// targets also build with g++ for the replay of their corpora in the ordinary test suite, and
// so that a seed is easy to write by hand: its values come in the order they are used.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

namespace ssd::fuzz {

class FuzzInput {
  public:
    FuzzInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    std::size_t remaining_bytes() const { return size_ - at_; }

    template <typename T>
    T ConsumeIntegral() {
        static_assert(std::is_integral_v<T>);
        using U = std::make_unsigned_t<T>;
        U v = 0;
        for (std::size_t i = 0; i < sizeof(T) && at_ < size_; ++i)
            v = static_cast<U>(v | static_cast<U>(U{data_[at_++]} << (8 * i)));
        return static_cast<T>(v);
    }

    // A value in [min, max]: as few bytes as the range needs, folded into it.
    template <typename T>
    T ConsumeIntegralInRange(T min, T max) {
        static_assert(std::is_integral_v<T>);
        if (min >= max) return min;
        const std::uint64_t range =
            static_cast<std::uint64_t>(max) - static_cast<std::uint64_t>(min);
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < 8 && (range >> (8 * i)) != 0 && at_ < size_; ++i)
            v |= std::uint64_t{data_[at_++]} << (8 * i);
        if (range != std::numeric_limits<std::uint64_t>::max()) v %= range + 1;
        return static_cast<T>(static_cast<std::uint64_t>(min) + v);
    }

    bool ConsumeBool() { return ConsumeIntegral<std::uint8_t>() & 1; }

    // Up to `n` bytes (fewer when the input runs out).
    template <typename T = std::uint8_t>
    std::vector<T> ConsumeBytes(std::size_t n) {
        static_assert(sizeof(T) == 1);
        n = std::min(n, remaining_bytes());
        std::vector<T> out(data_ + at_, data_ + at_ + n);
        at_ += n;
        return out;
    }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

}  // namespace ssd::fuzz
