// Counted UTF-16 strings, the form in which the system passes names.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quill::kernel {

struct UnicodeString {
    std::uint16_t length = 0;         // bytes in use, without a terminator
    std::uint16_t maximumLength = 0;  // bytes available in buffer
    char16_t* buffer = nullptr;
};

// Length in characters of a zero-terminated UTF-16 text.
constexpr std::size_t WideLength(const char16_t* text) {
    std::size_t n = 0;
    while (text != nullptr && text[n] != u'\0') ++n;
    return n;
}

// Describes a zero-terminated text without copying it; the text must outlive the string.
inline UnicodeString MakeUnicodeString(const char16_t* text) {
    const std::size_t bytes = WideLength(text) * sizeof(char16_t);
    UnicodeString s;
    s.length = static_cast<std::uint16_t>(bytes);
    s.maximumLength = static_cast<std::uint16_t>(bytes + sizeof(char16_t));
    s.buffer = const_cast<char16_t*>(text);
    return s;
}

}  // namespace quill::kernel
