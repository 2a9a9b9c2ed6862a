// ANSI texts of user-mode calls. The machine's ANSI code page is Latin-1: each byte is the
// character of the same value, and characters beyond it become '?'.
#pragma once

#include <string>
#include <string_view>

namespace quill::sim {

inline std::u16string AnsiToUtf16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (char c : text) out += static_cast<char16_t>(static_cast<unsigned char>(c));
    return out;
}

inline std::string Utf16ToAnsi(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char16_t c : text) out += c <= 0xFF ? static_cast<char>(c) : '?';
    return out;
}

}  // namespace quill::sim
