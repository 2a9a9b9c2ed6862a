// A status, HRESULT or other 32-bit code as the system's messages show it: 0x and eight
// upper-case hex digits.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace quill::sim {

inline std::string HexCode(std::uint32_t code) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(code));
    return text;
}

// NTSTATUS and HRESULT values are signed.
inline std::string HexCode(std::int32_t code) { return HexCode(static_cast<std::uint32_t>(code)); }

}  // namespace quill::sim
