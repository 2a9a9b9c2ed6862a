// How the hostile-host targets make a stream block header word's new value from the input:
// 0 four bytes given, 1 one byte, 2 the ring length plus a signed byte, 3 all ones, 4 the sign
// bit plus a byte, 5 the word's value plus a signed byte, 6 zero, 7 one.
#pragma once

#include <cstdint>

#include "fuzz/input_reader.h"

namespace quill::fuzz {

inline std::uint32_t HeaderWordValue(InputReader& input, std::uint32_t kind, std::uint32_t current,
                                     std::uint32_t ringBytes) {
    switch (kind) {
    case 0: {
        const std::uint32_t low = input.Le16();
        return low | static_cast<std::uint32_t>(input.Le16()) << 16;
    }
    case 1: return input.Byte();
    case 2: return ringBytes + static_cast<std::uint32_t>(static_cast<std::int8_t>(input.Byte()));
    case 3: return 0xFFFF'FFFFu;
    case 4: return 0x8000'0000u + input.Byte();
    case 5: return current + static_cast<std::uint32_t>(static_cast<std::int8_t>(input.Byte()));
    case 6: return 0;
    default: return 1;
    }
}

}  // namespace quill::fuzz
