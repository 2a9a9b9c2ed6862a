// GUIDs as the registry writes them: "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", 38 characters.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/com/unknown.h"

namespace quill::com {

// Converts between a Guid and its braced text, with no allocation and no dependence on locale.
// Both directions treat data1, data2 and data3 as numbers written highest digit first, and data4
// as eight bytes in array order, so the text is the same on any byte order. Parsing what
// FormatGuid wrote gives back an equal Guid.
inline constexpr std::size_t kGuidTextLength = 38;

// Upper-case hexadecimal digits with braces and a terminator.
inline void FormatGuid(const Guid& guid, char (&text)[kGuidTextLength + 1]) {
    constexpr char kDigits[] = "0123456789ABCDEF";
    std::size_t at = 0;
    auto put = [&](std::uint64_t value, int digits) {
        // Takes the highest nibble first and keeps leading zeros: value 0x2A with 8 digits gives
        // "0000002A".
        for (int i = digits - 1; i >= 0; --i) text[at++] = kDigits[(value >> (4 * i)) & 0xF];
    };
    text[at++] = '{';
    put(guid.data1, 8);
    text[at++] = '-';
    put(guid.data2, 4);
    text[at++] = '-';
    put(guid.data3, 4);
    text[at++] = '-';
    for (int i = 0; i < 8; ++i) {
        if (i == 2) text[at++] = '-';
        put(guid.data4[i], 2);
    }
    text[at++] = '}';
    text[at] = '\0';
}

// Reads the braced form, digits in either case; false (and *guid untouched) for anything else.
inline bool ParseGuid(std::string_view text, Guid* guid) {
    // The length test comes first because front() and back() need a non-empty view; it also bounds
    // every read below, as 1 brace, 32 digits and 4 dashes end at index 37, the closing brace.
    if (text.size() != kGuidTextLength || text.front() != '{' || text.back() != '}') return false;
    std::uint8_t bytes[16];
    std::size_t at = 1;
    for (std::size_t byte = 0; byte < 16; ++byte) {
        // Dashes precede these bytes, at text indexes 9, 14, 19 and 24.
        if (byte == 4 || byte == 6 || byte == 8 || byte == 10) {
            if (text[at++] != '-') return false;
        }
        int value = 0;
        for (int nibble = 0; nibble < 2; ++nibble) {
            const char c = text[at++];
            int digit;
            if (c >= '0' && c <= '9') digit = c - '0';
            else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
            else return false;
            value = value * 16 + digit;
        }
        bytes[byte] = static_cast<std::uint8_t>(value);
    }
    Guid parsed{};
    // Widened before shifting, since a byte of 0x80 or more shifted by 24 would not fit in int.
    parsed.data1 = static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
                   static_cast<std::uint32_t>(bytes[2]) << 8 | bytes[3];
    parsed.data2 = static_cast<std::uint16_t>(bytes[4] << 8 | bytes[5]);
    parsed.data3 = static_cast<std::uint16_t>(bytes[6] << 8 | bytes[7]);
    for (int i = 0; i < 8; ++i) parsed.data4[i] = bytes[8 + i];
    *guid = parsed;
    return true;
}

}  // namespace quill::com
