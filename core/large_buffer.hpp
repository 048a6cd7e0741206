#pragma once
// A byte buffer of megabytes that is filled once (a deciphered bundle file). Where the kernel
// allows it, the memory is backed by huge pages: filling it then takes one page fault per
// 2 MiB instead of one per 4 KiB, which is most of the cost of reading a big file otherwise.
// The contents start undefined.
#include <cstddef>
#include <cstdint>

namespace ssd {

class LargeBuffer {
  public:
    explicit LargeBuffer(std::size_t size);  // std::bad_alloc when there is no memory
    ~LargeBuffer();
    LargeBuffer(const LargeBuffer&) = delete;
    LargeBuffer& operator=(const LargeBuffer&) = delete;

    std::uint8_t* data() { return data_; }
    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }

  private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    bool mapped_ = false;
};

}  // namespace ssd
