// SharedHeaderAccessor: the kernel driver's only way into the SharedRingHeader of a mapped
// stream block. User mode can rewrite any header word at any moment, so every word read
// here is only ever arithmetic input for a word written back: nothing addresses memory with
// it, and offsets wrap at the ring lengths the kernel captured when it mapped the block.
// Words are read and written as single aligned relaxed atomics (plain moves on x86), the
// way the ASIO driver reads them without locks.
#pragma once

#include <cstdint>

#include "shared/shared_ring_header.h"

namespace quill::engine {

class SharedHeaderAccessor {
public:
    // Binds to a mapped header; the ring lengths are in bytes, the kernel's own.
    void Bind(SharedRingHeader* header, std::uint32_t inRingBytes, std::uint32_t outRingBytes);
    void Unbind();
    bool bound() const { return header_ != nullptr; }

    // The accessor's entry point: operation code 0..47 and one argument; -1 for any other
    // code, and for every code while unbound.
    std::int64_t Operate(std::uint32_t code, std::uint32_t argument = 0);

private:
    SharedRingHeader* header_ = nullptr;
    std::uint32_t inRingBytes_ = 0;
    std::uint32_t outRingBytes_ = 0;
};

}  // namespace quill::engine
