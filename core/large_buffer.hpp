#pragma once
// A byte buffer of megabytes that is filled once (a deciphered bundle file). Where the kernel
// allows it, the memory is backed by huge pages: filling it then takes one page fault per
// 2 MiB instead of one per 4 KiB, which is most of the cost of reading a big file otherwise.
// The contents start undefined.
#include <cstddef>
#include <cstdint>
#include <memory>

namespace ssd {

class LargeBuffer {
  public:
    explicit LargeBuffer(std::size_t size);  // std::bad_alloc when there is no memory
    LargeBuffer(const LargeBuffer&) = delete;
    LargeBuffer& operator=(const LargeBuffer&) = delete;

    std::uint8_t* data() { return memory_.get(); }
    const std::uint8_t* data() const { return memory_.get(); }
    std::size_t size() const { return size_; }

  private:
    // Gives the memory back the way it was taken: unmapped when it was mapped (a non-zero
    // `mapped_size`), else to the ordinary allocator.
    struct Release {
        std::size_t mapped_size;
        void operator()(std::uint8_t* p) const;
    };

    std::unique_ptr<std::uint8_t[], Release> memory_;
    std::size_t size_ = 0;
};

}  // namespace ssd
