// Reads a fuzz input front to back: fixed-size fields, then bytes. Past the end, fields read
// as zero and byte runs come out short, so that every input means something and a seed
// written by hand reads the way it was written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quill::fuzz {

class InputReader {
  public:
    InputReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    std::size_t remaining() const { return size_ - at_; }

    std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
    std::uint16_t Le16() {
        const std::uint8_t low = Byte();
        return static_cast<std::uint16_t>(low | Byte() << 8);
    }
    // Up to count bytes.
    std::vector<std::uint8_t> Bytes(std::size_t count) {
        const std::size_t taken = count < remaining() ? count : remaining();
        std::vector<std::uint8_t> bytes(data_ + at_, data_ + at_ + taken);
        at_ += taken;
        return bytes;
    }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

}  // namespace quill::fuzz
